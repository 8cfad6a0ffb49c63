// The empty-journal test on real journal files: only a header, only other entry types, a
// message among the newest entries, a long journal read from its tail, and files the index
// cannot read (missing, a folder, no header).
#include "app/native/tests/test_support.hpp"
#include "app/workspace/chrome/empty_session.hpp"
#include "base/tests/test_support.hpp"

#include <gtest/gtest.h>

namespace velinto::workspace::chrome {
namespace {

using velinto::native::testing::chainJournal;
using velinto::native::testing::entryLine;
using velinto::native::testing::kHeader;

TEST(EmptySession, OnlyMessagesMakeAJournalNonEmpty) {
  base::testing::ScopedTempDir dir{"empty-session"};
  const std::string h = std::string(kHeader) + "\n";
  const std::string settings = entryLine("m1", "", "model_change", R"(,"provider":"p","modelId":"m")") + "\n" +
                               entryLine("t1", "m1", "thinking_level_change", R"(,"thinkingLevel":"high")") + "\n";
  const struct {
    const char* name;
    std::string text;
    bool want;
  } kCases[] = {
      {"header only", h, true},
      {"settings only", h + settings, true},
      {"a message", h + settings + entryLine("e1", "t1") + "\n", false},
      {"long chain", chainJournal(500, std::string(200, 'x')), false},
      {"no header", settings, false},
      {"not a journal", "hello\n", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto file = dir / (std::string(c.name) + ".jsonl");
    base::testing::write_file(file, c.text);
    EXPECT_EQ(fileHasNoMessages(file), c.want);
  }
  EXPECT_FALSE(fileHasNoMessages(dir / "missing.jsonl"));
  EXPECT_FALSE(fileHasNoMessages(dir.path()));
}

}  // namespace
}  // namespace velinto::workspace::chrome
