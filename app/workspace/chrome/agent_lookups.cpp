#include "app/workspace/chrome/agent_lookups.hpp"

namespace velinto::workspace::chrome {

Clock steadyClock() {
  return [] { return std::chrono::steady_clock::now(); };
}

std::string agentIdentityOfKind(const std::string& kind) {
  for (const char* own : {"pi", "claude", "codex"})
    if (kind == own) return kind;
  return "velinto";
}

BoundAgents::BoundAgents(std::function<std::optional<std::string>(const base::Uuid&)> bindingKind, Clock clock)
    : bindingKind_(std::move(bindingKind)), clock_(std::move(clock)) {}

const std::map<base::Uuid, std::string>& BoundAgents::map(int revision, const std::vector<base::Uuid>& surfaces) {
  const auto now = clock_();
  // A tab the map has not seen yet (a new tab, another workspace) needs a fresh read too.
  if (revision_ == revision && now - builtAt_ < kLifetime && surfaces == surfaces_) return map_;
  map_.clear();
  for (const auto& id : surfaces)
    if (auto kind = bindingKind_ ? bindingKind_(id) : std::nullopt) map_[id] = agentIdentityOfKind(*kind);
  revision_ = revision;
  surfaces_ = surfaces;
  builtAt_ = now;
  return map_;
}

PiSurfaceProbe::PiSurfaceProbe(std::function<bool(const base::Uuid&, const std::optional<std::string>&)> socketExists,
                               Clock clock)
    : socketExists_(std::move(socketExists)), clock_(std::move(clock)) {}

bool PiSurfaceProbe::hasSession(const base::Uuid& surface, const std::optional<std::string>& agentDir) {
  const auto now = clock_();
  auto it = answers_.find(surface);
  if (it != answers_.end() && now - it->second.at < kLifetime) return it->second.found;
  const bool found = socketExists_ && socketExists_(surface, agentDir);
  answers_[surface] = {found, now};
  return found;
}

}  // namespace velinto::workspace::chrome
