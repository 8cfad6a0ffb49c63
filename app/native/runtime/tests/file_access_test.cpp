// Paged reads, image recognition with our own header reader, atomic writes and opening
// below a root without following links, on real files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "app/command/command_failure.hpp"
#include "base/tests/test_support.hpp"
#include "file_access.hpp"

namespace velinto::native {
namespace {

namespace NSR = NativeSessionRuntime;
namespace fs = std::filesystem;

class NativeFileAccess : public ::testing::Test {
 protected:
  std::string read(const std::string& content, const std::string& args, const std::function<void()>& meanwhile = {}) {
    const auto path = dir_ / "f.txt";
    base::testing::write_file(path, content);
    int fd = ::open(path.c_str(), O_RDONLY);
    struct stat snap {};
    ::fstat(fd, &snap);
    if (meanwhile) meanwhile();
    kc::Json a;
    std::string e;
    kc::parse_json(args, a, e);
    std::string out;
    try {
      out = NSR::readText(fd, path, snap, a);
    } catch (const command::CommandFailure& f) {
      out = std::string("error: ") + f.what();
    }
    ::close(fd);
    return out;
  }
  base::testing::ScopedTempDir dir_{"native-files"};
};

TEST_F(NativeFileAccess, PagedReads) {
  const std::string more2 = "\n[More content is available. Use offset=2 to continue.]";
  const std::string longLine(60000, 'x');
  const struct {
    const char* name;
    std::string content, args, want;
  } kCases[] = {
      {"whole", "a\nb\n", "{}", "a\nb\n"},
      {"limit one", "a\nb\n", R"({"limit":1})", "a" + more2},
      {"offset zero", "a\nb", R"({"offset":0})", "a\nb"},
      {"negative offset", "a\nb", R"({"offset":-5,"limit":null})", "a\nb"},
      {"fraction", "a", R"({"offset":2.5})", "error: read offset must be an integer."},
      {"string", "a", R"({"offset":"2"})", "error: read offset must be an integer."},
      {"boolean limit", "a", R"({"limit":true})", "error: read limit must be an integer."},
      {"beyond", "a\nb\nc", R"({"offset":10})", "error: Offset 10 is beyond the end of f.txt."},
      {"empty", "", "{}", ""},
      {"middle", "1\n2\n3\n4\n", R"({"offset":2,"limit":2})", "2\n3\n[More content is available. Use offset=4 to continue.]"},
      {"oversized first", "a\n" + longLine + "\nb", R"({"offset":2})",
       "[Line 2 exceeds the 50 KB output limit. Use bash to inspect file bytes starting at offset 2.]"},
      {"oversized later", "a\n" + longLine + "\nb", "{}",
       "a\n[More content is available. Use offset=2 to continue. Line 2 exceeds 50 KB; inspect its bytes with bash starting at offset 2.]"},
      {"invalid utf-8 repaired", "ok\xff\n", "{}", "ok\xEF\xBF\xBD\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.content, c.args), c.want);
  }
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "l\n";
  std::string page = read(many, R"({"limit":5000})");
  EXPECT_EQ(page.substr(page.find('[')), "[More content is available. Use offset=2001 to continue.]");

  const auto path = dir_ / "f.txt";
  EXPECT_EQ(read("abc\n", "{}", [&] { base::testing::write_file(path, "abc\nmore\n"); }),
            "error: f.txt changed while reading. Read it again.");
}

TEST_F(NativeFileAccess, ImagesByHeaderOrExtension) {
  auto describe = [&](const std::string& name, const std::string& bytes) -> std::string {
    base::testing::write_file(dir_ / name, bytes);
    int fd = ::open((dir_ / name).c_str(), O_RDONLY);
    auto d = NSR::detectImageFileDescriptor(fd, dir_ / name, static_cast<std::int64_t>(bytes.size()));
    ::close(fd);
    if (!d) return "none";
    return d->substr(d->find('(') + 1, d->find(')') - d->find('(') - 1);
  };
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x01\x2c\0\0\0\xc8", 24);  // 300x200
  std::string gif("GIF89a\x40\x01\xf0\x00", 10);                                 // 320x240
  std::string bmp = std::string("BM") + std::string(12, '\0') + std::string("\x28\0\0\0\x10\0\0\0\xf8\xff\xff\xff", 12);
  std::string webp = std::string("RIFF\0\0\0\0WEBPVP8X", 16) + std::string(8, '\0') + std::string("\x7f\0\0\x3f\0\0", 6);
  std::string jpeg("\xff\xd8\xff\xe0\0\x04..\xff\xc0\0\x11\x08\0\x30\0\x40", 17);  // 64x48
  EXPECT_EQ(describe("a.bin", png), "image/png, 300x200, 24 bytes");
  EXPECT_EQ(describe("g", gif), "image/gif, 320x240, 10 bytes");
  EXPECT_EQ(describe("b", bmp), "image/bmp, 16x8, 26 bytes");
  EXPECT_EQ(describe("w", webp), "image/webp, 128x64, 30 bytes");
  EXPECT_EQ(describe("j", jpeg), "image/jpeg, 64x48, 17 bytes");
  EXPECT_EQ(describe("short", std::string("BM") + std::string(18, '\0')), "none");  // 20 bytes: not by signature
  EXPECT_EQ(describe("short.BMP", std::string("BM") + std::string(18, '\0')), "image/bmp, unknownxunknown, 20 bytes");
  EXPECT_EQ(describe("notes.txt", "hello"), "none");
  base::testing::write_file(dir_ / "x.png", png);
  int fd = ::open((dir_ / "x.png").c_str(), O_RDONLY);
  EXPECT_EQ(*NSR::detectImageFileDescriptor(fd, dir_ / "x.png", 24),
            "Read image file " + (dir_ / "x.png").string() + " (image/png, 300x200, 24 bytes). Retained on disk; use vision(image_path: \"" +
                (dir_ / "x.png").string() + "\") to inspect visual content.");
  ::close(fd);

  // Random and cut headers never crash the reader.
  std::mt19937 rng(3);
  for (const std::string* seed : {&png, &gif, &bmp, &webp, &jpeg}) {
    for (int i = 0; i < 200; ++i) {
      std::string b = seed->substr(0, rng() % (seed->size() + 1));
      for (auto& c : b) {
        if (rng() % 4 == 0) c = static_cast<char>(rng());
      }
      describe("fuzz", b);
    }
  }
}

TEST_F(NativeFileAccess, AtomicWritesRefuseChangedTargets) {
  int dirfd = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
  ::umask(022);
  NSR::writeAtomically("new", dirfd, "fresh.txt", std::nullopt, std::nullopt);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "fresh.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(base::testing::read_file(dir_ / "fresh.txt"), "new");

  base::testing::write_file(dir_ / "e.txt", "one");
  ::chmod((dir_ / "e.txt").c_str(), 0640);
  ::stat((dir_ / "e.txt").c_str(), &st);
  ExpectedOriginal original{static_cast<std::uint64_t>(st.st_ino), st.st_size,
                            {st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec}};
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  base::testing::write_file(dir_ / "e.txt", "rewritten by someone else");
  auto listing = [&] {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = listing();
  try {
    NSR::writeAtomically("two", dirfd, "e.txt", 0640, original);
    FAIL();
  } catch (const command::CommandFailure& f) {
    EXPECT_STREQ(f.what(), "e.txt changed on disk during edit; re-read before editing.");
  }
  EXPECT_EQ(base::testing::read_file(dir_ / "e.txt"), "rewritten by someone else");
  EXPECT_EQ(listing(), before);  // no temporary file left

  ::stat((dir_ / "e.txt").c_str(), &st);
  original = {static_cast<std::uint64_t>(st.st_ino), st.st_size,
              {st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec}};
  NSR::writeAtomically("two", dirfd, "e.txt", std::nullopt, original);
  ::stat((dir_ / "e.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the old file's bits
  fs::create_directory(dir_ / "d");
  EXPECT_THROW(NSR::writeAtomically("x", dirfd, "d", std::nullopt, std::nullopt), command::CommandFailure);
  ::close(dirfd);
}

TEST_F(NativeFileAccess, OpeningBelowARootNeverFollowsLinks) {
  fs::create_directories(dir_ / "root" / "src");
  fs::create_directories(dir_ / "outside");
  base::testing::write_file(dir_ / "root" / "src" / "a.txt", "inside");
  base::testing::write_file(dir_ / "outside" / "secret.txt", "secret");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "root" / "link");
  fs::create_symlink(dir_ / "outside" / "secret.txt", dir_ / "root" / "src" / "s.txt");
  const auto root = dir_ / "root";
  int fd = NSR::openBeneath(root, "src/./a.txt", O_RDONLY);
  char buf[16] = {};
  EXPECT_EQ(::read(fd, buf, sizeof buf), 6);
  ::close(fd);
  for (const char* bad : {"link/secret.txt", "src/s.txt", "../outside/secret.txt", "src/../../outside/secret.txt"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(::close(NSR::openBeneath(root, bad, O_RDONLY)), command::CommandFailure);
  }
  EXPECT_TRUE(NSR::isInsideRoot("/a/b", "/a"));
  EXPECT_TRUE(NSR::isInsideRoot("/a", "/a"));
  EXPECT_FALSE(NSR::isInsideRoot("/ab", "/a"));
  EXPECT_TRUE(NSR::isInsideRoot("/x", "/"));
}

}  // namespace
}  // namespace velinto::native
