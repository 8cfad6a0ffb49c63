// Publication: waiting snapshots become numbered, immutable outbox documents that carry
// only what changed (per session, inventory and replace-type record); the cloud board's
// acknowledgement of the head moves the publisher's cursor and retires what it carried.
//
//   auto head = board::next_publication_for_cloud(store);    // allocates at most one
//   ... upload head->body ...
//   board::record_publication_answer(store, head->sequence, answer_or_failure);
//
// Every call runs on the thread that holds the board store. Errors are texts; a failed
// call changes nothing.
#pragma once

#include "base/result.hpp"
#include "engine/records/value.hpp"

#include <optional>
#include <string>
#include <variant>

namespace brisel::board {

struct BoardStore;

// At most one new publication from the waiting snapshots (none when nothing waits).
base::Result<void> allocate_publication(BoardStore& store);

// Applies the cloud's acknowledgement of the publication that was sent.
base::Result<void> apply_publication_ack(BoardStore& store, const records::Value& ack, const std::string& sequence,
                                         const std::string& publication_id, const std::string& body,
                                         const std::string& digest);

// Closes up to 100 published snapshots that predate receipts (only while the outbox is empty).
base::Result<void> reconcile_legacy_terminal_custody(BoardStore& store);

struct OutboxHead {
  std::string sequence;
  std::string publication_id;
  std::string body;
  std::string digest;
  bool more_waiting = false;  // unpublished snapshots remain
};
// allocate_publication, then the outbox head (its sequence must follow last_ack by one),
// with its last attempt stamped now; nothing when the outbox is empty.
base::Result<std::optional<OutboxHead>> next_publication_for_cloud(BoardStore& store);

// The cloud's answer for the head: an acknowledgement object, or a failure text that is
// kept as the head's last error (and returned).
base::Result<void> record_publication_answer(BoardStore& store, const OutboxHead& head,
                                             const std::variant<records::Value, std::string>& answer);

}  // namespace brisel::board
