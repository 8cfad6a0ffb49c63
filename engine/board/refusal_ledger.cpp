#include "engine/board/refusal_ledger.hpp"

#include <algorithm>

namespace brisel::board {

RefusalDecision RefusalLedger::record_refusal(const RefusalKey& key, std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    Entry& e = it->second;
    e.last_observed = now;
    if (now - e.last_journaled < e.interval) {
      ++e.suppressed;
      return {false, e.suppressed, e.first_observed};
    }
    RefusalDecision d{true, e.suppressed, e.first_observed};
    e.suppressed = 0;
    e.last_journaled = now;
    e.interval = std::min(e.interval * 2, std::chrono::seconds(kMaxInterval));
    return d;
  }
  if (entries_.size() >= kCapacity) {
    // Make room: the entry observed longest ago goes.
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.last_observed < b.second.last_observed;
    });
    entries_.erase(oldest);
  }
  entries_.emplace(key, Entry{now, now, now, kFirstInterval, 0});
  return {true, 0, now};
}

}  // namespace brisel::board
