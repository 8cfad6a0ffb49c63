#include "base/tests/temp_dir.hpp"
#include "engine/skills/blob_store.hpp"

#include <sys/stat.h>

#include <fstream>

namespace brisel::skills {
namespace {

namespace fs = std::filesystem;

class SkillBlobStoreTest : public base::testing::TempDir {
 protected:
  SkillBlobStore open() { return std::get<SkillBlobStore>(SkillBlobStore::open(dir_)); }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  static void overwrite(const fs::path& p, std::string_view bytes) {
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }
  static size_t files_under(const fs::path& dir) {
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file();
    return n;
  }
};

TEST_F(SkillBlobStoreTest, OpenNarrowsAnExistingFolderToTheOwner) {
  fs::create_directories(dir_ / "skills" / "blobs");
  fs::permissions(dir_ / "skills" / "blobs", fs::perms::all);
  auto store = open();
  EXPECT_EQ(store.directory(), dir_ / "skills" / "blobs");
  EXPECT_EQ(mode_of(store.directory()), 0700u);
}

TEST_F(SkillBlobStoreTest, StageTwiceKeepsOneVerifiedBlob) {
  auto store = open();
  const Digest d = std::get<Digest>(store.stage("hello"));
  EXPECT_EQ(std::get<Digest>(store.stage("hello")), d);
  EXPECT_EQ(files_under(store.directory()), 1u);
  const fs::path path = std::get<fs::path>(store.blob_path(d.text()));
  EXPECT_EQ(path, store.directory() / std::string(d.hex().substr(0, 2)) / std::string(d.hex()));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(std::get<std::string>(store.read(d.text())), "hello");

  const Digest empty = std::get<Digest>(store.stage(""));
  EXPECT_EQ(empty, Digest::from_raw(""));
  EXPECT_EQ(std::get<std::string>(store.read(empty.text())), "");
}

TEST_F(SkillBlobStoreTest, AlteredMissingAndMalformedBlobs) {
  auto store = open();
  const Digest d = std::get<Digest>(store.stage("original"));
  const fs::path path = std::get<fs::path>(store.blob_path(d.text()));
  overwrite(path, "altered");

  auto read = store.read(d.text());
  EXPECT_EQ(std::get<SkillError>(read).code, SkillErrorCode::MATERIALIZATION_TAMPERED);
  EXPECT_EQ(std::get<SkillError>(read).message, "blob " + d.text() + " failed digest verification");
  auto restage = store.stage("original");
  EXPECT_EQ(std::get<SkillError>(restage).message, "existing blob bytes do not match their digest; refusing to reuse");
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "altered");  // left in place

  fs::remove(path);
  EXPECT_EQ(std::get<SkillError>(store.read(d.text())).code, SkillErrorCode::BLOBS_PENDING);
  EXPECT_EQ(std::get<SkillError>(store.read(d.text())).message, "blob " + d.text() + " is not present locally");
  for (const std::string& bad : {std::string(), std::string("blake3:abc"), "sha256:" + std::string(64, 'a') + "0"}) {
    EXPECT_EQ(std::get<SkillError>(store.read(bad)).message, "malformed blob digest");
    EXPECT_EQ(std::get<SkillError>(store.read(bad)).code, SkillErrorCode::DIGEST_MISMATCH);
  }
}

}  // namespace
}  // namespace brisel::skills
