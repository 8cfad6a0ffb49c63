// The blocking steps of a board connection: checking a producer's hello against its
// process and its session file, and handling one producer data packet against the board
// store (registration, snapshot, subscription, consumer receipt).
//
//   if (auto r = board::validate_producer_source(hello); !r) refuse(r.error());
//   auto reply = board::run_producer_packet(store, producer_state, packet);
//
// The source checks block on the file system (run them on a blocking worker); the packet
// handler runs on the thread that holds the board store. Errors are texts.
#pragma once

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "engine/records/board_records.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace brisel::board {

struct BoardStore;

// What the board knows of one admitted producer connection.
struct ProducerState {
  records::board::Hello hello;  // with the server-measured sourceIdentity
  base::Uuid lease;
  std::string epoch = "0";
  std::optional<records::board::Registration> registration;
  std::uint64_t delivered_cursor = 0;
  bool subscribed = false;
};

// The hello's process runs with the start time it claims ("Producer PID/start lease expired").
base::Result<void> check_producer_liveness(const records::board::Hello& hello);
// The session file the hello names, measured by us and compared with the hello.
base::Result<records::board::SourceIdentity> check_producer_identity(const records::board::Hello& hello);
// Liveness, then identity (its measurement discarded).
base::Result<void> validate_producer_source(const records::board::Hello& hello);

// The packet's lease is the connection's and the connection registered; the registration.
base::Result<records::board::Registration> check_producer_lease(const ProducerState& state,
                                                                 const base::Uuid& packet_lease);

// The snapshot's checks before custody: registration binding, exact body, one
// session_upsert of this session, readiness binding and content digest.
base::Result<void> check_session_snapshot(const ProducerState& state,
                                          const records::board::packet::BoardSnapshot& packet);

// The answer to a producer data packet: the frame to write, or, for a registration, the
// members added to a status answer of `status_type`.
struct ProducerReply {
  records::Value frame;
  std::optional<std::string> status_type;
  bool publication_work = false;
};
// `connection_id`: the live cloud connection, if any. Updates `state` on success.
base::Result<ProducerReply> run_producer_packet(BoardStore& store, ProducerState& state,
                                                const records::board::ClientPacket& packet,
                                                const std::optional<std::string>& connection_id = std::nullopt);

}  // namespace brisel::board
