#include "app/cloud/account_store.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "app/settings/keychain.hpp"
#include "app/settings/text.hpp"
#include "base/atomic_file.hpp"
#include "base/utf8.hpp"
#include "base/xdg.hpp"

namespace velinto::cloud {
namespace fs = std::filesystem;
using settings::SecretStore;

namespace {

std::mutex keychainMutex;
std::shared_ptr<SecretStore>& currentKeychain() {
  static std::shared_ptr<SecretStore> store;
  return store;
}

// The same kind of store as the provider keys use, for the cloud account's own service.
std::shared_ptr<SecretStore> chooseKeychain() {
  if (std::string(settings::VelintoKeychain::store().kind()) == "secret-service")
    if (auto store = settings::makeSecretServiceStore(kCloudAccountService)) return store;
  auto data = base::xdg::data_home();
  const fs::path root = data ? *data : fs::path(settings::homeDirectory()) / ".local/share";
  return settings::makeFileSecretStore(root / "Velinto" / "keychain" / kCloudAccountService);
}

bool isStemCharacter(unsigned char c) {
  // Letters and digits in the Unicode sense: bytes of multi-byte UTF-8 sequences belong
  // to letters of other scripts and are kept with them.
  return std::isalnum(static_cast<int>(c)) || c == '-' || c == '_' || c >= 0x80;
}

bool writeSharedFile(const std::string& token, const fs::path& file) {
  if (!base::create_private_dir(file.parent_path())) return false;
  return base::write_private_file(file, token + "\n").ok();
}

}  // namespace

bool KestrumAccountStore::isValidSessionToken(const std::string& token) {
  if (token.size() != 43) return false;
  for (unsigned char c : token)
    if (!(std::isalnum(static_cast<int>(c)) || c == '-' || c == '_') || c >= 0x80) return false;
  return true;
}

std::vector<fs::path> KestrumAccountStore::sharedSessionFiles(const std::string& accountKey) {
  std::string stem;
  for (unsigned char c : accountKey)
    if (isStemCharacter(c)) stem.push_back(static_cast<char>(c));
  if (stem.empty()) return {};
  if (std::getenv("APP_SANDBOX_CONTAINER_ID")) return {};
  const std::string home = settings::homeDirectory();
  if (home.empty()) return {};
  return {fs::path(home) / ".config" / "kestrum-cloud" / (stem + ".token")};
}

bool KestrumAccountStore::saveToken(const std::string& tokenText, const std::string& accountKey) {
  const std::string token = settings::trimmed(tokenText);
  if (!isValidSessionToken(token)) return false;
  bool wroteFile = false;
  for (const auto& file : sharedSessionFiles(accountKey)) wroteFile = writeSharedFile(token, file) || wroteFile;
  SecretStore& store = keychain();
  (void)store.remove(accountKey);
  const bool added = store.add(accountKey, token) == settings::kKeychainSuccess;
  return added || wroteFile;
}

std::optional<std::string> KestrumAccountStore::loadToken(const std::string& accountKey) {
  const auto files = sharedSessionFiles(accountKey);
  for (const auto& file : files) {
    auto data = base::read_private_file(file, 4096);
    if (!data) continue;
    std::string token = settings::trimmed(*data);
    if (isValidSessionToken(token)) return token;
  }
  auto [status, data] = keychain().copy(accountKey);
  if (status != settings::kKeychainSuccess || !data || !base::utf8::is_valid(*data)) return std::nullopt;
  std::string token = settings::trimmed(*data);
  if (!isValidSessionToken(token)) return std::nullopt;
  for (const auto& file : files) (void)writeSharedFile(token, file);
  return token;
}

void KestrumAccountStore::deleteToken(const std::string& accountKey) {
  for (const auto& file : sharedSessionFiles(accountKey)) ::unlink(file.c_str());
  (void)keychain().remove(accountKey);
}

SecretStore& KestrumAccountStore::keychain() {
  std::lock_guard lock(keychainMutex);
  auto& store = currentKeychain();
  if (!store) store = chooseKeychain();
  return *store;
}

void KestrumAccountStore::useKeychain(std::shared_ptr<SecretStore> store) {
  std::lock_guard lock(keychainMutex);
  currentKeychain() = std::move(store);
}

std::string base64url(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  std::string result;
  for (char c : out) {
    if (c == '=') continue;
    result.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
  }
  return result;
}

std::optional<KestrumPKCEPair> KestrumPKCEPair::make() {
  unsigned char random[32];
  if (RAND_bytes(random, sizeof random) != 1) return std::nullopt;
  KestrumPKCEPair pair;
  pair.verifier = base64url(std::string(reinterpret_cast<char*>(random), sizeof random));
  OPENSSL_cleanse(random, sizeof random);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(pair.verifier.data()), pair.verifier.size(), digest);
  pair.challenge = base64url(std::string(reinterpret_cast<char*>(digest), sizeof digest));
  return pair;
}

}  // namespace velinto::cloud
