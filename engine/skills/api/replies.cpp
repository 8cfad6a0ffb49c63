#include "engine/skills/api/replies.hpp"

#include "engine/records/codec.hpp"

namespace brisel::skills::api {

using store::SkillErrorCode;

records::Value skill_error_to_value(const store::SkillError& error) {
  records::Value o = records::Value::object();
  o.set("code", store::skill_error_code_name(error.code));
  if (error.details_json) {
    // Details are stored as JSON text; a text that is not JSON travels as a string.
    auto parsed = records::parse_value(*error.details_json);
    o.set("details", parsed ? std::move(*parsed) : records::Value(*error.details_json));
  }
  o.set("message", error.message);
  o.set("retryable", store::skill_error_retryable(error.code));
  return o;
}

int skill_exit_status(SkillErrorCode code) {
  switch (code) {
    case SkillErrorCode::INVALID_ARGUMENT:
    case SkillErrorCode::INVALID_URI:
    case SkillErrorCode::FORMAT_INVALID:
    case SkillErrorCode::FRONTMATTER_AMBIGUOUS:
    case SkillErrorCode::PATH_INVALID:
    case SkillErrorCode::LIMIT_EXCEEDED:
      return 2;
    case SkillErrorCode::IDENTITY_REQUIRED:
    case SkillErrorCode::IDENTITY_BINDING_CONFLICT:
    case SkillErrorCode::SKILL_MIGRATED:
    case SkillErrorCode::AUTHORIZATION_REQUIRED:
    case SkillErrorCode::PROJECT_UNBOUND:
    case SkillErrorCode::PROJECT_BINDING_AMBIGUOUS:
    case SkillErrorCode::TEAM_CONTEXT_REQUIRED:
    case SkillErrorCode::AUTH_STALE:
    case SkillErrorCode::GRANT_REVOKED:
    case SkillErrorCode::POLICY_UNSUPPORTED:
    case SkillErrorCode::EXECUTION_DENIED:
    case SkillErrorCode::REQUIREMENT_UNAVAILABLE:
    case SkillErrorCode::PROTOCOL_UNSUPPORTED:
    case SkillErrorCode::UNMANAGED_COLLISION:
    case SkillErrorCode::RESOURCE_SELECTION_REQUIRED:
      return 3;
    case SkillErrorCode::NOT_FOUND_OR_DENIED:
    case SkillErrorCode::PACKAGE_DELETED:
    case SkillErrorCode::CONTENT_UNAVAILABLE:
      return 4;
    case SkillErrorCode::DIGEST_MISMATCH:
    case SkillErrorCode::SOURCE_CHANGED:
    case SkillErrorCode::REVISION_CONFLICT:
    case SkillErrorCode::CURSOR_STALE:
    case SkillErrorCode::IDENTITY_CONFLICT:
    case SkillErrorCode::PACKAGE_CONFLICTED:
    case SkillErrorCode::MATERIALIZATION_TAMPERED:
      return 5;
    case SkillErrorCode::IO_ERROR:
    case SkillErrorCode::DB_ERROR:
      return 6;
    case SkillErrorCode::CANCELLED:
      return 7;
    case SkillErrorCode::BLOBS_PENDING:
    case SkillErrorCode::IDEMPOTENCY_MISMATCH:
    case SkillErrorCode::INDEX_NOT_READY:
      return 8;
  }
  return 6;
}

std::pair<records::Value, int> skill_error_reply(const store::SkillError& error) {
  records::Value reply = records::Value::object();
  reply.set("error", skill_error_to_value(error));
  reply.set("ok", false);
  reply.set("request_id", nullptr);
  reply.set("schema_version", 1);
  return {std::move(reply), skill_exit_status(error.code)};
}

records::Value skill_success_reply(std::string request_id, records::Value result) {
  records::Value reply = records::Value::object();
  reply.set("ok", true);
  reply.set("request_id", std::move(request_id));
  reply.set("result", std::move(result));
  reply.set("schema_version", 1);
  return reply;
}

}  // namespace brisel::skills::api
