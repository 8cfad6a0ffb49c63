#include "base/atomic_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class AtomicFile : public base::testing::TempDir {};

TEST_F(AtomicFile, PrivateFileIsWrittenReplacedAndRead) {
  fs::path file = dir_ / "a" / "b" / "settings.json";
  ASSERT_TRUE(base::write_private_file(file, "first"));
  ASSERT_TRUE(base::write_private_file(file, "second, longer"));
  auto text = base::read_private_file(file);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "second, longer");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0700u);
  // No temporaries left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "a" / "b"), fs::directory_iterator{}), 1);

  ASSERT_TRUE(base::write_private_file(file, ""));
  EXPECT_EQ(*base::read_private_file(file), "");
}

TEST_F(AtomicFile, OnlyAnExplicitRequestMakesAnExistingFolderPrivate) {
  fs::create_directory(dir_ / "open");
  ::chmod((dir_ / "open").c_str(), 0755);
  // Writing a private file into a shared folder (think $HOME) must not change the folder.
  ASSERT_TRUE(base::write_private_file(dir_ / "open" / "secret", "x"));
  EXPECT_EQ(mode_of(dir_ / "open"), 0755u);
  EXPECT_EQ(mode_of(dir_ / "open" / "secret"), 0600u);

  ASSERT_TRUE(base::create_private_dir(dir_ / "open"));
  EXPECT_EQ(mode_of(dir_ / "open"), 0700u);
}

TEST_F(AtomicFile, SymlinksAreNeverFollowedOnPrivatePaths) {
  fs::path victim = dir_ / "victim.txt";
  { std::ofstream(victim) << "keep me"; }
  fs::path link = dir_ / "link.txt";
  fs::create_symlink(victim, link);

  auto read = base::read_private_file(link);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, "unsafe_path");

  auto append = base::append_line_locked(link, "planted");
  ASSERT_FALSE(append);
  EXPECT_EQ(append.error().code, "unsafe_path");

  fs::create_directory(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "linked-dir");
  auto dir = base::create_private_dir(dir_ / "linked-dir");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().code, "unsafe_path");

  // An atomic write replaces the link itself and leaves its target alone.
  ASSERT_TRUE(base::write_private_file(link, "new"));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(base::testing::read_file(link), "new");
  EXPECT_EQ(base::testing::read_file(victim), "keep me");
}

TEST_F(AtomicFile, ErrorsAreReportedAndChangeNothing) {
  auto missing = base::read_private_file(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "not_found");

  { std::ofstream(dir_ / "big") << std::string(100, 'x'); }
  auto big = base::read_private_file(dir_ / "big", 99);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code, "too_large");

  auto not_regular = base::read_private_file(dir_);
  ASSERT_FALSE(not_regular);

  auto no_folder = base::write_file_atomic(dir_ / "no" / "such" / "file", "x");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().code, "not_found");

  { std::ofstream(dir_ / "plain") << "x"; }
  auto file_as_dir = base::write_private_file(dir_ / "plain" / "inner", "x");
  ASSERT_FALSE(file_as_dir);
  EXPECT_EQ(base::testing::read_file(dir_ / "plain"), "x");

  auto newline = base::append_line_locked(dir_ / "journal", "two\nlines");
  ASSERT_FALSE(newline);
  EXPECT_EQ(newline.error().code, "invalid_argument");
  EXPECT_FALSE(fs::exists(dir_ / "journal"));
}

TEST_F(AtomicFile, ReadersSeeOldOrNewContentNeverAMix) {
  fs::path file = dir_ / "doc";
  const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  ASSERT_TRUE(base::write_private_file(file, a));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      auto text = base::read_private_file(file);
      if (!text) continue;
      ++reads;
      if (*text != a && *text != b) ++torn;
    }
  });
  std::thread writer_b([&] {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(base::write_private_file(file, b));
  });
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(base::write_private_file(file, a));
  writer_b.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1) << "temporaries left";
}

TEST_F(AtomicFile, ConcurrentProcessesAppendWholeLines) {
  // Lines far larger than a pipe buffer, from several processes at once: without the
  // lock their writes could interleave.
  fs::path journal = dir_ / "journal.jsonl";
  constexpr int kWriters = 4, kLines = 40;
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kLines; ++i) {
        std::string line = std::to_string(w) + ":" + std::to_string(i) + ":" + std::string(20000, char('a' + w));
        if (!base::append_line_locked(journal, line)) ::_exit(1);
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(mode_of(journal), 0600u);
  std::ifstream in(journal);
  std::set<std::string> seen;
  std::string line;
  while (std::getline(in, line)) {
    auto first = line.find(':'), second = line.find(':', first + 1);
    ASSERT_NE(second, std::string::npos);
    int w = std::stoi(line.substr(0, first));
    EXPECT_EQ(line.substr(second + 1), std::string(20000, char('a' + w))) << "torn line";
    seen.insert(line.substr(0, second));
  }
  EXPECT_EQ(seen.size(), size_t(kWriters * kLines));
}

}  // namespace
