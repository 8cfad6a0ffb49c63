// Messages between agent sessions on different devices, held in the store until the
// other side has them: the sender's outbox (with the latest receipt it knows), the
// receiver's inbox (with the authoritative receipt), the registry of this device's
// sessions and the cached directories of peer devices. The transport that carries
// envelopes and receipts between daemons calls the wire operations at the end.
//
//   auto sent = peer_session::queue(db, my_device, request, now_ms);        // outbox row
//   auto err = peer_session::receive(db, my_device, peer_device, env, "desk");
//   auto page = peer_session::pending(db, my_device, {"session_id": "s1"});
#pragma once

#include "base/sqlite.hpp"
#include "engine/records/mesh_records.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brisel::store::peer_session {

using records::Envelope;
using records::Receipt;
using records::Session;
using records::Value;

struct Error {
  std::string code;  // INVALID_ARGUMENT, INVALID_JSON, DB_ERROR, MESSAGE_CONFLICT, ...
  std::string message;
  bool retryable = false;
  // {"error": {"code", "message", "retryable"}}
  Value json() const;
};
template <typename T>
using Result = std::variant<T, Error>;
using Check = std::optional<Error>;

inline constexpr int64_t kMaxQueuedFromOneDevice = 256;
inline constexpr size_t kMaxEnvelopeBytes = 131072;
inline constexpr size_t kPendingBudgetBytes = 3145728;

// The start time text of a running process (the process lister's "lstart"), or its failure.
using ProcessStartProbe = std::function<base::Result<std::string>(int64_t pid)>;

// ---- identifiers, states and digests ----
Result<std::string> thumb(std::string_view device_id);
Check check_slug(std::string_view slug);
Check check_message_id(std::string_view id);
Check check_session_id(std::string_view session_id);  // "Invalid owned session header ID"
struct StateInfo {
  int level = 0;
  bool terminal = false;
};
Result<StateInfo> receipt_state(std::string_view state);
// INVALID_STATE_TRANSITION "{old} -> {new}" unless the receipt may move from old to new.
Check check_receipt_transition(std::string_view from, std::string_view to);
// "sha256:" + hex of the canonical JSON text (keys sorted, no white space, no floats).
Result<std::string> json_digest(const Value& value);
Result<std::string> envelope_digest(const Envelope& envelope);
// The digest without the message's id and time, so a resend of the same content matches.
Result<std::string> semantic_digest(const Envelope& envelope);
Value envelope_json(const Envelope& envelope);
Receipt new_receipt(const Envelope& envelope);

// ---- sending and receiving ----
Result<Envelope> normalize_envelope(Envelope envelope);
struct Queued {
  Envelope envelope;
  Receipt receipt;
  bool deduplicated = false;
};
Result<Queued> queue(base::sqlite::Database& db, std::string_view local_device, const Value& request, int64_t now_ms);
Check receive(base::sqlite::Database& db, std::string_view local_device, std::string_view peer_device,
              const Envelope& envelope, std::string_view sender_label);

// What a sender tells its user when the peer refused a delivery.
struct Reason {
  std::string code, message;
  bool retryable = false;
};
Reason reason_from_wire(std::string_view error_text);

// ---- registry and directory ----
Result<Value> register_sessions(base::sqlite::Database& db, std::string_view local_device, const Value& request,
                                const ProcessStartProbe& process_start, int64_t now_ms);
Result<std::vector<Session>> directory(base::sqlite::Database& db, const ProcessStartProbe& process_start);
std::vector<Session> sanitize_directory(const std::vector<Session>& sessions);
Result<Value> cached_directory(base::sqlite::Database& db, const std::optional<std::string>& device_id,
                               const std::optional<std::string>& query);
bool directory_matches(const Value& object, const std::optional<std::string>& query);

// ---- pending messages and receipts ----
Result<Value> pending(base::sqlite::Database& db, std::string_view local_device, const Value& request);
struct ReceiptChange {
  Receipt receipt;
  bool changed = false;
};
Result<ReceiptChange> receipt(base::sqlite::Database& db, std::string_view local_device, const Value& request);

// ---- what the daemon's transport asks of the store ----
Check store_directory(base::sqlite::Database& db, std::string_view device_id, const Value& peer,
                      const std::vector<Session>& sessions, int64_t observed_at);
Result<bool> directory_lists_session(base::sqlite::Database& db, std::string_view device_id,
                                     std::string_view session_id);
struct WirePending {
  std::vector<Envelope> envelopes;  // unacknowledged sends to the peer, oldest first, at most 16
  std::vector<Receipt> receipts;    // receipt changes the peer has not confirmed, at most 16
};
Result<WirePending> wire_pending(base::sqlite::Database& db, std::string_view local_device,
                                 std::string_view peer_device);
// The peer stored a delivered envelope, or refused it for good (`error`, "{code}: {message}"):
// the message leaves custody, and a refused one that was still queued is marked failed.
Check deliver_ack(base::sqlite::Database& db, std::string_view local_device, std::string_view peer_device,
                  std::string_view id, std::string_view digest, const std::optional<std::string>& error = std::nullopt);
// The peer reports a receipt of a message this device sent.
Check receive_receipt(base::sqlite::Database& db, std::string_view local_device, std::string_view peer_device,
                      const Receipt& receipt);
// The sender confirmed the receipt of one of its messages up to `seq`.
Check receipt_ack(base::sqlite::Database& db, std::string_view local_device, std::string_view peer_device,
                  std::string_view from_device_id, std::string_view id, int64_t seq);

}  // namespace brisel::store::peer_session
