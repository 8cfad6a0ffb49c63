#include "local_sessions.hpp"

#include "app/command/search_paths.hpp"
#include "app/control/json_text.hpp"
#include "app/control/mcp_http.hpp"
#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace velinto::control::LocalSessions {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

std::string trimmed(std::string_view text) { return trimSpaces(text, true); }

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

const json::string* textOf(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

std::string textOr(const json::object& o, std::string_view key, std::string fallback) {
  const auto* s = textOf(o, key);
  return s ? std::string(*s) : std::move(fallback);
}

// The trimmed text of a string argument; empty when absent, not a string or blank.
std::string trimmedArgument(const json::object& arguments, std::string_view key) {
  const auto* s = textOf(arguments, key);
  return s ? trimmed(*s) : std::string();
}

std::optional<json::object> readObject(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream bytes;
  bytes << in.rdbuf();
  boost::system::error_code ec;
  json::value v = json::parse(bytes.str(), ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

std::int64_t nowMilliseconds() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Creates the folder and its parents, then replaces the file atomically. Throws a
// sentence on failure.
void writeMessage(const fs::path& messagesDir, const std::string& id, const std::string& text) {
  std::error_code ec;
  fs::create_directories(messagesDir, ec);
  if (ec) throw std::runtime_error("Could not create " + messagesDir.string() + ": " + ec.message() + ".");
  auto written = base::write_file_atomic(messagesDir / (id + ".json"), text, 0600);
  if (!written) throw std::runtime_error(written.error().message);
}

// A process id given as a JSON integer that fits in 32 bits.
std::optional<std::int64_t> pidMember(const json::object* o) {
  if (!o) return std::nullopt;
  const auto* v = o->if_contains("pid");
  if (!v) return std::nullopt;
  std::int64_t pid;
  if (v->is_int64()) pid = v->as_int64();
  else if (v->is_uint64() && v->as_uint64() <= 0xffffffffu) pid = static_cast<std::int64_t>(v->as_uint64());
  else return std::nullopt;
  if (pid < INT32_MIN || pid > UINT32_MAX) return std::nullopt;
  return pid;
}

const json::object* objectMember(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_object() ? &v->as_object() : nullptr;
}

}  // namespace

fs::path piStateRoot(const AgentDir& agentDir) {
  if (agentDir && !agentDir->empty()) return fs::path(*agentDir) / "state";
  return fs::path(command::userHomePath()) / ".pi/agent/state";
}

fs::path inboxDirectory(const std::string& sessionId, const AgentDir& agentDir) {
  const auto digest = base::digest::sha256_bytes(sessionId);
  return piStateRoot(agentDir) / "session-inbox" / base::digest::to_hex(digest);
}

bool isSessionOnline(const std::string& sessionId, const AgentDir& agentDir) {
  auto endpoint = readObject(inboxDirectory(sessionId, agentDir) / "endpoint.json");
  if (!endpoint) return false;
  std::optional<std::int64_t> pid = pidMember(objectMember(*endpoint, "process"));
  if (!pid) pid = pidMember(&*endpoint);
  if (!pid) pid = pidMember(objectMember(*endpoint, "owner"));
  if (!pid || *pid <= 0 || *pid > INT32_MAX) return false;
  if (::kill(static_cast<pid_t>(*pid), 0) == 0) return true;
  return errno == EPERM;
}

std::map<std::string, json::object> loadSessionRegistry(const AgentDir& agentDir) {
  std::map<std::string, json::object> out;
  auto root = readObject(piStateRoot(agentDir) / "pi-sessions.json");
  if (!root) return out;
  const auto* sessions = objectMember(*root, "sessions");
  if (!sessions) return out;
  for (const auto& [id, entry] : *sessions) {
    if (!entry.is_object()) return {};
    out.emplace(std::string(id), entry.as_object());
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> resolveSessionBySlug(const std::string& slugOrId,
                                                                        const AgentDir& agentDir) {
  const std::string needle = lowered(trimmed(slugOrId));
  if (needle.empty()) return std::nullopt;
  for (const auto& [id, entry] : loadSessionRegistry(agentDir)) {
    const auto* slug = textOf(entry, "slug");
    if (slug && lowered(trimmed(*slug)) == needle) return std::pair(id, trimmed(*slug));
    if (lowered(id) == needle) return std::pair(id, slug ? std::string(*slug) : id);
  }
  return std::nullopt;
}

ToolResult listLocalSessions(bool onlineOnly, const AgentDir& agentDir) {
  struct Row {
    std::string slug;
    json::object value;
  };
  std::vector<Row> rows;
  for (const auto& [id, entry] : loadSessionRegistry(agentDir)) {
    const bool online = isSessionOnline(id, agentDir);
    if (onlineOnly && !online) continue;
    json::object row{{"session_id", id},
                     {"slug", textOr(entry, "slug", "")},
                     {"cwd", textOr(entry, "cwd", "")},
                     {"title", textOr(entry, "title", textOr(entry, "name", ""))},
                     {"runtime", textOr(entry, "runtime", "pi")},
                     {"online", online}};
    rows.push_back({textOr(entry, "slug", ""), std::move(row)});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.slug < b.slug; });
  json::array local;
  for (auto& r : rows) local.push_back(std::move(r.value));
  return {prettyJson(json::object{{"local", std::move(local)}}), false};
}

ToolResult sendLocalSessionMessage(const json::object& arguments, const std::optional<std::string>& fromSessionId,
                                   const std::string& fromSessionTitle, const AgentDir& agentDir) {
  const std::string slug = trimmedArgument(arguments, "slug");
  const std::string text = trimmedArgument(arguments, "message");
  if (slug.empty() || text.empty()) return {"session_send requires slug and message.", true};
  auto target = resolveSessionBySlug(slug, agentDir);
  if (!target) return {"No local session owns slug '" + slug + "'.", true};

  const std::string id = base::Uuid::v4().str();
  const std::string sender =
      fromSessionId && !fromSessionId->empty() ? *fromSessionId : "velinto-" + std::to_string(::getpid());
  std::string senderSlug = lowered(fromSessionTitle);
  std::replace(senderSlug.begin(), senderSlug.end(), ' ', '-');
  senderSlug = base::utf8::first_chars(senderSlug, 32);
  if (senderSlug.empty()) senderSlug = "velinto-session";

  json::object message{{"schemaVersion", 1},
                       {"id", id},
                       {"requestId", id},
                       {"fromSessionId", sender},
                       {"fromSlug", senderSlug},
                       {"targetSessionId", target->first},
                       {"targetSlug", target->second},
                       {"text", text},
                       {"delivery", textOr(arguments, "delivery", "followUp")},
                       {"purpose", textOr(arguments, "purpose", "information")},
                       {"createdAt", nowMilliseconds()},
                       {"state", "queued"}};
  try {
    writeMessage(inboxDirectory(target->first, agentDir) / "messages", id, prettyJson(message));
  } catch (const std::exception& e) {
    return {std::string("session_send failed: ") + e.what(), true};
  }
  message["online"] = isSessionOnline(target->first, agentDir);
  return {prettyJson(message), false};
}

ToolResult replyLocalSessionMessage(const json::object& arguments, const std::optional<std::string>& defaultSessionId,
                                    const AgentDir& agentDir) {
  const std::string messageId = trimmedArgument(arguments, "message_id");
  const std::string text = trimmedArgument(arguments, "message");
  if (messageId.empty() || text.empty()) return {"session_reply requires message_id and message.", true};
  std::string owner;
  if (std::string named = trimmedArgument(arguments, "session_id"); !named.empty()) {
    auto resolved = resolveSessionBySlug(named, agentDir);
    owner = resolved ? resolved->first : named;
  } else if (defaultSessionId && !defaultSessionId->empty()) {
    owner = *defaultSessionId;
  } else {
    return {"session_reply requires session_id when no active session ID is bound.", true};
  }

  const ToolResult notFound{"Incoming message '" + messageId + "' not found in session inbox.", true};
  // The id names a file in the inbox, never a path elsewhere.
  if (messageId.find('/') != std::string::npos || messageId.find('\0') != std::string::npos || messageId == "." ||
      messageId == "..")
    return notFound;
  auto incoming = readObject(inboxDirectory(owner, agentDir) / "messages" / (messageId + ".json"));
  const json::string* sender = incoming ? textOf(*incoming, "fromSessionId") : nullptr;
  if (!sender || sender->empty()) return notFound;

  const std::string id = base::Uuid::v4().str();
  json::object reply{{"schemaVersion", 1},
                     {"id", id},
                     {"requestId", textOr(*incoming, "requestId", messageId)},
                     {"fromSessionId", owner},
                     {"fromSlug", textOr(*incoming, "targetSlug", "velinto-session")},
                     {"targetSessionId", *sender},
                     {"targetSlug", textOr(*incoming, "fromSlug", std::string(*sender))},
                     {"replyTo", messageId},
                     {"replyKind", "reply"},
                     {"text", text},
                     {"delivery", "followUp"},
                     {"createdAt", nowMilliseconds()},
                     {"state", "queued"}};
  const std::string written = prettyJson(reply);
  try {
    writeMessage(inboxDirectory(std::string(*sender), agentDir) / "messages", id, written);
  } catch (const std::exception& e) {
    return {std::string("session_reply failed: ") + e.what(), true};
  }
  return {written, false};
}

std::optional<std::string> drainQueuedInboxMessages(const std::string& sessionId, const AgentDir& agentDir) {
  if (sessionId.empty()) return std::nullopt;
  const fs::path dir = inboxDirectory(sessionId, agentDir) / "messages";
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.filename().string().starts_with(".") || p.extension() != ".json") continue;
    files.push_back(p);
  }
  if (ec && files.empty()) return std::nullopt;
  std::sort(files.begin(), files.end());  // a stable listing order

  struct Line {
    std::int64_t createdAt;
    std::string text;
  };
  std::vector<Line> lines;
  for (const auto& path : files) {
    auto message = readObject(path);
    if (!message) continue;
    const auto* state = textOf(*message, "state");
    if (!state || *state != "queued") continue;
    const std::string id = textOr(*message, "id", path.stem().string());
    const std::string from = textOr(*message, "fromSlug", textOr(*message, "fromSessionId", "peer"));
    const std::string text = trimmed(textOr(*message, "text", ""));
    const auto* created = message->if_contains("createdAt");
    const std::int64_t createdAt = created && created->is_int64() ? created->as_int64() : 0;
    (*message)["state"] = "delivered";
    (*message)["deliveredAt"] = nowMilliseconds();
    (void)base::write_file_atomic(path, prettyJson(*message), 0600);  // a failed write still delivers
    if (!text.empty()) lines.push_back({createdAt, "- [message_id=" + id + " from=@" + from + "] " + text});
  }
  if (lines.empty()) return std::nullopt;
  std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.createdAt < b.createdAt; });
  std::string block = "<incoming_session_messages>\n";
  for (size_t i = 0; i < lines.size(); ++i) block += lines[i].text + (i + 1 < lines.size() ? "\n" : "");
  return block + "\n</incoming_session_messages>";
}

}  // namespace velinto::control::LocalSessions
