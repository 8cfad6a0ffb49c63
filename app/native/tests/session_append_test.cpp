#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <random>
#include <set>
#include <atomic>
#include <thread>

#include "base/process.hpp"
#include "journal_format.hpp"
#include "session_errors.hpp"
#include "session_runtime.hpp"
#include "test_support.hpp"
#include "turn_coordinator.hpp"

namespace velinto::native {
namespace {

using namespace velinto::native::testing;
namespace Store = NativeSessionStore;
namespace Runtime = NativeSessionRuntime;

kc::Json object(std::string_view text) {
  kc::Json v;
  std::string err;
  EXPECT_TRUE(kc::parse_json(text, v, err)) << err;
  return v;
}

class NativeStoreAppend : public base::testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    resetStoreCaches();
    path_ = dir_ / "j.jsonl";
    writeFile(path_, std::string(kHeader) + "\n");
  }
  std::string failure(const std::function<void()>& f) {
    try {
      f();
    } catch (const CommandFailure& e) {
      return e.what();
    }
    return "(no failure)";
  }
  std::filesystem::path path_;
};

// Moves the journal's modification time `age` into the past, as if no one had written
// it since: what a torn record left by a dead writer looks like after a while.
void ageJournal(const std::filesystem::path& path, std::chrono::seconds age) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[1] = times[0];
  times[1].tv_sec -= age.count();
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The files set aside beside the journal: name and content.
std::map<std::string, std::string> tornFiles(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".torn") out[e.path().filename().string()] = readFile(e.path());
  return out;
}

TEST_F(NativeStoreAppend, AppendsRecordsTheWriterOwns) {
  auto s = Store::index(path_);
  // The first entry is a root; envelope keys given by the caller are replaced.
  s = Runtime::appendEntry(s, "message",
                           object(R"({"id":"mine","parentId":"x","type":"t","timestamp":"old","message":{"role":"assistant","provider":"p","model":"m","content":[]}})"));
  auto first = s.entries.back();
  EXPECT_NE(first.id, "mine");
  EXPECT_FALSE(first.parentId);
  EXPECT_EQ(first.provider, "p");
  EXPECT_EQ(first.modelId, "m");
  s = Runtime::appendEntry(s, "compaction", object(R"({"summary":"s","firstKeptEntryId":""})"));
  EXPECT_EQ(s.entries.back().firstKeptEntryId, s.entries.back().id);
  s = Runtime::appendEntry(s, "compaction", object(R"({"summary":"s","firstKeptEntryId":"keep"})"));
  EXPECT_EQ(s.entries.back().firstKeptEntryId, "keep");
  s = Runtime::appendEntry(s, "message", object(R"({"message":{"role":"user","provider":"p","content":[]}})"));
  EXPECT_FALSE(s.entries.back().provider);

  std::string text = readFile(path_);
  auto lines = std::count(text.begin(), text.end(), '\n');
  EXPECT_EQ(lines, 5);
  EXPECT_EQ(text.find("\"mine\""), std::string::npos);
  EXPECT_EQ(text.find("\"old\""), std::string::npos);
  // The returned index equals a fresh full index of the file.
  resetStoreCaches();
  auto fresh = Store::index(path_);
  ASSERT_EQ(fresh.entries.size(), s.entries.size());
  for (std::size_t i = 0; i < fresh.entries.size(); ++i) {
    EXPECT_EQ(fresh.entries[i].id, s.entries[i].id);
    EXPECT_EQ(fresh.entries[i].parentId, s.entries[i].parentId);
    EXPECT_EQ(fresh.entries[i].offset, s.entries[i].offset);
    EXPECT_EQ(fresh.entries[i].length, s.entries[i].length);
    EXPECT_EQ(fresh.entries[i].checksum, s.entries[i].checksum);
  }
  EXPECT_EQ(fresh.completeBytes, s.completeBytes);
  EXPECT_EQ(fresh.fileVersion, s.fileVersion);
  EXPECT_EQ(Store::cachedIndex({s.dev, s.ino})->entries.size(), s.entries.size());
}

