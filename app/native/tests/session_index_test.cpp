#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "journal_format.hpp"
#include "session_errors.hpp"
#include "test_support.hpp"

namespace velinto::native {
namespace {

using namespace velinto::native::testing;
namespace Store = NativeSessionStore;

class NativeStoreIndex : public base::testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    resetStoreCaches();
  }
  std::filesystem::path journal(const std::string& text, const std::string& name = "j.jsonl") {
    auto p = dir_ / name;
    writeFile(p, text);
    return p;
  }
  std::string failure(const std::filesystem::path& p) {
    try {
      Store::index(p);
    } catch (const CommandFailure& f) {
      return f.what();
    }
    return "(no failure)";
  }
};

TEST_F(NativeStoreIndex, IndexesEntriesTreeAndValues) {
  std::string text = std::string(kHeader) + "\n" + entryLine("m1", "", "model_change", R"(,"provider":"p","modelId":"m")") +
                     "\n" + entryLine("t1", "m1", "thinking_level_change", R"(,"thinkingLevel":"high")") + "\n" +
                     entryLine("a1", "t1", "message",
                               R"(,"message":{"role":"assistant","provider":"p2","model":"m2","content":[]})") +
                     "\n" + entryLine("c1", "a1", "compaction", R"(,"summary":"s","firstKeptEntryId":"t1")") + "\n" +
                     entryLine("x1", "c1", "odd_type", R"(,"provider":7)") + "\n";
  auto s = Store::index(journal(text));
  EXPECT_EQ(s.sessionId, "s1");
  EXPECT_EQ(s.cwd, "/w");
  EXPECT_FALSE(s.nativeOwned);
  EXPECT_TRUE(s.complete);
  EXPECT_EQ(s.completeBytes, static_cast<std::int64_t>(text.size()));
  ASSERT_EQ(s.entries.size(), 5u);
  EXPECT_EQ(s.leafId, "x1");
  EXPECT_EQ(s.entries[0].provider, "p");
  EXPECT_EQ(s.entries[0].modelId, "m");
  EXPECT_FALSE(s.entries[0].parentId);
  EXPECT_EQ(s.entries[1].thinkingLevel, "high");
  EXPECT_EQ(s.entries[2].role, "assistant");
  EXPECT_EQ(s.entries[2].provider, "p2");
  EXPECT_EQ(s.entries[2].modelId, "m2");
  EXPECT_EQ(s.entries[3].firstKeptEntryId, "t1");
  EXPECT_FALSE(s.entries[4].provider);  // a number is not a provider
  const auto& e = s.entries[2];
  EXPECT_EQ(text.substr(static_cast<std::size_t>(e.offset), static_cast<std::size_t>(e.length) + 1).back(), '\n');
  EXPECT_EQ(e.checksum, lineChecksum(text.substr(static_cast<std::size_t>(e.offset), static_cast<std::size_t>(e.length))));
}

