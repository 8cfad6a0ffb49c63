#include "engine/cli/peer_session_verbs.hpp"

#include "base/time.hpp"
#include "engine/board/owner_probes.hpp"
#include "engine/cli/output.hpp"
#include "engine/daemon/daemon_client.hpp"
#include "engine/records/codec.hpp"
#include "engine/skills/enrolled_authority.hpp"
#include "engine/store/peer_session.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace brisel::cli {

namespace {

namespace ps = store::peer_session;
using records::Value;

constexpr size_t kRequestLimit = 262144;

// One JSON line on standard output, then the failure for the user on standard error.
int print_failure(const ps::Error& e) {
  write_out(records::to_text(e.json()) + "\n");
  write_err("Error: Arguments error: " + e.code + ": " + e.message + "\n");
  return 1;
}
int print_result(const Value& v) {
  write_out(records::to_text(v) + "\n");
  return 0;
}

// The request on standard input, read up to the limit and one byte more; blank input is {}.
std::variant<Value, ps::Error> read_request() {
  std::string text;
  char buf[1 << 16];
  while (text.size() <= kRequestLimit) {
    const ssize_t n = ::read(0, buf, std::min(sizeof buf, kRequestLimit + 1 - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ps::Error{"STDIN_FAILED", std::strerror(errno)};
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (text.size() > kRequestLimit) return ps::Error{"INVALID_ARGUMENT", "request exceeds 256 KiB"};
  if (text.find_first_not_of(" \t\n\f\r") == std::string::npos) return Value::object();
  auto v = records::decode_text<Value>(text);
  if (!v) return ps::Error{"INVALID_JSON", v.error().message};
  if (!v->is_object()) return ps::Error{"INVALID_ARGUMENT", "stdin must be a JSON object"};
  return *v;
}

// The local device: the thumbprint of the enrolled device key.
std::variant<std::string, ps::Error> device() {
  auto enrolled = skills::load_enrolled_authority(skills::resolve_quenchet_dir());
  if (auto* e = std::get_if<store::SkillError>(&enrolled)) {
    return ps::Error{"DEVICE_IDENTITY_REQUIRED",
                     std::string(store::skill_error_code_name(e->code)) + ": " + e->message};
  }
  const std::string& jkt = std::get<skills::EnrolledAuthority>(enrolled).device_jkt;
  if (jkt.empty()) return ps::Error{"DEVICE_IDENTITY_REQUIRED", "Quenchet signing key unavailable"};
  return jkt;
}

std::optional<std::string> text_member(const Value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  const Value& m = v[key];
  return m.is_string() ? std::optional<std::string>(m.as_string()) : std::nullopt;
}

}  // namespace

namespace {

bool is_connection_failure(const ps::Error& e) {
  return e.code == "IPC_CLOSED" || e.code == "IPC_TIMEOUT" || e.code == "DAEMON_UNAVAILABLE";
}

Value error_object(const ps::Error& e) { return e.json()["error"]; }

struct Context {
  base::sqlite::Database& db;
  std::string local;
  std::string address;
  std::optional<std::string> db_path;
  std::variant<Value, ps::Error> ask(const std::string& op, const Value& input) const {
    return daemon::session_request(address, db_path, op, input);
  }
};

Value target_input(const std::string& target) {
  Value v = Value::object();
  v.set("target_device_id", target);
  return v;
}

int run_list(const Context& c, const Value& req) {
  std::optional<std::string> device_id;
  if (const Value* d = req.find("device_id"); d != nullptr && !d->is_null()) {
    if (!d->is_string()) return print_failure({"INVALID_ARGUMENT", "device_id must be string"});
    auto t = ps::thumb(d->as_string());
    if (auto* e = std::get_if<ps::Error>(&t)) return print_failure(*e);
    device_id = std::get<std::string>(t);
  }
  auto live = c.ask("list", req);
  if (auto* v = std::get_if<Value>(&live)) {
    Value out = v->is_object() ? *v : Value::object();
    out.set("ok", true);
    out.set("device_id", c.local);
    return print_result(out);
  }
  const auto& failure = std::get<ps::Error>(live);
  if (!is_connection_failure(failure)) return print_failure(failure);
  auto cached = ps::cached_directory(c.db, device_id, text_member(req, "query"));
  if (auto* e = std::get_if<ps::Error>(&cached)) return print_failure(*e);
  write_err("[brisel-session] Live directory unavailable: " + failure.message + "\n");
  Value out = std::get<Value>(cached);
  const Value* peers = out.is_object() ? out.find("peers") : nullptr;
  if (device_id && (peers == nullptr || !peers->is_array() || peers->as_array().empty()))
    return print_failure({"PEER_UNRESOLVED", "offline device has no authenticated directory snapshot"});
  out.set("transport_error", error_object(failure));
  out.set("ok", true);
  out.set("device_id", c.local);
  return print_result(out);
}

int run_send(const Context& c, const Value& req, int64_t now) {
  const auto target_text = text_member(req, "target_device_id");
  if (!target_text) return print_failure({"INVALID_ARGUMENT", "target_device_id required"});
  auto target = ps::thumb(*target_text);
  if (auto* e = std::get_if<ps::Error>(&target)) return print_failure(*e);
  const std::string& peer = std::get<std::string>(target);
  auto check = c.ask("check", target_input(peer));
  if (auto* e = std::get_if<ps::Error>(&check)) {
    // A peer that cannot take peer sessions gets nothing queued for it.
    if (e->code == "PEER_UNSUPPORTED") return print_failure(*e);
    write_err("[brisel-session] Live target check unavailable, known-address custody only: " + e->message + "\n");
  }
  auto r = ps::queue(c.db, c.local, req, now);
  if (auto* e = std::get_if<ps::Error>(&r)) return print_failure(*e);
  const auto& q = std::get<ps::Queued>(r);
  Value out = Value::object();
  out.set("deduplicated", q.deduplicated);
  out.set("envelope", records::encode_value(q.envelope));
  out.set("receipt", records::encode_value(q.receipt));
  out.set("state", q.receipt.state);
  out.set("ok", true);
  out.set("peer_online", false);
  auto flushed = c.ask("flush", target_input(peer));
  if (auto* v = std::get_if<Value>(&flushed)) {
    const Value* online = v->is_object() ? v->find("peer_online") : nullptr;
    out.set("peer_online", online != nullptr ? *online : Value());
  } else {
    const auto& e = std::get<ps::Error>(flushed);
    write_err("[brisel-session] Committed " + q.envelope.request_id.value_or(q.envelope.id) + " remains in outbox: " + e.message + "\n");
    out.set("transport_error", error_object(e));
    out.set("supported", e.code == "PEER_UNSUPPORTED" ? Value(false) : Value());
  }
  return print_result(out);
}

int run_receipt(const Context& c, const Value& req) {
  auto r = ps::receipt(c.db, c.local, req);
  if (auto* e = std::get_if<ps::Error>(&r)) return print_failure(*e);
  const auto& change = std::get<ps::ReceiptChange>(r);
  Value out = Value::object();
  out.set("ok", true);
  out.set("changed", change.changed);
  out.set("receipt", records::encode_value(change.receipt));
  // A changed receipt of another device's message goes back to that device.
  const std::string& peer = change.receipt.from_device_id;
  if (change.changed && !peer.empty() && peer != c.local) {
    auto flushed = c.ask("flush", target_input(peer));
    if (auto* e = std::get_if<ps::Error>(&flushed)) {
      write_err("[brisel-session] Receipt " + change.receipt.target_session_id + ":" +
                std::to_string(change.receipt.seq) + " committed, retry pending: " + e->message + "\n");
      out.set("transport_error", error_object(*e));
    }
  }
  return print_result(out);
}

}  // namespace

int run_peer_session_verb(std::string_view verb, const StoreLocation& location, const std::optional<std::string>& addr) {
  auto request = read_request();
  if (auto* e = std::get_if<ps::Error>(&request)) return print_failure(*e);
  const Value& req = std::get<Value>(request);
  auto store = open_cli_store(location);
  if (!store) return print_failure({"DB_ERROR", store.error().message});
  std::string address = addr ? *addr : daemon::default_daemon_address();
  const int64_t now = base::time::now_epoch_ms();
  auto id = device();
  if (auto* e = std::get_if<ps::Error>(&id)) return print_failure(*e);
  const Context c{store->db(), std::get<std::string>(id), address, daemon::client_db_path(location.db)};
  if (verb == "list") return run_list(c, req);
  if (verb == "register") {
    auto r = ps::register_sessions(c.db, c.local, req, board::read_recorded_process_start_time, now);
    if (auto* e = std::get_if<ps::Error>(&r)) return print_failure(*e);
    return print_result(std::get<Value>(r));
  }
  if (verb == "send") return run_send(c, req, now);
  if (verb == "pending") {
    auto r = ps::pending(c.db, c.local, req);
    if (auto* e = std::get_if<ps::Error>(&r)) return print_failure(*e);
    return print_result(std::get<Value>(r));
  }
  if (verb == "receipt") return run_receipt(c, req);
  return print_failure({"INVALID_ARGUMENT", "unknown session operation"});
}

}  // namespace brisel::cli
