// The cloud session store: the Keychain layer's file store and the mirror file under a
// temporary home.
#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <sys/stat.h>

#include <cstdlib>

#include "app/cloud/account_store.hpp"
#include "app/command/command_runner.hpp"
#include "app/settings/keychain.hpp"
#include "app/settings/tests/keyring_session.hpp"
#include "base/tests/test_support.hpp"

namespace velinto::cloud {
namespace {
namespace fs = std::filesystem;

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class AccountStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) oldHome_ = home;
    ::setenv("HOME", (dir_.path() / "home").c_str(), 1);
    fs::create_directories(dir_.path() / "home");
    keychain_ = settings::makeFileSecretStore(dir_.path() / "keychain");
    KestrumAccountStore::useKeychain(keychain_);
  }
  void TearDown() override {
    KestrumAccountStore::useKeychain(nullptr);
    ::setenv("HOME", oldHome_.c_str(), 1);
  }
  fs::path mirror() const { return dir_.path() / "home/.config/kestrum-cloud/shared-cloud-session.token"; }
  std::optional<std::string> keychainItem(const std::string& key) { return keychain_->copy(key).second; }

  base::testing::ScopedTempDir dir_{"cloud-store"};
  std::string oldHome_;
  std::shared_ptr<settings::SecretStore> keychain_;
  const std::string token_ = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";
  const std::string key_ = KestrumAccountStore::sharedAccountKey;
};

TEST_F(AccountStore, TokenRules) {
  ASSERT_EQ(token_.size(), 43u);
  EXPECT_TRUE(KestrumAccountStore::isValidSessionToken(token_));
  for (const std::string& bad : {std::string(42, 'a'), std::string(44, 'a'), std::string(42, 'a') + "=",
                                 std::string(42, 'a') + "+", std::string(42, 'a') + "/", std::string(),
                                 " " + std::string(42, 'a'), std::string(41, 'a') + "\xc3\xa9"}) {
    EXPECT_FALSE(KestrumAccountStore::isValidSessionToken(bad)) << bad;
    EXPECT_FALSE(KestrumAccountStore::saveToken(bad, key_)) << bad;
  }
  EXPECT_FALSE(fs::exists(mirror()));
  EXPECT_EQ(KestrumAccountStore::loadToken(key_), std::nullopt);
}

TEST_F(AccountStore, SavedTrimmedToBothPlacesAndTheFileWins) {
  ASSERT_TRUE(KestrumAccountStore::saveToken("  " + token_ + "\n", key_));
  EXPECT_EQ(keychainItem(key_), token_);
  EXPECT_EQ(base::testing::read_file(mirror()), token_ + "\n");
  EXPECT_EQ(modeOf(mirror()), 0600u);
  EXPECT_EQ(modeOf(mirror().parent_path()), 0700u);

  // A valid but different token in the mirror file is what agents read: it wins.
  const std::string other(43, 'Z');
  base::testing::write_file(mirror(), other + "\n");
  EXPECT_EQ(KestrumAccountStore::loadToken(key_), other);

  // With the mirror gone, the Keychain item answers and writes the mirror again.
  fs::remove(mirror());
  EXPECT_EQ(KestrumAccountStore::loadToken(key_), token_);
  EXPECT_EQ(base::testing::read_file(mirror()), token_ + "\n");
  EXPECT_EQ(modeOf(mirror()), 0600u);

  KestrumAccountStore::deleteToken(key_);
  EXPECT_FALSE(fs::exists(mirror()));
  EXPECT_EQ(keychainItem(key_), std::nullopt);
  EXPECT_EQ(KestrumAccountStore::loadToken(key_), std::nullopt);
}

