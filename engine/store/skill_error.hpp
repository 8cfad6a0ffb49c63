// The failure record of every skill operation: a stable code, a sentence and optional
// JSON details, rendered as {"code","message","retryable"[,"details"]}.
//
//   auto e = SkillError::make(SkillErrorCode::DB_ERROR, "database error: locked");
//   std::string json = e.to_json();   // ..."retryable":true...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brisel::store {

enum class SkillErrorCode : uint8_t {
  IDENTITY_REQUIRED, IDENTITY_BINDING_CONFLICT, SKILL_MIGRATED, AUTHORIZATION_REQUIRED, PROJECT_UNBOUND,
  PROJECT_BINDING_AMBIGUOUS, TEAM_CONTEXT_REQUIRED, AUTH_STALE, GRANT_REVOKED, NOT_FOUND_OR_DENIED, INVALID_ARGUMENT,
  INVALID_URI, FORMAT_INVALID, FRONTMATTER_AMBIGUOUS, PATH_INVALID, LIMIT_EXCEEDED, DIGEST_MISMATCH, SOURCE_CHANGED,
  REVISION_CONFLICT, CURSOR_STALE, IDENTITY_CONFLICT, PACKAGE_CONFLICTED, PACKAGE_DELETED, BLOBS_PENDING,
  POLICY_UNSUPPORTED, EXECUTION_DENIED, REQUIREMENT_UNAVAILABLE, MATERIALIZATION_TAMPERED, IDEMPOTENCY_MISMATCH,
  INDEX_NOT_READY, PROTOCOL_UNSUPPORTED, UNMANAGED_COLLISION, CANCELLED, IO_ERROR, DB_ERROR, CONTENT_UNAVAILABLE,
  RESOURCE_SELECTION_REQUIRED,
};

std::string_view skill_error_code_name(SkillErrorCode code);
// AUTH_STALE, CANCELLED, IO_ERROR and DB_ERROR: trying again may help.
bool skill_error_retryable(SkillErrorCode code);

struct SkillError {
  SkillErrorCode code;
  std::string message;
  std::optional<std::string> details_json;  // a JSON value; "null" is a present null

  static SkillError make(SkillErrorCode code, std::string message) { return {code, std::move(message), std::nullopt}; }
  SkillError with_details(std::string details_json) && {
    this->details_json = std::move(details_json);
    return std::move(*this);
  }
  std::string to_json() const;
};

}  // namespace brisel::store
