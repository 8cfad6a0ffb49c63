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
  EXPECT_EQ(skill_error_code_name(SkillErrorCode::RESOURCE_SELECTION_REQUIRED), "RESOURCE_SELECTION_REQUIRED");
  EXPECT_EQ(static_cast<int>(SkillErrorCode::CURSOR_STALE), 19);
}

}  // namespace
}  // namespace brisel::store