TEST_F(NativeStoreAppend, RefusesStaleIncompleteAndReplacedJournalsLeavingThemUnchanged) {
  auto s = Store::index(path_);
  // Another process appended: the stale index is refused.
  appendFile(path_, entryLine("o1", "") + "\n");
  std::string before = readFile(path_);
  EXPECT_EQ(failure([&] { Runtime::appendEntry(s, "message", object("{}")); }),
            "Session file j.jsonl changed on disk. Refresh before appending.");
  EXPECT_EQ(readFile(path_), before);
  // Through the coordinator the stale index is refreshed first and the append succeeds.
  auto viaCoordinator = NativeTurnCoordinator::shared().appendEntryLocked(s, "custom", object(R"({"customType":"k","data":{}})"));
  EXPECT_EQ(viaCoordinator.entries.size(), 2u);
  EXPECT_EQ(viaCoordinator.entries.back().parentId, "o1");

  // A torn last line: indexed as incomplete, appends refused, bytes untouched.
  appendFile(path_, R"({"type":"message","id":"tor)");
  std::string torn = readFile(path_);
  auto incomplete = Store::index(path_);
  EXPECT_EQ(failure([&] { Runtime::appendEntry(incomplete, "message", object("{}")); }),
            "Session j.jsonl has an incomplete trailing record at byte " + std::to_string(incomplete.completeBytes) +
                ". Its contents were preserved.");
  EXPECT_EQ(readFile(path_), torn);

  // The journal replaced by another file under the same name (a new inode): refused, and
  // neither file changes.
  writeFile(dir_ / "other.jsonl", std::string(kHeader) + "\n");
  auto beforeReplace = Store::index(dir_ / "other.jsonl");
  writeFile(dir_ / "replacement.jsonl", std::string(kHeader) + "\n");
  std::filesystem::rename(dir_ / "replacement.jsonl", dir_ / "other.jsonl");
  EXPECT_EQ(failure([&] { Runtime::appendEntry(beforeReplace, "message", object("{}")); }),
            "Session file other.jsonl changed on disk. Refresh before appending.");
  EXPECT_EQ(readFile(dir_ / "other.jsonl"), std::string(kHeader) + "\n");

  // A symbolic link is not followed; a missing file is not created.
  writeFile(dir_ / "real.jsonl", std::string(kHeader) + "\n");
  auto real = Store::index(dir_ / "real.jsonl");
  std::filesystem::remove(dir_ / "real.jsonl");
  std::filesystem::create_symlink(path_, dir_ / "real.jsonl");
  EXPECT_EQ(failure([&] { Runtime::appendEntry(real, "message", object("{}")); }),
            "Could not open session real.jsonl for append.");
  EXPECT_EQ(readFile(path_), torn);
}

// A record torn by a writer that died is cut off by the next append once it has been left
// alone for a while; its bytes are kept beside the journal. A young one, or a tail that
// is a whole record without its line feed, is left as it is.
TEST_F(NativeStoreAppend, TornRecordOfADeadWriterIsSetAsideAndAppendsGoOn) {
  appendFile(path_, entryLine("e1", "") + "\n");
  const std::string complete = readFile(path_);
  const std::string fragment = R"({"type":"message","id":"tor)";
  appendFile(path_, fragment);
  const std::string refusal = "Session j.jsonl has an incomplete trailing record at byte " +
                              std::to_string(complete.size()) + ". Its contents were preserved.";

  // Just written: another writer may still be at it.
  EXPECT_EQ(failure([&] { Runtime::appendEntry(Store::index(path_), "message", object("{}")); }), refusal);
  EXPECT_EQ(readFile(path_), complete + fragment);
  EXPECT_TRUE(tornFiles(dir_).empty());

  ageJournal(path_, std::chrono::seconds(10));
  auto stale = Store::index(path_);
  ASSERT_FALSE(stale.complete);
  auto after = Runtime::appendEntry(stale, "message", object(R"({"message":{"role":"user","content":"next"}})"));
  EXPECT_TRUE(after.complete);
  EXPECT_EQ(after.entries.back().parentId, "e1");
  const std::string text = readFile(path_);
  ASSERT_EQ(text.rfind(complete, 0), 0u);  // the acknowledged part is as it was
  EXPECT_EQ(text.find("tor"), std::string::npos);
  auto kept = tornFiles(dir_);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.begin()->first.rfind("j.jsonl." + std::to_string(complete.size()) + ".", 0), 0u) << kept.begin()->first;
  EXPECT_EQ(kept.begin()->second, fragment);
  // The journal indexes whole again, and the next append goes on from there.
  resetStoreCaches();
  auto again = Store::index(path_);
  EXPECT_TRUE(again.complete);
  EXPECT_EQ(again.entries.size(), 2u);
  EXPECT_NO_THROW(Runtime::appendEntry(again, "message", object("{}")));

  // A whole record missing only its line feed is someone's record, not a torn one.
  const std::string before = readFile(path_);
  appendFile(path_, entryLine("x9", *again.leafId));
  ageJournal(path_, std::chrono::seconds(10));
  auto unterminated = Store::index(path_);
  EXPECT_EQ(failure([&] { Runtime::appendEntry(unterminated, "message", object("{}")); }),
            "Session j.jsonl has an incomplete trailing record at byte " + std::to_string(before.size()) +
                ". Its contents were preserved.");
  EXPECT_EQ(readFile(path_), before + entryLine("x9", *again.leafId));
  EXPECT_EQ(tornFiles(dir_).size(), 1u);
}

