// What the native runtime needs of the app's own local model servers (Tavrel on port 8123,
// Corvantis on 8124 and its companion on 8126): their base URLs, the models they serve,
// their bearer tokens and a way to start them. The hosts themselves belong to the local
// model servers subsystem; until it installs its own, this stand-in serves no models and
// starts nothing, and tokens come from the hosts' token files.
//
//   if (LocalModelHosts::serves(url, 8123)) key = LocalModelHosts::token("tavrel");
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velinto::native {

class LocalModelHost {
 public:
  virtual ~LocalModelHost() = default;
  // Served model id to a descriptive string of the server.
  virtual std::map<std::string, std::string> servedModels() = 0;
  // The installed models (Corvantis), in the host's order.
  virtual std::vector<std::string> installedModels() = 0;
  // The companion adapter's path, when one is present (Corvantis).
  virtual std::optional<std::string> companionAdapterPath() = 0;
  // Starts the server when it is not running; returns when it answers. Throws CommandFailure.
  virtual void ensureRunning() = 0;
};

namespace LocalModelHosts {

inline constexpr int kTavrelPort = 8123;
inline constexpr int kCorvantisPort = 8124;
inline constexpr int kCorvantisCompanionPort = 8126;

std::string tavrelBaseURL();     // http://127.0.0.1:8123/v1
std::string corvantisBaseURL();  // http://127.0.0.1:8124/v1

// True when `url` is http on 127.0.0.1 or localhost with exactly this explicit port.
bool serves(const std::optional<std::string>& url, int port);

// The host of "tavrel", "corvantis" or "corvantis-companion"; a stand-in until one is set.
LocalModelHost& host(const std::string& provider);
void setHost(const std::string& provider, std::shared_ptr<LocalModelHost> host);

// The bearer token of "tavrel" (~/.config/tavrel/serve.token) or of the Corvantis servers
// (~/.config/corvantis/serve.token), created 0600 with random contents when missing.
// Throws CommandFailure when it can be neither read nor created.
std::string token(const std::string& provider);

}  // namespace LocalModelHosts
}  // namespace velinto::native
