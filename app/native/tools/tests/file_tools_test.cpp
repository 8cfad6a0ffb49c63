// read, ls, write and edit on real files.
#include <sys/stat.h>

#include "tools_fixture.hpp"

namespace velinto::native::testing {
namespace {

namespace fs = std::filesystem;
using base::testing::read_file;
using base::testing::write_file;

using NativeToolsFiles = ToolsTest;

TEST_F(NativeToolsFiles, ReadRefusesWhatIsNotARegularFileAndDescribesImages) {
  const std::string ws = workspace_.string();
  fs::create_directories(workspace_ / "dir");
  ASSERT_EQ(::mkfifo((workspace_ / "pipe").c_str(), 0600), 0);
  // A PNG header with a 3x2 image, under a text file's name.
  write_file(workspace_ / "pic.txt", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x03\0\0\0\x02\x08\x02\0\0\0", 29));
  write_file(workspace_ / "empty.png", "");
  write_file(workspace_ / "two.txt", "a\nb\n");
  const struct {
    const char* name;
    std::string args, want;
  } kCases[] = {
      {"missing", R"({"path":"nope.txt"})", "error: Could not open " + ws + "/nope.txt: No such file or directory."},
      {"folder", R"({"path":"dir"})", "error: " + ws + "/dir is not a regular file."},
      {"named pipe does not block", R"({"path":"pipe"})", "error: " + ws + "/pipe is not a regular file."},
      {"image checked before offset", R"({"path":"pic.txt","offset":true})",
       "Read image file " + ws + "/pic.txt (image/png, 3x2, 29 bytes). Retained on disk; use vision(image_path: \"" + ws +
           "/pic.txt\") to inspect visual content."},
      {"empty png", R"({"path":"empty.png"})",
       "Read image file " + ws + "/empty.png (image/png, unknownxunknown, 0 bytes). Retained on disk; use vision(image_path: \"" +
           ws + "/empty.png\") to inspect visual content."},
      {"whole text", R"({"path":"two.txt"})", "a\nb\n"},
      {"offset past the end", R"({"path":"two.txt","offset":4})", "error: Offset 4 is beyond the end of two.txt."},
      {"offset as fraction-free double", R"({"path":"two.txt","offset":2.0})", "b\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run("read", c.args), c.want);
  }
}

TEST_F(NativeToolsFiles, LsListsSortedAndCapped) {
  for (int i = 0; i < 800; ++i) write_file(workspace_ / ("f" + std::to_string(1000 + i)), "");
  write_file(workspace_ / ".hidden", "");
  const std::string listing = run("ls", "{}");
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 499);
  EXPECT_EQ(listing.substr(0, 14), ".hidden\nf1000\n");
  EXPECT_EQ(listing.substr(listing.size() - 5), "f1498");
  EXPECT_EQ(run("ls", R"({"path":"f1000"})"), "error: Could not list " + workspace_.string() + "/f1000: Not a directory.");
}

TEST_F(NativeToolsFiles, WriteCreatesFoldersKeepsLinksAndRefusesFolders) {
  const std::string h = home_.string();
  EXPECT_EQ(run("write", R"({"path":"~/works/scratch/a/b/new.txt","content":"hi"})"),
            "Wrote 2 bytes to " + h + "/works/scratch/a/b/new.txt");
  EXPECT_EQ(read_file(home_ / "works/scratch/a/b/new.txt"), "hi");
  write_file(workspace_ / "real.txt", "old");
  ::chmod((workspace_ / "real.txt").c_str(), 0640);
  fs::create_symlink("real.txt", workspace_ / "link.txt");
  EXPECT_EQ(run("write", R"({"path":"link.txt","content":""})"), "Wrote 0 bytes to " + workspace_.string() + "/real.txt");
  EXPECT_TRUE(fs::is_symlink(workspace_ / "link.txt"));
  EXPECT_EQ(read_file(workspace_ / "real.txt"), "");
  EXPECT_EQ(fs::status(workspace_ / "real.txt").permissions() & fs::perms::all, fs::perms(0640));
  fs::create_directories(workspace_ / "folder");
  EXPECT_EQ(run("write", R"({"path":"folder","content":"x"})"), "error: folder is not a regular file.");
  EXPECT_EQ(run("write", R"({"path":"x.txt"})"), "error: write requires path and content.");
  EXPECT_EQ(run("write", R"({"path":"/etc/velinto-test","content":"x"})"),
            "error: Path /etc/velinto-test is outside workspace " + workspace_.string() +
                " (and ~/works/scratch, ~/works/artifacts).");
  EXPECT_EQ(fs::directory_iterator(workspace_ / "folder"), fs::directory_iterator()) << "a temporary file was left";
}

TEST_F(NativeToolsFiles, EditPlansOnTheBytesAsRead) {
  const auto file = workspace_ / "f.txt";
  const std::string edited = "Edited " + file.string();
  const struct {
    const char* name;
    std::string content, args, want, after;
  } kCases[] = {
      {"single pair", "hello world", R"({"oldText":"world","newText":"there"})", edited + " (1 replacement)", "hello there"},
      {"delete", "abc", R"({"oldText":"b","newText":""})", edited + " (1 replacement)", "ac"},
      {"edits win over the pair", "abc", R"({"edits":[{"oldText":"a","newText":"A"}],"oldText":"c","newText":"C"})",
       edited + " (1 replacement)", "Abc"},
      {"touching", "abcd", R"({"edits":[{"oldText":"cd","newText":"2"},{"oldText":"ab","newText":"1"}]})",
       edited + " (2 replacements)", "12"},
      {"edits null", "abc", R"({"edits":null})", "error: edit edits must be a non-empty array of {oldText, newText}.", "abc"},
      {"edits empty", "abc", R"({"edits":[]})", "error: edit edits must be a non-empty array of {oldText, newText}.", "abc"},
      {"second lacks newText", "abc", R"({"edits":[{"oldText":"a","newText":""},{"oldText":"b"}]})",
       "error: edit edits[1] requires non-empty oldText and newText.", "abc"},
      {"no pair", "abc", R"({"oldText":""})",
       "error: edit requires either edits: [{oldText, newText}, ...] or non-empty oldText and newText.", "abc"},
      {"overlapping matches", "aaa", R"({"oldText":"aa","newText":"b"})",
       "error: edits[0].oldText matched multiple locations in f.txt; include more context.", "aaa"},
      {"not found", "abc", R"({"oldText":"z","newText":""})", "error: edits[0].oldText was not found in f.txt.", "abc"},
      {"overlap", "abcdef", R"({"edits":[{"oldText":"cde","newText":""},{"oldText":"bcd","newText":""}]})",
       "error: edits[1] and edits[0] overlap in f.txt; merge nearby edits.", "abcdef"},
      {"line endings are bytes", "a\r\nb", R"({"oldText":"a\nb","newText":""})",
       "error: edits[0].oldText was not found in f.txt.", "a\r\nb"},
      {"utf-16", std::string("\xff\xfe" "a\0b\0", 6), R"({"oldText":"a","newText":""})",
       "error: Could not decode f.txt as UTF-8.", std::string("\xff\xfe" "a\0b\0", 6)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.content);
    std::string args = c.args;
    args.insert(1, R"("path":"f.txt",)");
    EXPECT_EQ(run("edit", args), c.want);
    EXPECT_EQ(read_file(file), c.after);
  }
  EXPECT_EQ(run("edit", R"({"path":"gone.txt","oldText":"a","newText":"b"})"), "error: Could not open gone.txt.");
}

TEST_F(NativeToolsFiles, EditSizeLimitAndMode) {
  const auto file = workspace_ / "big.txt";
  std::string content(16 * 1024 * 1024, 'x');
  content.replace(100, 6, "needle");
  write_file(file, content);
  ::chmod(file.c_str(), 0600);
  EXPECT_EQ(run("edit", R"({"path":"big.txt","oldText":"needle","newText":"pin"})"),
            "Edited " + file.string() + " (1 replacement)");
  EXPECT_EQ(fs::file_size(file), content.size() - 3);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
  content.resize(16 * 1024 * 1024 + 1, 'x');
  write_file(file, content);
  EXPECT_EQ(run("edit", R"({"path":"big.txt","oldText":"needle","newText":"pin"})"),
            "error: big.txt is not an editable regular file (<= 16 MiB).");
}

}  // namespace
}  // namespace velinto::native::testing
