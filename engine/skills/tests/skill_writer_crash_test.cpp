// A writer process killed with SIGKILL at random points, again and again: after each
// kill the store opens, every package's heads are stored revisions, no revision lacks its
// files, every blob on disk still hashes to its name, and sending a committed request
// again returns its stored result. The fault points of the child's writer show what a
// failure just before and just after COMMIT leaves behind.
#include "engine/records/codec.hpp"
#include "engine/skills/tests/writer_fixture.hpp"
#include "engine/store/tests/store_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

namespace brisel::skills {
namespace {

using records::Value;
using namespace testing;

class WriterCrashTest : public store::testing::StoreTest {
 protected:
  // Starts the child writing `count` packages from `first`; its stdout goes to `out`.
  pid_t start_child(int first, int count, const std::filesystem::path& out, const char* fault = nullptr) {
    const std::string db = db_path().string(), a = std::to_string(first), b = std::to_string(count);
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      if (fault) ::setenv("BRISEL_SKILL_WRITER_FAULT", fault, 1);
      ::execl(BRISEL_SKILL_WRITER_CHILD, BRISEL_SKILL_WRITER_CHILD, db.c_str(), a.c_str(), b.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }
  int wait_child(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
  static std::vector<std::string> lines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  Writer open_writer(store::BriselStore& store) {
    EXPECT_TRUE(insert_local_identity(store.db()));
    auto blobs = SkillBlobStore::open(db_path().parent_path());
    return Writer(store.db(), std::get<SkillBlobStore>(blobs), writer_identity());
  }

  // The invariants that must hold whatever moment the writer died at.
  void check_store(store::BriselStore& store, const Writer& writer) {
    EXPECT_EQ(store::testing::query_text(store, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(store::testing::query_int(store, "SELECT COUNT(*) FROM skill_packages p WHERE NOT EXISTS "
                                               "(SELECT 1 FROM skill_heads h WHERE h.package_id=p.package_id)"),
              0);
    EXPECT_EQ(store::testing::query_int(store, "SELECT COUNT(*) FROM skill_heads h LEFT JOIN skill_revisions r "
                                               "ON r.digest=h.revision_digest WHERE r.digest IS NULL"),
              0);
    EXPECT_EQ(store::testing::query_int(store, "SELECT COUNT(*) FROM skill_packages p WHERE (SELECT COUNT(*) FROM "
                                               "skill_heads h WHERE h.package_id=p.package_id) != 1"),
              0);
    // No half revision: a content revision has its files, its event and its result.
    EXPECT_EQ(store::testing::query_int(store, "SELECT COUNT(*) FROM skill_revisions r WHERE kind='content' AND NOT "
                                               "EXISTS (SELECT 1 FROM skill_files f WHERE "
                                               "f.manifest_digest=r.manifest_digest)"),
              0);
    EXPECT_EQ(store::testing::query_int(store, "SELECT COUNT(*) FROM skill_revisions r WHERE NOT EXISTS "
                                               "(SELECT 1 FROM skill_events e WHERE e.revision_digest=r.digest)"),
              0);
    EXPECT_EQ(store::testing::query_int(store, "SELECT COUNT(*) FROM skill_revisions"),
              store::testing::query_int(store, "SELECT COUNT(*) FROM skill_idempotency"));
    for (const auto& shard : std::filesystem::directory_iterator(writer.blobs().directory()))
      for (const auto& entry : std::filesystem::directory_iterator(shard.path())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("tmp.")) continue;
        auto read = writer.blobs().read("blake3:" + name);
        EXPECT_TRUE(std::holds_alternative<std::string>(read)) << name;
      }
  }
};

TEST_F(WriterCrashTest, KilledWritersLeaveAConsistentStoreAndReplayableResults) {
  std::mt19937 random(20261217);
  const auto out = dir_ / "child.out";
  int next = 0;
  for (int round = 0; round < 8; ++round) {
    pid_t pid = start_child(next, 400, out);
    ::usleep(std::uniform_int_distribution<int>(100, 1500)(random) * 1000);
    ::kill(pid, SIGKILL);
    const int status = wait_child(pid);
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
    auto store = open_store();
    Writer writer = open_writer(store);
    check_store(store, writer);
    next += 400;
  }

  // Every committed create replays its stored document.
  auto store = open_store();
  Writer writer = open_writer(store);
  int replayed = 0;
  for (const auto& key : lines(out)) {
    if (!key.starts_with("create-")) continue;
    auto r = writer.write(crash_create_call(std::stoi(key.substr(7))));
    ASSERT_TRUE(std::holds_alternative<Value>(r)) << std::get<SkillError>(r).to_json();
    EXPECT_EQ(std::get<Value>(r)["replayed"], Value(true)) << key;
    ++replayed;
  }
  EXPECT_GT(replayed, 0);
  check_store(store, writer);
}

TEST_F(WriterCrashTest, FaultsBeforeAndAfterCommit) {
  const auto out = dir_ / "fault.out";
  // Before COMMIT: nothing stays, and the same call then writes.
  EXPECT_NE(wait_child(start_child(1, 1, out, "before_commit")), 0);
  {
    auto store = open_store();
    EXPECT_EQ(store::testing::query_int(store, "SELECT COUNT(*) FROM skill_revisions"), 0);
    Writer writer = open_writer(store);
    auto r = writer.write(crash_create_call(1));
    ASSERT_TRUE(std::holds_alternative<Value>(r));
    EXPECT_EQ(std::get<Value>(r)["committed"], Value(true));
    EXPECT_EQ(std::get<Value>(r)["replayed"], Value(nullptr));
  }
  // After COMMIT: the caller saw an error, yet the write is there and replays.
  EXPECT_NE(wait_child(start_child(2, 1, out, "after_commit")), 0);
  auto store = open_store();
  EXPECT_EQ(store::testing::query_int(store, "SELECT COUNT(*) FROM skill_packages"), 2);
  Writer writer = open_writer(store);
  auto r = writer.write(crash_create_call(2));
  ASSERT_TRUE(std::holds_alternative<Value>(r));
  EXPECT_EQ(std::get<Value>(r)["replayed"], Value(true));
  // This test binary was built without the fault points: the variable means nothing here.
  ::setenv("BRISEL_SKILL_WRITER_FAULT", "before_commit", 1);
  auto plain = writer.write(crash_create_call(3));
  ::unsetenv("BRISEL_SKILL_WRITER_FAULT");
  EXPECT_TRUE(std::holds_alternative<Value>(plain));
}

}  // namespace
}  // namespace brisel::skills
