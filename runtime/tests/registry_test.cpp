#include <gtest/gtest.h>

#include <fstream>

#include "rt_fixture.hpp"
#include "runtime/paths.hpp"
#include "runtime/registry.hpp"
#include "runtime/slugs.hpp"
#include "runtime/thread_ops.hpp"
#include "runtime/util.hpp"

namespace velinto_rt::testing {
namespace {

namespace fs = std::filesystem;

class RegistryTest : public RtTest {
 protected:
  fs::path reg_path() { return resolve_pi_session_registry_path(); }
  void write_registry(const std::string& text) {
    fs::create_directories(reg_path().parent_path());
    std::ofstream(reg_path()) << text;
  }
  std::string read_registry() { return *read_text_file(reg_path()); }
};

TEST_F(RegistryTest, LoadRefusesWhatIsNotAVersionOneRegistry) {
  auto missing = load_thread_registry(reg_path());
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(compact(missing->root), R"({"version":1,"updated_at":null,"sessions":{}})");
  EXPECT_FALSE(fs::exists(reg_path()));

  const struct {
    const char* name;
    const char* text;
    const char* code;
  } cases[] = {
      {"empty file", "", "json"},
      {"version 2", R"({"version":2,"sessions":{}})", "registry_invalid"},
      {"version 1.0", R"({"version":1.0,"sessions":{}})", "registry_invalid"},
      {"version text", R"({"version":"1","sessions":{}})", "registry_invalid"},
      {"array", "[]", "registry_invalid"},
      {"no sessions", R"({"version":1})", "registry_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_registry(c.text);
    auto r = load_thread_registry(reg_path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    // A registry that fails to load is never rewritten by an operation.
    auto ensured = ensure_thread_for_session("claude", "s1", "/tmp", std::nullopt);
    EXPECT_FALSE(ensured.ok());
    EXPECT_EQ(read_registry(), c.text);
  }
}

TEST_F(RegistryTest, UnknownMembersSurviveAChangeInTheirOrder) {
  write_registry(R"({"zeta":1,"version":1,"updated_at":null,"sessions":{"t1":{"slug":"calm-otter","extra":[1,2],"cwd":"/x"}},"alpha":{"k":true}})");
  ASSERT_TRUE(rename_thread("@calm-otter", "  A   new   title ", false).ok());
  auto reg = load_thread_registry(reg_path());
  ASSERT_TRUE(reg.ok());
  std::vector<std::string> keys;
  for (auto& kv : reg->root) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "version", "updated_at", "sessions", "alpha"}));
  const auto& entry = reg->root["sessions"].at("t1").as_object();
  EXPECT_EQ(compact(entry.at("extra")), "[1,2]");
  EXPECT_EQ(entry.at("name").as_string(), "A new title");
  // Two-space indentation and a final line feed.
  EXPECT_NE(read_registry().find("\n  \"zeta\": 1,\n"), std::string::npos);
  EXPECT_EQ(read_registry().back(), '\n');
}

TEST_F(RegistryTest, SlugDerivationMatchesTheSharedRule) {
  auto plain = derive_slug_candidates("ABC", std::nullopt);
  ASSERT_EQ(plain.size(), 64u);
  EXPECT_EQ(plain[0], "ripe-cardinal");
  EXPECT_EQ(plain[1], "ripe-cardinal-weir");
  EXPECT_EQ(plain[63], "ripe-cardinal-weir-63");
  auto sup = derive_slug_candidates("abc", std::string(" Supervisor "));
  ASSERT_EQ(sup.size(), 65u);
  EXPECT_EQ(sup[0], "sup-ripe-cardinal");
  EXPECT_EQ(sup[63], "sup-ripe-cardinal-64");
  EXPECT_EQ(sup[64], "sup-ripe-cardinal-weir");

  const struct {
    const char* slug;
    bool ok;
  } shapes[] = {{"calm-otter", true}, {"a-b-c-d", true}, {"a1-2b", true}, {"calm", false},
                {"a-b-c-d-e", false}, {"a--b", false}, {"-a-b", false}, {"Calm-otter", false},
                {"calm_otter-x", false}};
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.slug);
    EXPECT_EQ(is_valid_slug(s.slug), s.ok);
  }
  // Lower-casing is Unicode's: expected slugs from Python's hashlib over the lowered key.
  EXPECT_EQ(derive_slug_candidates("\xC3\x84" "BC", std::nullopt)[1], "glassy-lark-lake");  // "ÄBC"
  EXPECT_EQ(derive_slug_candidates("\xC3\xA4" "bc", std::nullopt)[1], "glassy-lark-lake");  // "äbc"
  EXPECT_EQ(derive_slug_candidates("\xC3\x89" "MILE", std::nullopt)[1], "gleaming-walnut-loch");  // "ÉMILE"
  EXPECT_FALSE(slug_fits_role("sup-", std::string("sup")));
  EXPECT_FALSE(slug_fits_role("calm-otter", std::string("Supervisor")));
  EXPECT_TRUE(slug_fits_role("sup-calm", std::string("supervisor")));
}

