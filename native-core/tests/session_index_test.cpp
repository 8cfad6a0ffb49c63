#include <gtest/gtest.h>
#include <sys/stat.h>

#include "journal/journal_reader.hpp"
#include "journal/session_index.hpp"
#include "test_support.hpp"

using kctest::fixture;
using kctest::TempDir;

namespace {

bool load(const std::string& path, kc::MappedFile& file, kc::SessionIndex& index, kc::Error& err) {
  return kc::load_session(path, file, index, err);
}

std::vector<std::string> branch_ids(const kc::SessionIndex& index, const std::string* leaf) {
  std::vector<std::size_t> heads;
  kc::Error err;
  EXPECT_TRUE(kc::resolve_branch_heads(index, leaf, heads, err)) << err.message;
  std::vector<std::string> ids;
  for (auto h : heads) ids.push_back(index.entries[h].id);
  return ids;
}

}  // namespace

TEST(JournalReader, FramingSkipsBlankLinesAndTrailingBlanks) {
  std::string text = "a\r\n\n  \t\nb  \nc";
  std::vector<std::pair<std::uint64_t, std::string>> got;
  kc::journal::for_each_line(text, [&](const kc::journal::Line& l) {
    got.emplace_back(l.offset, std::string(l.text));
    return true;
  });
  std::vector<std::pair<std::uint64_t, std::string>> want = {{0, "a"}, {8, "b"}, {12, "c"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(kc::journal::complete_size(text), 12u);
}

TEST(SessionIndex, IndexesTreeHeaderAndName) {
  kc::MappedFile file;
  kc::SessionIndex index;
  kc::Error err;
  ASSERT_TRUE(load(fixture("journals/two_branches.jsonl"), file, index, err)) << err.message;
  EXPECT_EQ(index.session_id, "s-1");
  EXPECT_EQ(index.cwd, "/work/app");
  EXPECT_TRUE(index.native);
  EXPECT_EQ(index.session_name, "Greeting");
  EXPECT_EQ(index.entries.size(), 5u);
  EXPECT_EQ(index.leaf_id, "u2");
  EXPECT_EQ(index.indexed_size, file.size);
  // Trailing blanks are not part of a line's length.
  const kc::EntryHead* n1 = index.find("n1");
  ASSERT_NE(n1, nullptr);
  EXPECT_EQ(std::string_view(file.data + n1->offset, n1->length).back(), '}');

  EXPECT_EQ(branch_ids(index, nullptr), (std::vector<std::string>{"m1", "u1", "u2"}));
  std::string other = "n1";
  EXPECT_EQ(branch_ids(index, &other), (std::vector<std::string>{"m1", "u1", "a1", "n1"}));
  std::string unknown = "nope";
  EXPECT_EQ(branch_ids(index, &unknown), (std::vector<std::string>{"m1", "u1", "u2"}));

  std::vector<kc::ResolvedEntry> branch;
  ASSERT_TRUE(kc::resolve_branch(index, file, &other, branch, err));
  ASSERT_EQ(branch.size(), 4u);
  EXPECT_EQ(branch[2].entry.find("message")->find("role")->text, "assistant");
}

TEST(SessionIndex, CrlfLinesIndexLikeLf) {
  kc::MappedFile file;
  kc::SessionIndex index;
  kc::Error err;
  ASSERT_TRUE(load(fixture("journals/crlf.jsonl"), file, index, err)) << err.message;
  ASSERT_EQ(index.entries.size(), 1u);
  EXPECT_EQ(file.data[index.entries[0].offset + index.entries[0].length - 1], '}');
}

TEST(SessionIndex, RejectsMalformedJournals) {
  const std::string header = R"({"type":"session","version":3,"id":"s"})";
  const std::string hdr_line = header + "\n";
  const struct {
    const char* name;
    std::string content;
    std::string code;
    std::string message;
  } kCases[] = {
      {"empty file", "", "invalid_session_record", "Session header missing"},
      {"blank lines only", "\n  \n\n", "invalid_session_record", "Session header missing"},
      {"entry before header", R"({"type":"message","id":"a","parentId":null})" "\n", "invalid_session_record",
       "Session header missing before byte 0"},
      {"version 2", R"({"type":"session","version":2,"id":"s"})" "\n", "session_version_unsupported",
       "Session format must be migrated by Pi before this reader can restore it."},
      {"no version", R"({"type":"session","id":"s"})" "\n", "session_version_unsupported",
       "Session format must be migrated by Pi before this reader can restore it."},
      {"string version", R"({"type":"session","version":"3","id":"s"})" "\n", "session_version_unsupported",
       "Session format must be migrated by Pi before this reader can restore it."},
      {"version 3.5", R"({"type":"session","version":3.5,"id":"s"})" "\n", "session_version_unsupported",
       "Session format must be migrated by Pi before this reader can restore it."},
      {"second header", hdr_line + hdr_line, "invalid_session_record",
       "Unexpected session header at byte " + std::to_string(hdr_line.size())},
      {"missing parentId", hdr_line + R"({"type":"message","id":"a"})" "\n", "invalid_session_record",
       "Missing session ancestry at byte " + std::to_string(hdr_line.size())},
      {"duplicate id",
       hdr_line + R"({"type":"x","id":"a","parentId":null})" "\n" R"({"type":"x","id":"a","parentId":null})" "\n",
       "invalid_session_record", "Duplicate session entry a"},
      {"duplicate before a broken line",
       hdr_line + R"({"type":"x","id":"a","parentId":null})" "\n" R"({"type":"x","id":"a","parentId":null})" "\n[1]\n",
       "invalid_session_record", "Duplicate session entry a"},
      {"not an object", hdr_line + "[1]\n", "invalid_session_record",
       "Invalid session record at byte " + std::to_string(hdr_line.size()) + ": record is not a JSON object"},
      {"no id", hdr_line + R"({"type":"x","parentId":null})" "\n", "invalid_session_record",
       "Invalid session identity at byte " + std::to_string(hdr_line.size())},
  };
  TempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.write("j.jsonl", c.content);
    kc::MappedFile file;
    kc::SessionIndex index;
    kc::Error err;
    EXPECT_FALSE(load(path, file, index, err));
    EXPECT_EQ(err.code, c.code);
    EXPECT_EQ(err.message, c.message);
  }
}

TEST(SessionIndex, AcceptsHeaderVariants) {
  TempDir dir;
  const struct {
    const char* name;
    std::string header;
    bool native;
  } kCases[] = {
      {"version 3.0", R"({"type":"session","version":3.0,"id":"s","native":true})", true},
      {"version 2.5 rounds to 3", R"({"type":"session","version":2.5,"id":"s"})", false},
      {"native as string", R"({"type":"session","version":3,"id":"s","native":"true"})", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.write("h.jsonl", c.header + "\n");
    kc::MappedFile file;
    kc::SessionIndex index;
    kc::Error err;
    EXPECT_TRUE(load(path, file, index, err)) << err.message;
    EXPECT_EQ(index.native, c.native);
    EXPECT_TRUE(index.entries.empty());
  }
}

TEST(SessionIndex, BranchWalkEdgeCases) {
  TempDir dir;
  const std::string hdr = R"({"type":"session","version":3,"id":"s"})" "\n";
  {
    std::string path = dir.write("orphan.jsonl", hdr + R"({"type":"x","id":"a","parentId":"missing"})" "\n" +
                                                     R"({"type":"x","id":"b","parentId":"a"})" "\n");
    kc::MappedFile file;
    kc::SessionIndex index;
    kc::Error err;
    ASSERT_TRUE(load(path, file, index, err));
    EXPECT_EQ(branch_ids(index, nullptr), (std::vector<std::string>{"a", "b"}));
  }
  {
    std::string path = dir.write("loop.jsonl", hdr + R"({"type":"x","id":"a","parentId":"b"})" "\n" +
                                                   R"({"type":"x","id":"b","parentId":"a"})" "\n");
    kc::MappedFile file;
    kc::SessionIndex index;
    kc::Error err;
    ASSERT_TRUE(load(path, file, index, err));
    std::vector<std::size_t> heads;
    EXPECT_FALSE(kc::resolve_branch_heads(index, nullptr, heads, err));
    EXPECT_EQ(err.message, "Session ancestry loops at b");
  }
}

TEST(SessionIndex, BranchFromJson) {
  kc::Json arr;
  std::string perr;
  ASSERT_TRUE(kc::parse_json(R"([{"id":"a"},5,{"id":"b"}])", arr, perr));
  std::vector<kc::ResolvedEntry> out;
  kc::Error err;
  ASSERT_TRUE(kc::resolve_branch_from_json(arr, out, err));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].index, 0u);
  EXPECT_EQ(out[1].index, 2u);
  EXPECT_FALSE(kc::resolve_branch_from_json(kc::Json::object(), out, err));
  EXPECT_EQ(err.message, "entries must be a JSON array");
}

TEST(MappedFile, OpenFailures) {
  TempDir dir;
  kc::MappedFile f;
  kc::Error err;
  EXPECT_TRUE(f.open_read(dir.write("empty", ""), err));
  EXPECT_EQ(f.data, nullptr);
  EXPECT_FALSE(f.open_read(dir.path(), err));
  EXPECT_EQ(err.message, "Session path is not a regular file: " + dir.path());
  EXPECT_FALSE(f.open_read(dir.path() + "/missing", err));
  EXPECT_EQ(err.code, "file_unreadable");
  EXPECT_EQ(err.message, "Could not open " + dir.path() + "/missing: No such file or directory");
  // A FIFO without a writer is refused at once instead of blocking the open.
  std::string fifo = dir.path() + "/pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(f.open_read(fifo, err));
  EXPECT_EQ(err.message, "Session path is not a regular file: " + fifo);
}
