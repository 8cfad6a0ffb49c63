#include "engine/cli/peer_session_verbs.hpp"

#include "base/time.hpp"
#include "engine/board/owner_probes.hpp"
#include "engine/cli/output.hpp"
#include "engine/records/codec.hpp"
#include "engine/skills/enrolled_authority.hpp"
#include "engine/store/peer_session.hpp"

#include <unistd.h>

namespace brisel::cli {

namespace {

namespace ps = store::peer_session;
using records::Value;

constexpr size_t kRequestLimit = 4u << 20;

int print_failure(const ps::Error& e) {
  write_out(records::to_text(e.json()) + "\n");
  return 1;
}
int print_result(const Value& v) {
  write_out(records::to_text(v) + "\n");
  return 0;
}

// The request on standard input, read up to the limit.
std::variant<Value, ps::Error> read_request() {
  std::string text;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ps::Error{"INVALID_ARGUMENT", "cannot read standard input"};
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kRequestLimit) return ps::Error{"INVALID_ARGUMENT", "request exceeds 4 MiB"};
  }
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) text = "{}";
  auto v = records::decode_text<Value>(text);
  if (!v) return ps::Error{"INVALID_JSON", v.error().message};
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

int run_peer_session_verb(std::string_view verb, const StoreLocation& location) {
  auto request = read_request();
  if (auto* e = std::get_if<ps::Error>(&request)) return print_failure(*e);
  const Value& req = std::get<Value>(request);
  auto store = open_cli_store(location);
  if (!store) return print_failure({"DB_ERROR", store.error().message});
  auto& db = store->db();

  if (verb == "list") {
    // The daemon answers live; without one the cached directories are what this device knows.
    auto cached = ps::cached_directory(db, text_member(req, "device_id"), text_member(req, "query"));
    if (auto* e = std::get_if<ps::Error>(&cached)) return print_failure(*e);
    return print_result(std::get<Value>(cached));
  }
  auto id = device();
  if (auto* e = std::get_if<ps::Error>(&id)) return print_failure(*e);
  const std::string& local = std::get<std::string>(id);
  const int64_t now = base::time::now_epoch_ms();

  if (verb == "register") {
    auto r = ps::register_sessions(db, local, req, board::read_recorded_process_start_time, now);
    if (auto* e = std::get_if<ps::Error>(&r)) return print_failure(*e);
    return print_result(std::get<Value>(r));
  }
  if (verb == "send") {
    auto r = ps::queue(db, local, req, now);
    if (auto* e = std::get_if<ps::Error>(&r)) return print_failure(*e);
    const auto& q = std::get<ps::Queued>(r);
    Value out = Value::object();
    out.set("ok", true);
    out.set("deduplicated", q.deduplicated);
    out.set("envelope", records::encode_value(q.envelope));
    out.set("receipt", records::encode_value(q.receipt));
    return print_result(out);
  }
  if (verb == "pending") {
    auto r = ps::pending(db, local, req);
    if (auto* e = std::get_if<ps::Error>(&r)) return print_failure(*e);
    return print_result(std::get<Value>(r));
  }
  auto r = ps::receipt(db, local, req);
  if (auto* e = std::get_if<ps::Error>(&r)) return print_failure(*e);
  const auto& change = std::get<ps::ReceiptChange>(r);
  Value out = Value::object();
  out.set("ok", true);
  out.set("changed", change.changed);
  out.set("receipt", records::encode_value(change.receipt));
  return print_result(out);
}

}  // namespace brisel::cli