TEST_F(AccountStore, KeysWithoutNameCharactersUseTheKeychainOnly) {
  EXPECT_TRUE(KestrumAccountStore::sharedSessionFiles("./../").empty());
  ASSERT_TRUE(KestrumAccountStore::saveToken(token_, "./../"));
  EXPECT_FALSE(fs::exists(dir_.path() / "home/.config/kestrum-cloud"));
  EXPECT_EQ(KestrumAccountStore::loadToken("./../"), token_);
  // Slashes and dots never reach the file name.
  EXPECT_EQ(KestrumAccountStore::sharedSessionFiles("../a/b.c").at(0).filename(), "abc.token");
}

TEST_F(AccountStore, SandboxedAppUsesNoMirrorFile) {
  ::setenv("APP_SANDBOX_CONTAINER_ID", "x", 1);
  EXPECT_TRUE(KestrumAccountStore::sharedSessionFiles(key_).empty());
  ::unsetenv("APP_SANDBOX_CONTAINER_ID");
  EXPECT_EQ(KestrumAccountStore::sharedSessionFiles(key_).size(), 1u);
}

TEST(PKCE, ChallengeIsTheS256OfTheVerifier) {
  // RFC 7636, appendix B: the known verifier bytes and their encodings.
  const unsigned char octets[] = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,  125, 216, 173, 187, 186,
                                  22,  212, 37,  77,  105, 214, 191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
  const std::string verifier = base64url(std::string(reinterpret_cast<const char*>(octets), sizeof octets));
  EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
  EXPECT_EQ(base64url(std::string(reinterpret_cast<char*>(d), sizeof d)), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

  auto a = KestrumPKCEPair::make();
  auto b = KestrumPKCEPair::make();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->verifier, b->verifier);
  for (const auto& pair : {*a, *b}) {
    EXPECT_TRUE(KestrumAccountStore::isValidSessionToken(pair.verifier)) << "43 base64url characters";
    SHA256(reinterpret_cast<const unsigned char*>(pair.verifier.data()), pair.verifier.size(), d);
    EXPECT_EQ(pair.challenge, base64url(std::string(reinterpret_cast<char*>(d), sizeof d)));
  }
}

// Runs inside the private session that CloudSessionKeyring.RealKeyringDaemon starts: the
// cloud session goes to the Secret Service under its own service name.
TEST(CloudSessionKeyringInside, TokenIsAKeyringItem) {
  if (!std::getenv("VELINTO_KEYRING_SESSION")) GTEST_SKIP() << "runs inside the keyring session only";
  KestrumAccountStore::useKeychain(nullptr);  // chosen like the provider keys' store
  ASSERT_STREQ(KestrumAccountStore::keychain().kind(), "secret-service");
  const std::string token = "KeyringToken_0123456789-abcdefghijklmnopqrs";
  ASSERT_EQ(token.size(), 43u);
  ASSERT_TRUE(KestrumAccountStore::saveToken(token, KestrumAccountStore::sharedAccountKey));
  const std::string viaTool =
      command::run("/usr/bin/secret-tool", {"lookup", "service", kCloudAccountService, "account", "shared-cloud-session"},
                   {.environment = command::Environment({{"PATH", "/usr/bin:/bin"},
                                                         {"DBUS_SESSION_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS")}})});
  EXPECT_EQ(viaTool, token);
  fs::remove(KestrumAccountStore::sharedSessionFiles(KestrumAccountStore::sharedAccountKey).at(0));
  EXPECT_EQ(KestrumAccountStore::loadToken(KestrumAccountStore::sharedAccountKey), token);
  KestrumAccountStore::deleteToken(KestrumAccountStore::sharedAccountKey);
  EXPECT_EQ(KestrumAccountStore::keychain().copy("shared-cloud-session").first, settings::kKeychainItemNotFound);
}

TEST(CloudSessionKeyring, RealKeyringDaemon) {
  if (std::getenv("VELINTO_KEYRING_SESSION")) GTEST_SKIP();
  settings::testing::expectPassedInsideKeyringSession("CloudSessionKeyringInside.*", "cloud-keyring-home");
}

}  // namespace
}  // namespace velinto::cloud
