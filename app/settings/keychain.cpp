#include "app/settings/keychain.hpp"
#include "app/settings/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "app/command/command_failure.hpp"
#include "app/settings/app_defaults.hpp"
#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "base/xdg.hpp"

namespace velinto::settings {
namespace fs = std::filesystem;
using command::CommandFailure;

namespace {

class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(fs::path folder) : folder_(std::move(folder)) {}
  const char* kind() const override { return "file"; }

  std::pair<std::int32_t, std::optional<std::string>> copy(const std::string& account) override {
    std::lock_guard lock(mutex_);
    auto data = base::read_private_file(fileOf(account), 1 << 20);
    if (data) return {kKeychainSuccess, std::move(*data)};
    return {exists(account) ? kKeychainNotAvailable : kKeychainItemNotFound, std::nullopt};
  }
  std::int32_t update(const std::string& account, const std::string& data) override {
    std::lock_guard lock(mutex_);
    if (!exists(account)) return kKeychainItemNotFound;
    return write(account, data);
  }
  std::int32_t add(const std::string& account, const std::string& data) override {
    std::lock_guard lock(mutex_);
    if (exists(account)) return kKeychainDuplicateItem;
    return write(account, data);
  }
  std::int32_t remove(const std::string& account) override {
    std::lock_guard lock(mutex_);
    if (::unlink(fileOf(account).c_str()) == 0) return kKeychainSuccess;
    return errno == ENOENT ? kKeychainItemNotFound : kKeychainNotAvailable;
  }
  std::optional<std::string> readCommand(const std::string& account) const override {
    return "cat " + shellQuoted(fileOf(account).string());
  }

 private:
  // Account names hold ":" and provider ids; the file is named by the account's digest.
  fs::path fileOf(const std::string& account) const {
    return folder_ / base::digest::to_hex(base::digest::sha256_bytes(account));
  }
  bool exists(const std::string& account) const {
    struct stat st {};
    return ::lstat(fileOf(account).c_str(), &st) == 0;
  }
  std::int32_t write(const std::string& account, const std::string& data) {
    if (!base::create_private_dir(folder_)) return kKeychainNotAvailable;
    return base::write_private_file(fileOf(account), data) ? kKeychainSuccess : kKeychainNotAvailable;
  }

  fs::path folder_;
  std::mutex mutex_;
};

std::mutex storeMutex;
std::shared_ptr<SecretStore>& currentStore() {
  static std::shared_ptr<SecretStore> store;
  return store;
}

constexpr const char* kStoreDefaultKey = "velinto.keychain.store";

fs::path fileStoreFolder() {
  auto data = base::xdg::data_home();
  fs::path root = data ? *data : fs::path(homeDirectory()) / ".local/share";
  return root / "Velinto" / "keychain";
}

std::shared_ptr<SecretStore> chooseStore() {
  AppDefaults defaults = AppDefaults::load();
  std::optional<std::string> recorded = defaults.string(kStoreDefaultKey);
  std::shared_ptr<SecretStore> store;
  if (recorded != std::optional<std::string>("file")) store = makeSecretServiceStore();
  if (!store) store = makeFileSecretStore(fileStoreFolder());
  if (recorded != std::optional<std::string>(store->kind())) {
    defaults.setString(kStoreDefaultKey, store->kind());
    (void)defaults.save();  // the choice is made again next time when it cannot be saved
  }
  return store;
}

}  // namespace

std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

std::unique_ptr<SecretStore> makeFileSecretStore(const fs::path& folder) {
  return std::make_unique<FileSecretStore>(folder);
}

std::optional<std::string> VelintoKeychain::account(const std::string& provider,
                                                    const std::optional<std::string>& agentDir) {
  const std::string id = trimmed(provider);
  if (id.empty()) return std::nullopt;
  const std::string dir = canonicalAgentDir(agentDir).string();
  return "v2:" + base::digest::to_hex(base::digest::sha256_bytes(dir)) + ":" + id;
}

bool VelintoKeychain::saveKey(const std::string& provider, const std::string& key,
                              const std::optional<std::string>& agentDir) {
  auto name = account(provider, agentDir);
  if (!name || key.empty()) return false;
  SecretStore& s = store();
  std::int32_t status = s.update(*name, key);
  if (status == kKeychainSuccess) return true;
  if (status != kKeychainItemNotFound) return false;
  status = s.add(*name, key);
  if (status == kKeychainDuplicateItem) return s.update(*name, key) == kKeychainSuccess;
  return status == kKeychainSuccess;
}

std::optional<std::string> VelintoKeychain::keyBeforeReplacement(const std::string& provider,
                                                                 const std::optional<std::string>& agentDir) {
  auto name = account(provider, agentDir);
  if (!name) throw CommandFailure("Invalid Keychain account.");
  auto [status, data] = readAccount(*name);
  if (status == kKeychainItemNotFound) return std::nullopt;
  if (status == kKeychainSuccess && data && !data->empty() && base::utf8::is_valid(*data)) return data;
  throw CommandFailure("Could not read the previous Keychain credential (status " + std::to_string(status) + ").");
}

std::pair<std::int32_t, std::optional<std::string>> VelintoKeychain::readAccount(const std::string& account) {
  return store().copy(account);
}

std::optional<std::string> VelintoKeychain::loadAccount(const std::string& account) {
  auto [status, data] = readAccount(account);
  if (status != kKeychainSuccess || !data || !base::utf8::is_valid(*data)) return std::nullopt;
  std::string text = trimmed(*data);
  if (text.empty()) return std::nullopt;
  return text;
}

std::int32_t VelintoKeychain::deleteItem(const std::string& account) { return store().remove(account); }

SecretStore& VelintoKeychain::store() {
  std::lock_guard lock(storeMutex);
  auto& store = currentStore();
  if (!store) store = chooseStore();
  return *store;
}

void VelintoKeychain::useStore(std::shared_ptr<SecretStore> store) {
  std::lock_guard lock(storeMutex);
  currentStore() = std::move(store);
}

}  // namespace velinto::settings
