// Attachment staging against a real private folder: kinds, what a clipboard stages,
// pasted images written 0600 in a 0700 folder, unsafe folders refused, and discards that
// never leave the staging folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "app/composer/composer_staging.hpp"
#include "base/tests/test_support.hpp"

namespace velinto::composer {
namespace {

namespace fs = std::filesystem;
using base::testing::ScopedEnv;
using base::testing::ScopedTempDir;

mode_t modeOf(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::function<std::optional<std::string>()> image(std::optional<std::string> png) {
  return [png] { return png; };
}

class Staging : public ::testing::Test {
 protected:
  ScopedTempDir home{"composer-staging"};
  ScopedEnv data{"XDG_DATA_HOME", (home / "data").string()};
  fs::path folder() const { return home / "data" / "Velinto" / "paste"; }
  std::vector<fs::path> stagedFiles() const {
    std::vector<fs::path> out;
    if (fs::exists(folder()))
      for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path());
    return out;
  }
};

TEST(Classify, KindsFollowTheLowerCasedExtension) {
  const std::pair<const char*, Kind> cases[] = {
      {"/a/shot.png", Kind::image},  {"/a/PHOTO.JPG", Kind::image}, {"/a/x.jpeg", Kind::image},
      {"/a/x.webp", Kind::image},    {"/a/x.GIF", Kind::image},     {"/a/clip.M4V", Kind::video},
      {"/a/x.mov", Kind::video},     {"/a/x.mp4", Kind::video},     {"/a/x.webm", Kind::video},
      {"/a/README", Kind::file},     {"/a/notes.txt", Kind::file},  {"/a/archive.png.zip", Kind::file},
      {"/a/.png", Kind::file},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(classify(path), kind) << path;
}

TEST(ClipboardReading, FileUrlsOnlyDecodedInOrder) {
  EXPECT_EQ(filePaths({"https://example.org/a.png", "file:///tmp/a%20b.txt", "FILE://localhost/x/y.mov",
                       "file:relative", "file:///bad%zz", "mailto:me@example.org", "file:///q.txt?x=1"}),
            (std::vector<std::string>{"/tmp/a b.txt", "/x/y.mov", "/q.txt"}));
  EXPECT_TRUE(filePaths({"file:///a%00b"}).empty()) << "a NUL inside a path is refused";
}

TEST(ClipboardReading, WhatCanBeStaged) {
  struct Case {
    const char* name;
    Clipboard board;
    bool can;
  };
  const Case cases[] = {
      {"copied file and text", {{"file:///tmp/a.txt"}, "a.txt", nullptr}, true},
      {"screenshot without text", {{}, std::nullopt, image("png")}, true},
      {"image with a text flavour", {{}, std::string("caption"), image("png")}, false},
      {"empty string counts as no text", {{}, std::string(""), image("png")}, true},
      {"web links only", {{"https://example.org/a.png"}, std::nullopt, nullptr}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(canStage(c.board), c.can) << c.name;
}

TEST_F(Staging, FilesAreAttachedWhereTheyLieAndWinOverEverythingElse) {
  bool decoded = false;
  Clipboard board{{"file:///home/me/Report.PDF", "https://example.org/x", "file:///home/me/Shot.JPG"},
                  "two files",
                  [&] {
                    decoded = true;
                    return std::optional<std::string>("png");
                  }};
  Staged s = stage(board);
  ASSERT_EQ(s.attachments.size(), 2u);
  EXPECT_EQ(s.attachments[0].url, "/home/me/Report.PDF");
  EXPECT_EQ(s.attachments[0].kind, Kind::file);
  EXPECT_EQ(s.attachments[1].kind, Kind::image);
  EXPECT_FALSE(s.notice);
  EXPECT_FALSE(decoded) << "the image is never read when files are there";
  EXPECT_TRUE(stagedFiles().empty());
}

TEST_F(Staging, TextIsLeftToTheField) {
  Staged s = stage({{}, std::string("hello"), image("png")});
  EXPECT_TRUE(s.attachments.empty());
  EXPECT_FALSE(s.notice);
  EXPECT_TRUE(stagedFiles().empty());
}

TEST_F(Staging, APastedImageBecomesAPrivatePngAndEveryPasteANewFile) {
  // The folder exists already with wider permissions: staging makes it private.
  fs::create_directories(folder());
  fs::permissions(folder(), fs::perms::all);
  Staged a = stage({{}, std::nullopt, image(std::string("\x89PNG-bytes", 10))});
  Staged b = stage({{}, std::nullopt, image(std::string("\x89PNG-bytes", 10))});
  ASSERT_EQ(a.attachments.size(), 1u);
  ASSERT_EQ(b.attachments.size(), 1u);
  EXPECT_NE(a.attachments[0].url, b.attachments[0].url);
  const fs::path file = a.attachments[0].url;
  EXPECT_EQ(file.parent_path(), folder());
  EXPECT_EQ(file.filename().string().substr(0, 6), "paste-");
  EXPECT_EQ(file.filename().string().size(), 6u + 36u + 4u);
  EXPECT_EQ(file.extension(), ".png");
  EXPECT_EQ(a.attachments[0].kind, Kind::image);
  EXPECT_EQ(modeOf(folder()), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(base::testing::read_file(file), std::string("\x89PNG-bytes", 10));
}

TEST_F(Staging, BadImagesAndUnsafeFoldersGiveANoticeAndNoAttachment) {
  Staged undecodable = stage({{}, std::nullopt, image(std::nullopt)});
  EXPECT_TRUE(undecodable.attachments.empty());
  EXPECT_EQ(undecodable.notice, "Could not read the pasted image.");

  // The paste folder is a link to somewhere else: nothing is written through it.
  fs::create_directories(folder().parent_path());
  fs::create_directories(home / "elsewhere");
  fs::create_directory_symlink(home / "elsewhere", folder());
  Staged linked = stage({{}, std::nullopt, image("png")});
  EXPECT_TRUE(linked.attachments.empty());
  ASSERT_TRUE(linked.notice);
  EXPECT_EQ(linked.notice->rfind("Could not save the pasted image: ", 0), 0u) << *linked.notice;
  EXPECT_TRUE(fs::is_empty(home / "elsewhere"));
  fs::remove(folder());

  // Another user's folder is refused too.
  if (::geteuid() == 0) {
    fs::create_directories(folder());
    ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0);
    Staged foreign = stage({{}, std::nullopt, image("png")});
    EXPECT_TRUE(foreign.attachments.empty());
    EXPECT_TRUE(foreign.notice);
    EXPECT_TRUE(fs::is_empty(folder()));
  }
}

TEST_F(Staging, DiscardOnlyEverDeletesStagedFiles) {
  Staged s = stage({{}, std::nullopt, image("png")});
  ASSERT_EQ(s.attachments.size(), 1u);
  const fs::path staged = s.attachments[0].url;
  const fs::path outside = home / "mine.png";
  base::testing::write_file(outside, "keep");
  // A path that only looks inside, and one that climbs out of the folder.
  const fs::path sibling = home / "data" / "Velinto" / "paste-not" / "x.png";
  fs::create_directories(sibling.parent_path());
  base::testing::write_file(sibling, "keep");
  const std::string climbing = (folder() / ".." / ".." / ".." / "mine.png").string();

  discard({outside.string(), sibling.string(), climbing, (folder() / "missing.png").string(), staged.string()});
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(sibling));
}

TEST(SameFile, ComparesNormalisedPaths) {
  EXPECT_TRUE(sameFile("/tmp/a/./b.png", "/tmp/a/b.png"));
  EXPECT_TRUE(sameFile("/tmp/a/../a/b.png", "/tmp/a/b.png"));
  EXPECT_FALSE(sameFile("/tmp/a/b.png", "/tmp/a/B.png"));
}

TEST(ClipboardReading, RandomAndTruncatedUrlsNeverBreakTheReader) {
  std::mt19937 rng(7);
  const std::string seed = "file:///home/me/%E4%BD%A0 a.png?x#y%";
  for (int i = 0; i < 5000; ++i) {
    std::string url = seed.substr(0, rng() % (seed.size() + 1));
    for (int k = rng() % 4; k > 0 && !url.empty(); --k) url[rng() % url.size()] = static_cast<char>(rng());
    for (const auto& p : filePaths({url})) {
      EXPECT_FALSE(p.empty());
      EXPECT_EQ(p[0], '/');
    }
  }
}

}  // namespace
}  // namespace velinto::composer
