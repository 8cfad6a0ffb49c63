#include "runtime/inbox.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "runtime/lock.hpp"
#include "runtime/paths.hpp"
#include "runtime/registry.hpp"
#include "runtime/util.hpp"

namespace velinto_rt {

namespace {

bool names_a_file(const std::string& id) { return id.find('/') == std::string::npos && id.find('\0') == std::string::npos; }

std::string id_of(const json::value& m) { return text_or(member(m, "id")); }

bool path_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::string resolve_key_or_self(const ThreadRegistry& reg, const std::string& key) {
  auto r = resolve_registry_key(reg, key);
  return r ? *r : key;
}

}  // namespace

std::filesystem::path inbox_mutation_resource(const std::filesystem::path& inbox) {
  return inbox / "mutation";
}

Result<std::filesystem::path> ensure_inbox_dirs(const std::string& thread_id) {
  auto inbox = session_inbox_path(thread_id);
  for (const auto& d : {inbox, inbox / "messages", inbox / "awaited"})
    if (auto s = ensure_private_dir(d); !s) return s.error();
  return inbox;
}

bool inbox_message_order(const json::value& a, const json::value& b) {
  auto ca = as_i64(member(a, "createdAt"));
  auto cb = as_i64(member(b, "createdAt"));
  if (ca != cb) {
    if (!ca) return true;
    if (!cb) return false;
    return *ca < *cb;
  }
  auto ia = as_string(member(a, "id"));
  auto ib = as_string(member(b, "id"));
  if (ia == ib) return false;
  if (!ia) return true;
  if (!ib) return false;
  return *ia < *ib;
}

std::vector<json::value> load_inbox_messages(const std::filesystem::path& inbox) {
  std::vector<json::value> out;
  auto dir = inbox / "messages";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() != 41 || name.compare(36, 5, ".json") != 0) continue;
    auto v = read_json_value_file(dir / name);
    if (v && *v) out.push_back(std::move(**v));
  }
  ::closedir(d);
  std::stable_sort(out.begin(), out.end(), inbox_message_order);
  return out;
}

std::size_t count_queued_inbox_messages(const std::string& thread_id) {
  std::size_t n = 0;
  for (const auto& m : load_inbox_messages(session_inbox_path(thread_id)))
    if (text_or(member(m, "state")) == "queued") ++n;
  return n;
}

bool session_runtime_alive(const std::string& thread_id) {
  auto v = read_json_value_file(session_inbox_path(thread_id) / "endpoint.json");
  if (!v || !*v) return false;
  auto pid = as_i64(member(member(**v, "process"), "pid"));
  if (!pid) pid = as_i64(member(**v, "pid"));
  if (!pid || *pid < 1 || *pid > 2147483647) return false;
  return ::kill(static_cast<pid_t>(*pid), 0) == 0 || errno == EPERM;
}

std::string device_id_or_local(const json::value* v) {
  if (v && v->is_string() && !is_blank(v->get_string())) return trim(v->get_string());
  return "local";
}

std::optional<AwaitedMatch> find_awaited_request(const std::string& thread_id,
                                                 const json::value& message) {
  if (text_or(member(message, "replyKind")) != "result") return std::nullopt;
  auto reply_to = as_string(member(message, "replyTo"));
  if (!reply_to || !names_a_file(*reply_to)) return std::nullopt;
  auto path = session_inbox_path(thread_id) / "awaited" / (*reply_to + ".json");
  auto rec = read_json_value_file(path);
  if (!rec || !*rec || !(*rec)->is_object()) return std::nullopt;
  auto reg = load_thread_registry_default();
  if (!reg) return std::nullopt;
  const json::value& r = **rec;
  if (!is_null_or_absent(member(r, "consumedAt")) || !is_null_or_absent(member(r, "consumedByMessageId")))
    return std::nullopt;
  auto expected = as_string(member(r, "expectedSenderSessionId"));
  auto from = as_string(member(message, "fromSessionId"));
  if (!expected || !from) return std::nullopt;
  if (resolve_key_or_self(*reg, *expected) != resolve_key_or_self(*reg, *from)) return std::nullopt;
  const auto* req = member(message, "requestId");
  if (!is_null_or_absent(req)) {
    const auto* want = member(r, "requestId");
    if (!want || *want != *req) return std::nullopt;
  }
  if (device_id_or_local(member(r, "expectedSenderDeviceId")) !=
      device_id_or_local(member(message, "fromDeviceId")))
    return std::nullopt;
  return AwaitedMatch{path, r.get_object()};
}

bool reply_wakes_requester(const std::string& thread_id, const json::value& message) {
  if (is_null_or_absent(member(message, "replyTo"))) return true;
  return find_awaited_request(thread_id, message).has_value();
}

