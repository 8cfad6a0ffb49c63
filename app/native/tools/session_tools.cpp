// sessions_list, session_messages, session_send and session_reply: the sessions of the
// registry, and durable messages between local sessions through their inboxes.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "app/command/command_failure.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "inbox_packets.hpp"
#include "json_text.hpp"
#include "session_inbox.hpp"
#include "tool_arguments.hpp"
#include "tool_branches.hpp"

namespace velinto::native::tools {
namespace fs = std::filesystem;
namespace NSR = NativeSessionRuntime;
using command::CommandFailure;

namespace {

constexpr std::size_t kListRows = 30;
constexpr std::size_t kMessagesCap = 262144;
constexpr std::size_t kTextCap = 65536;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string stringOr(const kc::Json& object, std::string_view key) {
  const kc::Json* v = object.find(key);
  return v && v->is_string() ? v->text : "";
}

// The parsed JSON object in `path`, or none when it cannot be read or is not an object.
std::optional<kc::Json> readObject(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream bytes;
  bytes << in.rdbuf();
  kc::Json doc;
  std::string error;
  if (!kc::parse_json(bytes.str(), doc, error) || !doc.is_object()) return std::nullopt;
  return doc;
}

// The ".json" files of a messages folder, parsed, in listing order.
std::vector<kc::Json> messageFiles(const fs::path& dir) {
  std::vector<kc::Json> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    if (auto doc = readObject(it->path())) out.push_back(std::move(*doc));
  }
  return out;
}

std::int64_t createdAt(const kc::Json& message) {
  const kc::Json* v = message.find("createdAt");
  if (!v || !v->is_number() || std::floor(v->number) != v->number) return 0;
  return static_cast<std::int64_t>(v->number);
}

bool validRequestId(const std::string& id) {
  return id.size() <= 128 && std::all_of(id.begin(), id.end(), [](unsigned char c) {
           return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':';
         });
}

// "text", else "message", trimmed; empty when neither is a string.
std::string messageText(const kc::Json& args) {
  auto text = stringArgument(args, "text");
  if (!text) text = stringArgument(args, "message");
  return trimmedText(text.value_or(""));
}

std::string senderSlug(const std::string& sessionId, const std::vector<std::pair<std::string, kc::Json>>& registry,
                       const std::optional<std::string>& incomingTargetSlug) {
  for (const auto& [id, entry] : registry) {
    if (id == sessionId && entry.find("slug") && entry.find("slug")->is_string()) return entry.find("slug")->text;
  }
  if (incomingTargetSlug) return *incomingTargetSlug;
  std::string kept;
  for (unsigned char c : lower(sessionId)) {
    if (std::isalnum(c) && kept.size() < 8) kept += static_cast<char>(c);
  }
  return "velinto-" + (kept.empty() ? std::string("session") : kept);
}

void addOptionalText(kc::Json& message, const kc::Json& args, const char* key) {
  if (auto v = stringArgument(args, key); v && !trimmedText(*v).empty()) message.put(key, kc::Json::string_value(*v));
}

std::string resultDocument(kc::Json message, bool online) {
  message.put("online", kc::Json::boolean_value(online));
  return compactSortedJson(message);
}

std::string currentSession(const ToolCall& call, const char* tool) {
  if (!call.context.sessionId || call.context.sessionId->empty()) {
    throw CommandFailure(std::string(tool) + " requires an active native session identity.");
  }
  return *call.context.sessionId;
}

}  // namespace

