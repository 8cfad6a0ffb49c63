// The Keychain layer: one provider key per provider and agent folder, stored as a
// generic password under service "app.kestrum.velinto.keys" and an account named after
// the canonical agent folder. Secret Service (libsecret) when the session offers one,
// else private files (0600 in a 0700 folder); the app defaults record which is in use.
//
//   VelintoKeychain::saveKey("openai", key, agentDir);              // false when refused
//   auto account = VelintoKeychain::account("openai", agentDir);
//   std::optional<std::string> stored = VelintoKeychain::loadAccount(*account);
//
// No key value is ever logged, shown in a message or written in the clear to a shared
// file. All functions are safe to call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace velinto::settings {

// Status codes of the store, as the Keychain names them.
inline constexpr std::int32_t kKeychainSuccess = 0;
inline constexpr std::int32_t kKeychainItemNotFound = -25300;
inline constexpr std::int32_t kKeychainDuplicateItem = -25299;
inline constexpr std::int32_t kKeychainNotAvailable = -25291;

inline constexpr const char* kKeychainService = "app.kestrum.velinto.keys";

// A generic-password store for one service: items keyed by account.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual const char* kind() const = 0;  // "secret-service" or "file"
  // Status and data of the account's item.
  virtual std::pair<std::int32_t, std::optional<std::string>> copy(const std::string& account) = 0;
  // Replaces the data of an existing item; kKeychainItemNotFound when there is none.
  virtual std::int32_t update(const std::string& account, const std::string& data) = 0;
  // Adds an item; kKeychainDuplicateItem when one exists.
  virtual std::int32_t add(const std::string& account, const std::string& data) = 0;
  virtual std::int32_t remove(const std::string& account) = 0;
  // A shell command that prints the account's item, for programs that read a key through
  // a command (the Pi agent's "!command" keys); none when the store offers no such reader.
  virtual std::optional<std::string> readCommand(const std::string& account) const {
    (void)account;
    return std::nullopt;
  }
};

// `text` as one single-quoted shell word.
std::string shellQuoted(const std::string& text);

// Private files in `folder` (created 0700), one 0600 file per account.
std::unique_ptr<SecretStore> makeFileSecretStore(const std::filesystem::path& folder);
// The Secret Service of the session bus, or null when the session offers none.
std::unique_ptr<SecretStore> makeSecretServiceStore(const std::string& service = kKeychainService);

class VelintoKeychain {
 public:
  // Absolute, tilde-expanded, standardised, symbolic links resolved: the override when
  // not empty, else PI_CODING_AGENT_DIR when not empty, else ~/.pi/agent.
  static std::filesystem::path canonicalAgentDir(const std::optional<std::string>& agentDir);

  // "v2:" + hex SHA-256 of the canonical folder + ":" + trimmed provider id; none for a
  // blank provider id.
  static std::optional<std::string> account(const std::string& provider, const std::optional<std::string>& agentDir);

  // Stores a key (bytes as given); false for a blank provider, an empty key or a refusal.
  static bool saveKey(const std::string& provider, const std::string& key, const std::optional<std::string>& agentDir);
  // The key stored now, none when there is none; throws CommandFailure "Invalid Keychain
  // account." or "Could not read the previous Keychain credential (status N).".
  static std::optional<std::string> keyBeforeReplacement(const std::string& provider,
                                                         const std::optional<std::string>& agentDir);

  static std::pair<std::int32_t, std::optional<std::string>> readAccount(const std::string& account);
  // The stored key trimmed of white space; none when absent, unreadable, not UTF-8 or blank.
  static std::optional<std::string> loadAccount(const std::string& account);
  static std::int32_t deleteItem(const std::string& account);

  // The store in use: chosen once (the recorded choice, else the Secret Service when the
  // session offers one, else the file store) and recorded in the app defaults.
  static SecretStore& store();
  // Replaces the store (tests, and the app when the user switches stores).
  static void useStore(std::shared_ptr<SecretStore> store);
};

}  // namespace velinto::settings
