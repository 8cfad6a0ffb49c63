#include "engine/store/peer_session.hpp"

#include "base/digest.hpp"
#include "base/uuid.hpp"
#include "engine/records/codec.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cerrno>
#include <set>

namespace brisel::store::peer_session {

namespace {

using base::sqlite::Database;

// Inside this file a failure is thrown and caught once at the public entry point, so
// the many steps of one operation read as a straight sequence.
struct Failure {
  Error error;
};
[[noreturn]] void fail(std::string code, std::string message, bool retryable = false) {
  throw Failure{Error{std::move(code), std::move(message), retryable}};
}
[[noreturn]] void invalid(std::string message) { fail("INVALID_ARGUMENT", std::move(message)); }
[[noreturn]] void db_fail(const base::Error& e) { fail("DB_ERROR", e.message, e.code == "sqlite_busy"); }
void expect(const Check& c) {
  if (c) throw Failure{*c};
}
template <typename T>
T take(Result<T> r) {
  if (auto* e = std::get_if<Error>(&r)) throw Failure{*e};
  return std::move(std::get<T>(r));
}
template <typename T>
T take(base::Result<T> r) {
  if (!r) db_fail(r.error());
  return std::move(*r);
}
void run(base::Result<void> r) {
  if (!r) db_fail(r.error());
}

template <typename F>
auto guarded(F&& body) -> Result<decltype(body())> {
  try {
    return body();
  } catch (const Failure& f) {
    return f.error;
  }
}
template <typename F>
Check guarded_check(F&& body) {
  try {
    body();
    return std::nullopt;
  } catch (const Failure& f) {
    return f.error;
  }
}

template <typename T>
T read_record(std::string_view text) {
  auto r = records::decode_text<T>(text);
  if (!r) fail("INVALID_JSON", r.error().message);
  return std::move(*r);
}
Value read_json(std::string_view text) { return read_record<Value>(text); }
template <typename T>
T record_from_value(const Value& value) {
  return read_record<T>(records::to_text(value));
}

const std::string* text_member(const Value& object, std::string_view key) {
  const Value* v = object.is_object() ? object.find(key) : nullptr;
  return v && v->is_string() ? &v->as_string() : nullptr;
}
bool true_member(const Value& object, std::string_view key) {
  const Value* v = object.is_object() ? object.find(key) : nullptr;
  return v && v->is_bool() && v->as_bool();
}

// The value as a signed 64-bit integer; none for anything else, fractions and
// numbers past the range included.
std::optional<int64_t> int64_of(const Value& v) {
  if (v.type() == Value::Type::negative_integer) return v.as_i64();
  if (v.type() == Value::Type::unsigned_integer && v.as_u64() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(v.as_u64());
  return std::nullopt;
}

bool has_float(const Value& v) {
  if (v.type() == Value::Type::floating) return true;
  if (v.is_array())
    for (const auto& item : v.as_array())
      if (has_float(item)) return true;
  if (v.is_object())
    for (const auto& [k, item] : v.as_object())
      if (has_float(item)) return true;
  return false;
}

std::string trimmed(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(ws);
  return std::string(s.substr(a, b - a + 1));
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool row_exists(base::sqlite::Statement& st) { return take(st.step()); }

}  // namespace

Value Error::json() const {
  Value inner = Value::object();
  inner.set("code", code);
  inner.set("message", message);
  inner.set("retryable", retryable);
  Value out = Value::object();
  out.set("error", std::move(inner));
  return out;
}

// ---- identifiers, states and digests ----

Result<std::string> thumb(std::string_view device_id) {
  const std::string t = trimmed(device_id);
  if (t.empty()) return Error{"INVALID_ARGUMENT", "empty"};
  bool alphabet = true;
  for (char c : t)
    alphabet = alphabet && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_');
  if (t.size() != 43 || !alphabet)
    return Error{"INVALID_ARGUMENT", "expected 43 base64url characters, got " + std::to_string(t.size()) + " (" +
                                         (alphabet ? "wrong length" : "invalid character") + ")"};
  if (t != device_id) return Error{"INVALID_ARGUMENT", "device ID contains whitespace"};
  return t;
}

Check check_slug(std::string_view slug) {
  bool ok = !slug.empty() && slug.size() <= 80;
  for (char c : slug) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  if (!ok) return Error{"INVALID_ARGUMENT", "invalid session slug"};
  return std::nullopt;
}

Check check_message_id(std::string_view id) {
  auto parsed = base::Uuid::parse(id);
  if (!parsed) return Error{"INVALID_ARGUMENT", "message ID is not a UUID: " + parsed.error().message};
  if (parsed->str() != id) return Error{"INVALID_ARGUMENT", "message ID must be a canonical UUID"};
  return std::nullopt;
}

Check check_session_id(std::string_view id) {
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  bool ok = !id.empty() && id.size() <= 160 && alnum(id.front());
  for (char c : id) ok = ok && (alnum(c) || c == '-' || c == '.' || c == '_');
  if (!ok) return Error{"INVALID_ARGUMENT", "Invalid owned session header ID"};
  return std::nullopt;
}

Result<StateInfo> receipt_state(std::string_view state) {
  static const std::vector<std::pair<std::string_view, StateInfo>> kStates = {
      {"queued", {0, false}},   {"admitted", {1, false}}, {"deferred", {1, false}}, {"escalated", {1, false}},
      {"delivered", {2, false}}, {"failed", {3, true}},    {"settled", {3, true}},   {"ignored", {3, true}},
      {"declined", {3, true}},   {"redirected", {3, true}},
  };
  for (const auto& [name, info] : kStates)
    if (name == state) return info;
  return Error{"INVALID_ARGUMENT", "unknown receipt state"};
}

Check check_receipt_transition(std::string_view from, std::string_view to) {
  return guarded_check([&] {
    const StateInfo old_state = take(receipt_state(from));
    const StateInfo new_state = take(receipt_state(to));
    const bool allowed = to != "queued" && (to == from || (!old_state.terminal && old_state.level <= new_state.level));
    if (!allowed) fail("INVALID_STATE_TRANSITION", std::string(from) + " -> " + std::string(to));
  });
}

Result<std::string> json_digest(const Value& value) {
  if (has_float(value)) return Error{"INVALID_ARGUMENT", "floats are not valid in canonical JSON"};
  return base::digest::sha256(records::to_text(value));
}

Value envelope_json(const Envelope& envelope) { return records::encode_value(envelope); }

Result<std::string> envelope_digest(const Envelope& envelope) { return json_digest(envelope_json(envelope)); }

Result<std::string> semantic_digest(const Envelope& envelope) {
  Value object = envelope_json(envelope);
  Value::Object kept;
  for (auto& [key, value] : object.as_object()) {
    if (key == "id" || key == "created_at") continue;
    if (key == "payload" && value.is_object()) {
      Value::Object payload;
      for (const auto& [pk, pv] : value.as_object())
        if (pk != "id" && pk != "createdAt") payload.emplace_back(pk, pv);
      kept.emplace_back(key, Value(std::move(payload)));
      continue;
    }
    kept.emplace_back(key, value);
  }
  return json_digest(Value(std::move(kept)));
}

Receipt new_receipt(const Envelope& e) {
  Receipt r;
  r.from_device_id = e.from_device_id;
  r.id = e.id;
  r.from_session_id = e.from_session_id;
  r.target_device_id = e.target_device_id;
  r.target_session_id = e.target_session_id;
  r.state = "queued";
  return r;
}

// ---- sending and receiving ----

Result<Envelope> normalize_envelope(Envelope e) {
  return guarded([&] {
    expect(check_message_id(e.id));
    take(thumb(e.from_device_id));
    take(thumb(e.target_device_id));
    expect(check_session_id(e.from_session_id));
    expect(check_session_id(e.target_session_id));
    expect(check_slug(e.from_slug));
    expect(check_slug(e.target_slug));
    if (e.reply_to) expect(check_message_id(*e.reply_to));
    if (e.request_id && (e.request_id->size() > 160 || trimmed(*e.request_id).empty())) invalid("invalid request_id");
    if (!(e.delivery == "followUp" || (e.delivery == "steer" && !e.reply_to)))
      invalid("invalid delivery or reply delivery");
    if (e.created_at < 0) invalid("created_at must be nonnegative milliseconds");
    if (!e.payload.is_object()) invalid("payload must be an object");
    const std::string* reply_to = text_member(e.payload, "replyTo");
    if ((reply_to != nullptr) != e.reply_to.has_value() || (reply_to && *reply_to != *e.reply_to))
      invalid("payload replyTo differs from envelope");
    const std::string* reply_kind = text_member(e.payload, "replyKind");
    if (reply_kind && (!e.reply_to || !(*reply_kind == "reply" || *reply_kind == "status" || *reply_kind == "result" ||
                                        *reply_kind == "refusal")))
      invalid("replyKind requires an exact reply_to");
    if (records::encode_text(e).size() > kMaxEnvelopeBytes) invalid("message exceeds 128 KiB");

    Value payload = Value::object();
    for (const char* key : {"text", "purpose", "outcome", "context", "awaitResult", "replyKind"})
      if (const Value* v = e.payload.find(key)) payload.set(key, *v);
    payload.set("schemaVersion", 1);
    payload.set("id", e.id);
    payload.set("fromDeviceId", e.from_device_id);
    payload.set("fromSessionId", e.from_session_id);
    payload.set("fromSlug", e.from_slug);
    payload.set("targetDeviceId", e.target_device_id);
    payload.set("targetSessionId", e.target_session_id);
    payload.set("targetSlug", e.target_slug);
    payload.set("delivery", e.delivery);
    if (e.request_id) payload.set("requestId", *e.request_id);
    payload.set("createdAt", e.created_at);
    payload.set("state", "queued");
    if (e.reply_to) payload.set("replyTo", *e.reply_to);
    e.payload = std::move(payload);
    return e;
  });
}

Result<Queued> queue(Database& db, std::string_view local_device, const Value& request, int64_t now_ms) {
  return guarded([&] {
    if (!request.is_object()) invalid("send requires object");
    Value object = request;
    static const std::set<std::string_view> kMembers = {
        "id",          "request_id", "from_device_id", "from_session_id", "from_slug", "target_device_id",
        "target_session_id", "target_slug", "reply_to", "delivery", "created_at", "payload"};
    Value::Object kept;
    for (const auto& [key, value] : object.as_object())
      if (kMembers.contains(key)) kept.emplace_back(key, value);
    object = Value(std::move(kept));
    if (const Value* from = object.find("from_device_id")) {
      if (!from->is_string() || from->as_string() != local_device) invalid("sender device differs from signing key");
    } else {
      object.set("from_device_id", std::string(local_device));
    }
    if (!object.find("id")) object.set("id", base::Uuid::v4().str());
    if (!object.find("created_at")) object.set("created_at", now_ms);
    if (!object.find("delivery")) object.set("delivery", "followUp");
    Envelope e = record_from_value<Envelope>(object);
    if (e.target_device_id == local_device) invalid("local device uses native local inbox");
    if (e.reply_to) e.delivery = "followUp";
    if (!e.request_id)
      if (const std::string* rid = text_member(e.payload, "requestId")) e.request_id = *rid;
    e = take(normalize_envelope(std::move(e)));
    const std::string digest = take(envelope_digest(e));
    const std::string semantic = take(semantic_digest(e));
    if (!e.reply_to && !take(directory_lists_session(db, e.target_device_id, e.target_session_id)))
      fail("PEER_UNRESOLVED", "target session has no authenticated directory address");

    auto tx = take(db.begin());
    if (e.reply_to) {
      auto st = take(db.prepare("SELECT envelope FROM peer_session_inbox WHERE from_device_id=?1 AND id=?2 AND "
                                "target_session_id=?3 AND target_device_id=?4"));
      run(st.bind_all(e.target_device_id, *e.reply_to, e.from_session_id, local_device));
      if (!row_exists(st)) invalid("reply_to is absent from this sender session inbox");
      const Envelope original = read_record<Envelope>(st.column_text(0));
      if (original.from_session_id != e.target_session_id) invalid("reply target session differs from original sender");
    }
    const bool by_request = !e.reply_to && e.request_id;
    auto st = take(db.prepare(
        "SELECT envelope, receipt, semantic, digest FROM peer_session_outbox WHERE from_device_id=?1 AND "
        "(id=?2 OR (?3 AND from_session_id=?4 AND target_device_id=?5 AND target_session_id=?6 AND request_id=?7))"));
    run(st.bind_all(local_device, e.id, by_request ? 1 : 0, e.from_session_id, e.target_device_id,
                    e.target_session_id, e.request_id));
    std::vector<std::array<std::string, 4>> found;
    while (row_exists(st))
      found.push_back({st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3)});
    if (found.size() >= 2) fail("MESSAGE_CONFLICT", "id and request_id select different messages");
    if (found.size() == 1) {
      const Envelope stored = read_record<Envelope>(found[0][0]);
      const bool same_request = by_request && stored.request_id == e.request_id;
      const bool equal = same_request ? found[0][2] == semantic : found[0][3] == digest;
      if (!equal) fail("MESSAGE_CONFLICT", "existing id/request_id carries different content");
      return Queued{stored, read_record<Receipt>(found[0][1]), true};
    }
    Receipt receipt = new_receipt(e);
    run(db.exec("INSERT INTO peer_session_outbox (from_device_id, id, from_session_id, target_device_id, "
                "target_session_id, request_id, envelope, digest, semantic, receipt) "
                "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)",
                e.from_device_id, e.id, e.from_session_id, e.target_device_id, e.target_session_id,
                e.reply_to ? std::optional<std::string>() : e.request_id, records::encode_text(e), digest, semantic,
                records::encode_text(receipt)));
    run(tx.commit());
    return Queued{std::move(e), std::move(receipt), false};
  });
}

namespace {

std::string label_slug(std::string_view label, std::string_view session_id) {
  std::string slug = std::string(label) + "-";
  int taken = 0;
  for (char c : session_id) {
    if (taken == 8) break;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug += lower_ascii(std::string_view(&c, 1));
      ++taken;
    }
  }
  return slug.substr(0, 80);
}

}  // namespace

Check receive(Database& db, std::string_view local_device, std::string_view peer_device, const Envelope& incoming,
              std::string_view sender_label) {
  return guarded_check([&] {
    if (incoming.from_device_id != peer_device || incoming.target_device_id != local_device)
      invalid("message device differs from authenticated stream");
    Envelope e = take(normalize_envelope(incoming));
    const std::string digest = take(envelope_digest(e));
    auto tx = take(db.begin());
    if (e.reply_to) {
      auto st = take(db.prepare("SELECT 1 FROM peer_session_outbox WHERE from_device_id=?1 AND id=?2 AND "
                                "from_session_id=?3 AND target_device_id=?4 AND target_session_id=?5"));
      run(st.bind_all(local_device, *e.reply_to, e.target_session_id, peer_device, e.from_session_id));
      if (!row_exists(st)) invalid("reply_to lacks original outbound message to authenticated device/session");
    }
    {
      auto st = take(db.prepare("SELECT digest FROM peer_session_inbox WHERE from_device_id=?1 AND id=?2"));
      run(st.bind_all(peer_device, e.id));
      if (row_exists(st)) {
        if (st.column_text(0) == digest) return;
        fail("MESSAGE_CONFLICT", "sender/id already contains different content");
      }
    }
    {
      auto st = take(db.prepare("SELECT 1 FROM peer_session_registry WHERE session_id=?1"));
      run(st.bind_all(e.target_session_id));
      if (!row_exists(st)) fail("SESSION_NOT_FOUND", "target session is not registered on this device");
    }
    {
      auto st = take(db.prepare("SELECT COUNT(*) FROM peer_session_inbox WHERE from_device_id=?1 AND "
                                "json_extract(receipt,'$.state')='queued'"));
      run(st.bind_all(peer_device));
      const int64_t queued = row_exists(st) ? st.column_int64(0) : 0;
      if (queued >= kMaxQueuedFromOneDevice)
        fail("LIMIT_EXCEEDED", std::to_string(queued) + " messages from this device are still queued; the limit is " +
                                   std::to_string(kMaxQueuedFromOneDevice));
    }
    std::optional<std::string> slug;
    {
      auto st = take(db.prepare("SELECT sessions_json FROM peer_session_directory WHERE device_id=?1"));
      run(st.bind_all(peer_device));
      if (row_exists(st))
        for (const auto& s : read_record<std::vector<Session>>(st.column_text(0)))
          if (s.session_id == e.from_session_id) {
            slug = s.slug;
            break;
          }
    }
    e.from_slug = slug ? *slug : label_slug(sender_label, e.from_session_id);
    e.payload.set("fromSlug", e.from_slug);
    run(db.exec("INSERT INTO peer_session_inbox (from_device_id, id, target_device_id, target_session_id, envelope, "
                "digest, receipt) VALUES (?1,?2,?3,?4,?5,?6,?7)",
                std::string(peer_device), e.id, std::string(local_device), e.target_session_id,
                records::encode_text(e), digest, records::encode_text(new_receipt(e))));
    run(tx.commit());
  });
}

Reason reason_from_wire(std::string_view text) {
  const size_t colon = text.find(':');
  const std::string code = trimmed(colon == std::string_view::npos ? text : text.substr(0, colon));
  if (code == "not_allowed")
    return {"not_allowed", "the owner of that device has not allowed sessions from your account", false};
  if (code == "person_unknown")
    return {"person_unknown", "that device could not tell whose device yours is, so it refused sessions for now", true};
  if (code == "LIMIT_EXCEEDED")
    return {"limit_exceeded", "that device holds too many queued messages from this one", false};
  if (code == "MESSAGE_CONFLICT")
    return {"message_conflict", "that device already holds a different message with this id", false};
  if (code == "SESSION_NOT_FOUND")
    return {"session_not_found", "the target session is not registered on that device", false};
  return {"peer_error", "the other device answered with an error", false};
}

// ---- registry and directory ----

Result<Value> register_sessions(Database& db, std::string_view local_device, const Value& request,
                                const ProcessStartProbe& process_start, int64_t now_ms) {
  return guarded([&] {
    std::vector<Value> items;
    const Value* sessions = request.is_object() ? request.find("sessions") : nullptr;
    if (sessions) {
      if (!sessions->is_array()) invalid("sessions must be an array");
      items = sessions->as_array();
    } else {
      items.push_back(request);
    }
    auto tx = take(db.begin());
    if (true_member(request, "replace")) run(db.exec("DELETE FROM peer_session_registry"));
    std::optional<records::Session> last;
    for (const auto& item : items) {
      records::Registration r = record_from_value<records::Registration>(item);
      expect(check_session_id(r.session.session_id));
      expect(check_slug(r.session.slug));
      if (r.session.online) {
        if (!r.pid) invalid("online registration requires pid");
        auto start = process_start(*r.pid);
        if (!start) invalid("process identity: " + start.error().message);
        if (r.started_at && *r.started_at != *start) invalid("PID start differs from registration");
        r.started_at = *start;
      }
      r.session.updated_at = now_ms;
      std::optional<int64_t> pid;
      if (r.pid) pid = *r.pid;
      run(db.exec("INSERT INTO peer_session_registry (session_id, session_json, cwd, pid, started_at) "
                  "VALUES (?1,?2,?3,?4,?5) ON CONFLICT(session_id) DO UPDATE SET session_json=excluded.session_json, "
                  "cwd=excluded.cwd, pid=excluded.pid, started_at=excluded.started_at",
                  r.session.session_id, records::encode_text(r.session), r.cwd, pid, r.started_at));
      last = r.session;
    }
    run(tx.commit());
    Value out = Value::object();
    out.set("ok", true);
    out.set("device_id", std::string(local_device));
    out.set("registered", static_cast<uint64_t>(items.size()));
    if (items.size() == 1) {
      out.set("session_id", last->session_id);
      out.set("slug", last->slug);
      out.set("online", last->online);
    }
    return out;
  });
}

Result<std::vector<Session>> directory(Database& db, const ProcessStartProbe& process_start) {
  return guarded([&] {
    auto st = take(db.prepare("SELECT session_json, pid, started_at FROM peer_session_registry ORDER BY session_id"));
    std::vector<Session> out;
    while (row_exists(st)) {
      Session s = read_record<Session>(st.column_text(0));
      if (s.online) {
        auto pid = st.column_optional_int64(1);
        if (!pid) invalid("online registry missing pid");
        if (::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH) {
          s.online = false;
        } else {
          auto start = process_start(*pid);
          if (!start) invalid(start.error().message);
          s.online = st.column_optional_text(2) == *start;
        }
      }
      out.push_back(std::move(s));
    }
    return out;
  });
}

std::vector<Session> sanitize_directory(const std::vector<Session>& sessions) {
  std::vector<Session> out;
  std::set<std::string> seen;
  for (const auto& s : sessions) {
    if (out.size() == 256) break;
    if (check_session_id(s.session_id) || check_slug(s.slug) || seen.contains(s.session_id)) continue;
    seen.insert(s.session_id);
    Session kept = s;
    if (kept.name) {
      // One line of plain text: control characters and runs of white space become one space.
      std::string flat;
      for (char c : *kept.name) {
        const bool space = c == ' ' || (static_cast<unsigned char>(c) < 0x20) || c == 0x7f;
        if (space) {
          if (!flat.empty() && flat.back() != ' ') flat += ' ';
        } else {
          flat += c;
        }
      }
      flat = trimmed(flat);
      if (flat.size() > 120) {
        size_t cut = 120;
        while (cut > 0 && (static_cast<unsigned char>(flat[cut]) & 0xC0) == 0x80) --cut;
        flat = flat.substr(0, cut);
      }
      kept.name = flat.empty() ? std::nullopt : std::optional<std::string>(flat);
    }
    out.push_back(std::move(kept));
  }
  return out;
}

bool directory_matches(const Value& object, const std::optional<std::string>& query) {
  if (!query) return true;
  const std::string q = lower_ascii(*query);
  for (const char* key : {"slug", "name", "user_name", "device_name", "device_id"})
    if (const std::string* t = text_member(object, key))
      if (lower_ascii(*t).find(q) != std::string::npos) return true;
  return false;
}

Result<Value> cached_directory(Database& db, const std::optional<std::string>& device_id,
                               const std::optional<std::string>& query) {
  return guarded([&] {
    auto st = take(db.prepare("SELECT peer_json, sessions_json, observed_at FROM peer_session_directory "
                              "WHERE ?1 IS NULL OR device_id=?1 ORDER BY device_id"));
    run(st.bind_all(device_id));
    Value::Array peers, sessions;
    while (row_exists(st)) {
      Value peer = read_json(st.column_text(0));
      if (!peer.is_object()) fail("INVALID_JSON", "peer_json is not an object");
      const auto listed = read_record<std::vector<Session>>(st.column_text(1));
      peer.set("online", false);
      peer.set("source", "cached");
      peer.set("observed_at", st.column_int64(2));
      peer.set("error_code", nullptr);
      for (const auto& s : listed) {
        Value object = records::encode_value(s);
        object.set("online", false);
        for (const char* key : {"device_id", "node_id", "user_name", "device_name", "source", "observed_at"}) {
          const Value* v = peer.find(key);
          object.set(key, v ? *v : Value(nullptr));
        }
        if (directory_matches(object, query)) sessions.push_back(std::move(object));
      }
      peers.push_back(std::move(peer));
    }
    Value out = Value::object();
    out.set("peers", Value(std::move(peers)));
    out.set("sessions", Value(std::move(sessions)));
    return out;
  });
}

// ---- pending messages and receipts ----

Result<Value> pending(Database& db, std::string_view local_device, const Value& request) {
  return guarded([&] {
    const std::string* session = text_member(request, "session_id");
    if (!session) invalid("session_id required");
    expect(check_session_id(*session));
    int64_t limit = 50;
    if (const Value* l = request.find("limit")) {
      auto n = int64_of(*l);
      if (!n || *n < 1 || *n > 100) invalid("limit must be 1..100");
      limit = *n;
    }
    auto filter = [&](std::string_view key) -> std::optional<std::string> {
      if (const std::string* t = text_member(request, key)) return *t;
      return std::nullopt;
    };
    const auto message_id = filter("message_id"), request_id = filter("request_id"),
               from_device = filter("from_device_id"), target_device = filter("target_device_id"),
               target_session = filter("target_session_id");
    const bool pending_only = true_member(request, "pending_only");

    Value result = Value::object();
    Value next = Value::object();
    next.set("inbox", nullptr);
    next.set("outbox", nullptr);
    Value::Array boxes[2];
    size_t budget = kPendingBudgetBytes;
    for (int box = 0; box < 2; ++box) {
      const bool inbox = box == 0;
      if (inbox && true_member(request, "outbox_only")) continue;
      if (!inbox && true_member(request, "inbox_only")) continue;
      int64_t cursor = 0;
      if (const Value* after = request.find("after"); after && after->is_object())
        if (const Value* c = after->find(inbox ? "inbox" : "outbox"))
          cursor = int64_of(*c).value_or(0);
      auto st = inbox ? take(db.prepare(
                            "SELECT rowid, envelope, receipt FROM peer_session_inbox WHERE target_device_id=?1 AND "
                            "target_session_id=?2 AND rowid>?3 AND (?4 IS NULL OR id=?4) AND (?5 IS NULL OR "
                            "json_extract(envelope,'$.request_id')=?5) AND (?6 IS NULL OR from_device_id=?6) AND "
                            "(?7 IS NULL OR target_device_id=?7) AND (?8 IS NULL OR "
                            "json_extract(envelope,'$.target_session_id')=?8) AND (?9=0 OR "
                            "json_extract(receipt,'$.state')='queued') ORDER BY rowid LIMIT ?10"))
                      : take(db.prepare(
                            "SELECT rowid, envelope, receipt FROM peer_session_outbox WHERE from_device_id=?1 AND "
                            "from_session_id=?2 AND rowid>?3 AND (?4 IS NULL OR id=?4) AND (?5 IS NULL OR "
                            "request_id=?5) AND (?6 IS NULL OR from_device_id=?6) AND (?7 IS NULL OR "
                            "target_device_id=?7) AND (?8 IS NULL OR json_extract(envelope,'$.target_session_id')=?8) "
                            "AND (?9=0 OR json_extract(receipt,'$.state')='queued') ORDER BY rowid LIMIT ?10"));
      run(st.bind_all(local_device, *session, cursor, message_id, request_id, from_device, target_device,
                      target_session, pending_only ? 1 : 0, limit + 1));
      Value::Array& items = boxes[box];
      int64_t last = cursor;
      bool stopped = false;
      while (row_exists(st)) {
        const int64_t rowid = st.column_int64(0);
        Value envelope = read_json(st.column_text(1));
        Value receipt = read_json(st.column_text(2));
        record_from_value<Envelope>(envelope);
        record_from_value<Receipt>(receipt);
        if (!envelope.is_object()) invalid("stored envelope is not an object");
        if (!receipt.is_object()) invalid("stored receipt is not an object");
        for (const auto& [key, value] : receipt.as_object()) envelope.set(key, value);
        const size_t size = records::to_text(envelope).size();
        if (static_cast<int64_t>(items.size()) >= limit || size > budget) {
          stopped = true;
          break;
        }
        budget -= size;
        items.push_back(std::move(envelope));
        last = rowid;
      }
      if (stopped) next.set(inbox ? "inbox" : "outbox", last);
    }
    result.set("ok", true);
    result.set("device_id", std::string(local_device));
    result.set("session_id", *session);
    result.set("inbox", Value(std::move(boxes[0])));
    result.set("outbox", Value(std::move(boxes[1])));
    result.set("next", std::move(next));
    return result;
  });
}

Result<ReceiptChange> receipt(Database& db, std::string_view local_device, const Value& request) {
  return guarded([&] {
    const std::string* from = text_member(request, "from_device_id");
    if (!from) invalid("from_device_id required");
    const std::string* id = text_member(request, "id");
    if (!id) invalid("id required");
    const std::string* session = text_member(request, "session_id");
    if (!session) invalid("session_id required");
    take(thumb(*from));
    expect(check_message_id(*id));
    expect(check_session_id(*session));
    const Value* state = request.find("state");
    const bool changing = state && !state->is_null();

    auto tx = take(db.begin());
    const bool inbox = changing || *from != local_device;
    auto st = inbox ? take(db.prepare("SELECT receipt FROM peer_session_inbox WHERE from_device_id=?1 AND id=?2 AND "
                                      "target_session_id=?3"))
                    : take(db.prepare("SELECT receipt FROM peer_session_outbox WHERE from_device_id=?1 AND id=?2 AND "
                                      "from_session_id=?3"));
    run(st.bind_all(*from, *id, *session));
    if (!row_exists(st)) fail("NOT_FOUND", "receipt absent from exact session");
    const std::string stored_text = st.column_text(0);
    Receipt stored = read_record<Receipt>(stored_text);
    if (!changing) return ReceiptChange{stored, false};
    if (stored.target_device_id != local_device) invalid("receipt belongs to another target device");
    if (!state->is_string()) invalid("state must be string");
    expect(check_receipt_transition(stored.state, state->as_string()));

    Value updated = records::encode_value(stored);
    updated.set("state", *state);
    for (const char* key : {"reason", "redirect_to", "runtime_id", "admission_entry_id", "native_entry_id",
                            "delivered_at", "error"})
      if (const Value* v = request.find(key); v && !v->is_null()) updated.set(key, *v);
    Receipt next = record_from_value<Receipt>(updated);
    if (next == stored) return ReceiptChange{stored, false};
    next.seq = stored.seq + 1;
    run(db.exec("UPDATE peer_session_inbox SET receipt=?1, receipt_seq=?2 WHERE from_device_id=?3 AND id=?4",
                records::encode_text(next), next.seq, *from, *id));
    run(tx.commit());
    return ReceiptChange{std::move(next), true};
  });
}

// ---- what the daemon's transport asks of the store ----

Check store_directory(Database& db, std::string_view device_id, const Value& peer, const std::vector<Session>& sessions,
                      int64_t observed_at) {
  return guarded_check([&] {
    run(db.exec("INSERT INTO peer_session_directory (device_id, peer_json, sessions_json, observed_at) "
                "VALUES (?1,?2,?3,?4) ON CONFLICT(device_id) DO UPDATE SET peer_json=excluded.peer_json, "
                "sessions_json=excluded.sessions_json, observed_at=excluded.observed_at",
                std::string(device_id), records::to_text(peer), records::encode_text(sanitize_directory(sessions)),
                observed_at));
  });
}

Result<bool> directory_lists_session(Database& db, std::string_view device_id, std::string_view session_id) {
  return guarded([&] {
    auto st = take(db.prepare("SELECT sessions_json FROM peer_session_directory WHERE device_id=?1"));
    run(st.bind_all(device_id));
    if (!row_exists(st)) return false;
    for (const auto& s : read_record<std::vector<Session>>(st.column_text(0)))
      if (s.session_id == session_id) return true;
    return false;
  });
}

Result<WirePending> wire_pending(Database& db, std::string_view local_device, std::string_view peer_device) {
  return guarded([&] {
    WirePending out;
    auto sends = take(db.prepare("SELECT envelope FROM peer_session_outbox WHERE from_device_id=?1 AND "
                                 "target_device_id=?2 AND remote_acked=0 ORDER BY rowid LIMIT 16"));
    run(sends.bind_all(local_device, peer_device));
    while (row_exists(sends)) out.envelopes.push_back(read_record<Envelope>(sends.column_text(0)));
    auto receipts = take(db.prepare("SELECT receipt FROM peer_session_inbox WHERE from_device_id=?1 AND "
                                    "target_device_id=?2 AND receipt_seq>receipt_acked_seq ORDER BY rowid LIMIT 16"));
    run(receipts.bind_all(peer_device, local_device));
    while (row_exists(receipts)) out.receipts.push_back(read_record<Receipt>(receipts.column_text(0)));
    return out;
  });
}

Check deliver_ack(Database& db, std::string_view local_device, std::string_view peer_device, std::string_view id,
                  std::string_view digest, const std::optional<std::string>& error) {
  return guarded_check([&] {
    auto tx = take(db.begin());
    auto st = take(db.prepare("SELECT digest, receipt FROM peer_session_outbox WHERE from_device_id=?1 AND id=?2 AND "
                              "target_device_id=?3"));
    run(st.bind_all(local_device, id, peer_device));
    if (!row_exists(st)) invalid("unknown delivery ack");
    if (st.column_text(0) != digest) invalid("delivery ack digest mismatch");
    // A refusal that will not be retried ends the message: its receipt says why.
    Receipt receipt = read_record<Receipt>(st.column_text(1));
    if (error && receipt.state == "queued") {
      receipt.state = "failed";
      receipt.error = *error;
      run(db.exec("UPDATE peer_session_outbox SET receipt=?1 WHERE from_device_id=?2 AND id=?3",
                  records::encode_text(receipt), local_device, id));
    }
    run(db.exec("UPDATE peer_session_outbox SET remote_acked=1 WHERE from_device_id=?1 AND id=?2", local_device, id));
    run(tx.commit());
  });
}

Check receive_receipt(Database& db, std::string_view local_device, std::string_view peer_device,
                      const Receipt& incoming) {
  return guarded_check([&] {
    if (incoming.target_device_id != peer_device || incoming.from_device_id != local_device)
      invalid("receipt not bound to original outbound address");
    take(receipt_state(incoming.state));
    auto tx = take(db.begin());
    auto st = take(db.prepare("SELECT receipt FROM peer_session_outbox WHERE from_device_id=?1 AND id=?2 AND "
                              "from_session_id=?3 AND target_device_id=?4 AND target_session_id=?5"));
    run(st.bind_all(incoming.from_device_id, incoming.id, incoming.from_session_id, incoming.target_device_id,
                    incoming.target_session_id));
    if (!row_exists(st)) invalid("receipt not bound to original outbound address");
    const Receipt stored = read_record<Receipt>(st.column_text(0));
    if (incoming.seq == stored.seq && !(incoming == stored))
      fail("RECEIPT_CONFLICT", "same receipt sequence has different content");
    // An older receipt that arrives late changes nothing.
    if (incoming.seq < stored.seq) {
      run(tx.commit());
      return;
    }
    expect(check_receipt_transition(stored.state, incoming.state));
    run(db.exec("UPDATE peer_session_outbox SET receipt=?1, remote_acked=1 WHERE from_device_id=?2 AND id=?3",
                records::encode_text(incoming), incoming.from_device_id, incoming.id));
    run(tx.commit());
  });
}

Check receipt_ack(Database& db, std::string_view local_device, std::string_view peer_device,
                  std::string_view from_device_id, std::string_view id, int64_t seq) {
  return guarded_check([&] {
    if (from_device_id != peer_device) invalid("receipt ack direction invalid");
    auto tx = take(db.begin());
    run(db.exec("UPDATE peer_session_inbox SET receipt_acked_seq=?1 WHERE from_device_id=?2 AND id=?3 AND "
                "target_device_id=?4 AND receipt_seq>=?1 AND receipt_acked_seq<=?1",
                seq, from_device_id, id, local_device));
    if (db.changes() == 0) invalid("unknown or future receipt ack");
    run(tx.commit());
  });
}

}  // namespace brisel::store::peer_session