std::string sessionsListTool(const ToolCall& call) {
  const fs::path path = NSR::sessionRegistryPath(call.context.agentDir);
  std::error_code ec;
  if (!fs::exists(path, ec)) return "[]";
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CommandFailure("Could not read " + path.string() + ".");
  std::stringstream bytes;
  bytes << in.rdbuf();
  kc::Json doc;
  std::string error;
  if (!kc::parse_json(bytes.str(), doc, error) || !doc.is_object()) return "[]";
  const kc::Json* sessions = doc.find("sessions");
  if (!sessions || !sessions->is_object() ||
      !std::all_of(sessions->members.begin(), sessions->members.end(), [](const auto& m) { return m.second.is_object(); })) {
    return "[]";
  }
  const std::string query = lower(trimmedText(stringArgument(call.args, "query").value_or("")));
  std::vector<kc::Json> rows;
  for (const auto& [id, entry] : sessions->members) {
    const std::string slug = stringOr(entry, "slug"), name = stringOr(entry, "name"), cwd = stringOr(entry, "cwd");
    if (!query.empty() && lower(slug).find(query) == std::string::npos && lower(name).find(query) == std::string::npos &&
        lower(cwd).find(query) == std::string::npos && lower(id).find(query) == std::string::npos) {
      continue;
    }
    kc::Json row = kc::Json::object();
    row.put("sessionId", kc::Json::string_value(id));
    row.put("slug", kc::Json::string_value(slug));
    row.put("name", kc::Json::string_value(name.empty() ? slug : name));
    row.put("cwd", kc::Json::string_value(cwd));
    row.put("updatedAt", kc::Json::string_value(stringOr(entry, "updated_at")));
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const kc::Json& a, const kc::Json& b) { return stringOr(a, "updatedAt") > stringOr(b, "updatedAt"); });
  if (rows.size() > kListRows) rows.resize(kListRows);
  kc::Json list = kc::Json::array();
  for (auto& r : rows) list.push(std::move(r));
  return prettySortedJson(list);
}

std::string sessionMessagesTool(const ToolCall& call) {
  auto slug = nonEmptyString(call.args, "slug");
  if (!slug) throw CommandFailure("session_messages requires slug.");
  const std::string sessionId = NSR::resolveSessionSlug(*slug, call.context.agentDir);
  // Mail of remote peers is pulled by the engine's mesh, which this build does not run
  // for the app; the local inbox is read as it stands.
  const fs::path dir = NSR::sessionInboxPath(sessionId, call.context.agentDir) / "messages";
  std::error_code ec;
  if (!fs::exists(dir, ec)) return "[]";
  if (!fs::is_directory(dir, ec)) return "[]";
  const auto filter = nonEmptyString(call.args, "message_id");
  std::vector<kc::Json> kept;
  for (auto& message : messageFiles(dir)) {
    if (filter && stringOr(message, "id") != *filter) continue;
    if (filter && !message.find("id")->is_string()) continue;
    kept.push_back(std::move(message));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const kc::Json& a, const kc::Json& b) { return createdAt(a) < createdAt(b); });
  kc::Json list = kc::Json::array();
  for (auto& m : kept) list.push(std::move(m));
  std::string text = prettySortedJson(list);
  if (text.size() > kMessagesCap) throw CommandFailure("Session inbox exceeds 256 KB; pass message_id to filter.");
  return text;
}

