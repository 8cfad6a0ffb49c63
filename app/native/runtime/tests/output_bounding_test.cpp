// Bounded ingestion into private archives beside a real journal, obs_recall paging and
// grep, the context cap and the read record.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/settings/keychain.hpp"
#include "base/tests/test_support.hpp"
#include "journal_format.hpp"
#include "output_bounding.hpp"
#include "ready_model.hpp"
#include "session_errors.hpp"
#include "session_runtime.hpp"
#include "turn_coordinator.hpp"

namespace velinto::native {
namespace {

namespace NSR = NativeSessionRuntime;

class NativeOutputBounding : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    settings::VelintoKeychain::useStore(settings::makeFileSecretStore(dir_.path() / "keys"));
    std::filesystem::create_directories(dir_.path() / "agent");
    session_ = NSR::createSession({.cwd = "/w", .agentDir = (dir_.path() / "agent").string()}, services_);
  }
  std::string recall(const std::string& id, std::int64_t offset, std::int64_t limit, std::optional<std::string> grep = {}) {
    try {
      return NSR::recallObservation(id, offset, limit, grep, session_.file, session_.sessionId);
    } catch (const command::CommandFailure& f) {
      return f.what();
    }
  }
  base::testing::ScopedTempDir dir_{"native-bounding"};
  NativeModelServices services_;
  IndexedSession session_;
};

std::string tenLines() {
  std::string t;
  for (int i = 1; i <= 10; ++i) t += (i > 1 ? "\n" : "") + std::string("line ") + std::to_string(i);
  return t;
}

TEST_F(NativeOutputBounding, IngestionArchivesPrivatelyAndRecallPages) {
  const std::string exact(32000, 'a');
  EXPECT_EQ(NSR::applyBoundedToolIngestion(exact, "bash", "c1", session_), exact);
  std::string big = std::string(16000, 'h') + std::string(8001, 'm') + std::string(8000, 't');
  EXPECT_EQ(NSR::applyBoundedToolIngestion(big + big, "obs_recall", "c1", session_), big + big);

  const std::string stored = NSR::applyBoundedToolIngestion(big, "Bash", "c1", session_);
  const std::string id = NSR::observationId("c1", big);
  EXPECT_TRUE(NSR::isValidObsArchiveId(id));
  EXPECT_EQ(stored.substr(0, 16000), std::string(16000, 'h'));
  EXPECT_EQ(stored.substr(stored.size() - 8000), std::string(8000, 't'));
  EXPECT_NE(stored.find("[kestrum bounded ingestion: Bash returned 32001 chars (1 lines); 8001 middle chars archived. "
                        "Recall pages or grep with obs_recall({ id: \"" + id + "\", offset: 1, limit: 200 })"),
            std::string::npos);
  auto archive = session_.file.parent_path() / "kestrum-obs" / session_.sessionId / (id + ".txt");
  EXPECT_EQ(base::testing::read_file(archive), big);
  struct stat st {};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(archive.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  NSR::applyBoundedToolIngestion(big, "Bash", "c1", session_);  // the same id, one file
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(archive.parent_path()), {}), 1);

  const std::string page = recall(id, 1, 200);
  EXPECT_EQ(page.substr(0, page.find('\n')), "[obs_recall: " + id + " lines=1-1/1 eof=true]");
  EXPECT_LE(page.size(), 12288u + 100);  // one huge line, cut to its cap

  std::filesystem::remove(archive);
  EXPECT_EQ(recall(id, 1, 200), "Unknown observation handle: " + id);

  // A session id that is not a plain folder name is never used as one.
  IndexedSession odd = session_;
  odd.sessionId = "../escape";
  EXPECT_EQ(NSR::applyBoundedToolIngestion(big, "Bash", "c2", odd), big);
  EXPECT_FALSE(std::filesystem::exists(session_.file.parent_path() / "escape"));
}