TEST_F(RegistryTest, ReferencesResolveByKeyThenSlug) {
  std::string a = make_thread("Calm-Otter");
  std::string b = make_thread("s2");
  auto reg = load_thread_registry(reg_path());
  ASSERT_TRUE(reg.ok());
  auto by_key = registry_resolve_thread(*reg, "@@Calm-Otter");
  ASSERT_TRUE(by_key.ok() && *by_key);
  EXPECT_EQ((*by_key)->thread_id, a);
  std::string slug_b = (*lookup_registry_thread(*reg, b)).slug;
  std::string upper = slug_b;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  auto by_slug = registry_resolve_thread(*reg, "@@" + upper);
  ASSERT_TRUE(by_slug.ok() && *by_slug);
  EXPECT_EQ((*by_slug)->thread_id, b);

  // Two owners of one slug.
  reg->root["sessions"].as_object()["s3"] = json::object{{"slug", slug_b}};
  auto amb = registry_resolve_thread(*reg, slug_b);
  ASSERT_FALSE(amb.ok());
  EXPECT_EQ(amb.error().message, "slug '" + slug_b + "' has 2 owners");
}

TEST_F(RegistryTest, LeaseMovesAreCountedAndUndoable) {
  std::string t = make_thread("s1");
  // Ensuring again finds the thread without writing.
  auto before = read_registry();
  ASSERT_TRUE(ensure_thread_for_session("claude", "s1", "/tmp", std::nullopt).ok());
  EXPECT_EQ(read_registry(), before);
  EXPECT_FALSE(fs::exists(reg_path().string() + ".lock"));

  auto moved = bind_thread(t, "codex", "c9", std::nullopt, 1, std::nullopt);
  ASSERT_TRUE(moved.ok()) << moved.error().message;
  EXPECT_EQ(moved->record.lease_epoch, 2);
  EXPECT_TRUE(moved->lease_active);
  // Binding the holder again changes nothing.
  auto again = bind_thread(t, "codex", "c9", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->record.lease_epoch, 2);

  auto stale = bind_thread(t, "agy", "x1", std::nullopt, 1, std::nullopt);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().code, "stale_lease_epoch");

  std::string other = make_thread("s2");
  auto owned = bind_thread(other, "codex", "c9", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(owned.ok());
  EXPECT_EQ(owned.error().code, "backend_owned");

  auto undone = undo_thread(t, 2);
  ASSERT_TRUE(undone.ok()) << undone.error().message;
  EXPECT_EQ(undone->record.lease.session_id, "s1");
  EXPECT_EQ(undone->record.lease_epoch, 3);

  auto nothing = undo_thread(other, 1);
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().code, "nothing_to_undo");

  // The superseded codex session takes the lease back, then s1 reclaims it.
  auto re = reclaim_thread("codex", "c9", std::nullopt);
  ASSERT_TRUE(re.ok());
  EXPECT_EQ(re->record.lease_epoch, 4);
  auto mine = reclaim_thread("claude", "s1", 4);
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(mine->record.lease_epoch, 5);
  EXPECT_TRUE(mine->lease_active);
}

TEST_F(RegistryTest, ForkContinuesASupersededSessionWithItsWork) {
  std::string t = make_thread("s1");
  auto refused = fork_thread("claude", "s1");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "lease_active");

  // Give the thread a ledger with a blank line, then move the lease away.
  fs::create_directories(work_dir());
  std::ofstream(*work_ledger_path(t))
      << "{\"type\":\"session\",\"version\":3,\"id\":\"" << t << "\"}\n\n{\"type\":\"custom\",\"id\":\"e1\"}\n";
  ASSERT_TRUE(bind_thread(t, "codex", "c9", std::nullopt, std::nullopt, std::nullopt).ok());
  auto slug = (*show_thread(t)).record.slug;

  auto forked = fork_thread("claude", "s1");
  ASSERT_TRUE(forked.ok()) << forked.error().message;
  const auto& rec = forked->binding.record;
  EXPECT_EQ(forked->forked_from, t);
  EXPECT_EQ(rec.forked_from, t);
  EXPECT_EQ(rec.lease_epoch, 1);
  EXPECT_EQ(rec.slug, slug + "-2");
  EXPECT_TRUE(is_valid_thread_key(rec.thread_id));
  auto copied = read_text_file(*work_ledger_path(rec.thread_id));
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(*copied, "{\"type\":\"session\",\"version\":3,\"id\":\"" + rec.thread_id +
                         "\",\"forkedFrom\":\"" + t + "\"}\n{\"type\":\"custom\",\"id\":\"e1\"}\n");
}