std::string sessionSendTool(const ToolCall& call) {
  const std::string slug = trimmedText(stringArgument(call.args, "slug").value_or(""));
  if (slug.empty()) throw CommandFailure("session_send requires slug.");
  const std::string text = messageText(call.args);
  if (text.empty() || text.size() > kTextCap) throw CommandFailure("session_send requires non-empty text (<= 64 KB).");
  const std::string me = currentSession(call, "session_send");
  const auto registry = NSR::loadValidatedSessionRegistry(call.context.agentDir);
  std::vector<std::string> owners;
  for (const auto& [id, entry] : registry) {
    if (stringOr(entry, "slug") == slug && entry.find("slug")->is_string()) owners.push_back(id);
  }
  std::sort(owners.begin(), owners.end());
  if (owners.size() > 1) {
    std::string ids;
    for (const auto& id : owners) ids += (ids.empty() ? "" : ", ") + id;
    throw CommandFailure("Multiple sessions own slug " + slug + ": " + ids + ".");
  }
  if (owners.empty()) throw CommandFailure("No session owns slug " + slug + ".");
  const std::string recipient = owners.front();
  if (recipient == me) throw CommandFailure("Cannot route session_send to the current session's own inbox.");

  const std::string delivery = stringArgument(call.args, "delivery") == std::optional<std::string>("steer") ? "steer" : "followUp";
  std::string purpose = stringArgument(call.args, "purpose").value_or("");
  if (purpose != "unblock" && purpose != "handoff" && purpose != "question" && purpose != "information") {
    purpose = "information";
  }
  const std::string id = base::Uuid::v4().str();
  std::string requestId = trimmedText(stringArgument(call.args, "request_id").value_or(""));
  if (requestId.empty()) requestId = id;
  if (!validRequestId(requestId)) throw CommandFailure("session_send request_id contains invalid characters.");
  const bool awaitResult = boolArgument(call.args, "await_result", false);
  const std::int64_t now = base::time::now_epoch_ms();

  kc::Json message = kc::Json::object();
  message.put("schemaVersion", kc::Json::number_value(1));
  message.put("id", kc::Json::string_value(id));
  message.put("requestId", kc::Json::string_value(requestId));
  message.put("fromSessionId", kc::Json::string_value(me));
  message.put("fromSlug", kc::Json::string_value(senderSlug(me, registry, std::nullopt)));
  message.put("targetSessionId", kc::Json::string_value(recipient));
  message.put("targetSlug", kc::Json::string_value(slug));
  message.put("text", kc::Json::string_value(text));
  message.put("delivery", kc::Json::string_value(delivery));
  message.put("purpose", kc::Json::string_value(purpose));
  message.put("createdAt", kc::Json::number_value(static_cast<double>(now)));
  message.put("state", kc::Json::string_value("queued"));
  addOptionalText(message, call.args, "outcome");
  addOptionalText(message, call.args, "context");

  if (awaitResult) {
    message.put("awaitResult", kc::Json::boolean_value(true));
    const fs::path own = NSR::sessionInboxDirectory(me, call.context.agentDir);
    NSR::withInboxLock(own, [&] {
      kc::Json awaited = kc::Json::object();
      awaited.put("schemaVersion", kc::Json::number_value(1));
      awaited.put("awaitResult", kc::Json::boolean_value(true));
      awaited.put("messageId", kc::Json::string_value(id));
      awaited.put("requestId", kc::Json::string_value(requestId));
      awaited.put("requesterSessionId", kc::Json::string_value(me));
      awaited.put("requesterDeviceId", kc::Json::string_value("local"));
      awaited.put("expectedSenderSessionId", kc::Json::string_value(recipient));
      awaited.put("expectedSenderDeviceId", kc::Json::string_value("local"));
      awaited.put("expectedSenderSlug", kc::Json::string_value(slug));
      awaited.put("createdAt", kc::Json::number_value(static_cast<double>(now)));
      awaited.put("consumedAt", kc::Json());
      awaited.put("consumedByMessageId", kc::Json());
      NSR::writePrivateInboxJSON(awaited, own / "awaited" / (id + ".json"));
    });
  }

  const fs::path inbox = NSR::sessionInboxDirectory(recipient, call.context.agentDir);
  const bool online = NSR::isSessionInboxOnline(inbox, recipient);
  kc::Json stored;
  NSR::withInboxLock(inbox, [&] {
    for (auto& earlier : messageFiles(inbox / "messages")) {
      const kc::Json* earlierRequest = earlier.find("requestId");
      const std::string key = earlierRequest && earlierRequest->is_string() ? earlierRequest->text : stringOr(earlier, "id");
      const bool hasKey = (earlierRequest && earlierRequest->is_string()) || (earlier.find("id") && earlier.find("id")->is_string());
      if (stringOr(earlier, "fromSessionId") == me && earlier.find("fromSessionId")->is_string() && !earlier.find("replyTo") &&
          hasKey && key == requestId) {
        stored = std::move(earlier);
        return;
      }
    }
    NSR::writePrivateInboxJSON(message, inbox / "messages" / (id + ".json"));
    stored = message;
  });
  return resultDocument(std::move(stored), online);
}

