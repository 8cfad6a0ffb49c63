// The peer-session exchange between two daemons: what one device answers to the frames
// another device sends on their mesh stream (directory requests, deliveries of messages in
// custody, receipts and their acknowledgements), and the frames a device re-sends while
// the other side has not taken custody. The mesh node calls these from its stream reader
// and its retry ticks; they touch only the store, so they are tested without a network.
//
//   PeerFrameContext ctx{db, my_device, peer_device, ...};
//   auto outcome = handle_peer_frame(ctx, frame);       // a reply to send, or a failure to print
//   auto frames = pending_custody_frames(db, my_device, peer_device);
#pragma once

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "engine/records/mesh_records.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brisel::daemon {

// The person behind a peer device as its current admission knows it.
struct PeerPerson {
  std::string email;
  bool same_person = false;  // one of this user's own devices
};

enum class PersonVerdict { allowed, person_unknown, not_allowed };

// Whether this device serves directory requests and deliveries from `person`: unknown
// people are refused for now (retryable), this user's own devices are served, and other
// people only when the colleague list allows them.
PersonVerdict check_session_person(base::sqlite::Database& db, const std::optional<PeerPerson>& person,
                                   const std::function<void(const std::string&)>& log);

// The refusal text that travels in a frame: "{failure code}: {user text}".
std::string refusal_text(PersonVerdict verdict);

// The sender slug this device gives a peer's messages: the user's name, else the device's
// name, reduced to lower-case letters, digits and single dashes (at most 32 characters);
// "peer-" and the first 8 characters of the device id when nothing is left.
std::string sender_label(const std::optional<std::string>& user_name, const std::optional<std::string>& device_name,
                         std::string_view device_id);

struct PeerFrameContext {
  base::sqlite::Database& db;
  std::string local_device;
  std::string peer_device;
  std::optional<std::string> user_name;    // from the node's peer information, when known
  std::optional<std::string> device_name;
  std::optional<PeerPerson> person;        // none unless the peer's admission is current
  // The start time of a local session's process, for the online state of the directory.
  std::function<base::Result<std::string>(int64_t pid)> process_start;
  // A message was stored in the inbox of this local session.
  std::function<void(const std::string& session_id)> inbox_changed;
  // A directory answer for a request this device made; false when nobody waits for it.
  std::function<bool(const records::frame::DirectoryResult&)> directory_answered;
  std::function<void(const std::string& line)> log;
};

struct FrameOutcome {
  std::optional<records::Frame> reply;  // to queue on the same stream
  std::optional<std::string> failure;   // printed as a rejected peer packet
};

FrameOutcome handle_peer_frame(PeerFrameContext& context, const records::Frame& frame);

// The deliveries the peer has not acknowledged and the receipts it has not confirmed
// (at most 16 of each, oldest first), as frames; or the store's "{code}: {message}".
std::variant<std::vector<records::Frame>, std::string> pending_custody_frames(base::sqlite::Database& db,
                                                                              std::string_view local_device,
                                                                              std::string_view peer_device);

}  // namespace brisel::daemon
