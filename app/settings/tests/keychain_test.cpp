// The Keychain layer: account names from canonical agent folders, the save and read
// rules over the file store, and the Secret Service through a real gnome-keyring-daemon
// in a private D-Bus session (secret-tool reads the same item back).
#include "app/settings/keychain.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "app/command/command_failure.hpp"
#include "app/command/command_runner.hpp"
#include "base/digest.hpp"
#include "app/settings/tests/keyring_session.hpp"
#include "base/tests/test_support.hpp"

namespace velinto::settings {
namespace {
namespace fs = std::filesystem;

using base::testing::ScopedEnv;

class FileKeychain : public ::testing::Test {
 protected:
  void SetUp() override {
    VelintoKeychain::useStore(std::shared_ptr<SecretStore>(makeFileSecretStore(dir_.path() / "keys")));
  }
  void TearDown() override { VelintoKeychain::useStore(nullptr); }
  base::testing::ScopedTempDir dir_{"keychain"};
};

TEST(CanonicalAgentDir, Spellings) {
  base::testing::ScopedTempDir dir("agentdir");
  const fs::path real = fs::canonical(dir.path());
  fs::create_directories(real / "agent");
  fs::create_symlink(real / "agent", real / "link");
  ScopedEnv home("HOME", real.string());
  {
    ScopedEnv unset("PI_CODING_AGENT_DIR", std::nullopt);
    EXPECT_EQ(VelintoKeychain::canonicalAgentDir(std::nullopt), real / ".pi/agent");
    EXPECT_EQ(VelintoKeychain::canonicalAgentDir(std::string()), real / ".pi/agent");
  }
  {
    ScopedEnv empty("PI_CODING_AGENT_DIR", std::string());
    EXPECT_EQ(VelintoKeychain::canonicalAgentDir(std::nullopt), real / ".pi/agent");
  }
  {
    ScopedEnv set("PI_CODING_AGENT_DIR", (real / "agent").string());
    EXPECT_EQ(VelintoKeychain::canonicalAgentDir(std::nullopt), real / "agent");
  }
  const struct {
    const char* name;
    std::string spelling;
  } same[] = {
      {"plain", (real / "agent").string()},
      {"trailing slash", (real / "agent").string() + "/"},
      {"dot-dot back in", (real / "agent" / ".." / "agent").string()},
      {"through a symlink", (real / "link").string()},
      {"tilde", "~/agent"},
  };
  for (const auto& c : same) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VelintoKeychain::canonicalAgentDir(c.spelling), real / "agent");
    EXPECT_EQ(VelintoKeychain::account("openai", c.spelling), VelintoKeychain::account("openai", (real / "agent").string()));
  }
  const fs::path cwd = fs::current_path();
  fs::current_path(real);
  EXPECT_EQ(VelintoKeychain::canonicalAgentDir(std::string("agent")), real / "agent");
  fs::current_path(cwd);
}

TEST(KeychainAccount, NameIsTheDigestOfTheCanonicalFolder) {
  // Expected digest from sha256sum over the folder's text.
  base::testing::ScopedTempDir dir("account");
  const std::string folder = fs::canonical(dir.path()).string();
  const std::string hex = command::run("/bin/sh", {"-c", "printf %s \"$1\" | sha256sum | cut -c1-64", "sh", folder},
                                       {.environment = command::Environment{{"PATH", "/usr/bin:/bin"}}});
  EXPECT_EQ(VelintoKeychain::account("  openai\n", folder), "v2:" + hex.substr(0, 64) + ":openai");
  EXPECT_EQ(VelintoKeychain::account("   ", folder), std::nullopt);
}

TEST_F(FileKeychain, SaveReadReplaceDelete) {
  const std::string agent = (dir_.path() / "agent").string();
  EXPECT_EQ(VelintoKeychain::keyBeforeReplacement("openai", agent), std::nullopt);
  EXPECT_TRUE(VelintoKeychain::saveKey("openai", "sk-one\n", agent));
  auto account = *VelintoKeychain::account("openai", agent);
  EXPECT_EQ(VelintoKeychain::loadAccount(account), "sk-one");  // trimmed on load
  EXPECT_EQ(VelintoKeychain::keyBeforeReplacement("openai", agent), "sk-one\n");
  EXPECT_TRUE(VelintoKeychain::saveKey("openai", "sk-two", agent));  // update
  EXPECT_EQ(VelintoKeychain::loadAccount(account), "sk-two");

  EXPECT_FALSE(VelintoKeychain::saveKey("openai", "", agent));  // empty key changes nothing
  EXPECT_EQ(VelintoKeychain::loadAccount(account), "sk-two");
  EXPECT_FALSE(VelintoKeychain::saveKey("  ", "sk", agent));
  try {
    VelintoKeychain::keyBeforeReplacement(" \n", agent);
    FAIL();
  } catch (const command::CommandFailure& f) {
    EXPECT_EQ(f.message(), "Invalid Keychain account.");
  }
  // Another folder holds its own key for the same provider.
  EXPECT_EQ(VelintoKeychain::loadAccount(*VelintoKeychain::account("openai", agent + "-org")), std::nullopt);

  EXPECT_EQ(VelintoKeychain::deleteItem(account), kKeychainSuccess);
  EXPECT_EQ(VelintoKeychain::deleteItem(account), kKeychainItemNotFound);
  EXPECT_EQ(VelintoKeychain::loadAccount(account), std::nullopt);
}

