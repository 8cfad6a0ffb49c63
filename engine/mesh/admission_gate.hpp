// Admission of mesh peers by the organisation's identity service: a verified device is
// asked about once (single flight), the answer is cached (admitted for 40 s, a refusal for
// 30 s), and the service is protected by a shared token budget (32 tokens, 0.5 per second)
// and by a smaller budget per source address (8 tokens, 0.1 per second), so one host that
// mints fresh keys cannot drain the budget every other peer relies on. The clock and the
// authority call are injected, so tests drive expiry without sleeping.
//
//   AdmissionGate gate(clock, authority);
//   gate.admit(device_jkt, "127.0.0.1", [](base::Result<AdmittedPeer> r) { ... });
#pragma once

#include "base/result.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brisel::mesh {

struct AdmittedPeer {
  std::string device_id;
  std::vector<std::string> scopes;  // team scopes the device may chat in
  std::optional<std::string> email;
  bool same_person = false;
};

// The authority's answer for one device: admitted (with identity), or refused with a text.
struct AuthorityVerdict {
  bool admitted = false;
  AdmittedPeer peer;
  std::string refusal;
};

class AdmissionGate {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Asks the identity service about one device; the callback gets the verdict or the
  // failure text of the request. Called at most once at a time.
  using Authority = std::function<void(const std::string& device_jkt,
                                       std::function<void(base::Result<AuthorityVerdict>)> done)>;

  AdmissionGate(Clock clock, Authority authority) : clock_(std::move(clock)), authority_(std::move(authority)) {}

  void admit(const std::string& device_jkt, const std::string& source_address,
             std::function<void(base::Result<AdmittedPeer>)> done);
  // True while the device's admission is younger than 60 s and lists `scope`.
  bool admitted_for_scope(const std::string& device_jkt, const std::string& scope) const;
  // Seconds since the device was last admitted, if it was.
  std::optional<double> admitted_age(const std::string& device_jkt) const;
  // Re-asks the authority about a registered device (ignores the cache and the budgets).
  void recheck(const std::string& device_jkt, std::function<void(base::Result<AdmittedPeer>)> done);
  std::string health_state() const { return health_; }
  std::optional<std::string> health_error() const { return health_error_; }

 private:
  struct Cached {
    std::optional<AdmittedPeer> admitted;
    std::string refusal;
    std::chrono::steady_clock::time_point at;
  };
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point last;
  };
  bool take(Bucket& b, double capacity, double rate);
  std::optional<base::Result<AdmittedPeer>> from_cache(const std::string& jkt) const;
  void run_next();
  void record(const std::string& jkt, const base::Result<AuthorityVerdict>& verdict);

  Clock clock_;
  Authority authority_;
  std::map<std::string, Cached> cache_;
  std::optional<Bucket> global_;
  std::map<std::string, Bucket> per_source_;
  struct Waiting {
    std::string jkt;
    bool force = false;
    std::function<void(base::Result<AdmittedPeer>)> done;
  };
  std::deque<Waiting> queue_;
  bool in_flight_ = false;
  std::string health_ = "unknown";
  std::optional<std::string> health_error_;
};

}  // namespace brisel::mesh