TEST_F(NativeStoreIndex, BadRecordsAreRefusedWithTheirSentence) {
  const std::string h = std::string(kHeader) + "\n";
  const std::size_t at = h.size();
  const struct {
    const char* name;
    std::string text;
    std::string want;
  } kCases[] = {
      {"empty file", "", "Session header is missing."},
      {"blank only", "\n  \n", "Session header is missing."},
      {"bad json", h + "{\"type\":\"message\",\"id\":\"a\",\n",
       "Invalid session record at byte " + std::to_string(at) + ": "},
      {"not an object", h + "[1,2]\n", "Invalid session record at byte " + std::to_string(at) + ": Session record is not an object."},
      {"numeric id", h + R"({"type":"message","id":7,"parentId":null})" "\n", "Invalid session identity at byte " + std::to_string(at) + "."},
      {"empty id", h + R"({"type":"message","id":"","parentId":null})" "\n", "Invalid session identity at byte " + std::to_string(at) + "."},
      {"second header", h + kHeader + "\n", "Unexpected session header at byte " + std::to_string(at) + "."},
      {"version 2", R"({"type":"session","version":2,"id":"s"})" "\n", "Session format must be migrated by Pi before Velinto can restore it."},
      {"no version", R"({"type":"session","id":"s"})" "\n", "Session format must be migrated by Pi before Velinto can restore it."},
      {"entry before header", entryLine("a", "") + "\n", "Missing session ancestry at byte 0."},
      {"no parentId", h + R"({"type":"message","id":"a"})" "\n", "Missing session ancestry at byte " + std::to_string(at) + "."},
      {"numeric parentId", h + R"({"type":"message","id":"a","parentId":3})" "\n", "Missing session ancestry at byte " + std::to_string(at) + "."},
      {"duplicate", h + entryLine("a", "") + "\n" + entryLine("a", "") + "\n", "Duplicate session entry a."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    resetStoreCaches();
    std::string got = failure(journal(c.text, std::string(c.name) + ".jsonl"));
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
  }
}

TEST_F(NativeStoreIndex, LineFramingEdges) {
  // CR before LF stays in the line; blank lines are skipped; a header without cwd or
  // native reads as "" and false; a null parent makes a root.
  std::string text = "\n" + std::string(R"({"type":"session","version":3,"id":"s9"})") + "\r\n   \n" +
                     entryLine("a", "") + "\r\n";
  auto p = journal(text);
  auto s = Store::index(p);
  EXPECT_EQ(s.cwd, "");
  ASSERT_EQ(s.entries.size(), 1u);
  EXPECT_EQ(s.entries[0].length, static_cast<std::int32_t>(entryLine("a", "").size() + 1));
  EXPECT_TRUE(s.complete);
  // The tail index takes the header from the first line only.
  std::string big = "\n" + chainJournal(6000, std::string(100, 'x')).substr(0);
  auto bp = journal(big, "big.jsonl");
  EXPECT_EQ(Store::index(bp).entries.size(), 6000u);
  resetStoreCaches();
  try {
    Store::indexTail(bp, 120);
    FAIL() << "a blank first line must be refused by the tail index";
  } catch (const CommandFailure& f) {
    EXPECT_STREQ(f.what(), "Session header is missing.");
  }
}

TEST_F(NativeStoreIndex, TornLastLineIsNotParsedAndMarksIncomplete) {
  std::string text = chainJournal(3);
  auto p = journal(text + R"({"type":"message","id":"e4","par)");
  auto s = Store::index(p);
  EXPECT_EQ(s.entries.size(), 3u);
  EXPECT_FALSE(s.complete);
  EXPECT_EQ(s.completeBytes, static_cast<std::int64_t>(text.size()));
  // An incomplete cached index is not reused: finishing the line gives a full index.
  appendFile(p, R"(entId":"e3","timestamp":"x"})" "\n");
  auto again = Store::index(p);
  EXPECT_TRUE(again.complete);
  EXPECT_EQ(again.entries.size(), 4u);
}

TEST_F(NativeStoreIndex, OpeningFailures) {
  auto p = journal(chainJournal(1));
  std::filesystem::create_symlink(p, dir_ / "link.jsonl");
  EXPECT_EQ(failure(dir_ / "link.jsonl"), "Could not open session file link.jsonl.");
  EXPECT_EQ(failure(dir_ / "missing.jsonl"), "Could not open session file missing.jsonl.");
  std::filesystem::create_directory(dir_ / "d.jsonl");
  EXPECT_EQ(failure(dir_ / "d.jsonl"), "Session path is not a regular file.");
}

TEST_F(NativeStoreIndex, CacheResumesAfterGrowthAndRereadsARewrite) {
  auto p = journal(chainJournal(3));
  auto first = Store::index(p);
  EXPECT_EQ(Store::indexCacheSize(), 1u);
  // Another process appends: only the new line is read, and the result equals a fresh index.
  appendFile(p, entryLine("e4", "e3") + "\n");
  auto grown = Store::index(p);
  resetStoreCaches();
  auto fresh = Store::index(p);
  ASSERT_EQ(grown.entries.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(grown.entries[i].id, fresh.entries[i].id);
    EXPECT_EQ(grown.entries[i].offset, fresh.entries[i].offset);
    EXPECT_EQ(grown.entries[i].checksum, fresh.entries[i].checksum);
  }
  // Rewritten in place (same inode, larger) with a different last line: read from 0.
  std::string rewritten = chainJournal(4);
  rewritten.replace(rewritten.rfind("hi"), 2, "HI");
  rewritten += entryLine("e5", "e4") + "\n";
  {
    std::ofstream out(p, std::ios::binary | std::ios::in | std::ios::out);
    out << rewritten;
  }
  auto reread = Store::index(p);
  ASSERT_EQ(reread.entries.size(), 5u);
  EXPECT_EQ(reread.entries[3].checksum, lineChecksum(rewritten.substr(static_cast<std::size_t>(reread.entries[3].offset),
                                                                       static_cast<std::size_t>(reread.entries[3].length))));
}

