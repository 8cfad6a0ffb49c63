#include "engine/store/tests/store_fixture.hpp"

namespace brisel::store::testing {
namespace {

class StoreSkills : public StoreTest {};

TEST_F(StoreSkills, SaveDeleteAndMigratedRefusal) {
  auto store = open_store();
  auto id = store.save_skill_extended("deploy", "Ship it", "project", "web", "on release", {"shell"}, {"build", "push"},
                                      {}, {"curl /health"}, "dev");
  ASSERT_TRUE(id.ok()) << id.error().message;
  auto skill = store.get_skill("deploy");
  ASSERT_TRUE(skill.ok() && *skill);
  EXPECT_EQ((*skill)->procedure_steps, (std::vector<std::string>{"build", "push"}));
  EXPECT_EQ(query_text(store, "SELECT payload FROM events WHERE action='skill_save'"),
            R"({"description":"Ship it","name":"deploy","pitfalls":[],"procedure_steps":["build","push"],"project":"web","required_capabilities":["shell"],"scope":"project","verification_steps":["curl /health"],"when_to_use":"on release"})");
  ASSERT_TRUE(store.db().exec("UPDATE skills SET procedure_steps = 'not json'"));
  EXPECT_TRUE((*store.get_skill("deploy"))->procedure_steps.empty());

  // The project identity is what the migration map is checked with.
  ASSERT_TRUE(store.db().exec("INSERT INTO skill_migration_map VALUES ('project:web:deploy','p1',"
                              "'brisel://skills/project/web/deploy','now')"));
  auto refused = store.save_skill_extended("deploy", "changed", "project", "web", "", {}, {}, {}, {}, "dev");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "SKILL_MIGRATED: brisel://skills/project/web/deploy");
  EXPECT_EQ((*store.get_skill("deploy"))->description, "Ship it");

  EXPECT_TRUE(*store.delete_skill("deploy", "dev"));
  EXPECT_FALSE(*store.delete_skill("deploy", "dev"));
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM events WHERE action='skill_delete'"), 1);
  EXPECT_EQ(legacy_identity("global:x", "project", "web"), "global:x");
  EXPECT_EQ(legacy_identity("x", "global", ""), "global:x");
}

TEST_F(StoreSkills, RecallDispatchesOnTheUriKind) {
  auto store = open_store();
  ASSERT_TRUE(store.remember_user("alice", "likes tea", {}, "d"));
  ASSERT_TRUE(store.save_note("decisions", "api", "API", "v2", "{}", "d"));
  ASSERT_TRUE(store.send_team_message("kestrum", "general", "bob", "hi", "bob"));
  ASSERT_TRUE(store.save_skill_extended("lint", "Run lint", "global", "", "", {}, {}, {}, {}, "d"));
  auto user = store.recall("brisel://user/alice");
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user->memories.size(), 1u);
  auto note = store.recall("brisel://vault/decisions/api");
  ASSERT_TRUE(note.ok() && note->note);
  EXPECT_EQ(note->note->content_md, "v2");
  EXPECT_FALSE(store.recall("brisel://vault/decisions/none")->note);
  EXPECT_EQ(store.recall("brisel://skills/lint")->skill->description, "Run lint");
  ::setenv("BRISEL_TEAM_SCOPE", "team:kestrum", 1);
  EXPECT_EQ(store.recall("brisel://team/general")->messages.size(), 1u);
  ::unsetenv("BRISEL_TEAM_SCOPE");
  auto no_scope = store.recall("brisel://team/general");
  ASSERT_FALSE(no_scope.ok());
  EXPECT_NE(no_scope.error().message.find("No default team scope"), std::string::npos);
  EXPECT_FALSE(store.recall("https://x").ok());
  EXPECT_FALSE(store.recall("brisel://widgets/x").ok());
}

}  // namespace
}  // namespace brisel::store::testing
