// Records of the engine's work board: client packets, the source hello and producer
// registration, listener ownership, credentials and enrollment, the adoption manifest,
// source identity, the typed failure, the status summary and the collector's output.
// They live in their own namespace: `Hello` and `Registration` here are the board's,
// not the mesh packet's or the peer sessions'.
//
//   auto packet = records::decode_value<board::ClientPacket>(std::move(admitted));
//   std::string stored = records::encode_text(hello);   // sessions.hello column
#pragma once

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "engine/records/codec.hpp"
#include "engine/records/member_forms.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brisel::records::board {

struct SourceIdentity {
  base::Uuid filesystemUuid;
  std::string inode;
  std::string birthSeconds;
  std::string birthNanoseconds;
  std::string headerDigest;
  friend bool operator==(const SourceIdentity&, const SourceIdentity&) = default;
};

struct SourceAnchor {
  std::string length;
  std::string digest;
  friend bool operator==(const SourceAnchor&, const SourceAnchor&) = default;
};

struct Hello {
  std::string ownerId;
  base::Uuid boardId;
  base::Uuid deviceId;
  std::string sessionId;
  std::string managerId;
  std::string sourcePath;
  std::string sourceDevice;
  std::string sourceInode;
  std::optional<SourceIdentity> sourceIdentity;
  std::optional<SourceAnchor> sourceAnchor;
  uint32_t processPid = 0;
  std::string processStart;
  std::string buildId;
  std::string cursor;
  friend bool operator==(const Hello&, const Hello&) = default;
};

struct Zuzi {
  std::optional<base::Uuid> workspaceId;
  std::optional<base::Uuid> paneId;
  std::optional<base::Uuid> tabId;
  friend bool operator==(const Zuzi&, const Zuzi&) = default;
};

struct Registration {
  base::Uuid branchToken;
  std::string selectionGeneration;
  std::string workRevision;
  Zuzi zuzi;
  friend bool operator==(const Registration&, const Registration&) = default;
};

// ---- client packets (decoded only, from an admitted JSON value) ----

namespace packet {
struct BoardStatus {
  uint8_t schemaVersion = 0;
  base::Uuid requestId;
};
struct BoardAdmin {
  uint8_t schemaVersion = 0;
  base::Uuid requestId;
  std::string action;
};
struct BoardSource {
  uint8_t schemaVersion = 0;
  base::Uuid requestId;
  std::string sessionId;
  std::optional<Value> receipt;
};
struct BoardHello {
  uint8_t schemaVersion = 0;
  base::Uuid requestId;
  Hello hello;
};
struct BoardRegister {
  uint8_t schemaVersion = 0;
  base::Uuid requestId;
  Registration registration;
};
struct BoardSnapshot {
  uint8_t schemaVersion = 0;
  base::Uuid requestId;
  base::Uuid leaseId;
  base::Uuid branchToken;
  std::string workRevision;
  std::string exactBody;
  std::string bodyDigest;
};
struct BoardSubscribe {
  uint8_t schemaVersion = 0;
  base::Uuid requestId;
  base::Uuid leaseId;
  std::string cursor;
};
struct BoardResult {
  uint8_t schemaVersion = 0;
  base::Uuid requestId;
  base::Uuid leaseId;
  base::Uuid commandId;
  std::string commandDigest;
  std::string exactBody;
  std::string bodyDigest;
};
struct BoardApplyCheck {
  uint8_t schemaVersion = 0;
  base::Uuid requestId;
  base::Uuid leaseId;
  base::Uuid commandId;
  Value claim;
};
struct BoardCursorAck {
  uint8_t schemaVersion = 0;
  base::Uuid requestId;
  base::Uuid leaseId;
  std::string cursor;
};
}  // namespace packet

using ClientPacketVariant =
    std::variant<packet::BoardStatus, packet::BoardAdmin, packet::BoardSource, packet::BoardHello,
                 packet::BoardRegister, packet::BoardSnapshot, packet::BoardSubscribe, packet::BoardResult,
                 packet::BoardApplyCheck, packet::BoardCursorAck>;
struct ClientPacket : ClientPacketVariant {
  using ClientPacketVariant::ClientPacketVariant;
  ClientPacket() = default;
};

// ---- listener ownership ----