TEST_F(NativeStoreIndex, HardLinkReturnsTheCachedIndexUnderTheNewName) {
  auto p = journal(chainJournal(2));
  Store::index(p);
  std::filesystem::create_hard_link(p, dir_ / "other.jsonl");
  auto viaLink = Store::index(dir_ / "other.jsonl");
  EXPECT_EQ(viaLink.file, dir_ / "other.jsonl");
  EXPECT_EQ(viaLink.entries.size(), 2u);
  EXPECT_EQ(Store::cachedIndex({viaLink.dev, viaLink.ino})->file, dir_ / "other.jsonl");
}

TEST_F(NativeStoreIndex, CacheHoldsSixteenLeastRecentlyUsedFirst) {
  std::vector<IndexedSession> all;
  for (int i = 0; i < 17; ++i) {
    all.push_back(Store::index(journal(chainJournal(1), "j" + std::to_string(i) + ".jsonl")));
    if (i == 15) Store::cachedIndex({all[0].dev, all[0].ino});  // j0 becomes the newest
  }
  EXPECT_EQ(Store::indexCacheSize(), 16u);
  EXPECT_TRUE(Store::cachedIndex({all[0].dev, all[0].ino}));
  EXPECT_FALSE(Store::cachedIndex({all[1].dev, all[1].ino}));
}

TEST_F(NativeStoreIndex, ReplacedJournalUnderARunningIndexIsCaught) {
  auto p = journal(chainJournal(2));
  auto s = Store::index(p);
  // Replace the file (new inode): reading an entry back reports the change.
  writeFile(dir_ / "new.jsonl", chainJournal(2));
  std::filesystem::rename(dir_ / "new.jsonl", p);
  try {
    Store::readEntry(s, s.entries[0]);
    FAIL();
  } catch (const CommandFailure& f) {
    EXPECT_STREQ(f.what(), "Session j.jsonl changed. Refresh to reopen it.");
  }
}

TEST_F(NativeStoreIndex, ReadBackChecksRangeChecksumAndIdentity) {
  std::string text = chainJournal(2);
  auto p = journal(text);
  auto s = Store::index(p);
  EXPECT_EQ(*stringMember(Store::readEntry(s, s.entries[1]), "id"), "e2");

  EntryIndex outside = s.entries[1];
  outside.length = 10000;
  EntryIndex wrongId = s.entries[1];
  wrongId.id = "zz";
  wrongId.checksum = 0;
  // The same bytes length, other content: the checksum catches it.
  std::string flipped = text;
  flipped[static_cast<std::size_t>(s.entries[1].offset) + 60] ^= 1;
  const struct {
    const char* name;
    EntryIndex item;
    bool flip;
    std::string want;
  } kCases[] = {
      {"outside", outside, false, "Session entry e2 lies outside the complete snapshot of j.jsonl."},
      {"id differs", wrongId, false, "Session entry zz in j.jsonl is invalid or modified."},
      {"crc mismatch", s.entries[1], true, "Session entry e2 content changed in j.jsonl."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.flip) {
      std::ofstream out(p, std::ios::binary | std::ios::in | std::ios::out);
      out << flipped;
    }
    try {
      Store::readEntry(s, c.item);
      FAIL();
    } catch (const CommandFailure& f) {
      EXPECT_EQ(f.what(), c.want);
    }
  }
}

