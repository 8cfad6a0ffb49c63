#include "engine/store/skill_error.hpp"

#include <gtest/gtest.h>

namespace brisel::store {
namespace {

TEST(StoreSkillError, RendersCodeRetryAndDetails) {
  EXPECT_EQ(SkillError::make(SkillErrorCode::DB_ERROR, "database error: locked").to_json(),
            R"({"code":"DB_ERROR","message":"database error: locked","retryable":true})");
  EXPECT_EQ(SkillError::make(SkillErrorCode::AUTHORIZATION_REQUIRED, "no").to_json(),
            R"({"code":"AUTHORIZATION_REQUIRED","message":"no","retryable":false})");
  auto e = SkillError::make(SkillErrorCode::PATH_INVALID, "bad").with_details(R"({"a":1})").with_details("null");
  EXPECT_EQ(e.to_json(), R"({"code":"PATH_INVALID","details":null,"message":"bad","retryable":false})");
}

// The stored byte of each code, its text and whether a retry may help, as the skills
// protocol numbers them; a code moved in the enum changes what stored bytes mean.
TEST(StoreSkillError, CodesKeepTheirNumbersNamesAndRetry) {
  const struct {
    int number;
    const char* name;
    bool retryable;
  } kCodes[] = {
      {0, "IDENTITY_REQUIRED", false},        {1, "IDENTITY_BINDING_CONFLICT", false},
      {2, "SKILL_MIGRATED", false},           {3, "AUTHORIZATION_REQUIRED", false},
      {4, "PROJECT_UNBOUND", false},          {5, "PROJECT_BINDING_AMBIGUOUS", false},
      {6, "TEAM_CONTEXT_REQUIRED", false},    {7, "AUTH_STALE", true},
      {8, "GRANT_REVOKED", false},            {9, "NOT_FOUND_OR_DENIED", false},
      {10, "INVALID_ARGUMENT", false},        {11, "INVALID_URI", false},
      {12, "FORMAT_INVALID", false},          {13, "FRONTMATTER_AMBIGUOUS", false},
      {14, "PATH_INVALID", false},            {15, "LIMIT_EXCEEDED", false},
      {16, "DIGEST_MISMATCH", false},         {17, "SOURCE_CHANGED", false},
      {18, "REVISION_CONFLICT", false},       {19, "CURSOR_STALE", false},
      {20, "IDENTITY_CONFLICT", false},       {21, "PACKAGE_CONFLICTED", false},
      {22, "PACKAGE_DELETED", false},         {23, "BLOBS_PENDING", false},
      {24, "POLICY_UNSUPPORTED", false},      {25, "EXECUTION_DENIED", false},
      {26, "REQUIREMENT_UNAVAILABLE", false}, {27, "MATERIALIZATION_TAMPERED", false},
      {28, "IDEMPOTENCY_MISMATCH", false},    {29, "INDEX_NOT_READY", false},
      {30, "PROTOCOL_UNSUPPORTED", false},    {31, "UNMANAGED_COLLISION", false},
      {32, "CANCELLED", true},                {33, "IO_ERROR", true},
      {34, "DB_ERROR", true},                 {35, "CONTENT_UNAVAILABLE", false},
      {36, "RESOURCE_SELECTION_REQUIRED", false},
  };
  for (const auto& c : kCodes) {
    SCOPED_TRACE(c.name);
    const auto code = static_cast<SkillErrorCode>(c.number);
    EXPECT_EQ(skill_error_code_name(code), c.name);
    EXPECT_EQ(skill_error_retryable(code), c.retryable);
    EXPECT_EQ(SkillError::make(code, "m").to_json(), std::string(R"({"code":")") + c.name +
                                                         R"(","message":"m","retryable":)" +
                                                         (c.retryable ? "true" : "false") + "}");
  }
}

}  // namespace
}  // namespace brisel::store
