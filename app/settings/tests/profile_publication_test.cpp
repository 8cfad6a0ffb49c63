// Staged publication of gateway profile files and their key: all or nothing, with the
// previous files and key put back when a rename fails.
#include "app/settings/profile_publication.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <atomic>
#include <cerrno>
#include <thread>

#include "app/command/command_failure.hpp"
#include "app/settings/keychain.hpp"
#include "base/tests/test_support.hpp"

namespace velinto::settings {
namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
using base::testing::read_file;
using base::testing::write_file;

// Reads refused: the item exists but cannot be read.
class UnreadableStore : public SecretStore {
 public:
  const char* kind() const override { return "file"; }
  std::pair<std::int32_t, std::optional<std::string>> copy(const std::string&) override {
    return {kKeychainNotAvailable, std::nullopt};
  }
  std::int32_t update(const std::string&, const std::string&) override { return kKeychainNotAvailable; }
  std::int32_t add(const std::string&, const std::string&) override { return kKeychainNotAvailable; }
  std::int32_t remove(const std::string&) override { return kKeychainNotAvailable; }
};

class Publication : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = dir_.path() / "agent";
    VelintoKeychain::useStore(std::shared_ptr<SecretStore>(makeFileSecretStore(dir_.path() / "keys")));
    for (int i = 0; i < 4; ++i) objects_.push_back(json::object{{"file", i}, {"url", "https://gw.example/v1"}});
  }
  void TearDown() override { VelintoKeychain::useStore(nullptr); }

  std::vector<PublishedFile> files() {
    return {{"auth.json", &objects_[0]}, {"models.json", &objects_[1]}, {"velinto-settings.json", &objects_[2]},
            {"settings.json", &objects_[3]}};
  }
  std::optional<std::string> key() {
    return VelintoKeychain::loadAccount(*VelintoKeychain::account("tolvane-gateway", agent_.string()));
  }
  int stagingFolders() {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(agent_))
      if (entry.path().filename().string().rfind(".velinto-connect-", 0) == 0) ++n;
    return n;
  }

  base::testing::ScopedTempDir dir_{"publication"};
  fs::path agent_;
  std::vector<json::object> objects_;
};

TEST_F(Publication, IntoAMissingFolderAndOverExistingFiles) {
  publishGatewayProfile(files(), agent_, "tolvane-gateway", "key-1", "Acme");
  EXPECT_EQ(json::parse(read_file(agent_ / "models.json")).at("file"), 1);
  EXPECT_EQ(key(), "key-1");
  EXPECT_EQ(stagingFolders(), 0);

  objects_[1]["file"] = 11;
  publishGatewayProfile(files(), agent_, "tolvane-gateway", "key-2", "Acme");
  EXPECT_EQ(json::parse(read_file(agent_ / "models.json")).at("file"), 11);
  EXPECT_EQ(key(), "key-2");
  EXPECT_EQ(stagingFolders(), 0);
  for (const auto& entry : fs::recursive_directory_iterator(agent_))
    EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
}

TEST_F(Publication, FailedRenameRestoresFilesAndThePreviousKey) {
  fs::create_directories(agent_);
  write_file(agent_ / "auth.json", "old auth");
  // models.json did not exist; velinto-settings.json and settings.json did.
  write_file(agent_ / "velinto-settings.json", "old velinto");
  write_file(agent_ / "settings.json", "old settings");
  ASSERT_TRUE(VelintoKeychain::saveKey("tolvane-gateway", "old-key", agent_.string()));
  int renames = 0;
  RenameFunction failThird = [&](const fs::path& from, const fs::path& to) {
    if (++renames == 3) {
      errno = EIO;
      return -1;
    }
    return ::rename(from.c_str(), to.c_str());
  };
  try {
    publishGatewayProfile(files(), agent_, "tolvane-gateway", "new-key", "Acme", failThird);
    FAIL();
  } catch (const command::CommandFailure& f) {
    EXPECT_EQ(f.message(), "Could not replace velinto-settings.json.");
  }
  EXPECT_EQ(read_file(agent_ / "auth.json"), "old auth");
  EXPECT_FALSE(fs::exists(agent_ / "models.json"));
  EXPECT_EQ(read_file(agent_ / "velinto-settings.json"), "old velinto");
  EXPECT_EQ(read_file(agent_ / "settings.json"), "old settings");
  EXPECT_EQ(key(), "old-key");
  EXPECT_EQ(stagingFolders(), 0);
}

TEST_F(Publication, WithoutAPreviousKeyTheNewOneIsDeletedAgain) {
  RenameFunction failFirst = [](const fs::path&, const fs::path&) {
    errno = EIO;
    return -1;
  };
  EXPECT_THROW(publishGatewayProfile(files(), agent_, "tolvane-gateway", "new-key", "Acme", failFirst),
               command::CommandFailure);
  EXPECT_EQ(key(), std::nullopt);
}

TEST_F(Publication, FailedRollbackKeepsTheBackups) {
  fs::create_directories(agent_);
  write_file(agent_ / "auth.json", "old auth");
  int renames = 0;
  RenameFunction failSecondAndBreakBackups = [&](const fs::path& from, const fs::path& to) {
    if (++renames == 2) {
      // The first target's backup vanishes: it cannot be put back.
      fs::remove(from.parent_path() / "auth.json.previous");
      fs::create_directories(from.parent_path() / "auth.json.previous" / "x");
      errno = EIO;
      return -1;
    }
    return ::rename(from.c_str(), to.c_str());
  };
  try {
    publishGatewayProfile(files(), agent_, "tolvane-gateway", "new-key", "Acme", failSecondAndBreakBackups);
    FAIL();
  } catch (const command::CommandFailure& f) {
    EXPECT_EQ(f.message().rfind("Pairing could not restore the profile. Backups remain in " + agent_.string() +
                                    "/.velinto-connect-",
                                0),
              0u)
        << f.message();
  }
  EXPECT_EQ(stagingFolders(), 1);
  EXPECT_EQ(key(), "new-key");
}

TEST_F(Publication, UnreadableKeyStopsBeforeAnyChange) {
  fs::create_directories(agent_);
  write_file(agent_ / "auth.json", "old auth");
  VelintoKeychain::useStore(std::make_shared<UnreadableStore>());
  try {
    publishGatewayProfile(files(), agent_, "tolvane-gateway", "new-key", "Acme");
    FAIL();
  } catch (const command::CommandFailure& f) {
    EXPECT_EQ(f.message(), "Could not read the previous Keychain credential (status -25291).");
  }
  EXPECT_EQ(read_file(agent_ / "auth.json"), "old auth");
  EXPECT_FALSE(fs::exists(agent_ / "models.json"));
  EXPECT_EQ(stagingFolders(), 0);
}

TEST_F(Publication, ReadersWaitForTheCommit) {
  std::atomic<bool> inside{false}, readerDone{false};
  RenameFunction slow = [&](const fs::path& from, const fs::path& to) {
    inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(readerDone.load());
    return ::rename(from.c_str(), to.c_str());
  };
  std::thread reader([&] {
    while (!inside) std::this_thread::yield();
    std::lock_guard lock(tolvanePairingLock());
    readerDone = true;
  });
  publishGatewayProfile(files(), agent_, "tolvane-gateway", "k", "Acme", slow);
  reader.join();
  EXPECT_TRUE(readerDone);
}

}  // namespace
}  // namespace velinto::settings