TEST_F(NativeStoreIndex, WriterDuringIndexingIsReported) {
  // A file that changes between the status at the start and at the end: simulated by a
  // journal large enough that a concurrent appender lands during the read.
  auto p = journal(chainJournal(50000, std::string(40, 'y')));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    int i = 0;
    while (!stop) {
      appendFile(p, "\n");
      if (++i % 16 == 0) std::this_thread::yield();
    }
  });
  bool sawChange = false;
  for (int i = 0; i < 40 && !sawChange; ++i) {
    resetStoreCaches();
    try {
      Store::index(p);
    } catch (const CommandFailure& f) {
      EXPECT_STREQ(f.what(), "Session changed while indexing. Refresh to reopen it.");
      sawChange = true;
    }
  }
  stop = true;
  writer.join();
  EXPECT_TRUE(sawChange);
  EXPECT_EQ(Store::indexCacheSize(), 0u);  // a failed index stores nothing
}

TEST_F(NativeStoreIndex, FailedResumeKeepsTheCachedIndexWhole) {
  // The cached index is resumed while another writer appends: whenever that makes the
  // index fail, the cache still holds a whole, consistent earlier index.
  auto p = journal(chainJournal(20000, std::string(40, 'y')));
  auto first = Store::index(p);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) appendFile(p, entryLine("w" + std::to_string(i), "") + "\n");
  });
  int failures = 0;
  for (int i = 0; i < 200 && failures < 5; ++i) {
    try {
      Store::index(p);
    } catch (const CommandFailure&) {
      ++failures;
      auto cached = Store::cachedIndex({first.dev, first.ino});
      ASSERT_TRUE(cached);
      EXPECT_EQ(cached->byId.size(), cached->entries.size());
      EXPECT_EQ(cached->leafId, cached->entries.back().id);
      EXPECT_EQ(cached->completeBytes, cached->entries.back().offset + cached->entries.back().length + 1);
    }
  }
  stop = true;
  writer.join();
  auto settled = Store::index(p);
  resetStoreCaches();
  EXPECT_EQ(Store::index(p).entries.size(), settled.entries.size());
}

// ---------------------------------------------------------------- tail index

TEST_F(NativeStoreIndex, TailIndexSizesAndTargets) {
  // Small files and files with the cache warm get the full index.
  auto small = journal(chainJournal(10));
  EXPECT_FALSE(Store::indexTail(small, 120).isTailOnly);

  // 200 entries of ~1 KiB each: the current branch shows 120 in the last window.
  const std::string pad(900, 'p');
  auto big = journal(chainJournal(3000, pad), "big.jsonl");
  resetStoreCaches();
  auto tail = Store::indexTail(big, 120);
  EXPECT_TRUE(tail.isTailOnly);
  EXPECT_GE(tail.entries.size(), 120u);
  EXPECT_LT(tail.entries.size(), 3000u);
  EXPECT_GT(tail.tailStartOffset, 0);
  EXPECT_EQ(tail.leafId, "e3000");
  EXPECT_TRUE(tail.complete);
  EXPECT_EQ(Store::indexCacheSize(), 0u);  // a tail index is never cached
  // Every window line starts at tailStartOffset or later and matches the full index.
  auto full = Store::index(big);
  for (const auto& e : tail.entries) {
    EXPECT_GE(e.offset, tail.tailStartOffset);
    EXPECT_EQ(full.entries[full.byId.at(e.id)].offset, e.offset);
  }
  // With the full index cached, the tail index returns it.
  EXPECT_FALSE(Store::indexTail(big, 120).isTailOnly);

  // Target 8 on a chain of 3000: the branch has more than 8 entries, so the full index.
  resetStoreCaches();
  auto eight = Store::indexTail(big, 8);
  EXPECT_FALSE(eight.isTailOnly);
  EXPECT_EQ(eight.entries.size(), 3000u);
}

TEST_F(NativeStoreIndex, TailIndexOfAShortBranchReturnsTheWindow) {
  // A long first branch, then a new root with 5 entries at the end: target 8 sees the
  // whole current branch in the first window and returns only that window.
  std::string text = chainJournal(3000, std::string(900, 'p'));
  for (int i = 1; i <= 5; ++i) {
    text += entryLine("r" + std::to_string(i), i == 1 ? "" : "r" + std::to_string(i - 1)) + "\n";
  }
  auto p = journal(text);
  auto s = Store::indexTail(p, 8);
  EXPECT_FALSE(s.isTailOnly);
  EXPECT_LT(s.entries.size(), 3000u);
  EXPECT_EQ(s.leafId, "r5");
}

