// Publishes a set of Pi agent files and one provider key as a unit: every file is staged
// in a private folder inside the agent folder, every target that exists is backed up
// there by a hard link, then, under the pairing lock, the key is stored and the staged
// files are renamed over their targets. A failed rename puts back the files already
// replaced and the previous key.
//
//   publishGatewayProfile({{"auth.json", auth}, {"models.json", models}}, agentDir,
//                         "tolvane-gateway", key, profile.name);   // throws CommandFailure
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace boost::json {
class object;
}

namespace velinto::settings {

// Taken by every reader of the gateway's endpoint and key, and held by a publication for
// its whole commit, so a reader never sees new files with an old key or the reverse.
std::mutex& tolvanePairingLock();

struct PublishedFile {
  std::string name;  // a plain file name inside the agent folder
  const boost::json::object* content;
};

// The rename step, replaceable so a failing rename can be shown.
using RenameFunction = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;

void publishGatewayProfile(const std::vector<PublishedFile>& files, const std::filesystem::path& agentDir,
                           const std::string& provider, const std::string& key, const std::string& profileName,
                           const RenameFunction& renameFile = {});

}  // namespace velinto::settings
