#include "engine/board/protocol_contract.hpp"

#include "engine/board/canonical_json.hpp"
#include "engine/board/protocol.hpp"

#include <stdexcept>

namespace brisel::board {

using records::Value;

namespace {

Value texts(std::initializer_list<std::string_view> items) {
  Value a = Value::array();
  for (auto t : items) a.as_array().emplace_back(t);
  return a;
}

Value object(std::initializer_list<std::pair<std::string_view, Value>> members) {
  Value o = Value::object();
  for (const auto& [k, v] : members) o.set(std::string(k), v);
  return o;
}

Value client_packets() {
  Value o = Value::object();
  for (std::string_view type : {"board_admin", "board_apply_check", "board_cursor_ack", "board_hello", "board_register",
                                "board_result", "board_snapshot", "board_source", "board_status", "board_subscribe"}) {
    const auto fields = required_packet_fields(type);
    if (!fields) throw std::logic_error("static contract");
    Value a = Value::array();
    for (auto f : *fields) a.as_array().emplace_back(f);
    o.set(std::string(type), std::move(a));
  }
  return o;
}

}  // namespace

Value board_protocol_contract() {
  return object({
      {"adminActions", texts({"enable", "suspend", "revalidate", "compact", "maintenance"})},
      {"adminErrorPacket",
       object({{"envelope", "board_error schemaVersion=2"},
               {"failure", "original typed board_operation_error for dedicated same-UID admin connection; producer "
                           "errors remain public"}})},
      {"authority", "kernel UID+PID, process start, persisted exact header, live fd device/inode, daemon stable "
                    "filesystem UUID/inode/birthtime, connection lease"},
      {"bodyLimit", static_cast<uint64_t>(kMaxExactBodyBytes)},
      {"capabilityBindingFields", texts({"leaseId", "producerEpoch", "branchToken", "selectionGeneration"})},
      {"clientPackets", client_packets()},
      {"commonFields", texts({"schemaVersion", "requestId", "type"})},
      {"connectorActivation", "explicit matching migrated handoff; never config existence"},
      {"contentDigest", "blake3:<lowercase hex>"},
      {"counters", "canonical uint64 decimal strings"},
      {"frameLimit", static_cast<uint64_t>(kMaxFrameBytes)},
      {"framing", "strict UTF8 newline JSON"},
      {"maintenancePolicy",
       object({
           {"admission", "one compact action fences ingress and records retained identity watermark; no external "
                         "suspension"},
           {"cancellation", "suspend cancels through policy generation; client disconnect does not cancel; started "
                            "VACUUM finishes before policy changes"},
           {"completion", "delivery remains suspended; explicitly enable normal sync after maintenance"},
           {"failure", "maintenance poll returns typed board_error and CLI exits nonzero; health observes in-memory "
                       "progress without SQL"},
           {"ingress", "native, collector, collector-failure and inventory receive snapshot_admission "
                       "snapshot_maintenance_busy transport retry without ACK; allocation allowed during draining only"},
           {"pending", "normal verified publisher drains retained snapshots and outbox with delivery enabled; 120 "
                       "second bound"},
           {"phases", texts({"ingress_fenced", "draining", "suspended", "retiring", "vacuum", "terminal",
                             "terminal_persistence_failed", "interrupted"})},
           {"restart", "persist interrupted failure and suspend delivery before ingress reopens; no automatic "
                       "resumption"},
           {"transition", "empty queue, allocation stop and delivery suspension share sole custody and policy"},
       })},
      {"producerHandshake",
       object({{"ackFields", texts({"producerBuildId", "capabilityPackets"})},
               {"buildId", std::string(kProducerCapability)},
               {"capabilityPackets", texts({"board_capabilities"})},
               {"incompatibleError",
                object({{"class", "configuration"}, {"code", "producer_upgrade_required"}, {"retryable", false}})}})},
      {"recovery",
       object({
           {"absenceFence", "daemon validates current UID/PID/start/source device/inode and sole active source lease; "
                            "revoked original lease/connection retained without rewriting claim; native alone asserts "
                            "exhaustive original-session history"},
           {"absenceReceiptFields", texts({"type", "commandId", "payloadDigest", "claim", "recovery"})},
           {"absenceRecoveryFields", texts({"sessionId", "branchToken", "producerEpoch", "connectionId",
                                            "sourceLeaseId", "historyExhausted", "oldProducerLeaseRevoked"})},
           {"authorityFields", texts({"sessionId", "branchToken", "producerEpoch", "connectionId", "sourceLeaseId",
                                      "oldProducerLeaseRevoked"})},
           {"behavior", "historical original-session outcome lookup only; no append or apply permit; return original "
                        "applied receipt or recovery_absent"},
           {"binding", "current authenticated original-session lease and deliveryEpoch; immutable exactBody/bodyDigest "
                       "and original claim unchanged"},
           {"exactStatus", object({{"responseFields", texts({"schemaVersion", "boardVersion", "command"})},
                                   {"route", "GET device-command?commandId=<uuid>"}})},
           {"flag", "recoveryOnly"},
           {"packet", "board_command"},
           {"resultDigestExcludes", texts({"nativeEventId", "nativeEventDigest", "resultDigest"})},
           {"signatureCoverage", "all exact receipt bytes including nativeEventId/nativeEventDigest/resultDigest"},
       })},
      {"schemaVersion", 2},
      {"serverPackets", texts({"board_registered", "board_status", "board_capabilities", "board_command",
                               "board_cursor_ack", "board_error", "board_apply_permit"})},
      {"signature", "board-device-detached+jwt ES256 P1363 over protected.payload plus dot plus exact raw HTTP bytes; "
                    "bodyLength and optional BLAKE3 custody digest"},
      {"socket", "<agentDirectory>/brisel/board/board.sock"},
      {"sourceIdentity",
       object({{"handoff", "dedicated same-UID board_source; exact prior Hello/registration, full-line journal prefix, "
                           "retained selection and acknowledged leaf, old process absent; original custody and unknown "
                           "historical UUID retained"},
               {"legacy", "same live device/path/inode can establish initial baseline; changed device without retained "
                          "stable identity requires exact owner handoff"},
               {"producerWire", "unchanged; sourceIdentity is measured by daemon, never producer asserted"}})},
      {"statusFields",
       texts({"custodyState", "deliveryState", "authorizationState", "remoteBindingState", "transportState",
              "applyReady", "connectionId", "connectionExpiresAt", "error", "boardId", "deviceId", "sequence",
              "lastPublishAt", "pending", "collectionIssueCount", "process"})},
  });
}

std::string board_protocol_contract_text() {
  auto text = canonical_encode(board_protocol_contract());
  // Every number in the document is an integer, so the encoding cannot fail.
  return std::get<0>(text) + "\n";
}

}  // namespace brisel::board
