// Session outlines: where transcripts are found for a session id or a thread, and the
// outline's paging, search and single-line answers, through the real executable.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "rt_fixture.hpp"
#include "runtime/process_records.hpp"
#include "runtime/registry.hpp"
#include "runtime/session_outline.hpp"
#include "runtime/util.hpp"
#include "runtime/worker.hpp"

namespace velinto_rt::testing {
namespace {

namespace fs = std::filesystem;

class OutlineTest : public RtTest {
 protected:
  void SetUp() override {
    RtTest::SetUp();
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::unsetenv("CLAUDE_CONFIG_DIR");
    ::unsetenv("CODEX_HOME");
  }
  void TearDown() override {
    ::setenv("HOME", old_home_.c_str(), 1);
    RtTest::TearDown();
  }
  fs::path touch(const fs::path& p, const std::string& text = "{}\n") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p;
  }
  std::string old_home_;
};

TEST_F(OutlineTest, TranscriptsAreFoundPerHarness) {
  const fs::path home = root_ / "home";
  auto pi = touch(agent_dir_ / "sessions/--work--/2024-05-01T10-00-00_0123ABCD-ef.jsonl");
  EXPECT_EQ(find_harness_transcript("0123abcd-EF"), pi);
  auto claude = touch(home / ".claude/projects/-work/5d3f8a52-aaaa.jsonl");
  EXPECT_EQ(find_harness_transcript("  5d3f8a52-aaaa "), claude);
  auto june = touch(home / ".codex/sessions/2024/06/01/rollout-x-c0dec0de.jsonl");
  touch(home / ".codex/sessions/2024/05/01/rollout-y-c0dec0de.jsonl");
  EXPECT_EQ(find_harness_transcript("c0dec0de"), june);
  auto archived = touch(home / ".codex/archived_sessions/rollout-z-c0dec0de.jsonl");
  EXPECT_EQ(find_harness_transcript("c0dec0de"), archived);
  auto agy = touch(home / ".gemini/antigravity-cli/brain/0a0b0c0d/.system_generated/logs/transcript.jsonl");
  EXPECT_EQ(find_harness_transcript("agy-agy-0a0b0c0d"), agy);
  for (const char* none : {"0123abc", "0123abcd_e", "../../etc", "0123.abcd"})
    EXPECT_EQ(find_harness_transcript(none), std::nullopt) << none;

  // A thread finds its transcript through the pointer the hooks left; a pointer with a
  // trailing line feed names no file, and the harness folders are searched instead.
  std::string thread = make_thread("5d3f8a52-aaaa", "claude");
  remember_thread_transcript("5d3f8a52-aaaa", pi.string());
  auto reg = load_thread_registry_default();
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ(resolve_thread_transcript(*reg, {thread, "claude", "5d3f8a52-aaaa"}), pi);
  ASSERT_TRUE(write_file_atomic(*transcript_pointer_path("5d3f8a52-aaaa"), pi.string() + "\n").ok());
  EXPECT_EQ(resolve_thread_transcript(*reg, {thread, "claude", "5d3f8a52-aaaa"}), claude);
  EXPECT_EQ(transcript_pointer_path("../x"), std::nullopt);
}

TEST_F(OutlineTest, PagesSearchesAndSingleLines) {
  std::string text;
  for (int i = 1; i <= 45; ++i) {
    json::object user{{"type", "user"},
                      {"message", json::object{{"role", "user"}, {"content", "Question number " + std::to_string(i)}}},
                      {"timestamp", "2026-01-01T00:00:00.000Z"}};
    text += compact(user) + "\n";
    json::object assistant{{"type", "assistant"},
                           {"message", json::object{{"role", "assistant"},
                                                    {"content", json::array{json::object{{"type", "text"},
                                                                                         {"text", "Answer " + std::to_string(i)}}}}}},
                           {"timestamp", "2026-01-01T00:00:01.000Z"}};
    text += compact(assistant) + "\n";
  }
  fs::path file = touch(root_ / "t.jsonl", text);
  auto page = run_rt({"outline", file.string(), "--query", "QUESTION"});
  ASSERT_EQ(page.status, 0) << page.out;
  EXPECT_EQ(page.doc.at("session"), nullptr);
  EXPECT_EQ(page.doc.at("matches"), 45);
  const auto& shown = page.doc.at("messages").as_array();
  ASSERT_EQ(shown.size(), 30u);
  EXPECT_EQ(shown[0].at("line"), 31);  // questions sit on odd lines
  EXPECT_EQ(page.doc.at("next_before_line"), 31);
  auto older = run_rt({"outline", file.string(), "--query", "QUESTION", "--before-line", "31"});
  EXPECT_EQ(older.doc.at("messages").as_array().size(), 15u);
  EXPECT_EQ(older.doc.at("next_before_line"), nullptr);
  EXPECT_EQ(run_rt({"outline", file.string(), "--limit", "0"}).doc.at("messages").as_array().size(), 1u);
  EXPECT_EQ(run_rt({"outline", file.string(), "--before-line", "0"}).doc.at("messages").as_array().size(), 0u);

  auto line = run_rt({"outline", file.string(), "--line", "4"});
  EXPECT_EQ(compact(line.doc), compact(json::object{{"ok", true}, {"line", 4}, {"role", "assistant"},
                                                    {"text", "Answer 2"}, {"path", file.string()}, {"session", nullptr}}));
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"outline", file.string(), "--line", "91"}, "not_found: line 91 is past the end of the transcript"},
      {{"outline", (root_ / "none.jsonl").string()}, "not_found: " + (root_ / "none.jsonl").string() + " is not a file"},
      {{"outline", "@no-such-slug"}, "slug_not_found: No local session or transcript matches '@no-such-slug'"},
      {{"outline"}, "thread_unknown: Name a session: this one has no thread yet"},
      {{"outline", "   "}, "thread_unknown: Name a session: this one has no thread yet"},
  };
  for (const auto& c : cases) {
    auto r = run_rt(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(text_or(member(member(r.doc, "error"), "code")) + ": " + text_or(member(member(r.doc, "error"), "message")),
              c.error);
  }
  std::string thread = make_thread("11112222-3333", "codex");
  auto slug = run_rt({"thread", "show", thread});
  auto unknown = run_rt({"outline", thread});
  EXPECT_EQ(text_or(member(member(unknown.doc, "error"), "message")),
            "@" + text_or(member(slug.doc, "slug")) + " has no transcript on this machine");
}

}  // namespace
}  // namespace velinto_rt::testing