TEST_F(NativeOutputBounding, RecallPagesGrepsAndReadsJournalEntries) {
  kc::Json message;
  std::string error;
  ASSERT_TRUE(kc::parse_json(R"({"role":"toolResult","toolCallId":"t","content":[{"type":"text","text":")" +
                                 [] {
                                   std::string t = tenLines();
                                   std::string escaped;
                                   for (char c : t) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
                                   return escaped;
                                 }() + R"("}]})",
                             message, error));
  session_ = NativeTurnCoordinator::shared().appendMessageLocked(session_, message);
  const std::string id = *session_.leafId;
  const auto lines = [&](std::int64_t from, std::int64_t to) {
    std::string s;
    for (auto i = from; i <= to; ++i) s += (i > from ? "\n" : "") + std::to_string(i) + ": line " + std::to_string(i);
    return s;
  };
  const struct {
    const char* name;
    std::int64_t offset, limit;
    std::optional<std::string> grep;
    std::string want;
  } kCases[] = {
      {"all", 1, 200, std::nullopt, "[obs_recall: " + id + " lines=1-10/10 eof=true]\n" + lines(1, 10)},
      {"middle", 4, 3, std::nullopt, "[obs_recall: " + id + " lines=4-6/10 next_offset=7]\n" + lines(4, 6)},
      {"past the end", 50, 3, std::nullopt, "[obs_recall: " + id + " lines=11-10/10 eof=true]\n"},
      {"no match", 1, 200, "zzz", "[obs_recall: " + id + " grep=\"zzz\" matches=0 total_lines=10 eof=true]\n(no matches)"},
      {"neighbours", 1, 200, "LINE 5", "[obs_recall: " + id + " grep=\"LINE 5\" matches=1 total_lines=10 eof=true]\n" + lines(4, 6)},
      {"gap", 1, 200, "line 2", "[obs_recall: " + id + " grep=\"line 2\" matches=1 total_lines=10 eof=true]\n" + lines(1, 3)},
      {"last two", 9, 200, "line", "[obs_recall: " + id + " grep=\"line\" matches=2 total_lines=10 eof=true]\n" + lines(8, 10) + "\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recall(id, c.offset, c.limit, c.grep), c.want);
  }
  EXPECT_EQ(recall("nope", 1, 10), "Unknown observation handle: nope");
}

TEST(NativeContextCap, CutsByCharactersOrBytes) {
  EXPECT_EQ(NSR::capOversizedToolOutput(std::string(159999, 'a')), std::string(159999, 'a'));
  std::string ascii = std::string(80000, 'h') + std::string(80000, 'm') + std::string(40000, 't');
  EXPECT_EQ(NSR::capOversizedToolOutput(ascii),
            std::string(80000, 'h') + "\n\n[... truncated oversized tool output (200000 chars) for context safety ...]\n\n" +
                std::string(40000, 't'));
  std::string wide;
  for (int i = 0; i < 100000; ++i) wide += "\xF0\x9F\x98\x80";
  std::string capped = NSR::capOversizedToolOutput(wide);
  std::string marker = "\n\n[... truncated oversized tool output (100000 chars) for context safety ...]\n\n";
  ASSERT_NE(capped.find(marker), std::string::npos);
  EXPECT_EQ(capped.find(marker), 80000u);
  EXPECT_EQ(capped.size(), 80000u + marker.size() + 40000u);

  EXPECT_TRUE(NSR::isValidObsArchiveId("obs_0123456789abcdef01234567"));
  EXPECT_FALSE(NSR::isValidObsArchiveId("obs_0123456789ABCDEF01234567"));
  EXPECT_FALSE(NSR::isValidObsArchiveId("obs_" + std::string(15, 'a')));
  EXPECT_FALSE(NSR::isValidObsArchiveId("obs_" + std::string(33, 'a')));
  std::string line;
  for (int i = 0; i < 1000; ++i) line += "\xE2\x82\xAC";  // 3,000 bytes
  std::string cut = NSR::truncateUTF8Bytes(line, 2048);
  EXPECT_EQ(cut.size(), 2046u + 3u);
  EXPECT_EQ(cut.substr(cut.size() - 3), "\xE2\x80\xA6");
}

TEST(NativeReadRecord, FromArgumentsAndResult) {
  base::testing::ScopedTempDir dir("native-read-record");
  base::testing::write_file(dir / "f.txt", "12345");
  auto record = [&](const std::string& args, const std::string& result, bool error = false) {
    auto r = NSR::externalReadMetadata("read", args, result, error, dir.path());
    if (!r) return std::string("none");
    r->remove("revision");
    return kc::write_json(*r);
  };
  const std::string path = (dir.path() / "f.txt").string();
  EXPECT_EQ(record(R"({"path":"f.txt","offset":100})", "...\n[More content is available. Use offset=150 to continue.]"),
            R"({"path":")" + path + R"(","startLine":100,"endLine":149,"eof":false})");
  EXPECT_EQ(record(R"({"path":"./sub/../f.txt"})", "12345"), R"({"path":")" + path + R"(","startLine":1,"endLine":1,"eof":true})");
  EXPECT_EQ(record(R"({"path":"f.txt"})", "x exceeds the 50 KB output limit"),
            R"({"path":")" + path + R"(","startLine":1,"endLine":1,"eof":false})");
  EXPECT_EQ(record(R"({"path":"missing.txt"})", ""), "none");
  EXPECT_EQ(record(R"({"path":"f.txt"})", "", true), "none");
  auto full = NSR::externalReadMetadata("read", R"({"path":"f.txt"})", "", false, dir.path());
  EXPECT_EQ(stringMember(*full, "revision")->substr(stringMember(*full, "revision")->find(':')), ":5");
}

}  // namespace
}  // namespace velinto::native