Status record_awaited_request(const json::object& message) {
  json::value mv(message);
  std::string requester = text_or(member(mv, "fromSessionId"));
  std::string id = id_of(mv);
  if (!names_a_file(id)) return rt_error("invalid_params", "message id cannot name a file: " + id);
  auto inbox = ensure_inbox_dirs(requester);
  if (!inbox) return inbox.error();
  return with_lock_file(inbox_mutation_resource(*inbox), [&]() -> Status {
    auto target = *inbox / "awaited" / (id + ".json");
    if (path_exists(target)) return {};
    auto copy = [&](const char* k) { const auto* v = member(mv, k); return v ? *v : json::value(nullptr); };
    json::object rec;
    rec["schemaVersion"] = 1;
    rec["awaitResult"] = true;
    rec["messageId"] = copy("id");
    rec["requestId"] = copy("requestId");
    rec["requesterSessionId"] = requester;
    rec["requesterDeviceId"] = device_id_or_local(member(mv, "fromDeviceId"));
    rec["expectedSenderSessionId"] = copy("targetSessionId");
    rec["expectedSenderDeviceId"] = device_id_or_local(member(mv, "targetDeviceId"));
    rec["expectedSenderSlug"] = copy("targetSlug");
    rec["createdAt"] = copy("createdAt");
    rec["consumedAt"] = nullptr;
    rec["consumedByMessageId"] = nullptr;
    return write_json_file_atomic(target, rec);
  });
}

Status store_inbox_message(const json::object& message) {
  json::value mv(message);
  std::string id = id_of(mv);
  if (!names_a_file(id)) return rt_error("invalid_params", "message id cannot name a file: " + id);
  auto inbox = ensure_inbox_dirs(text_or(member(mv, "targetSessionId")));
  if (!inbox) return inbox.error();
  return with_lock_file(inbox_mutation_resource(*inbox), [&]() -> Status {
    auto target = *inbox / "messages" / (id + ".json");
    if (path_exists(target)) return rt_error("duplicate_message", "message id already queued");
    return write_json_file_atomic(target, message);
  });
}

Result<bool> store_inbox_message_once(const json::object& message,
                                      const std::filesystem::path& inbox) {
  std::string id = id_of(json::value(message));
  if (!names_a_file(id)) return rt_error("invalid_params", "message id cannot name a file: " + id);
  auto target = inbox / "messages" / (id + ".json");
  if (path_exists(target)) return false;
  if (auto s = write_json_file_atomic(target, message); !s) return s.error();
  return true;
}

bool inbox_message_is_pending(const std::string& thread_id, const json::value& message, int mode) {
  if (mode == 0) return true;
  bool is_reply = !is_null_or_absent(member(message, "replyTo"));
  if (mode == 1) return is_reply || text_or(member(message, "delivery")) == "steer";
  if (!is_reply) return true;
  return find_awaited_request(thread_id, message).has_value();
}

Result<std::vector<json::object>> with_session_inbox_lock(const std::string& thread_id, int mode) {
  auto inbox_path = session_inbox_path(thread_id);
  if (!path_exists(inbox_path / "messages")) return std::vector<json::object>{};
  auto inbox = ensure_inbox_dirs(thread_id);
  if (!inbox) return inbox.error();
  return with_lock_file(inbox_mutation_resource(*inbox), [&]() -> Result<std::vector<json::object>> {
    std::int64_t now = now_unix_millis();
    std::vector<json::object> delivered;
    for (auto& v : load_inbox_messages(*inbox)) {
      if (!v.is_object() || text_or(member(v, "state")) != "queued" ||
          !member(v, "state")->is_string())
        continue;
      std::string id = id_of(v);
      if (!names_a_file(id) || !inbox_message_is_pending(thread_id, v, mode)) continue;
      json::object msg = v.get_object();
      if (auto match = find_awaited_request(thread_id, v)) {
        put(match->record, "consumedAt", now);
        put(match->record, "consumedByMessageId", member(v, "id") ? *member(v, "id") : json::value(nullptr));
        if (auto s = write_json_file_atomic(match->path, match->record); !s) return s.error();
        put(msg, "awaitedResult", true);
      }
      put(msg, "state", json::value("delivered"));
      put(msg, "deliveredAt", now);
      json::object on_disk = msg;
      on_disk.erase("awaitedResult");
      // "awaitedResult" goes back to the caller only; the file never carries it.
      if (auto s = write_json_file_atomic(*inbox / "messages" / (id + ".json"), on_disk); !s)
        return s.error();
      delivered.push_back(std::move(msg));
    }
    return delivered;
  });
}