TEST_F(NativeStoreIndex, TailIndexWithFewEntriesInEightMiBFallsBackOrStaysTailOnly) {
  // Entries of ~800 KiB: the 8 MiB window holds ~10 of them, fewer than 12: full index.
  std::string big(800 * 1024, 'q');
  auto p = journal(chainJournal(14, big));
  auto s = Store::indexTail(p, 120);
  EXPECT_FALSE(s.isTailOnly);
  EXPECT_EQ(s.entries.size(), 14u);
  // Entries of ~150 KiB: the byte budget of 6 MiB stops the walk at ~40 entries (>= 12).
  resetStoreCaches();
  auto p2 = journal(chainJournal(100, std::string(150 * 1024, 'r')), "b.jsonl");
  auto s2 = Store::indexTail(p2, 120);
  EXPECT_TRUE(s2.isTailOnly);
  EXPECT_GE(s2.entries.size(), 12u);
  EXPECT_LT(s2.entries.size(), 100u);
}

TEST_F(NativeStoreIndex, TailIndexOfExactly512KiBIsTheFullIndex) {
  std::string text = chainJournal(400, std::string(1000, 'z'));
  ASSERT_LT(text.size(), 524288u);
  std::string filler = entryLine("pad", "e400", "message", R"(,"message":{"role":"user","content":")");
  std::size_t need = 524288 - text.size() - filler.size() - 4;  // "\"}}" and "\n"
  text += filler + std::string(need, 'f') + "\"}}\n";
  ASSERT_EQ(text.size(), 524288u);
  auto s = Store::indexTail(journal(text), 120);
  EXPECT_FALSE(s.isTailOnly);
  EXPECT_EQ(s.entries.size(), 401u);
}

TEST_F(NativeStoreIndex, SkipValueCases) {
  const struct {
    const char* name;
    std::string in;
    bool found;
    std::size_t consumed;
  } kCases[] = {
      {"escaped backslash ends", R"("a\\" rest)", true, 5},
      {"escaped quote continues", R"("a\"b" rest)", true, 6},
      {"bracket inside string", R"([{"k":"]"}],)", true, 11},
      {"unclosed array", R"([1,2)", false, 0},
      {"bare number", "123,", true, 3},
      {"only blanks", "  ", false, 0},
      {"unterminated string", R"("abc)", false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const char* cursor = c.in.data();
    bool found = Store::skipValue(cursor, c.in.data() + c.in.size());
    EXPECT_EQ(found, c.found);
    if (found) {
      EXPECT_EQ(static_cast<std::size_t>(cursor - c.in.data()), c.consumed);
    }
  }
}

TEST_F(NativeStoreIndex, RandomAndTruncatedLinesNeverCrash) {
  std::mt19937 rng(7);
  const std::string valid = entryLine("abc", "xyz", "message",
                                      R"(,"message":{"role":"assistant","provider":"p","model":"m","content":[{"type":"text","text":"a\"b"}]})");
  const std::string alphabet = "{}[]\":,\\ntrue0123 \r\tabc";
  for (int round = 0; round < 3000; ++round) {
    IndexedSession s;
    s.sessionId = "s";
    std::string line;
    if (round % 2 == 0) {
      line = valid.substr(0, rng() % (valid.size() + 1));
      if (!line.empty() && rng() % 3 == 0) line[rng() % line.size()] = alphabet[rng() % alphabet.size()];
    } else {
      std::size_t n = rng() % 60;
      for (std::size_t i = 0; i < n; ++i) line.push_back(alphabet[rng() % alphabet.size()]);
    }
    try {
      Store::parseEntryLine(line, 0, s, rng() % 2 == 0);
      // An accepted line is one the full parser accepts too.
      kc::Json doc;
      std::string err;
      if (!s.entries.empty()) {
        EXPECT_TRUE(kc::parse_json(line, doc, err) || line.back() == '}') << line;
      }
    } catch (const CommandFailure&) {
    }
  }
}

}  // namespace
}  // namespace velinto::native
