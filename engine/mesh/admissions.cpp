#include "engine/mesh/admissions.hpp"

#include <algorithm>

namespace brisel::mesh {

namespace {

using std::chrono::seconds;

// The ages of an admission that the sweep acts on.
constexpr seconds kRefreshFrom{15};   // re-checks start this long after a verification
constexpr seconds kUrgentFrom{30};    // and become urgent here
constexpr seconds kRefreshUntil{50};  // after this a re-check would not land in time
constexpr seconds kLapsesAt{60};      // the admission lapses

bool verified_recently(const AdmissionEntry& e, MonotonicInstant now) {
  return e.verified_at && now < *e.verified_at + kLapsesAt;
}

void schedule_recheck(const std::string& peer, const AdmissionEntry& e, MonotonicInstant now,
                      std::vector<RecheckCandidate>& recheck) {
  const MonotonicInstant verified = *e.verified_at;
  if (e.refreshing || now < verified + kRefreshFrom || now >= verified + kRefreshUntil) return;
  if (e.refresh_not_before && now < *e.refresh_not_before) return;
  recheck.push_back({peer, now >= verified + kUrgentFrom});
}

void expire(const std::string& peer, AdmissionEntry& e, std::vector<ExpiredPeer>& expired) {
  for (const auto& c : e.connections) c->close(kAdmissionExpiredCode, kAdmissionExpiredReason);
  e.connections.clear();
  e.verified_at.reset();
  expired.push_back({peer, e.last_error});
}

// An entry without connections is kept while something still refers to its state.
bool worth_keeping(const AdmissionEntry& e, MonotonicInstant now) {
  return e.refreshing || verified_recently(e, now) || (e.refusal && now < e.refusal->until);
}

}  // namespace

void Admissions::sweep(MonotonicInstant now, std::vector<RecheckCandidate>& recheck,
                       std::vector<ExpiredPeer>& expired) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto& [peer, e] = *it;
    std::erase_if(e.connections, [](const auto& c) { return c->is_closed(); });
    if (!e.connections.empty()) {
      if (verified_recently(e, now)) {
        schedule_recheck(peer, e, now, recheck);
      } else {
        expire(peer, e, expired);
      }
      ++it;
    } else if (worth_keeping(e, now)) {
      ++it;
    } else {
      it = entries_.erase(it);
    }
  }
}

}  // namespace brisel::mesh
