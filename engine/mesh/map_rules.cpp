#include "engine/mesh/map_rules.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace brisel::mesh {

namespace {
std::string_view kind_name(ScopeKind kind) {
  switch (kind) {
    case ScopeKind::personal: return "personal";
    case ScopeKind::team: return "team";
    case ScopeKind::project: return "project";
  }
  return "personal";
}

// now + 600 s, or now + 2 x skew when that is longer; never wraps past the largest time.
std::uint64_t nonce_expiry(std::uint64_t now, std::int64_t skew_seconds) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const __int128 twice = static_cast<__int128>(skew_seconds) * 2;
  const std::uint64_t hold = twice < 602 ? 600 : static_cast<std::uint64_t>(std::min<__int128>(twice, kMax));
  return hold > kMax - now ? kMax : now + hold;
}
}  // namespace

std::string Provider::scope_name() const { return std::string(kind_name(scope_kind)) + ":" + scope_id; }

std::string Provider::label() const { return device_jkt + " " + scope_name() + " via " + node_id; }

void FailureLog::retain(std::span<const Provider> current) {
  std::unordered_set<std::string> labels;
  for (const auto& p : current) labels.insert(p.label());
  std::erase_if(failures_, [&](const auto& entry) { return !labels.contains(entry.first); });
}

base::Result<void> NonceWindow::check_and_insert(std::string_view nonce, std::uint64_t now,
                                                 std::int64_t skew_seconds) {
  std::string key(nonce);
  if (expiries_.contains(key)) return base::Error{"REPLAYED_NONCE", key};
  expiries_.emplace(std::move(key), nonce_expiry(now, skew_seconds));
  retain_after(now);
  return {};
}

void NonceWindow::retain_after(std::uint64_t cutoff) {
  std::erase_if(expiries_, [&](const auto& entry) { return entry.second <= cutoff; });
}

void ChatPeers::reconcile(const std::set<std::string>& wanted) {
  std::erase_if(peers_, [&](const auto& entry) { return !wanted.contains(entry.first); });
  std::erase_if(tasks_, [](const auto& entry) { return !entry.second || entry.second->is_finished(); });
}

const RefusalEntry& RefusalLedger::observe(const std::string& key, MonotonicInstant now) {
  std::erase_if(entries_, [&](const auto& entry) {
    const MonotonicInstant seen = entry.second.last_seen;
    return seen <= now && now - seen >= kForgetAfter;
  });
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    it->second.last_seen = now;
    return it->second;
  }
  if (entries_.size() >= kCapacity) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.last_seen < b.second.last_seen;
    });
    entries_.erase(oldest);
  }
  return entries_.emplace(key, RefusalEntry{now, now}).first->second;
}

}  // namespace brisel::mesh
