// The board socket's wire format: one JSON object per line, the client packets with their
// exact refusal texts, exact bodies and their BLAKE3 digests, canonical unsigned decimals,
// and the frames the server writes back.
//
//   auto packet = board::decode_client_packet(line);      // or the refusal text
//   auto body = board::verify_board_body(p.exactBody, p.bodyDigest);
//   auto text = board::encode_board_frame(board::hello_ack_frame(p.requestId));
//
// Everything here is pure computation on values and may run on any thread. Errors are
// base::Error values whose message is the refusal text (code "BOARD_FAILURE").
#pragma once

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "engine/board/failure_record.hpp"
#include "engine/records/board_records.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brisel::board {

using records::board::ClientPacket;
using records::board::Hello;
using records::board::Registration;
using records::board::Zuzi;

// The longest line in either direction, without its line feed.
inline constexpr std::size_t kMaxFrameBytes = 4194304;
// The longest exact body a packet may carry.
inline constexpr std::size_t kMaxExactBodyBytes = 1048576;
// The control protocol version producers build against.
inline constexpr std::string_view kProducerCapability = "pi-kestrum-board-control-v3";
inline constexpr std::uint8_t kBoardSchemaVersion = 2;

// The type's own members ("fields"), in table order; nullopt for an unknown type.
std::optional<std::span<const std::string_view>> required_packet_fields(std::string_view type);

// One received line into a typed packet, or the first refusal: "Invalid board JSON: ...",
// "Board packet must be object", "Board packet type absent", "Unknown board packet type",
// "Unknown board packet field: <key>", "Missing board packet field: <field>", "Invalid
// board packet fields: ...". The schema version is the caller's check.
base::Result<ClientPacket> decode_client_packet(std::string_view line);

// The packet's type text and request ID.
std::string_view packet_type(const ClientPacket& packet);
base::Uuid packet_request_id(const ClientPacket& packet);
std::uint8_t packet_schema_version(const ClientPacket& packet);

// "blake3:" and the 64 lower-case hexadecimal digits of the BLAKE3 hash of the bytes.
std::string exact_body_digest(std::string_view bytes);

// The parsed body when it is at most 1 MiB, its digest equals `declared` byte for byte
// and it is JSON; else "Board body exceeds 1MiB; no truncation permitted", "Exact body
// BLAKE3 mismatch" or "Invalid exact body JSON: ...".
base::Result<records::Value> verify_board_body(std::string_view body, std::string_view declared);

// The shortest decimal text of an unsigned 64-bit number; else "Invalid uint64 decimal"
// or "Noncanonical uint64 decimal" (a leading "+" or zeros).
base::Result<std::uint64_t> parse_canonical_u64(std::string_view text);
// Canonical decimals compare numerically: shorter text first, then by text.
bool canonical_less(std::string_view a, std::string_view b);

// Nothing for exactly kProducerCapability, else the producer_upgrade_required failure.
std::optional<Failure> check_producer_capability(std::string_view offered);

// The answer to an admitted hello.
records::Value hello_ack_frame(const base::Uuid& request_id);
// A frame with the common members: schemaVersion 2, type, requestId (null when none).
records::Value server_frame(std::string_view type, const std::optional<base::Uuid>& request_id);

// The failure's code when the failure text decodes, its details carry "status" 409 and the
// code is one of the definitive conflicts; nothing otherwise.
std::optional<std::string> terminal_conflict_code(std::string_view failure_text);

// A frame as one line: compact, keys in byte order, a line feed at the end. A text over
// kMaxFrameBytes is refused with "Outgoing board frame exceeds limit".
base::Result<std::string> encode_board_frame(const records::Value& frame);

}  // namespace brisel::board
