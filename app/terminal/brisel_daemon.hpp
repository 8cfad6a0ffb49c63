// Each organisation profile's engine store is served by one engine daemon (briseld) on a
// loopback bind. Before the app uses a profile's engine it asks `brisel health` what
// listens there: a daemon serving this store is reused; when nothing listens the app starts
// one (except for the personal profile and the built-in organisation, which it only
// checks); anything else is a full sentence. The app never stops a daemon, not even at
// quit: the next launch finds and reuses it.
//
//   BriselDaemons daemons(mainExecutor);
//   daemons.prepare(profile, [](std::optional<std::string> error) {   // on the main thread
//     briselError = error ? "Brisel: " + *error : std::nullopt;
//   });
//
// Preparations of profiles whose stores resolve to one database are merged: one probe, at
// most one launch, one outcome for every caller. The probes and the wait for a started
// daemon run on a worker thread; the GUI thread never blocks.
#pragma once

#include "app/settings/account_host.hpp"
#include "base/executor.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace velinto::terminal {

// "127.0.0.1:PORT" for a loopback bind ("127.0.0.1" or "localhost", a port 1-65535), or
// none for anything else.
std::optional<std::string> normalizedBriselBind(const std::string& bind);

// The bind a profile's daemon listens on: its own, else for the personal profile and the
// built-in organisation BRISEL_BIND or "127.0.0.1:4040"; none for other profiles without one.
std::optional<std::string> effectiveBriselBind(const settings::OrganizationProfile& profile);

// The store's folder: "brisel" under the profile's root.
std::filesystem::path briselStoreRoot(const settings::OrganizationProfile& profile);

// A path with "." and ".." removed and symbolic links resolved as far as it exists: two
// store paths are the same store when these are equal.
std::string canonicalStorePath(const std::filesystem::path& path);

class BriselDaemons {
 public:
  struct Options {
    // Finds "brisel" and "briseld"; throws CommandFailure. Default: command::locate.
    std::function<std::filesystem::path(const std::string&)> locate{};
    // The sandboxed layout: the daemon must be the app's own and run local memory only.
    bool sandboxed = false;
    // Sandboxed only: whether the profile's agent folder has an engine store in the sandbox.
    std::function<bool(const std::optional<std::string>& agentDir)> hasSandboxScope{};
    std::chrono::milliseconds pollInterval{250};
    std::chrono::milliseconds readyDeadline{5000};
  };

  explicit BriselDaemons(base::Executor& main);
  BriselDaemons(base::Executor& main, Options options);
  ~BriselDaemons();
  BriselDaemons(const BriselDaemons&) = delete;
  BriselDaemons& operator=(const BriselDaemons&) = delete;

  // Main thread. `done` runs on the main executor with none on success or the sentence
  // that says what is wrong. A bind that is not loopback fails before any tool runs.
  void prepare(const settings::OrganizationProfile& profile, std::function<void(std::optional<std::string>)> done);

  // The process ids of daemons this app started that still run, by store key. Main thread.
  std::map<std::string, int> startedDaemonPids() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velinto::terminal
