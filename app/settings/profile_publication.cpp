#include "app/settings/profile_publication.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <optional>
#include <system_error>

#include "app/command/command_failure.hpp"
#include "app/settings/json_files.hpp"
#include "app/settings/keychain.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"

namespace velinto::settings {
namespace fs = std::filesystem;
using command::CommandFailure;

namespace {

struct PlanEntry {
  std::string name;
  fs::path target;
  fs::path staged;
  std::optional<fs::path> backup;
};

// Puts back the entries before `failed`, last first; false when one could not be.
bool rollBack(const std::vector<PlanEntry>& plan, std::size_t failed) {
  bool restored = true;
  for (std::size_t i = failed; i-- > 0;) {
    const PlanEntry& entry = plan[i];
    int rc = entry.backup ? ::rename(entry.backup->c_str(), entry.target.c_str()) : ::unlink(entry.target.c_str());
    if (rc != 0) restored = false;
  }
  return restored;
}

void commit(const std::vector<PlanEntry>& plan, const fs::path& agentDir, const fs::path& staging,
            const std::string& provider, const std::string& key, const std::string& profileName,
            const RenameFunction& renameFile, bool& keepStaging) {
  const std::string dir = agentDir.string();
  const std::optional<std::string> previousKey = VelintoKeychain::keyBeforeReplacement(provider, dir);
  if (!VelintoKeychain::saveKey(provider, key, dir))
    throw CommandFailure("Could not save the key to Keychain for " + profileName + ".");
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const int rc = renameFile ? renameFile(plan[i].staged, plan[i].target)
                              : ::rename(plan[i].staged.c_str(), plan[i].target.c_str());
    if (rc == 0) continue;
    if (!rollBack(plan, i)) {
      keepStaging = true;
      throw CommandFailure("Pairing could not restore the profile. Backups remain in " + staging.string() + ".");
    }
    const std::string replaced = "Could not replace " + plan[i].name + ".";
    const std::string keyLost = "Could not restore the previous Keychain credential after pairing failed.";
    if (previousKey) throw CommandFailure(VelintoKeychain::saveKey(provider, *previousKey, dir) ? replaced : keyLost);
    auto account = VelintoKeychain::account(provider, dir);
    if (!account) throw CommandFailure(keyLost);
    const std::int32_t status = VelintoKeychain::deleteItem(*account);
    throw CommandFailure(status == kKeychainSuccess || status == kKeychainItemNotFound ? replaced : keyLost);
  }
}

}  // namespace

std::mutex& tolvanePairingLock() {
  static std::mutex lock;
  return lock;
}

void publishGatewayProfile(const std::vector<PublishedFile>& files, const fs::path& agentDir,
                           const std::string& provider, const std::string& key, const std::string& profileName,
                           const RenameFunction& renameFile) {
  fs::create_directories(agentDir);
  const fs::path staging = agentDir / (".velinto-connect-" + base::Uuid::v4().str_upper());
  if (::mkdir(staging.c_str(), 0700) != 0)
    throw std::system_error(errno, std::generic_category(), "Could not create " + staging.string());

  bool keepStaging = false;
  auto cleanUp = [&] {
    if (keepStaging) return;
    std::error_code ec;
    fs::remove_all(staging, ec);
    if (ec) base::log::warn("Could not clean up Tolvane pairing staging: " + ec.message());
  };
  try {
    std::vector<PlanEntry> plan;
    for (const auto& file : files) {
      PlanEntry entry{file.name, agentDir / file.name, staging / file.name, std::nullopt};
      writePrivatePiImport(*file.content, entry.staged);
      const fs::path backup = staging / (file.name + ".previous");
      if (::link(entry.target.c_str(), backup.c_str()) == 0) entry.backup = backup;
      else if (errno != ENOENT) throw CommandFailure("Could not back up " + file.name + " for pairing.");
      plan.push_back(std::move(entry));
    }
    std::lock_guard lock(tolvanePairingLock());
    commit(plan, agentDir, staging, provider, key, profileName, renameFile, keepStaging);
  } catch (...) {
    cleanUp();
    throw;
  }
  cleanUp();
}

}  // namespace velinto::settings
