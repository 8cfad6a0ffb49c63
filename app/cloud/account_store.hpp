// The one cloud session of the signed-in user: a 43-character token kept in the Keychain
// layer (service "com.kestrum.cloud.account") and mirrored into a private file that the
// agent processes of the same user read (~/.config/kestrum-cloud/<key>.token, 0600 in a
// 0700 folder). Every caller passes KestrumAccountStore::sharedAccountKey.
//
//   if (!KestrumAccountStore::saveToken(token, KestrumAccountStore::sharedAccountKey)) fail();
//   auto token = KestrumAccountStore::loadToken(KestrumAccountStore::sharedAccountKey);
//
// The token is never logged or shown. Safe to call from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velinto::settings {
class SecretStore;
}

namespace velinto::cloud {

inline constexpr const char* kCloudAccountService = "com.kestrum.cloud.account";

class KestrumAccountStore {
 public:
  static constexpr const char* sharedAccountKey = "shared-cloud-session";

  // 43 bytes of A-Z, a-z, 0-9, "-" and "_" (unpadded base64url of 32 bytes); not trimmed.
  static bool isValidSessionToken(const std::string& token);
  // Trims the token; false when it is not valid (nothing changes) or when neither the
  // Keychain nor a mirror file took it.
  static bool saveToken(const std::string& token, const std::string& accountKey);
  // The first valid mirror file, else the Keychain item (which then refills the mirror
  // files); none when neither holds a valid token.
  static std::optional<std::string> loadToken(const std::string& accountKey);
  static void deleteToken(const std::string& accountKey);

  // The mirror files of an account key: none when the key has no letter, digit, "-" or
  // "_"; none inside an app sandbox.
  static std::vector<std::filesystem::path> sharedSessionFiles(const std::string& accountKey);

  // The Keychain store of the cloud service: the Secret Service when the Keychain layer
  // uses it, else private files. useKeychain replaces it (tests).
  static settings::SecretStore& keychain();
  static void useKeychain(std::shared_ptr<settings::SecretStore> store);
};

// The proof-key pair of one sign-in attempt (RFC 7636, S256): 32 random bytes as
// unpadded base64url, and the same encoding of the SHA-256 of that text.
struct KestrumPKCEPair {
  std::string verifier;
  std::string challenge;
  // None when the random source fails.
  static std::optional<KestrumPKCEPair> make();
};

// Unpadded base64url.
std::string base64url(const std::string& bytes);

}  // namespace velinto::cloud
