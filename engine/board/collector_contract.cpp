#include "engine/board/collector_contract.hpp"

#include "base/digest.hpp"
#include "engine/board/board_directory.hpp"
#include "engine/board/canonical_json.hpp"
#include "engine/board/private_files.hpp"
#include "engine/board/protocol.hpp"

namespace brisel::board {

namespace {

using records::Value;

constexpr std::string_view kVolatileMembers[] = {"projectionAt", "sourceGeneration", "contentSha256", "contentDigest",
                                                 "contentIntegrity"};
constexpr std::string_view kSessionUpsertFields[] = {"session", "type"};

bool is_string(const Value* v) { return v && v->is_string(); }

base::Result<void> check_exact_fields(const Value& op, std::span<const std::string_view> allowed) {
  if (!op.is_object()) return board_failure("Collector operation must be object");
  if (op.as_object().size() != allowed.size()) return board_failure("Collector operation fields differ from allowlist");
  for (const auto& [key, value] : op.as_object())
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
      return board_failure("Collector operation fields differ from allowlist");
  return {};
}

base::Result<void> check_decimal_member(const Value& session, std::string_view key) {
  const Value* v = session.find(key);
  if (!is_string(v)) return board_failure("Collector revision absent");
  if (auto r = parse_canonical_u64(v->as_string()); !r) return r.error();
  return {};
}

base::Result<void> check_session_upsert(const Value& op) {
  if (auto r = check_exact_fields(op, kSessionUpsertFields); !r) return r;
  const Value& s = op["session"];
  if (!s.is_object() || !is_string(s.find("sessionId"))) return board_failure("Collector session ID absent");
  if (auto r = validate_session_header_id(s["sessionId"].as_string()); !r) return r;
  if (auto r = check_decimal_member(s, "workRevision"); !r) return r;
  if (auto r = check_decimal_member(s, "sourceGeneration"); !r) return r;
  if (!is_collector_timestamp(s["projectionAt"])) return board_failure("Collector timestamp invalid");
  const Value& lifecycle = s["lifecycle"];
  const bool lifecycle_ok = lifecycle.is_string() && (lifecycle.as_string() == "attached" ||
                                                      lifecycle.as_string() == "detached" ||
                                                      lifecycle.as_string() == "missing");
  const Value& goal = s["goal"];
  if (!lifecycle_ok || !s["todos"].is_array() || !s["title"].is_string() || !(goal.is_object() || goal.is_null()))
    return board_failure("Collector session projection invalid");
  const Value& kind = s["sourceKind"];
  const Value& basis = s["branchBasis"];
  const bool live = kind == Value("live") && basis == Value("selected");
  const bool imported = kind == Value("imported") && basis == Value("last_saved") && lifecycle != Value("attached");
  if (!live && !imported) return board_failure("Collector source/branch/lifecycle provenance mismatch");
  if (!s["contentDigest"].is_string()) return board_failure("Collector requires native BLAKE3 content identity");
  auto digest = session_content_digest(s);
  if (!digest) return digest.error();
  if (*digest != s["contentDigest"].as_string()) return board_failure("Collector session BLAKE3 transfer mismatch");
  return {};
}

}  // namespace

base::Result<std::string> session_content_digest(const Value& session) {
  if (!session.is_object()) return board_failure("Collector session must be object");
  Value::Object kept;
  for (const auto& member : session.as_object())
    if (std::find(std::begin(kVolatileMembers), std::end(kVolatileMembers), member.first) == std::end(kVolatileMembers))
      kept.push_back(member);
  auto text = canonical_encode(Value(std::move(kept)));
  if (!canonical_ok(text)) return board_failure(std::get<1>(text));
  return base::digest::blake3(std::get<0>(text));
}

bool is_collector_timestamp(const Value& v) {
  return v.type() == Value::Type::unsigned_integer && v.as_u64() <= 9007199254740991ull;
}

base::Result<void> check_collector_operation(const Value& operation) {
  const Value* type = operation.is_object() ? operation.find("type") : nullptr;
  if (type && *type == Value("session_upsert")) return check_session_upsert(operation);
  return board_failure("Unowned collector publication operation");
}

}  // namespace brisel::board
