// The two lookups every tab mark makes on every redraw, each with a short memory so a
// redraw reads neither the executor bindings nor the file system once per tab:
// `BoundAgents` (which external agent a tab shows, remembered while the bindings revision
// holds and for at most 5 s) and `PiSurfaceProbe` (whether the Pi agent's socket of a tab
// exists, remembered per tab for 4 s). Both take their clock from the caller, so tests
// can step time.
//
//   chrome::BoundAgents agents(readBinding);
//   const auto& map = agents.map(model.executorBindingsRevision(), surfaceIds);
//   bool pi = probe.hasSession(tab, agentDir);
#pragma once

#include "base/uuid.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velinto::workspace::chrome {

using Clock = std::function<std::chrono::steady_clock::time_point()>;
Clock steadyClock();

// An agent that a tab can show: "velinto" (the app's own agent), "pi", "claude", "codex".
// A harness kind without a mark of its own shows as "velinto".
std::string agentIdentityOfKind(const std::string& bindingKind);

class BoundAgents {
 public:
  static constexpr std::chrono::seconds kLifetime{5};
  // `bindingKind` answers the executor binding's kind of a tab, none when it has none.
  BoundAgents(std::function<std::optional<std::string>(const base::Uuid&)> bindingKind, Clock clock = steadyClock());

  // Tab id → agent identity for the tabs given. The remembered map is returned while
  // `revision` is unchanged and the map is younger than 5 s.
  const std::map<base::Uuid, std::string>& map(int revision, const std::vector<base::Uuid>& surfaces);

 private:
  std::function<std::optional<std::string>(const base::Uuid&)> bindingKind_;
  Clock clock_;
  std::optional<int> revision_;
  std::vector<base::Uuid> surfaces_;
  std::chrono::steady_clock::time_point builtAt_{};
  std::map<base::Uuid, std::string> map_;
};

class PiSurfaceProbe {
 public:
  static constexpr std::chrono::seconds kLifetime{4};
  // `socketExists` looks for the Pi socket of a tab under an agent folder.
  PiSurfaceProbe(std::function<bool(const base::Uuid&, const std::optional<std::string>&)> socketExists,
                 Clock clock = steadyClock());
  bool hasSession(const base::Uuid& surface, const std::optional<std::string>& agentDir);

 private:
  struct Answer {
    bool found = false;
    std::chrono::steady_clock::time_point at{};
  };
  std::function<bool(const base::Uuid&, const std::optional<std::string>&)> socketExists_;
  Clock clock_;
  std::map<base::Uuid, Answer> answers_;
};

}  // namespace velinto::workspace::chrome
