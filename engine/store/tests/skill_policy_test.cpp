#include "engine/store/skill_policy.hpp"

#include <gtest/gtest.h>

namespace brisel::store {
namespace {

TEST(StoreSkillPolicy, DigestsAndLenientReading) {
  const auto absent = PolicyView::absent();
  const auto stored_null = std::get<PolicyView>(PolicyView::from_json(std::nullopt));
  EXPECT_EQ(absent.presence, "absent");
  EXPECT_EQ(stored_null.digest, absent.digest);
  EXPECT_EQ(absent.digest.size(), 71u);
  const auto read_bash = PolicyView::from_declaration(std::vector<std::string>{"Read", "Bash"});
  const auto bash_read = PolicyView::from_declaration(std::vector<std::string>{"Bash", "Read"});
  EXPECT_NE(read_bash.digest, bash_read.digest);
  EXPECT_NE(PolicyView::from_declaration(std::vector<std::string>{}).digest, absent.digest);
  auto back = std::get<PolicyView>(PolicyView::from_json(read_bash.to_json()));
  EXPECT_EQ(back.entries, read_bash.entries);
  EXPECT_EQ(back.digest, read_bash.digest);
  auto lenient = std::get<PolicyView>(PolicyView::from_json(R"({"presence":"declared","entries":["Read",3]})"));
  EXPECT_EQ(lenient.entries, std::vector<std::string>{"Read"});
  EXPECT_EQ(lenient.digest, "");
  EXPECT_EQ(std::get<SkillError>(PolicyView::from_json("{")).code, SkillErrorCode::DB_ERROR);
}

}  // namespace
}  // namespace brisel::store
