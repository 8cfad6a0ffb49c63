#include "engine/store/skill_error.hpp"

#include <boost/json.hpp>

namespace brisel::store {

namespace {
constexpr std::string_view kNames[] = {
    "IDENTITY_REQUIRED", "IDENTITY_BINDING_CONFLICT", "SKILL_MIGRATED", "AUTHORIZATION_REQUIRED", "PROJECT_UNBOUND",
    "PROJECT_BINDING_AMBIGUOUS", "TEAM_CONTEXT_REQUIRED", "AUTH_STALE", "GRANT_REVOKED", "NOT_FOUND_OR_DENIED",
    "INVALID_ARGUMENT", "INVALID_URI", "FORMAT_INVALID", "FRONTMATTER_AMBIGUOUS", "PATH_INVALID", "LIMIT_EXCEEDED",
    "DIGEST_MISMATCH", "SOURCE_CHANGED", "REVISION_CONFLICT", "CURSOR_STALE", "IDENTITY_CONFLICT",
    "PACKAGE_CONFLICTED", "PACKAGE_DELETED", "BLOBS_PENDING", "POLICY_UNSUPPORTED", "EXECUTION_DENIED",
    "REQUIREMENT_UNAVAILABLE", "MATERIALIZATION_TAMPERED", "IDEMPOTENCY_MISMATCH", "INDEX_NOT_READY",
    "PROTOCOL_UNSUPPORTED", "UNMANAGED_COLLISION", "CANCELLED", "IO_ERROR", "DB_ERROR", "CONTENT_UNAVAILABLE",
    "RESOURCE_SELECTION_REQUIRED"};
static_assert(std::size(kNames) == static_cast<size_t>(SkillErrorCode::RESOURCE_SELECTION_REQUIRED) + 1);
}  // namespace

std::string_view skill_error_code_name(SkillErrorCode code) { return kNames[static_cast<size_t>(code)]; }

bool skill_error_retryable(SkillErrorCode code) {
  return code == SkillErrorCode::AUTH_STALE || code == SkillErrorCode::CANCELLED || code == SkillErrorCode::IO_ERROR ||
         code == SkillErrorCode::DB_ERROR;
}

std::string SkillError::to_json() const {
  // Keys in ascending order, as every JSON object built at run time.
  boost::json::object o;
  o["code"] = skill_error_code_name(code);
  if (details_json) {
    boost::system::error_code ec;
    auto v = boost::json::parse(*details_json, ec);
    o["details"] = ec ? boost::json::value(*details_json) : v;
  }
  o["message"] = message;
  o["retryable"] = skill_error_retryable(code);
  return boost::json::serialize(o);
}

}  // namespace brisel::store
