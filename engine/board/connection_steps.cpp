#include "engine/board/connection_steps.hpp"

#include "engine/board/board_database.hpp"
#include "engine/board/board_directory.hpp"
#include "engine/board/collector_contract.hpp"
#include "engine/board/owner_probes.hpp"
#include "engine/board/producer_custody.hpp"
#include "engine/board/protocol.hpp"
#include "engine/board/source_identity.hpp"

namespace brisel::board {

namespace {

using records::Value;
namespace packet = records::board::packet;

Value cursor_ack(const base::Uuid& request_id, std::string cursor, std::string_view meaning) {
  Value frame = server_frame("board_cursor_ack", request_id);
  frame.set("cursor", std::move(cursor));
  frame.set("meaning", meaning);
  return frame;
}

}  // namespace

base::Result<void> check_producer_liveness(const records::board::Hello& hello) {
  auto start = read_process_start_time(hello.processPid);
  if (!start) return start.error();
  if (*start != hello.processStart) return board_failure("Producer PID/start lease expired");
  return {};
}

base::Result<records::board::SourceIdentity> check_producer_identity(const records::board::Hello& hello) {
  if (auto r = validate_session_header_id(hello.sessionId); !r) return r.error();
  if (hello.ownerId.empty() || hello.managerId.empty() || hello.buildId.empty())
    return board_failure("Missing producer identity");
  for (const std::string* decimal : {&hello.cursor, &hello.sourceDevice, &hello.sourceInode})
    if (auto r = parse_canonical_u64(*decimal); !r) return r.error();
  if (hello.sourcePath.empty() || hello.sourcePath.front() != '/')
    return board_failure("Session source must be absolute");
  auto measured = measure_session_source(hello.sourcePath);
  if (!measured) return measured.error();
  if (measured->device != hello.sourceDevice || measured->inode != hello.sourceInode)
    return board_failure("Session source owner/device/inode mismatch");
  if (measured->header_session_id != hello.sessionId) return board_failure("Persisted header ID/type differs from hello");
  if (hello.sourceIdentity && *hello.sourceIdentity != measured->identity)
    return board_failure("Stable session source identity differs from admitted descriptor");
  if (auto r = check_source_unchanged(hello.sourcePath, *measured); !r) return r.error();
  return measured->identity;
}

base::Result<void> validate_producer_source(const records::board::Hello& hello) {
  if (auto r = check_producer_liveness(hello); !r) return r;
  if (auto r = check_producer_identity(hello); !r) return r.error();
  return {};
}

base::Result<records::board::Registration> check_producer_lease(const ProducerState& state,
                                                                 const base::Uuid& packet_lease) {
  if (packet_lease != state.lease) return board_failure("Expired/foreign producer lease");
  if (!state.registration) return board_failure("board_register required");
  return *state.registration;
}

base::Result<void> check_session_snapshot(const ProducerState& state, const packet::BoardSnapshot& p) {
  const auto& registration = *state.registration;
  if (registration.branchToken != p.branchToken || registration.workRevision != p.workRevision)
    return board_failure("Snapshot selection/revision differs from registration");
  auto body = verify_board_body(p.exactBody, p.bodyDigest);
  if (!body) return body.error();
  const Value* operations = body->is_object() ? body->find("operations") : nullptr;
  if (!operations || !operations->is_array()) return board_failure("Snapshot operations required");
  const auto& ops = operations->as_array();
  const bool exact = body->as_object().size() == 1 && ops.size() == 1 && ops[0].is_object() &&
                     ops[0]["type"] == Value("session_upsert") && ops[0]["session"].is_object() &&
                     ops[0]["session"]["sessionId"] == Value(state.hello.sessionId);
  if (!exact) return board_failure("Session producer may snapshot only its exact session_upsert");
  const Value& session = ops[0]["session"];
  const Value& readiness = session["sourceControlReadiness"];
  const bool bound = readiness.is_object() && readiness["branchToken"] == Value(p.branchToken.str()) &&
                     readiness["producerEpoch"] == Value(state.epoch) &&
                     session["workRevision"] == Value(p.workRevision) && readiness["selectionContinuity"].is_bool();
  if (!bound) return board_failure("Snapshot lacks registered native control readiness binding");
  if (!session["contentDigest"].is_string()) return board_failure("Native snapshot requires BLAKE3 content digest");
  auto digest = session_content_digest(session);
  if (!digest) return digest.error();
  if (*digest != session["contentDigest"].as_string())
    return board_failure("Native snapshot content BLAKE3 differs from projection");
  return {};
}

base::Result<ProducerReply> run_producer_packet(BoardStore& store, ProducerState& state,
                                                const records::board::ClientPacket& p,
                                                const std::optional<std::string>& connection_id) {
  if (const auto* reg = std::get_if<packet::BoardRegister>(&p)) {
    auto registered = register_producer(store, state.hello, reg->registration, state.registration.has_value());
    if (!registered) return registered.error();
    auto cursor = parse_canonical_u64(registered->consumer_cursor);
    if (!cursor) return cursor.error();
    state.epoch = registered->epoch;
    state.registration = reg->registration;
    state.delivered_cursor = std::max(state.delivered_cursor, *cursor);
    Value members = Value::object();
    members.set("leaseId", state.lease.str());
    members.set("producerEpoch", registered->epoch);
    members.set("receivedCursor", registered->consumer_cursor);
    return ProducerReply{std::move(members), std::string("board_registered"), false};
  }
  if (const auto* snap = std::get_if<packet::BoardSnapshot>(&p)) {
    if (auto r = check_producer_lease(state, snap->leaseId); !r) return r.error();
    if (auto r = check_session_snapshot(state, *snap); !r) return r.error();
    auto work = store_native_snapshot(store, state.hello, connection_id, snap->requestId.str(), snap->branchToken.str(),
                                      snap->workRevision, snap->exactBody, snap->bodyDigest);
    if (!work) return work.error();
    Value frame = cursor_ack(snap->requestId, snap->workRevision, "snapshot_custody");
    frame.set("bodyDigest", snap->bodyDigest);
    return ProducerReply{std::move(frame), std::nullopt, *work};
  }
  if (const auto* sub = std::get_if<packet::BoardSubscribe>(&p)) {
    if (auto r = check_producer_lease(state, sub->leaseId); !r) return r.error();
    auto requested = parse_canonical_u64(sub->cursor);
    if (!requested) return requested.error();
    auto stored_text = read_consumer_cursor(store, state.hello.sessionId);
    if (!stored_text) return stored_text.error();
    auto stored = parse_canonical_u64(*stored_text);
    if (!stored) return stored.error();
    if (*stored < *requested) return board_failure("Subscribe cursor exceeds durable consumer receipt");
    state.subscribed = true;
    return ProducerReply{cursor_ack(sub->requestId, std::to_string(state.delivered_cursor), "subscription_custody"),
                         std::nullopt, false};
  }
  if (const auto* ack = std::get_if<packet::BoardCursorAck>(&p)) {
    if (auto r = check_producer_lease(state, ack->leaseId); !r) return r.error();
    auto cursor = parse_canonical_u64(ack->cursor);
    if (!cursor) return cursor.error();
    if (*cursor > state.delivered_cursor) return board_failure("Acknowledgment beyond locally delivered cursor");
    if (auto r = store_consumer_cursor(store, state.hello.sessionId, ack->cursor); !r) return r.error();
    return ProducerReply{cursor_ack(ack->requestId, ack->cursor, "consumer_receipt"), std::nullopt, false};
  }
  const base::Uuid lease = std::visit(
      [](const auto& q) -> base::Uuid {
        if constexpr (requires { q.leaseId; }) return q.leaseId;
        return base::Uuid{};
      },
      static_cast<const records::board::ClientPacketVariant&>(p));
  if (auto r = check_producer_lease(state, lease); !r) return r.error();
  // Command results and apply permits need cloud commands, which this engine does not
  // fetch yet: nothing can be pending, so nothing can be answered.
  return board_failure("Board command custody is not available in this engine");
}

}  // namespace brisel::board