std::optional<std::string> render_incoming_messages(const std::vector<json::object>& messages) {
  if (messages.empty()) return std::nullopt;
  std::vector<std::string> lines = {
      "<incoming_session_messages>",
      "New session inbox message(s) for this thread. Answer with session_reply and the exact "
      "message_id when a response is appropriate:"};
  for (const auto& m : messages) {
    json::value v(m);
    const auto* monitor = member(v, "monitor");
    if (monitor && monitor->is_object() && member(*monitor, "id") && member(*monitor, "id")->is_string()) {
      lines.push_back("\n[message_id=" + text_or(member(v, "id")) + " | monitor=" +
                      text_or(member(*monitor, "id")) +
                      " | an event from this thread's background monitor; no reply]");
      lines.push_back(text_or(member(v, "text")));
      continue;
    }
    std::vector<std::string> parts = {"message_id=" + text_or(member(v, "id")),
                                      "from=@" + text_or(member(v, "fromSlug"))};
    if (auto peer = as_string(member(v, "peer")); peer && !peer->empty()) {
      if (auto name = as_string(member(v, "peerName")))
        parts.push_back("on " + *name + "'s device (peer=" + *peer + ")");
      else
        parts.push_back("on another device (peer=" + *peer + ")");
    }
    if (auto p = as_string(member(v, "purpose"))) parts.push_back("purpose=" + *p);
    if (auto r = as_string(member(v, "replyTo")))
      parts.push_back("reply_to=" + *r + " (" + text_or(member(v, "replyKind"), "reply") + ")");
    if (is_true(member(v, "awaitedResult"))) parts.push_back("the result you waited for");
    if (is_null_or_absent(member(v, "replyTo")) && text_or(member(v, "delivery")) == "steer")
      parts.push_back("steer: adjust the current work now");
    if (is_true(member(v, "awaitResult"))) parts.push_back("sender awaits a session_reply with kind=result");
    std::string header;
    for (std::size_t i = 0; i < parts.size(); ++i) header += (i ? " | " : "") + parts[i];
    lines.push_back("\n[" + header + "]");
    lines.push_back(text_or(member(v, "text")));
    if (auto c = as_string(member(v, "context"))) lines.push_back("Context: " + *c);
    if (auto o = as_string(member(v, "outcome"))) lines.push_back("Wanted outcome: " + *o);
  }
  lines.push_back("</incoming_session_messages>");
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

Status validate_message_text(const std::string& text) {
  if (is_blank(text) || text.size() > 65536)
    return rt_error("invalid_params", "message text must be non-empty and at most 64 KiB");
  return {};
}

Result<json::object> send_thread_message(const CallingThread& me, const std::string& target_ref,
                                         const std::string& text, const SendOptions& opts) {
  if (auto s = validate_message_text(text); !s) return s.error();
  static const char* kPurposes[] = {"unblock", "handoff", "question", "information"};
  if (std::none_of(std::begin(kPurposes), std::end(kPurposes),
                   [&](const char* p) { return opts.purpose == p; }))
    return rt_error("invalid_params", "purpose must be one of unblock, handoff, question, information");
  if (opts.delivery != "steer" && opts.delivery != "followUp")
    return rt_error("invalid_params", "delivery must be steer or followUp");
  auto reg = load_thread_registry_default();
  if (!reg) return reg.error();
  auto target = registry_resolve_thread(*reg, target_ref);
  if (!target) return target.error();
  if (!*target) return rt_error("slug_not_found", "No local session owns '" + target_ref + "'");
  const ThreadRecord& to = **target;
  if (to.thread_id == me.thread_id)
    return rt_error("invalid_params", "That is this conversation's own @slug");

  if (opts.request_id && !is_blank(*opts.request_id)) {
    for (const auto& m : load_inbox_messages(session_inbox_path(to.thread_id))) {
      if (text_or(member(m, "requestId")) != *opts.request_id || !member(m, "requestId")->is_string() ||
          text_or(member(m, "fromSessionId")) != me.thread_id || !is_null_or_absent(member(m, "replyTo")))
        continue;
      if (text_or(member(m, "text")) == text) {
        json::object out = m.get_object();
        out["deduplicated"] = true;
        return out;
      }
      return rt_error("request_conflict",
                      "request_id " + *opts.request_id + " was already sent with different text");
    }
  }
  json::object msg;
  std::string id = random_hex_id();
  msg["schemaVersion"] = 1;
  msg["id"] = id;
  msg["requestId"] = opts.request_id ? *opts.request_id : id;
  msg["fromSessionId"] = me.thread_id;
  msg["fromSlug"] = me.slug;
  msg["targetSessionId"] = to.thread_id;
  msg["targetSlug"] = to.slug;
  msg["text"] = text;
  msg["delivery"] = opts.delivery;
  msg["purpose"] = opts.purpose;
  msg["createdAt"] = now_unix_millis();
  msg["state"] = "queued";
  if (opts.outcome && !is_blank(*opts.outcome)) msg["outcome"] = *opts.outcome;
  if (opts.context && !is_blank(*opts.context)) msg["context"] = *opts.context;
  if (opts.await_result) msg["awaitResult"] = true;
  if (opts.await_result)
    if (auto s = record_awaited_request(msg); !s) return s.error();
  if (auto s = store_inbox_message(msg); !s) return s.error();
  bool online = session_runtime_alive(to.thread_id);
  // Waking the app's surface needs the app's control endpoint, which is not part of
  // this build; an online session reads the message at its next hook.
  msg["online"] = online;
  if (!online) {
    msg["note"] = "Queued; delivered when the session next runs";
  } else if (opts.delivery == "steer") {
    msg["note"] = "Queued; the live session reads it at its next tool call or prompt";
  } else {
    msg["note"] = "Queued; the live session reads it when its current turn ends or at its next prompt";
  }
  return msg;
}

Result<json::object> enqueue_inbox_message(const CallingThread& me, const std::string& message_id,
                                           const std::string& text,
                                           const std::optional<std::string>& kind_in) {
  if (auto s = validate_message_text(text); !s) return s.error();
  std::string kind = kind_in.value_or("reply");
  if (kind != "reply" && kind != "status" && kind != "result" && kind != "refusal")
    return rt_error("invalid_params", "kind must be one of reply, status, result, refusal");
  if (!names_a_file(message_id))
    return rt_error("not_found", "message " + message_id + " is not in this thread's inbox");
  auto path = session_inbox_path(me.thread_id) / "messages" / (message_id + ".json");
  auto answered = read_json_value_file(path);
  if (!answered) return answered.error();
  if (!*answered) return rt_error("not_found", "message " + message_id + " is not in this thread's inbox");
  const json::value& a = **answered;
  if (const auto* m = member(a, "monitor"); m && m->is_object())
    return rt_error("invalid_params", "monitor events take no reply");
  if (auto peer = as_string(member(a, "peer")); peer && !peer->empty())
    return rt_error("peer_unavailable", "replies to other devices go through peer mail, which this build does not include");
  json::object reply;
  reply["schemaVersion"] = 1;
  reply["id"] = random_hex_id();
  const auto* req = member(a, "requestId");
  reply["requestId"] = req ? *req : json::value(message_id);
  reply["fromSessionId"] = me.thread_id;
  reply["fromSlug"] = me.slug;
  reply["targetSessionId"] = text_or(member(a, "fromSessionId"));
  const auto* from_slug = member(a, "fromSlug");
  reply["targetSlug"] = from_slug ? *from_slug : json::value(nullptr);
  reply["text"] = text;
  reply["delivery"] = "followUp";
  reply["replyTo"] = message_id;
  reply["replyKind"] = kind;
  reply["createdAt"] = now_unix_millis();
  reply["state"] = "queued";
  if (auto s = store_inbox_message(reply); !s) return s.error();
  reply["online"] = session_runtime_alive(text_or(member(a, "fromSessionId")));
  return reply;
}

std::vector<json::value> list_inbox_messages(const std::string& thread_id,
                                             const std::optional<std::string>& message_id,
                                             const std::optional<std::string>& request_id,
                                             std::size_t limit) {
  std::vector<json::value> kept;
  for (auto& m : load_inbox_messages(session_inbox_path(thread_id))) {
    if (message_id && text_or(member(m, "id")) != *message_id) continue;
    if (request_id) {
      const auto* r = member(m, "requestId");
      bool match = is_null_or_absent(r) ? text_or(member(m, "id")) == *request_id
                                        : (r->is_string() && r->get_string() == *request_id);
      if (!match) continue;
    }
    kept.push_back(std::move(m));
  }
  if (kept.size() > limit) kept.erase(kept.begin(), kept.end() - static_cast<long>(limit));
  return kept;
}

std::vector<json::value> recent_monitor_events(const std::string& thread_id,
                                               const std::string& monitor_id) {
  std::vector<json::value> kept;
  for (auto& m : load_inbox_messages(session_inbox_path(thread_id)))
    if (text_or(member(member(m, "monitor"), "id")) == monitor_id &&
        member(member(m, "monitor"), "id")->is_string())
      kept.push_back(std::move(m));
  if (kept.size() > 5) kept.erase(kept.begin(), kept.end() - 5);
  return kept;
}

}  // namespace velinto_rt
