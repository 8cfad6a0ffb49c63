#include "engine/store/skill_policy.hpp"

#include <gtest/gtest.h>

namespace brisel::store {
namespace {

TEST(StoreSkillPolicy, DigestsAndLenientReading) {
  const auto absent = PolicyView::absent();
  const auto stored_null = std::get<PolicyView>(PolicyView::from_json(std::nullopt));
  EXPECT_EQ(absent.presence, "absent");
  EXPECT_EQ(stored_null.digest, absent.digest);
  // Known answers from b3sum over the domain tag, a zero byte and the policy text, e.g.
  // printf 'brisel.skill.policy.v1\0absent|' | b3sum.
  EXPECT_EQ(absent.digest, "blake3:948f45185309eb2524d03d99d0c313560f28ee5cb3d15ea9d64fb65c2d9a3db0");
  const auto read_bash = PolicyView::from_declaration(std::vector<std::string>{"Read", "Bash"});
  const auto bash_read = PolicyView::from_declaration(std::vector<std::string>{"Bash", "Read"});
  EXPECT_EQ(read_bash.digest, "blake3:d106f0913935213da42e76bda970b36d5333e207256b150359fe2e63a45cc92f");
  EXPECT_EQ(bash_read.digest, "blake3:8b7bf105f23ac4fc0abd36807afb8c6264beef6d13ed9fe58e2c265107863a61");
  EXPECT_EQ(PolicyView::from_declaration(std::vector<std::string>{}).digest,
            "blake3:97e265d6f2c865b7bcac48003ac3c3fe413e5ce757cd9c8eae48d85fd7395865");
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