struct Identity {
  uint64_t device = 0;
  uint64_t inode = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

enum class OwnerPhase { prepared, bound };

struct Owner {
  uint8_t schemaVersion = 3;
  base::Uuid generation;
  uint32_t pid = 0;
  std::string processStart;
  uint32_t uid = 0;
  FilePath socketPath;
  Identity listenerLock;
  OwnerPhase phase = OwnerPhase::prepared;
  std::optional<Identity> socket;
  friend bool operator==(const Owner&, const Owner&) = default;
};
// The text of listener.owner.json; fails only for a socket path that is not UTF-8.
base::Result<std::string> encode_owner_text(const Owner& owner);

struct LegacyOwner {
  uint8_t schemaVersion = 0;
  uint32_t pid = 0;
  std::string processStart;
};

// ---- credentials and adoption (decoded only) ----

struct Enrollment {
  std::string ownerId;
  std::string boardId;
  std::optional<std::string> canonicalUrl;
  std::string keyVersion;
  int64_t authorizationExpiresAt = 0;
  bool readEnabled = false;
  bool deviceEnabled = false;
};

struct Config {
  uint8_t schemaVersion = 0;
  std::string deviceId;
  Value publicJwk;
  Value privateJwk;
  std::string serviceOrigin;
  std::optional<Enrollment> enrollment;
};

struct FenceBinding {
  uint8_t schemaVersion = 0;
  std::string ownerId;
  std::string boardId;
  std::string deviceId;
  std::string cloudCursor;
  std::string fenceId;
  std::string writerEpoch;
  std::string fenceReceipt;
  std::string fenceDigest;
};

// ---- failure, status, collection ----

struct Failure {
  uint8_t schemaVersion = 1;
  std::string type = "board_operation_error";
  std::string operation;
  std::string code;
  std::string class_;  // "class"
  std::string message;
  std::optional<std::string> remedy;
  std::optional<Value> details;
  friend bool operator==(const Failure&, const Failure&) = default;
};

// The board's status summary (written only).
struct Status {
  std::string custodyState;
  std::string deliveryState;
  std::string authorizationState;
  std::string transportState;
  std::string remoteBindingState;
  bool applyReady = false;
  std::optional<std::string> connectionId;
  std::optional<int64_t> connectionExpiresAt;
  std::optional<Failure> error;
  std::optional<Value> maintenance;
};

struct Watch {
  std::vector<std::string> sessionRoots;
  std::vector<std::string> directories;
};

// The board collector's output (decoded only).
struct Collection {
  uint8_t schemaVersion = 0;
  std::string boardId;
  std::string deviceId;
  std::vector<std::vector<Value>> batches;
  Usize collectionIssueCount;
  Watch watch;
};

const RecordSpec& record_spec(const SourceIdentity*);
const RecordSpec& record_spec(const SourceAnchor*);
const RecordSpec& record_spec(const Hello*);
const RecordSpec& record_spec(const Zuzi*);
const RecordSpec& record_spec(const Registration*);
const RecordSpec& record_spec(const packet::BoardStatus*);
const RecordSpec& record_spec(const packet::BoardAdmin*);
const RecordSpec& record_spec(const packet::BoardSource*);
const RecordSpec& record_spec(const packet::BoardHello*);
const RecordSpec& record_spec(const packet::BoardRegister*);
const RecordSpec& record_spec(const packet::BoardSnapshot*);
const RecordSpec& record_spec(const packet::BoardSubscribe*);
const RecordSpec& record_spec(const packet::BoardResult*);
const RecordSpec& record_spec(const packet::BoardApplyCheck*);
const RecordSpec& record_spec(const packet::BoardCursorAck*);
const EnumSpec& enum_spec(const ClientPacket*);
const RecordSpec& record_spec(const Identity*);
std::span<const std::string_view> enum_names(OwnerPhase);
const RecordSpec& record_spec(const Owner*);
const RecordSpec& record_spec(const LegacyOwner*);
const RecordSpec& record_spec(const Enrollment*);
const RecordSpec& record_spec(const Config*);
const RecordSpec& record_spec(const FenceBinding*);
const RecordSpec& record_spec(const Failure*);
const RecordSpec& record_spec(const Status*);
const RecordSpec& record_spec(const Watch*);
const RecordSpec& record_spec(const Collection*);

}  // namespace brisel::records::board
