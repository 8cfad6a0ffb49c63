#include "engine/board/protocol.hpp"

#include "base/digest.hpp"
#include "engine/board/private_files.hpp"
#include "engine/records/codec.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace brisel::board {

namespace {

using records::Value;

constexpr std::string_view kAdminFields[] = {"action"};
constexpr std::string_view kSourceFields[] = {"sessionId", "receipt"};
constexpr std::string_view kHelloFields[] = {"ownerId",    "boardId",      "deviceId",   "sessionId",
                                             "managerId",  "sourcePath",   "sourceDevice", "sourceInode",
                                             "processPid", "processStart", "buildId",    "cursor"};
constexpr std::string_view kRegisterFields[] = {"branchToken", "selectionGeneration", "workRevision", "zuzi"};
constexpr std::string_view kSnapshotFields[] = {"leaseId", "branchToken", "workRevision", "exactBody", "bodyDigest"};
constexpr std::string_view kSubscribeFields[] = {"leaseId", "cursor"};
constexpr std::string_view kResultFields[] = {"leaseId", "commandId", "commandDigest", "exactBody", "bodyDigest"};
constexpr std::string_view kApplyCheckFields[] = {"leaseId", "commandId", "claim"};
constexpr std::string_view kCursorAckFields[] = {"leaseId", "cursor"};

struct PacketType {
  std::string_view type;
  std::span<const std::string_view> fields;
};
// In the packet variant's order; board_status has no fields of its own.
const PacketType kPacketTypes[] = {
    {"board_status", {}},
    {"board_admin", kAdminFields},
    {"board_source", kSourceFields},
    {"board_hello", kHelloFields},
    {"board_register", kRegisterFields},
    {"board_snapshot", kSnapshotFields},
    {"board_subscribe", kSubscribeFields},
    {"board_result", kResultFields},
    {"board_apply_check", kApplyCheckFields},
    {"board_cursor_ack", kCursorAckFields},
};

constexpr std::string_view kTerminalConflictCodes[] = {
    "dependency_unresolved", "native_target_conflict", "dispatch_closed",
    "control_revoked",       "delivery_disconnected",  "claim_conflict",
    "claim_retired",         "committed_outcome",      "cancellation_not_requested"};

bool is_common_member(std::string_view key) {
  return key == "schemaVersion" || key == "requestId" || key == "type";
}

}  // namespace

std::optional<std::span<const std::string_view>> required_packet_fields(std::string_view type) {
  for (const auto& t : kPacketTypes)
    if (t.type == type) return t.fields;
  return std::nullopt;
}

base::Result<ClientPacket> decode_client_packet(std::string_view line) {
  auto parsed = records::parse_value(line);
  if (!parsed) return board_failure("Invalid board JSON: " + parsed.error().message);
  if (!parsed->is_object()) return board_failure("Board packet must be object");
  const Value* type = parsed->find("type");
  if (!type || !type->is_string()) return board_failure("Board packet type absent");
  auto fields = required_packet_fields(type->as_string());
  if (!fields) return board_failure("Unknown board packet type");
  // Values keep their members in ascending byte order, so the first unknown key reported
  // is the one that sorts first.
  for (const auto& [key, value] : parsed->as_object()) {
    if (is_common_member(key)) continue;
    if (std::find(fields->begin(), fields->end(), key) == fields->end())
      return board_failure("Unknown board packet field: " + key);
  }
  for (std::string_view field : *fields)
    if (!parsed->find(field)) return board_failure("Missing board packet field: " + std::string(field));
  auto packet = records::decode_value<ClientPacket>(std::move(*parsed));
  if (!packet) return board_failure("Invalid board packet fields: " + packet.error().message);
  return std::move(*packet);
}

std::string_view packet_type(const ClientPacket& packet) { return kPacketTypes[packet.index()].type; }

base::Uuid packet_request_id(const ClientPacket& packet) {
  return std::visit([](const auto& p) { return p.requestId; }, static_cast<const records::board::ClientPacketVariant&>(packet));
}

std::uint8_t packet_schema_version(const ClientPacket& packet) {
  return std::visit([](const auto& p) { return p.schemaVersion; },
                    static_cast<const records::board::ClientPacketVariant&>(packet));
}

std::string exact_body_digest(std::string_view bytes) { return base::digest::blake3(bytes); }

base::Result<records::Value> verify_board_body(std::string_view body, std::string_view declared) {
  // The length is checked before any hashing or parsing.
  if (body.size() > kMaxExactBodyBytes) return board_failure("Board body exceeds 1MiB; no truncation permitted");
  if (exact_body_digest(body) != declared) return board_failure("Exact body BLAKE3 mismatch");
  auto parsed = records::parse_value(body);
  if (!parsed) return board_failure("Invalid exact body JSON: " + parsed.error().message);
  return std::move(*parsed);
}

base::Result<std::uint64_t> parse_canonical_u64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return board_failure("Invalid uint64 decimal");
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return board_failure("Invalid uint64 decimal");
  if (std::to_string(value) != text) return board_failure("Noncanonical uint64 decimal");
  return value;
}

bool canonical_less(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

std::optional<Failure> check_producer_capability(std::string_view offered) {
  if (offered == kProducerCapability) return std::nullopt;
  return new_board_operation_failure(
      "producer_hello", "producer_upgrade_required", "configuration",
      "Producer build " + std::string(offered) + " requires upgrade to " + std::string(kProducerCapability));
}

records::Value server_frame(std::string_view type, const std::optional<base::Uuid>& request_id) {
  Value frame = Value::object();
  frame.set("schemaVersion", Value(static_cast<std::uint64_t>(kBoardSchemaVersion)));
  frame.set("type", type);
  frame.set("requestId", request_id ? Value(request_id->str()) : Value());
  return frame;
}

records::Value hello_ack_frame(const base::Uuid& request_id) {
  Value frame = server_frame("board_cursor_ack", request_id);
  frame.set("cursor", "0");
  frame.set("meaning", "hello_authenticated");
  frame.set("producerBuildId", kProducerCapability);
  frame.set("capabilityPackets", Value(Value::Array{Value("board_capabilities")}));
  return frame;
}

std::optional<std::string> terminal_conflict_code(std::string_view failure_text) {
  auto failure = parse_cli_failure_envelope(failure_text);
  if (!failure || !failure->details || !failure->details->is_object()) return std::nullopt;
  const Value* status = failure->details->find("status");
  if (!status || !status->is_number()) return std::nullopt;
  const bool is_409 = (status->type() == Value::Type::unsigned_integer && status->as_u64() == 409) ||
                      (status->type() == Value::Type::floating && status->as_f64() == 409.0);
  if (!is_409) return std::nullopt;
  for (std::string_view code : kTerminalConflictCodes)
    if (failure->code == code) return failure->code;
  return std::nullopt;
}

base::Result<std::string> encode_board_frame(const records::Value& frame) {
  std::string text;
  text.reserve(128);
  text = records::to_text(frame);
  if (text.size() > kMaxFrameBytes) return board_failure("Outgoing board frame exceeds limit");
  text.push_back('\n');
  return text;
}

}  // namespace brisel::board