TEST_F(RegistryTest, RenameNormalisesAndClearsTitles) {
  std::string t = make_thread("s1");
  std::string long_title(200, 'x');
  auto r = rename_thread(t, long_title, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->record.name->size(), 80u);
  auto kept = rename_thread(t, "other", true);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->record.name->size(), 80u);
  auto cleared = rename_thread(t, "    ", false);
  ASSERT_TRUE(cleared.ok());
  EXPECT_FALSE(cleared->record.name.has_value());
  auto placeholder = rename_thread(t, "AGY (new chat)", false);
  ASSERT_TRUE(placeholder.ok());
  EXPECT_FALSE(placeholder->record.name.has_value());
}

TEST_F(RegistryTest, PruneDropsScratchSessionsOnly) {
  std::string keep = make_thread("s1");
  auto before = read_registry();
  auto none = prune_scratch_sessions();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(read_registry(), before);
  ASSERT_TRUE(ensure_thread_for_session("claude", "s2", "/tmp/claude-turn-gone-123", std::nullopt).ok());
  ASSERT_TRUE(ensure_thread_for_session("claude", "s3", "/x/Velinto/cli-bridges/y/workspace", std::nullopt).ok());
  std::string later1 = make_thread("s8"), later2 = make_thread("s9");
  auto pruned = prune_scratch_sessions();
  ASSERT_TRUE(pruned.ok());
  EXPECT_EQ(*pruned, 2u);
  auto reg = load_thread_registry(reg_path());
  EXPECT_TRUE(registry_session_entry(*reg, keep));
  EXPECT_FALSE(registry_session_entry(*reg, "s2"));
  // The threads kept stay in their order.
  std::vector<std::string> keys;
  for (auto& kv : reg->root["sessions"].as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{keep, later1, later2}));
}

TEST_F(RegistryTest, ThreadIdsNeverEscapeTheirFolder) {
  for (const char* bad : {"../x", "a/b", "", ".hidden", "x y", "-a"}) {
    SCOPED_TRACE(bad);
    auto p = work_ledger_path(bad);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().code, "invalid_key");
  }
  EXPECT_TRUE(work_ledger_path("a.b_c-1").ok());
}

// A thread key names the ledger and its temporary files, so one too long for a file name
// is refused when the thread would be created, not at every later ledger write.
TEST_F(RegistryTest, ThreadKeysLongerThanAFileNameAllowsAreRefused) {
  const std::string longest(200, 'k'), too_long(204, 'k');
  RtRun ok = run_rt({"thread", "resolve", "--ensure", "--harness", "claude", "--session", longest});
  ASSERT_EQ(ok.status, 0) << ok.out;
  RtRun goal = run_rt({"work", "apply", longest, "create_goal", R"({"objective":"fits"})"});
  EXPECT_EQ(goal.status, 0) << goal.out;

  const auto before = read_registry();
  RtRun refused = run_rt({"thread", "resolve", "--ensure", "--harness", "claude", "--session", too_long});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(compact(refused.doc),
            compact(json::object{{"ok", false}, {"error", {{"code", "invalid_key"}, {"message", "invalid session key " + too_long}}}}));
  EXPECT_EQ(read_registry(), before);
}

// Removing one binding leaves the other members of "backends" in the order they had.
TEST_F(RegistryTest, RemovingABindingKeepsTheOthersInOrder) {
  write_registry(R"({"version":1,"updated_at":null,"sessions":{"t1":{"slug":"calm-otter","cwd":"/x"}},)"
                 R"("backends":{"a":{"thread_id":"t1"},"b":{"thread_id":"t1"},"c":{"thread_id":"t1"},"d":{"thread_id":"t1"}}})");
  auto reg = load_thread_registry(reg_path());
  ASSERT_TRUE(reg.ok());
  bind_backend_session(*reg, "b", "b", "claude");  // a session bound to itself has no entry
  std::vector<std::string> keys;
  for (auto& kv : reg->root["backends"].as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "c", "d"}));
}

}  // namespace
}  // namespace velinto_rt::testing
