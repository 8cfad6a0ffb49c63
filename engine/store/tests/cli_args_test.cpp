#include "engine/store/cli_args.hpp"

#include <gtest/gtest.h>

#include <random>

namespace brisel::store {
namespace {

using Words = std::vector<std::string>;

TEST(StoreMemoryArgs, DefaultsAliasesAndRefusals) {
  auto list = parse_memory_args({"list", "--target", "user"});
  ASSERT_TRUE(list.ok());
  auto& l = std::get<memory_action::List>(*list);
  EXPECT_EQ(l.target, "user");
  EXPECT_EQ(l.after_id, 0);
  EXPECT_EQ(l.limit, 1000u);
  EXPECT_EQ(std::get<memory_action::List>(*parse_memory_args({"list", "--target=u", "--after-id=-5"})).after_id, -5);

  auto update = parse_memory_args({"update", "--uri", "brisel://user/a", "--new", "x"});
  ASSERT_TRUE(update.ok());
  EXPECT_EQ(std::get<memory_action::Update>(*update).target, "brisel://user/a");
  EXPECT_EQ(memory_help("update").find("--uri"), std::string::npos);

  auto ground = parse_memory_args({"ground"});
  ASSERT_TRUE(ground.ok());
  const auto& g = std::get<memory_action::Ground>(*ground);
  EXPECT_EQ(g.budget, 4000u);
  EXPECT_FALSE(g.cwd || g.repo || g.user || g.task || g.addr || g.local_only);
  EXPECT_EQ(std::get<memory_action::Calibrate>(*parse_memory_args({"calibrate"})).samples, 120u);
  auto dream = std::get<memory_action::Dream>(*parse_memory_args({"dream", "--dry-run", "--local-only"}));
  EXPECT_TRUE(dream.dry_run && dream.local_only);
  EXPECT_EQ(std::get<memory_action::ApplyOps>(*parse_memory_args({"apply-ops", "plan.json"})).file, "plan.json");
  auto imp = parse_import_args({});
  ASSERT_TRUE(imp.ok());
  EXPECT_FALSE(imp->from_ostrel || imp->from_projects || imp->verbose);

  const struct {
    const char* name;
    Words words;
    std::string error;
  } refused[] = {
      {"no sub-verb", {}, "a subcommand is required but one was not provided"},
      {"list without target", {"list"}, "the following required argument was not provided: target"},
      {"negative count", {"list", "--target", "u", "--limit=-1"}, "invalid value '-1' for '--limit <LIMIT>'"},
      {"negative as separate word", {"list", "--target", "u", "--after-id", "-5"},
       "a value is required for '--after-id <AFTER_ID>' but none was supplied"},
      {"apply-ops through --file", {"apply-ops", "--file", "p.json"}, "unexpected argument '--file' found"},
      {"update without new", {"update", "--target", "t"}, "the following required argument was not provided: new"},
      {"count overflow", {"calibrate", "--samples", "18446744073709551616"},
       "invalid value '18446744073709551616' for '--samples <SAMPLES>'"},
      {"flag with value", {"dream", "--dry-run=yes"}, "unexpected value 'yes' for '--dry-run' found"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = parse_memory_args(c.words);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_NE(memory_help().find("dream  Run calibrated Dream consolidation across one bucket or all buckets"),
            std::string::npos);
}

// Random and cut command lines are refused or parsed, never crash.
TEST(StoreMemoryArgs, FuzzedWords) {
  const Words pool = {"list", "update", "--target", "--limit", "=", "-1", "--uri", "x", "--new", "--id",
                      "99999999999999999999", "--dry-run", "dream", "", "-", "--", "--budget=", "apply-ops"};
  std::mt19937 rng(3);
  for (int i = 0; i < 5000; ++i) {
    Words w;
    for (int n = static_cast<int>(rng() % 6); n > 0; --n) w.push_back(pool[rng() % pool.size()]);
    auto r = parse_memory_args(w);
    if (!r) {
      EXPECT_EQ(r.error().code, "USAGE");
    }
  }
}

}  // namespace
}  // namespace brisel::store

namespace brisel::store {
namespace {

TEST(StoreSessionIdentityArgs, DefaultsShortFormsAndAllowedValues) {
  auto search = parse_session_args({"search", "build"});
  ASSERT_TRUE(search.ok());
  EXPECT_EQ(std::get<session_action::Search>(*search).limit, 10u);
  EXPECT_EQ(std::get<session_action::Search>(*search).snippet_chars, 1200u);
  EXPECT_EQ(std::get<session_action::Search>(*parse_session_args({"search", "q", "-l", "3"})).limit, 3u);
  EXPECT_EQ(std::get<session_action::Search>(*parse_session_args({"search", "q", "--limit", "3"})).limit, 3u);
  EXPECT_EQ(parse_session_args({"index", "--project", "p"}).error().message,
            "the following required argument was not provided: file");
  auto send = parse_session_args({"send"});
  ASSERT_TRUE(send.ok());
  EXPECT_FALSE(std::get<session_action::Peer>(*send).addr);
  EXPECT_FALSE(parse_session_args({"send", "--message", "x"}).ok());

  // No name at all parses: the handler answers it with an INVALID_ARGUMENT reply.
  auto nameless = parse_identity_args({"name"});
  ASSERT_TRUE(nameless);
  EXPECT_FALSE(std::get<identity_action::Name>(*nameless).user_name || std::get<identity_action::Name>(*nameless).device_name);
  auto name = parse_identity_args({"name", "--device="});
  ASSERT_TRUE(name.ok());
  EXPECT_FALSE(std::get<identity_action::Name>(*name).user_name);
  EXPECT_EQ(std::get<identity_action::Name>(*name).device_name, "");
  auto init = std::get<identity_action::Init>(*parse_identity_args({"init"}));
  EXPECT_FALSE(init.local || init.display_name);

  EXPECT_EQ(parse_project_args({"bind"}).error().message, "the following required argument was not provided: project_id");
  EXPECT_TRUE(std::holds_alternative<project_action::List>(*parse_project_args({"list"})));
  EXPECT_EQ(parse_project_args({}).error().message, "a subcommand is required but one was not provided");

  EXPECT_FALSE(std::get<profile_action::Init>(*parse_learning_profile_args({"init"})).enabled);
  EXPECT_TRUE(std::get<profile_action::Set>(*parse_learning_profile_args({"set", "--enabled", "true"})).enabled);
  EXPECT_FALSE(parse_learning_profile_args({"set", "--enabled", "yes"}).ok());
  EXPECT_FALSE(parse_learning_profile_args({"target", "--context-file", "c", "--scope", "team"}).ok());
  EXPECT_EQ(std::get<profile_action::Target>(
                *parse_learning_profile_args({"target", "--context-file", "c", "--scope", "project"}))
                .scope,
            "project");
}

}  // namespace
}  // namespace brisel::store