TEST_F(NativeStoreAppend, TwoWritersAtOnceLoseNothing) {
  // Two processes append 40 entries each through the lock; the second of each race waits
  // for the lock, is refused as stale, refreshes through its coordinator and goes on.
  auto child = [&](int n) {
    return base::process::spawn({.argv = {std::string(VELINTO_BIN_DIR) + "/native-store-append-child", path_.string(),
                                          std::to_string(n)}});
  };
  auto a = child(40);
  auto b = child(40);
  ASSERT_TRUE(a && b);
  std::string outA, outB, errs;
  auto runA = std::thread([&] {
    (void)a->communicate([&](base::process::Stream s, std::string_view d) {
      (s == base::process::Stream::out ? outA : errs) += d;
    });
  });
  std::string errsB;
  (void)b->communicate([&](base::process::Stream s, std::string_view d) {
    (s == base::process::Stream::out ? outB : errsB) += d;
  });
  runA.join();
  resetStoreCaches();
  auto s = Store::index(path_);
  EXPECT_TRUE(s.complete);
  std::set<std::string> acked;
  for (const std::string* out : {&outA, &outB}) {
    std::size_t pos = 0;
    while ((pos = out->find("ack ", pos)) != std::string::npos) {
      acked.insert(out->substr(pos + 4, 8));
      pos += 4;
    }
  }
  EXPECT_EQ(acked.size(), 80u) << errs << errsB;
  for (const auto& id : acked) EXPECT_TRUE(s.byId.count(id)) << id;
  // Each entry's parent is the entry before it: the writers never forked the tree.
  for (std::size_t i = 1; i < s.entries.size(); ++i) EXPECT_EQ(s.entries[i].parentId, s.entries[i - 1].id);
}