namespace velinto_rt::testing {
namespace {

TEST(WorkerJournal, TranscriptBecomesAPiSession) {
  std::string transcript =
      R"({"type":"user","message":{"role":"user","content":"fix the build"},"timestamp":"2026-01-02T03:04:05.000Z"})"
      "\nnot json\n"
      R"({"type":"user","isMeta":true,"message":{"role":"user","content":"meta"}})"
      "\n"
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"done"}]}})"
      "\n";
  auto journal = transcript_to_pi_session(transcript, "k1", "/w", "2030-01-01T00:00:00.000Z");
  ASSERT_TRUE(journal.has_value());
  EXPECT_EQ(*journal,
            R"({"type":"session","version":3,"id":"k1","timestamp":"2026-01-02T03:04:05.000Z","cwd":"/w"})"
            "\n"
            R"({"type":"message","id":"00000000","parentId":null,"timestamp":"2026-01-02T03:04:05.000Z","message":{"role":"user","content":[{"type":"text","text":"fix the build"}]}})"
            "\n"
            R"({"type":"message","id":"00000001","parentId":"00000000","timestamp":"2026-01-02T03:04:05.000Z","message":{"role":"assistant","content":[{"type":"text","text":"done"}]}})"
            "\n");
  EXPECT_EQ(transcript_to_pi_session("garbage\n{}\n", "k", "/w", "t"), std::nullopt);
}

TEST_F(OutlineTest, StopWorkerIndexesTheSessionAndCleansOldState) {
  const std::string brisel = (fs::path(VELINTO_BIN_DIR) / "brisel").string();
  ::setenv("BRISEL_BIN", brisel.c_str(), 1);
  fs::create_directories(agent_dir_ / "brisel");
  fs::path transcript = touch(
      root_ / "work/claude-session.jsonl",
      R"({"type":"user","message":{"role":"user","content":"why is the flamingo deploy failing"},"timestamp":"2026-01-02T03:04:05.000Z"})"
      "\n"
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"the flamingo config lacks a port"}]}})"
      "\n");
  // Old and new archived outputs, and process records of live, dead and odd names.
  fs::path state = agent_dir_ / "state/velinto-rt";
  fs::path old_obj = touch(state / "observations/objects/obs_000000000000000000000000.txt", "old");
  fs::path new_obj = touch(state / "observations/objects/obs_111111111111111111111111.txt", "new");
  fs::last_write_time(old_obj, fs::file_time_type::clock::now() - std::chrono::hours(24 * 15));
  std::vector<fs::path> kept_procs = {touch(state / "procs" / (std::to_string(::getpid()) + ".json")),
                                      touch(state / "procs/0.json"), touch(state / "procs/-5.json"),
                                      touch(state / "procs/abc.json")};
  fs::path dead = touch(state / "procs/2147483647.json");
  fs::path huge = touch(state / "procs/99999999999.json");

  auto run = run_rt({"worker", "stop", "--transcript", transcript.string(), "--cwd", (root_ / "work").string(),
                     "--key", "claude-session", "--harness", "claude", "--session", "claude-session"});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(fs::exists(agent_dir_ / "brisel/shadow-sessions/claude-session.jsonl"));
  auto stamp = read_text_file(agent_dir_ / "brisel/shadow-sessions/claude-session.stamp");
  auto log = read_text_file(state / "hook-errors.log");
  ASSERT_TRUE(stamp.ok()) << (log ? *log : "no error log");
  EXPECT_EQ(stamp->rfind(std::to_string(fs::file_size(transcript)) + ":", 0), 0u);
  // The real store now finds the conversation.
  auto found = run_mcp(compact(call(1, "session_search", {{"query", "flamingo"}})) + "\n", {"--packs", "memory"});
  EXPECT_NE(tool_text(reply_for(found, 1)).find("flamingo"), std::string::npos) << tool_text(reply_for(found, 1));

  EXPECT_FALSE(fs::exists(old_obj));
  EXPECT_TRUE(fs::exists(new_obj));
  for (const auto& p : kept_procs) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(huge));

  // An unchanged transcript is not converted again.
  auto before = fs::last_write_time(agent_dir_ / "brisel/shadow-sessions/claude-session.jsonl");
  EXPECT_EQ(run_rt({"worker", "stop", "--transcript", transcript.string(), "--cwd", (root_ / "work").string(),
                    "--key", "claude-session"}).status, 0);
  EXPECT_EQ(fs::last_write_time(agent_dir_ / "brisel/shadow-sessions/claude-session.jsonl"), before);
  ::unsetenv("BRISEL_BIN");
}

}  // namespace
}  // namespace velinto_rt::testing