TEST_F(FileKeychain, BlankOrForeignBytesLoadAsNoKey) {
  auto& store = VelintoKeychain::store();
  ASSERT_EQ(store.add("spaces", "   \n"), kKeychainSuccess);
  ASSERT_EQ(store.add("binary", std::string("\xff\xfe", 2)), kKeychainSuccess);
  EXPECT_EQ(store.add("binary", "again"), kKeychainDuplicateItem);
  EXPECT_EQ(VelintoKeychain::loadAccount("spaces"), std::nullopt);
  EXPECT_EQ(VelintoKeychain::loadAccount("binary"), std::nullopt);
}

TEST_F(FileKeychain, FilesArePrivateAndHoldNoAccountName) {
  ASSERT_TRUE(VelintoKeychain::saveKey("anthropic", "sk-ant", (dir_.path() / "a").string()));
  const fs::path keys = dir_.path() / "keys";
  struct stat st {};
  ASSERT_EQ(::stat(keys.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  int files = 0;
  for (const auto& entry : fs::directory_iterator(keys)) {
    ++files;
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(entry.path().filename().string().find("anthropic"), std::string::npos);
  }
  EXPECT_EQ(files, 1);
}

TEST(KeychainStoreChoice, FileStoreWithoutASessionIsRecorded) {
  base::testing::ScopedTempDir dir("choice");
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").string());
  ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").string());
  VelintoKeychain::useStore(nullptr);
  EXPECT_STREQ(VelintoKeychain::store().kind(), "file");
  ASSERT_TRUE(VelintoKeychain::saveKey("openai", "sk-file", (dir.path() / "agent").string()));
  EXPECT_TRUE(fs::exists(dir.path() / "data/Velinto/keychain"));
  EXPECT_NE(base::testing::read_file(dir.path() / "config/velinto/defaults.json").find("\"velinto.keychain.store\" : \"file\""),
            std::string::npos);
  VelintoKeychain::useStore(nullptr);
}

// Runs inside the private session that SecretService.RealKeyringDaemon starts.
TEST(SecretServiceInside, StoresReadsAndDeletesThroughTheKeyring) {
  if (!std::getenv("VELINTO_KEYRING_SESSION")) GTEST_SKIP() << "runs inside the keyring session only";
  auto store = std::shared_ptr<SecretStore>(makeSecretServiceStore());
  ASSERT_TRUE(store) << "no Secret Service on the session bus";
  VelintoKeychain::useStore(store);
  const std::string agent = "/tmp/velinto-keyring-agent";
  ASSERT_TRUE(VelintoKeychain::saveKey("openai", "sk-keyring-1", agent));
  ASSERT_TRUE(VelintoKeychain::saveKey("openai", "sk-keyring-2", agent));  // update in place
  const std::string account = *VelintoKeychain::account("openai", agent);
  EXPECT_EQ(VelintoKeychain::loadAccount(account), "sk-keyring-2");
  EXPECT_EQ(VelintoKeychain::keyBeforeReplacement("openai", agent), "sk-keyring-2");

  const std::string viaTool = command::run("/usr/bin/secret-tool", {"lookup", "service", kKeychainService, "account", account},
                                           {.environment = command::Environment(
                                                {{"PATH", "/usr/bin:/bin"},
                                                 {"DBUS_SESSION_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS")}})});
  EXPECT_EQ(viaTool, "sk-keyring-2");
  EXPECT_EQ(store->add(account, "again"), kKeychainDuplicateItem);
  EXPECT_EQ(VelintoKeychain::deleteItem(account), kKeychainSuccess);
  EXPECT_EQ(VelintoKeychain::deleteItem(account), kKeychainItemNotFound);
  EXPECT_EQ(VelintoKeychain::keyBeforeReplacement("openai", agent), std::nullopt);
  VelintoKeychain::useStore(nullptr);
}

TEST(SecretService, RealKeyringDaemon) {
  if (std::getenv("VELINTO_KEYRING_SESSION")) GTEST_SKIP();
  settings::testing::expectPassedInsideKeyringSession("SecretServiceInside.*", "keyring-home");
}

}  // namespace
}  // namespace velinto::settings