std::string sessionReplyTool(const ToolCall& call) {
  std::string messageId = trimmedText(stringArgument(call.args, "message_id").value_or(""));
  if (messageId.empty()) throw CommandFailure("session_reply requires message_id.");
  messageId = lower(messageId);
  if (messageId.size() != 36 || !std::all_of(messageId.begin(), messageId.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
      })) {
    throw CommandFailure("session_reply message_id must be a valid UUID.");
  }
  const std::string text = messageText(call.args);
  if (text.empty() || text.size() > kTextCap) throw CommandFailure("session_reply requires non-empty text (<= 64 KB).");
  const std::string me = currentSession(call, "session_reply");
  const fs::path own = NSR::sessionInboxDirectory(me, call.context.agentDir);
  const auto incoming = readObject(own / "messages" / (messageId + ".json"));
  const bool addressed = incoming && stringOr(*incoming, "id") == messageId && stringOr(*incoming, "targetSessionId") == me &&
                         !stringOr(*incoming, "fromSessionId").empty() && !stringOr(*incoming, "fromSlug").empty();
  if (!addressed) throw CommandFailure("Incoming message " + messageId + " is absent from this session's inbox.");
  if (!stringOr(*incoming, "peer").empty()) throw CommandFailure("Remote peer replies require a connected Pi mesh adapter.");

  std::vector<std::pair<std::string, kc::Json>> registry;
  try {
    registry = NSR::loadValidatedSessionRegistry(call.context.agentDir);
  } catch (const std::exception&) {
    registry.clear();  // an unreadable registry only costs the sender its own slug
  }
  const kc::Json* incomingTarget = incoming->find("targetSlug");
  const std::string fromSlug = senderSlug(
      me, registry, incomingTarget && incomingTarget->is_string() ? std::optional(incomingTarget->text) : std::nullopt);
  std::string kind = stringArgument(call.args, "kind").value_or("reply");
  if (kind != "reply" && kind != "status" && kind != "result") kind = "reply";
  std::string requestId = trimmedText(stringArgument(call.args, "request_id").value_or(""));
  if (requestId.empty()) {
    const kc::Json* r = incoming->find("requestId");
    requestId = r && r->is_string() ? r->text : messageId;
  }
  if (!validRequestId(requestId)) throw CommandFailure("session_reply request_id contains invalid characters.");

  const std::string id = base::Uuid::v4().str();
  const std::string target = stringOr(*incoming, "fromSessionId");
  kc::Json reply = kc::Json::object();
  reply.put("schemaVersion", kc::Json::number_value(1));
  reply.put("id", kc::Json::string_value(id));
  reply.put("requestId", kc::Json::string_value(requestId));
  reply.put("fromSessionId", kc::Json::string_value(me));
  reply.put("fromSlug", kc::Json::string_value(fromSlug));
  reply.put("targetSessionId", kc::Json::string_value(target));
  reply.put("targetSlug", kc::Json::string_value(stringOr(*incoming, "fromSlug")));
  reply.put("text", kc::Json::string_value(text));
  reply.put("delivery", kc::Json::string_value("followUp"));
  reply.put("replyTo", kc::Json::string_value(messageId));
  reply.put("replyKind", kc::Json::string_value(kind));
  reply.put("createdAt", kc::Json::number_value(static_cast<double>(base::time::now_epoch_ms())));
  reply.put("state", kc::Json::string_value("queued"));
  addOptionalText(reply, call.args, "outcome");
  addOptionalText(reply, call.args, "context");

  const fs::path inbox = NSR::sessionInboxDirectory(target, call.context.agentDir);
  const bool online = NSR::isSessionInboxOnline(inbox, target);
  NSR::withInboxLock(inbox, [&] { NSR::writePrivateInboxJSON(reply, inbox / "messages" / (id + ".json")); });
  return resultDocument(std::move(reply), online);
}

}  // namespace velinto::native::tools
