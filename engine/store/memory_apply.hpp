// Team memory replication on the store side: the check every replicated memory event
// passes, the pages a peer asks for, and applying a page received from a peer with its
// cursor. A received event is kept only when its author is verified: the device key it
// names signed the event, under a grant of the sharing authority that lets that user
// replicate or publish to the team. Events without such an author are refused one by one
// (a line on standard error); any other fault rejects the whole page.
//
//   auto n = receive_memory_batch(store, peer, "team:core", batch, verifier.get());
#pragma once

#include "engine/records/memory_records.hpp"
#include "engine/records/mesh_records.hpp"
#include "engine/store/store.hpp"

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brisel::store {

inline constexpr size_t kMaxBatchEvents = 64;
inline constexpr size_t kMaxBatchBytes = 524288;
inline constexpr size_t kMaxEventBytes = 65536;
inline constexpr int64_t kMaxEventLeadMicros = 60'000'000;
inline constexpr int64_t kMaxAuthorLeadSeconds = 300;

struct VerifiedAuthor {
  std::string author_user;    // "usr_" + the user the grant names
  std::string author_device;  // thumbprint of the author's key
};

// Checks the authors of one page. The engine builds it from the sharing authority this
// device is bound to; the store only asks it.
class MemoryAuthorVerifier {
 public:
  virtual ~MemoryAuthorVerifier() = default;
  // The verified author, or the refusal text of this event.
  virtual std::variant<VerifiedAuthor, std::string> verify(std::string_view scope, const records::EventRecord& event,
                                                           int64_t now_seconds) = 0;
};

// The event's Mutation, or why it cannot replicate. Reads and writes nothing.
Result<records::Mutation> validate_event(const records::EventRecord& event, int64_t now_micros);

// Applies one page inside the caller's write transaction; the number of events recorded.
// `verifier` null means this device has no sharing authority to check authors against:
// every event is then refused.
Result<int64_t> apply_memory_page(base::sqlite::Database& db, std::string_view scope,
                                  const std::vector<records::EventRecord>& events, MemoryAuthorVerifier* verifier,
                                  std::ostream& refusals);

// The scope's next page after `cursor` (at most `limit` events), with the authors
// recorded for the scope.
Result<records::MemoryBatch> memory_batch(BriselStore& store, std::string_view scope, int64_t cursor,
                                          int64_t limit = static_cast<int64_t>(kMaxBatchEvents));
// A page pushed by a peer: one transaction.
Result<int64_t> apply_memory_events(BriselStore& store, std::string_view scope,
                                    const std::vector<records::EventRecord>& events, MemoryAuthorVerifier* verifier);
// A page fetched from `peer`: checked against the peer's cursor for the scope, applied,
// and the cursor moved to the page's next_cursor, in one transaction.
Result<int64_t> receive_memory_batch(BriselStore& store, std::string_view peer, std::string_view scope,
                                     const records::MemoryBatch& batch, MemoryAuthorVerifier* verifier);

}  // namespace brisel::store