TEST_F(NativeStoreAppend, WritersThatSkipTheLockAreCaughtAndNeverInterleave) {
  // Another program appends whole lines without taking the lock. Each of our appends
  // either is refused before writing, succeeds, or reports the committed entry; the file
  // never holds a mixed line, and every entry we wrote is in it.
  std::atomic<bool> stop{false};
  std::thread foreign([&] {
    for (int i = 0; !stop; ++i) {
      appendFile(path_, entryLine("f" + std::to_string(i), "") + "\n");
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  std::set<std::string> ours;
  int refused = 0, committedFailures = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
  while (std::chrono::steady_clock::now() < deadline) {
    IndexedSession s;
    try {
      s = Store::index(path_);
    } catch (const CommandFailure&) {
      continue;  // changed while indexing
    }
    try {
      s = Runtime::appendEntry(std::move(s), "message", object(R"({"message":{"role":"user","content":"ours"}})"));
      ours.insert(*s.leafId);
    } catch (const CommittedEntryFailure& f) {
      ++committedFailures;
      ours.insert(f.entryId);
      EXPECT_NE(std::string(f.what()).find("Refresh before continuing."), std::string::npos);
    } catch (const CommandFailure& f) {
      ++refused;
      // The foreign line may be only partly visible when we look: that is refused as an
      // incomplete trailing record, the other refusal a racing writer can cause.
      const std::string what = f.what();
      EXPECT_TRUE(what == "Session file j.jsonl changed on disk. Refresh before appending." ||
                  what.find("has an incomplete trailing record") != std::string::npos)
          << what;
    }
  }
  stop = true;
  foreign.join();
  resetStoreCaches();
  auto s = Store::index(path_);  // every line parses: nothing interleaved
  EXPECT_TRUE(s.complete);
  for (const auto& id : ours) EXPECT_TRUE(s.byId.count(id)) << id;
  EXPECT_GT(ours.size(), 0u);
  RecordProperty("refused", refused);
  RecordProperty("committedFailures", committedFailures);
}

TEST_F(NativeStoreAppend, KilledWritersNeverLoseAcknowledgedEntries) {
  std::mt19937 rng(11);
  std::set<std::string> acked;
  int torn = 0;
  for (int round = 0; round < 25; ++round) {
    auto child = base::process::spawn({.argv = {std::string(VELINTO_BIN_DIR) + "/native-store-append-child",
                                                path_.string(), "100000", "4000"}});
    ASSERT_TRUE(child);
    std::string out;
    auto readFor = [&](auto condition) {
      while (!condition()) {
        (void)child->read_output(std::chrono::milliseconds(2), [&](base::process::Stream s, std::string_view d) {
          if (s == base::process::Stream::out) out += d;
        });
      }
    };
    // The kill lands at a random point of its appends: timed from its first acknowledged
    // one, so a slow start on a busy machine cannot use up the whole window.
    const auto started = std::chrono::steady_clock::now();
    readFor([&] { return out.find("ack ") != std::string::npos || std::chrono::steady_clock::now() - started > std::chrono::seconds(10); });
    const auto killAfter = std::chrono::milliseconds(5 + rng() % 40);
    const auto start = std::chrono::steady_clock::now();
    readFor([&] { return std::chrono::steady_clock::now() - start >= killAfter; });
    ASSERT_TRUE(child->kill(SIGKILL));
    (void)child->communicate([&](base::process::Stream s, std::string_view d) {
      if (s == base::process::Stream::out) out += d;
    });
    for (std::size_t pos = 0; (pos = out.find("ack ", pos)) != std::string::npos; pos += 4) {
      if (pos + 12 <= out.size()) acked.insert(out.substr(pos + 4, 8));
    }
    resetStoreCaches();
    auto s = Store::index(path_);  // still indexes after every kill
    for (const auto& id : acked) ASSERT_TRUE(s.byId.count(id)) << "round " << round << " lost " << id;
    if (!s.complete) {
      // A torn record: once it has aged, the next append sets it aside and goes on.
      ++torn;
      ageJournal(path_, std::chrono::seconds(10));
      ASSERT_NO_THROW(Runtime::appendEntry(Store::index(path_), "message", object("{}")));
    }
  }
  EXPECT_GT(acked.size(), 0u);
  resetStoreCaches();
  auto last = Store::index(path_);
  EXPECT_TRUE(last.complete);
  for (const auto& id : acked) EXPECT_TRUE(last.byId.count(id)) << id;
  EXPECT_EQ(tornFiles(dir_).size(), static_cast<std::size_t>(torn));
  RecordProperty("torn", torn);
}

TEST_F(NativeStoreAppend, CoordinatorSerialisesAndNotifies) {
  auto s = Store::index(path_);
  int seen = 0;
  auto sub = NativeTurnCoordinator::shared().observe(s, [&](const IndexedSession&) { ++seen; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        NativeTurnCoordinator::shared().appendMessageLocked(s, object(R"({"role":"user","content":"x"})"));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen, 40);
  resetStoreCaches();
  EXPECT_EQ(Store::index(path_).entries.size(), 40u);
  EXPECT_EQ(failure([&] { NativeTurnCoordinator::shared().mutateSession(s, "message", "[1]"); }),
            "Invalid serialized session entry payload.");
}

}  // namespace
}  // namespace velinto::native
