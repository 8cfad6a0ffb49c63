// brisel session index|search on Pi session journals, and brisel import, run as child
// processes on real store files.
#include "engine/cli/tests/brisel_fixture.hpp"

#include <boost/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace brisel::cli {
namespace {

namespace json = boost::json;
using testing::Outcome;

class ArchiveVerbs : public testing::BriselTest {
 protected:
  // The Pi journal fixture copied under <dir>/sessions/<project>/<name>.
  std::filesystem::path journal(const std::string& project, const std::string& name = "session.jsonl") {
    const auto folder = dir() / "sessions" / project;
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(std::filesystem::path(VELINTO_SOURCE_DIR) / "engine/cli/tests/data/pi_session.jsonl",
                               folder / name, std::filesystem::copy_options::overwrite_existing);
    return folder / name;
  }
};

TEST_F(ArchiveVerbs, IndexesAPiJournalOnceAndSearchesIt) {
  const auto file = journal("velinto");
  auto r = run({"session", "index", file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The user's two texts and the assistant's two texts; thinking, tool calls and tool
  // results are not conversation.
  EXPECT_EQ(r.out, "Indexed 4 new messages from " + file.string() + "\n");
  r = run({"--json", "session", "index", file.string()});
  EXPECT_EQ(r.out, "{\"file\":\"" + file.string() + "\",\"indexed\":0}\n") << "indexing again adds nothing";

  r = run({"session", "search", "ninja", "-j"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json::value hits = json::parse(r.out);
  ASSERT_EQ(hits.as_array().size(), 3u) << r.out;
  EXPECT_EQ(hits.at(0).at("snippet"), "thanks, that fixed the Ninja run") << "newest first, case-insensitive";
  EXPECT_EQ(hits.at(0).at("session_id"), "8c1f2f0e-4b7a-4c55-9d0e-2f6a1b3c4d5e");
  EXPECT_EQ(hits.at(0).at("project"), "velinto") << "the journal's folder names the project";
  EXPECT_EQ(hits.at(0).at("timestamp"), 1777716060000);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    size_t hits;
  };
  const Case cases[] = {
      {"role filter", {"ninja", "--role", "assistant"}, 1},
      {"project filter", {"fake embedding", "--project", "other"}, 0},
      {"limit", {"the", "-l", "1"}, 1},
      {"no match", {"kubernetes"}, 0},
      {"tool output is not indexed", {"build/ci/bin"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--json", "session", "search"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out).as_array().size(), c.hits) << r.out;
  }

  r = run({"session", "search", "embedding server", "--snippet-chars", "20"});
  EXPECT_NE(r.out.find("[velinto] assistant in 8c1f2f0e-4b7a-4c55-9d0e-2f6a1b3c4d5e:\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("..."), std::string::npos) << "a long message is cut around the match: " << r.out;
}

TEST_F(ArchiveVerbs, ProjectOptionOverridesTheFolderName) {
  const auto file = journal("scratch");
  ASSERT_EQ(run({"session", "index", file.string(), "--project", "velinto"}).status, 0);
  auto r = run({"-j", "session", "search", "ninja", "--project", "velinto"});
  EXPECT_EQ(json::parse(r.out).as_array().size(), 3u) << r.out;
}

TEST_F(ArchiveVerbs, MissingJournalFailsAndWritesNothing) {
  auto r = run({"session", "index", (dir() / "nope.jsonl").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: Store error: Filesystem error: ", 0), 0u) << r.err;
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM session_messages"), 0);
}

// A FIFO would wait for a writer for ever and /dev/zero would never end: only regular
// files are read, and the refusal names the path.
TEST_F(ArchiveVerbs, IndexRefusesWhatIsNotARegularFile) {
  const auto fifo = dir() / "session.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directories(dir() / "a-folder.jsonl");
  for (const std::string& path : {fifo.string(), std::string("/dev/zero"), (dir() / "a-folder.jsonl").string()}) {
    SCOPED_TRACE(path);
    const auto started = std::chrono::steady_clock::now();
    auto r = run({"session", "index", path});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Store error: Filesystem error: " + path + ": not a regular file\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM session_messages"), 0);
}

// The last line counts without its line feed; a line of blanks and a line that is not
// JSON are passed over.
TEST_F(ArchiveVerbs, IndexReadsALastLineWithoutLineFeed) {
  const auto file = journal("velinto");
  auto text = base::testing::read_file(file);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  base::testing::write_file(file, "   \n{not json\n" + text);
  auto r = run({"session", "index", file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Indexed 4 new messages from " + file.string() + "\n");
}

// Journals indexed by several processes at once all arrive whole.
TEST_F(ArchiveVerbs, ConcurrentIndexersLoseNothing) {
  std::filesystem::create_directories(db().parent_path());
  ASSERT_EQ(run({"memory", "list", "--target", "user"}).status, 0);  // create the store first
  constexpr int kWriters = 6;
  std::vector<std::filesystem::path> files;
  for (int i = 0; i < kWriters; ++i) {
    files.push_back(journal("p" + std::to_string(i)));
    // Each copy is its own session: give it its own id.
    auto text = base::testing::read_file(files.back());
    const std::string old_id = "8c1f2f0e-4b7a-4c55-9d0e-2f6a1b3c4d5e";
    text.replace(text.find(old_id), old_id.size(), "session-" + std::to_string(i));
    base::testing::write_file(files.back(), text);
  }
  std::vector<Outcome> runs(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) threads.emplace_back([&, i] { runs[i] = run({"session", "index", files[i].string()}); });
  for (auto& t : threads) t.join();
  for (const auto& r : runs) EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM session_messages"), 4 * kWriters);
}

TEST_F(ArchiveVerbs, ImportReadsAnOlderInstallation) {
  const auto source = dir() / "ostrel";
  std::filesystem::create_directories(source / "skills" / "deploy");
  base::testing::write_file(source / "MEMORY.md", "Builds use presets\n\xC2\xA7\nTests run with -j2\n");
  base::testing::write_file(source / "USER.md", "Prefers short answers");
  const auto projects = dir() / "projects";
  std::filesystem::create_directories(projects / "velinto");
  std::filesystem::create_directories(projects / ".hidden");
  base::testing::write_file(projects / "velinto" / "MEMORY.md", "The app is C++20");
  base::testing::write_file(projects / ".hidden" / "MEMORY.md", "never read");

  auto r = run({"--json", "import", "--from-ostrel", source.string(), "--from-projects", projects.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const json::value report = json::parse(r.out);
  EXPECT_EQ(report.at("global_memories"), 2);
  EXPECT_EQ(report.at("user_memories"), 1);
  EXPECT_EQ(report.at("project_memories"), 1);
  EXPECT_EQ(report.as_object().size(), 10u);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM user_memories WHERE user_id = 'test-device'"), 1)
      << "user memories belong to this device";

  r = run({"import", "--from-ostrel", source.string(), "--from-projects", projects.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  skipped_duplicates: 4\n"), std::string::npos) << "a second import adds nothing: " << r.out;
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM global_memories"), 2);

  // With no options the defaults under the Pi agent folder are used; missing inputs are skipped.
  r = run({"import"}, {}, true, {{"PI_CODING_AGENT_DIR", (dir() / "agent").string()}});
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace brisel::cli
