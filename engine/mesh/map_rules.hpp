// Long-lived maps of the mesh and the board and the rule each is pruned by: the provider
// failure log, the nonce window, the chat peers and their tasks, and the board's refusal
// ledger. Each map is owned by one component and used under that component's lock.
//
//   failures.retain(current_providers);            // forget providers that went away
//   if (auto r = nonces.check_and_insert(n, now, skew); !r) refuse(r.error());
//   peers.reconcile(wanted);                       // drop unwanted peers, finished tasks
#pragma once

#include "base/result.hpp"
#include "engine/mesh/admissions.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brisel::mesh {

enum class ScopeKind { personal, team, project };

// A provider of a shared scope, as the identity service lists it.
struct Provider {
  ScopeKind scope_kind = ScopeKind::personal;
  std::string scope_id;
  std::string device_jkt;  // thumbprint of the provider's device key
  std::string node_id;     // 64 lowercase hexadecimal digits

  std::string scope_name() const;  // "{kind}:{id}"
  std::string label() const;       // "{device_jkt} {scope_name} via {node_id}"
};

// The last failure text of each provider, keyed by the provider's label.
class FailureLog {
 public:
  std::unordered_map<std::string, std::optional<std::string>>& failures() { return failures_; }
  // Keeps only the entries of providers that are still among `current`.
  void retain(std::span<const Provider> current);

 private:
  std::unordered_map<std::string, std::optional<std::string>> failures_;
};

// Nonces seen recently, each with its expiry in Unix seconds.
class NonceWindow {
 public:
  // A nonce already held is refused ("REPLAYED_NONCE", the nonce as message), whatever its
  // expiry. Otherwise it is held until now + 600 seconds, or now + 2 x skew when that is
  // longer (saturating), and every entry whose expiry is at or before now is dropped.
  base::Result<void> check_and_insert(std::string_view nonce, std::uint64_t now, std::int64_t skew_seconds);
  // Keeps the entries whose expiry lies after `cutoff`.
  void retain_after(std::uint64_t cutoff);
  std::size_t size() const { return expiries_.size(); }

 private:
  std::unordered_map<std::string, std::uint64_t> expiries_;
};

// What reconcile needs of a chat peer's background task.
class PeerTask {
 public:
  virtual ~PeerTask() = default;
  virtual bool is_finished() const = 0;
};

// The chat peers (public key -> name) and their tasks (public key -> task).
class ChatPeers {
 public:
  std::unordered_map<std::string, std::string>& peers() { return peers_; }
  std::unordered_map<std::string, std::shared_ptr<PeerTask>>& tasks() { return tasks_; }
  // Drops the peers not in `wanted` and the tasks that have finished.
  void reconcile(const std::set<std::string>& wanted);

 private:
  std::unordered_map<std::string, std::string> peers_;
  std::unordered_map<std::string, std::shared_ptr<PeerTask>> tasks_;
};

struct RefusalEntry {
  MonotonicInstant first_seen;
  MonotonicInstant last_seen;
};

// The board's refusals of producers, keyed by the refusal key the board composes.
class RefusalLedger {
 public:
  static constexpr std::size_t kCapacity = 1024;
  static constexpr std::chrono::seconds kForgetAfter{900};

  // Drops entries last seen 900 seconds or more before `now` (an entry seen after `now`
  // stays), then notes `key` as seen now. A new key beyond the capacity replaces the entry
  // seen longest ago. Returns the key's entry.
  const RefusalEntry& observe(const std::string& key, MonotonicInstant now);
  std::unordered_map<std::string, RefusalEntry>& entries() { return entries_; }

 private:
  std::unordered_map<std::string, RefusalEntry> entries_;
};

}  // namespace brisel::mesh
