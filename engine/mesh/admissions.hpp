// The mesh admission cache: per peer, the connections that depend on the peer's admission
// and when the authority last allowed it. The sweep closes connections whose admission
// lapsed, picks peers to re-check before they lapse and forgets peers nothing refers to.
//
//   std::vector<RecheckCandidate> recheck;
//   std::vector<ExpiredPeer> expired;
//   admissions.sweep(std::chrono::steady_clock::now(), recheck, expired);  // under the cache's mutex
//
// The sweep holds no lock of its own: its owner runs it under the cache's mutex.
#pragma once

#include "engine/mesh/refusal.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brisel::mesh {

using MonotonicInstant = std::chrono::steady_clock::time_point;

// The application error code and reason a lapsed admission closes connections with.
inline constexpr std::uint64_t kAdmissionExpiredCode = 1;
inline constexpr std::string_view kAdmissionExpiredReason = "mesh admission expired";

// What the sweep needs of a mesh (QUIC) connection.
class MeshConnection {
 public:
  virtual ~MeshConnection() = default;
  virtual bool is_closed() const = 0;
  // Closes with an application error code and reason bytes.
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
};

struct RecordedRefusal {
  std::string text;
  MonotonicInstant until;
};

struct AdmissionEntry {
  std::vector<std::shared_ptr<MeshConnection>> connections;
  std::optional<MonotonicInstant> verified_at;  // latest allowing decision of the authority
  bool refreshing = false;                      // a re-check is in flight
  std::optional<MonotonicInstant> refresh_not_before;
  std::optional<RecordedRefusal> refusal;
  std::optional<std::string> last_error;        // of the latest re-check
};

struct RecheckCandidate {
  std::string peer;
  bool urgent = false;  // verified 30 seconds ago or longer
  friend bool operator==(const RecheckCandidate&, const RecheckCandidate&) = default;
};

struct ExpiredPeer {
  std::string peer;
  std::optional<std::string> last_error;
  friend bool operator==(const ExpiredPeer&, const ExpiredPeer&) = default;
};

class Admissions {
 public:
  std::unordered_map<std::string, AdmissionEntry>& entries() { return entries_; }

  // One pass over every entry with `now` read once by the caller; appends to the two
  // lists, which the caller then re-checks and reports.
  void sweep(MonotonicInstant now, std::vector<RecheckCandidate>& recheck, std::vector<ExpiredPeer>& expired);

 private:
  std::unordered_map<std::string, AdmissionEntry> entries_;
};

}  // namespace brisel::mesh
