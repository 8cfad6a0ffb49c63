// Project files named by ledger rows, on a real folder tree with links: relative path rules,
// containment through links (also for files that do not exist yet), FIFOs that must not
// stall, and a fuzz-style pass of random and cut paths that must never escape.
#include "app/workspace/chrome/project_files.hpp"
#include "base/tests/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

namespace velinto::workspace::chrome {
namespace {

namespace fs = std::filesystem;

TEST(ProjectFiles, RelativePathRules) {
  const struct {
    const char* in;
    std::optional<std::string> want;
  } kCases[] = {{"src/main.cpp", "src/main.cpp"}, {"  a//b \n", "a//b"}, {"a/../b", std::nullopt},
                {"./a", std::nullopt},            {"/etc/hosts", std::nullopt}, {"", std::nullopt},
                {" \t", std::nullopt},            {"//", std::nullopt},         {"a/.", std::nullopt}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(validLedgerRelativePath(c.in), c.want);
  }
}

struct Tree {
  base::testing::ScopedTempDir dir{"project-files"};
  fs::path root, outside;
  Tree() {
    root = dir / "project";
    outside = dir / "elsewhere";
    fs::create_directories(root / "src" / "deep");
    fs::create_directories(outside);
    base::testing::write_file(root / "src" / "main.cpp", "int main() {}\n");
    base::testing::write_file(outside / "secret.txt", "secret\n");
    fs::create_symlink(outside, root / "out");                       // a folder link leaving
    fs::create_symlink("../elsewhere/secret.txt", root / "leak");    // a file link leaving
    fs::create_symlink("src/main.cpp", root / "inner");              // a link staying inside
    fs::create_symlink(fs::canonical(root) / "src", root / "abs");   // absolute, into the root
    fs::create_symlink(".", root / "here");                          // the root itself
    fs::create_symlink("loop", root / "loop");
    ::mkfifo((root / "pipe").c_str(), 0600);
  }
};

TEST(ProjectFiles, ContainmentThroughLinks) {
  Tree t;
  const struct {
    const char* path;
    ProjectFileCheck want;
  } kCases[] = {
      {"src/main.cpp", {false, true}},
      {"src/new.cpp", {false, false}},          // not there yet: inside
      {"src/deep", {false, false}},             // a folder
      {"out/secret.txt", {true, false}},
      {"out/not-yet.txt", {true, false}},       // missing below a folder link that leaves
      {"leak", {true, false}},
      {"inner", {false, true}},
      {"abs/main.cpp", {false, true}},
      {"here", {true, false}},                  // the root itself counts as outside
      {"loop", {true, false}},
      {"src/main.cpp/x", {false, false}},
      {"pipe", {false, false}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(inspectProjectFile(c.path, t.root), c.want);
  }
}

TEST(ProjectFiles, OpensOnlyRegularFilesInsideWithoutStalling) {
  Tree t;
  using R = OpenedProjectFile::Refusal;
  auto inner = openProjectFile("inner", t.root);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner.readAll(), "int main() {}\n");
  EXPECT_EQ(openProjectFile("leak", t.root).refusal(), R::outsideRoot);
  EXPECT_EQ(openProjectFile("out/secret.txt", t.root).refusal(), R::outsideRoot);
  EXPECT_EQ(openProjectFile("src/gone.cpp", t.root).refusal(), R::missing);
  EXPECT_EQ(openProjectFile("src", t.root).refusal(), R::notRegular);
  // Nobody writes to the FIFO: opening it for reading would block forever.
  EXPECT_EQ(openProjectFile("pipe", t.root).refusal(), R::notRegular);
}

TEST(ProjectFiles, RandomAndCutPathsNeverEscape) {
  Tree t;
  std::mt19937 rng(31);
  const std::vector<std::string> pieces = {"src", "..", ".", "out", "leak", "inner", "abs", "here", "loop",
                                           "main.cpp", "", "/", "secret.txt", "deep", "pipe", "\xFF"};
  for (int i = 0; i < 3000; ++i) {
    std::string path;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < n; ++k) path += pieces[rng() % pieces.size()] + (rng() % 3 ? "/" : "");
    path = path.substr(0, rng() % (path.size() + 1));
    SCOPED_TRACE(path);
    auto file = openProjectFile(path, t.root);
    if (file) {
      EXPECT_EQ(file.readAll(), "int main() {}\n");  // only ever the one file inside
    }
    auto check = inspectProjectFile(path, t.root);
    if (check.existsAsRegularFile) {
      EXPECT_FALSE(check.outsideRoot);
    }
  }
}

}  // namespace
}  // namespace velinto::workspace::chrome
