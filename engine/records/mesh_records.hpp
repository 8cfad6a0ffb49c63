// Records of the engine's identity, mesh and daemon protocol: device keys and
// assertions, peer and endpoint addresses, the daemon's health answer and stream status,
// peer-session envelopes, receipts and frames, team messages and memory events, and the
// mesh packet that carries them.
//
//   auto packet = records::decode_text<MeshPacket>(line);   // one protocol line
//   if (auto* pong = std::get_if<MeshPacket::Pong>(&*packet)) show(pong->status);
//   send(records::encode_text(MeshPacket(MeshPacket::Ping{})) + "\n");
#pragma once

#include "engine/records/codec.hpp"
#include "engine/records/member_forms.hpp"

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brisel::records {

// ---- device identity ----

struct DeviceJwk {
  std::string kty;
  std::string crv;
  std::string x;
  std::string y;
  friend bool operator==(const DeviceJwk&, const DeviceJwk&) = default;
};
const RecordSpec& record_spec(const DeviceJwk*);

struct DeviceAssertion {
  std::string surface;
  DeviceJwk jwk;
  uint64_t timestamp = 0;
  std::string nonce;
  std::vector<std::string> capabilities;
  std::string signature;
  friend bool operator==(const DeviceAssertion&, const DeviceAssertion&) = default;
};
const RecordSpec& record_spec(const DeviceAssertion*);

// The key's RFC 7638 thumbprint ("jkt"): base64url, unpadded, of the SHA-256 of
// {"crv":..,"kty":..,"x":..,"y":..} written compactly in that order.
std::string jwk_thumbprint(const DeviceJwk& jwk);
// The text an assertion's signature covers: surface, thumbprint, timestamp, nonce and
// the capabilities joined with ",", all joined with ":".
std::string assertion_signing_text(const DeviceAssertion& assertion);

// One provider of shared skills in the identity service's directory (read only).
struct Provider {
  std::string device_jkt;
  std::optional<std::string> user_name;
  std::optional<std::string> device_name;
};
const RecordSpec& record_spec(const Provider*);

struct Person {
  std::string email;
  bool same = false;
  friend bool operator==(const Person&, const Person&) = default;
};
const RecordSpec& record_spec(const Person*);

// One connected mesh peer.
struct ZuduPeerInfo {
  std::string node_id;
  std::string device_id;
  uint64_t connected_secs = 0;
  std::optional<std::string> user_name;
  std::optional<std::string> device_name;
  std::optional<std::string> key_exchange;
  bool channel_bound = false;
  std::optional<Person> person;
  friend bool operator==(const ZuduPeerInfo&, const ZuduPeerInfo&) = default;
};
const RecordSpec& record_spec(const ZuduPeerInfo*);
using MeshPeerInfo = ZuduPeerInfo;

// ---- mesh endpoint addresses (node tickets) ----

struct MeshCustomLocation {
  uint64_t id = 0;
  ByteArray<"custom transport address bytes"> data;
  friend bool operator==(const MeshCustomLocation&, const MeshCustomLocation&) = default;
};
const RecordSpec& record_spec(const MeshCustomLocation*);

// One way to reach an endpoint: a relay URL, an IP socket address or a custom location.
// Written as an object with one member named "Relay", "Ip" or "Custom".
using MeshAddressEntry = std::variant<Url, SocketAddr, MeshCustomLocation>;
bool mesh_address_less(const MeshAddressEntry& a, const MeshAddressEntry& b);
template <>
struct Codec<MeshAddressEntry> {
  static void decode(Source& s, MeshAddressEntry& v);
  static void encode(Sink& k, const MeshAddressEntry& v);
  static bool is_none(const MeshAddressEntry&) { return false; }
};

struct NodeId {
  std::array<uint8_t, 32> bytes{};
  friend bool operator==(const NodeId&, const NodeId&) = default;
};
template <>
struct Codec<NodeId> {
  static void decode(Source& s, NodeId& v);
  static void encode(Sink& k, const NodeId& v);
  static bool is_none(const NodeId&) { return false; }
};

// The address set keeps each entry once, in the set's order (relays, IPs, custom).
struct MeshAddressSet {
  std::vector<MeshAddressEntry> entries;
  friend bool operator==(const MeshAddressSet&, const MeshAddressSet&) = default;
};
template <>
struct Codec<MeshAddressSet> {
  static void decode(Source& s, MeshAddressSet& v);
  static void encode(Sink& k, const MeshAddressSet& v);
  static bool is_none(const MeshAddressSet&) { return false; }
};

struct MeshPeerAddress {
  NodeId id;
  MeshAddressSet addrs;
  friend bool operator==(const MeshPeerAddress&, const MeshPeerAddress&) = default;
};
const RecordSpec& record_spec(const MeshPeerAddress*);

// "brisel-node:" and the base64url (no padding) of the address's compact JSON.
std::string encode_node_ticket(const MeshPeerAddress& address);

// ---- vector store telemetry ----

struct VectorTelemetry {
  std::optional<std::string> space_id;
  int64_t memory_vectors = 0;
  int64_t skill_vectors = 0;
  int64_t topic_count = 0;
  int64_t orphan_owned_rows = 0;
  std::optional<int64_t> last_consolidation_at;
  friend bool operator==(const VectorTelemetry&, const VectorTelemetry&) = default;
};
const RecordSpec& record_spec(const VectorTelemetry*);

struct IndexStats {
  std::string space_id;
  uint64_t embedded_memories = 0;
  uint64_t total_memories = 0;
  uint64_t embedded_skills = 0;
  uint64_t buckets_clustered = 0;
  uint64_t topics_created = 0;
  std::optional<std::string> full_store_algorithm;
};
const RecordSpec& record_spec(const IndexStats*);

struct EmbedGenerationCard {
  std::string modelId;
  std::string weightsPath;
  std::string serverBinary;
  std::string spaceId;
  uint64_t nativeDimensions = 0;
  uint64_t recommendedMrlDimensions = 0;
  std::string queryPrefix = "task: search result | query: ";
  std::string documentPrefix = "title: none | text: ";
  std::string defaultHost = "127.0.0.1";
  uint16_t defaultPort = 8131;
  std::vector<std::string> serverArgs;
};
const RecordSpec& record_spec(const EmbedGenerationCard*);

// ---- daemon health ----

struct Process {
  uint32_t pid = 0;
  std::string started_at;
  std::optional<std::string> kernel_started_at;
  bool local_memory_only = false;
  std::optional<std::string> sandboxed_mesh_peer_digest;
  std::string executable_path;
  std::string executable_digest;
  friend bool operator==(const Process&, const Process&) = default;
};
const RecordSpec& record_spec(const Process*);

struct LocalMemory {
  std::string status;
  std::string listener;
  std::optional<std::string> db_path;
  std::optional<std::string> vault_dir;
  std::optional<VectorTelemetry> vectors;
  friend bool operator==(const LocalMemory&, const LocalMemory&) = default;
};
const RecordSpec& record_spec(const LocalMemory*);

struct SharedSkills {
  enum class State { waiting, unbound, no_team_scopes, syncing, synced, partial, failed, no_providers };
  State state = State::waiting;
  std::optional<uint64_t> skill_count;
  std::optional<uint64_t> new_count;
  std::optional<uint64_t> updated_count;
  std::optional<uint64_t> synced_providers;
  std::optional<uint64_t> failed_providers;
  bool metadata_only = false;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> last_synced_at;
  std::optional<std::string> error;
  friend bool operator==(const SharedSkills&, const SharedSkills&) = default;
};
std::span<const std::string_view> enum_names(SharedSkills::State);
const RecordSpec& record_spec(const SharedSkills*);

struct AuthorityHealth {
  std::string state;
  std::optional<std::string> error;
  std::optional<int64_t> since;
  friend bool operator==(const AuthorityHealth&, const AuthorityHealth&) = default;
};
const RecordSpec& record_spec(const AuthorityHealth*);

// The data of the Pong packet.
struct HealthAnswer {
  uint64_t uptime_secs = 0;
  uint64_t connected_peers = 0;
  std::optional<uint64_t> remote_peers;
  std::optional<std::vector<ZuduPeerInfo>> peers;
  int64_t events_count = 0;
  std::string status = "ok";
  std::optional<std::string> db_path;
  std::optional<std::string> node_id;
  std::optional<std::string> ticket;
  std::vector<std::string> relay_urls;
  std::vector<std::string> direct_addresses;
  std::optional<Process> process;
  std::optional<LocalMemory> local_memory;
  std::optional<Value> board;
  std::optional<SharedSkills> shared_skills;
  std::optional<AuthorityHealth> mesh_authority;
  friend bool operator==(const HealthAnswer&, const HealthAnswer&) = default;
};
const RecordSpec& record_spec(const HealthAnswer*);

// What the command line prints for `health` (written only).
struct DaemonHealthReport {
  std::string status;
  std::string address;
  uint64_t uptime_secs = 0;
  uint64_t connected_peers = 0;
  std::optional<uint64_t> remote_peers;
  std::optional<std::vector<ZuduPeerInfo>> peers;
  int64_t events_count = 0;
  std::optional<std::string> db_path;
  std::optional<std::string> node_id;
  std::optional<std::string> ticket;
  std::vector<std::string> relay_urls;
  std::vector<std::string> direct_addresses;
  Process process;
  LocalMemory local_memory;
  Value board;
  std::optional<SharedSkills> shared_skills;
  std::optional<AuthorityHealth> mesh_authority;
};
const RecordSpec& record_spec(const DaemonHealthReport*);

// One row of the colleague list (written only).
struct Colleague {
  std::string email;
  std::string state;  // "allowed" or "denied"
  int64_t updated_at = 0;
};
const RecordSpec& record_spec(const Colleague*);

// ---- daemon failures and stream status (written only) ----

enum class DaemonErrorCode {
  connection_refused, connection_timeout, transport, read, write, response_timeout,
  response_closed, protocol, identity, db_mismatch, unhealthy, authorization
};
std::span<const std::string_view> enum_names(DaemonErrorCode);
enum class DaemonErrorState { unknown, recovering, blocked, fault };
std::span<const std::string_view> enum_names(DaemonErrorState);
enum class StreamState { attached, closed, error };
std::span<const std::string_view> enum_names(StreamState);

struct StreamStatus {
  uint32_t schemaVersion = 1;
  std::string operation = "stream";
  StreamState state = StreamState::attached;
  std::string address;
  bool connectionEstablished = false;
  std::optional<DaemonErrorCode> code;
  std::optional<Process> process;
  std::optional<std::string> processSource;
  std::optional<Value> error;
};
const RecordSpec& record_spec(const StreamStatus*);

// ---- peer sessions ----

struct Envelope {
  std::string id;
  std::optional<std::string> request_id;
  std::string from_device_id;
  std::string from_session_id;
  std::string from_slug;
  std::string target_device_id;
  std::string target_session_id;
  std::string target_slug;
  std::optional<std::string> reply_to;
  std::string delivery;
  int64_t created_at = 0;
  Value payload;
  friend bool operator==(const Envelope&, const Envelope&) = default;
};
const RecordSpec& record_spec(const Envelope*);

struct Session {
  std::string session_id;
  std::string slug;
  std::optional<std::string> name;
  bool online = false;
  int64_t updated_at = 0;
  friend bool operator==(const Session&, const Session&) = default;
};
const RecordSpec& record_spec(const Session*);

// A local session as registered with the engine: a Session and facts about its process
// (read only, from an object).
struct Registration {
  Session session;
  std::optional<uint32_t> pid;
  std::optional<std::string> started_at;
  std::optional<std::string> cwd;
};
const RecordSpec& record_spec(const Registration*);

struct Receipt {
  std::string from_device_id;
  std::string id;
  std::string from_session_id;
  std::string target_device_id;
  std::string target_session_id;
  std::string state;
  int64_t seq = 0;
  std::optional<std::string> reason;
  std::optional<Value> redirect_to;
  std::optional<std::string> runtime_id;
  std::optional<std::string> admission_entry_id;
  std::optional<std::string> native_entry_id;
  std::optional<int64_t> delivered_at;
  std::optional<std::string> error;
  friend bool operator==(const Receipt&, const Receipt&) = default;
};
const RecordSpec& record_spec(const Receipt*);

// One step of the peer-session exchange, tagged by "op".
namespace frame {
struct Directory {
  std::string id;
  friend bool operator==(const Directory&, const Directory&) = default;
};
struct DirectoryResult {
  std::string id;
  std::vector<Session> sessions;
  std::optional<std::string> error;
  friend bool operator==(const DirectoryResult&, const DirectoryResult&) = default;
};
struct Deliver {
  Envelope envelope;
  friend bool operator==(const Deliver&, const Deliver&) = default;
};
struct Stored {
  std::string id;
  std::string digest;
  std::optional<std::string> error;
  bool retryable = false;
  friend bool operator==(const Stored&, const Stored&) = default;
};
struct ReceiptFrame {
  Receipt receipt;
  friend bool operator==(const ReceiptFrame&, const ReceiptFrame&) = default;
};
struct ReceiptStored {
  std::string from_device_id;
  std::string id;
  int64_t seq = 0;
  friend bool operator==(const ReceiptStored&, const ReceiptStored&) = default;
};
const RecordSpec& record_spec(const Directory*);
const RecordSpec& record_spec(const DirectoryResult*);
const RecordSpec& record_spec(const Deliver*);
const RecordSpec& record_spec(const Stored*);
const RecordSpec& record_spec(const ReceiptFrame*);
const RecordSpec& record_spec(const ReceiptStored*);
}  // namespace frame

struct Frame : std::variant<frame::Directory, frame::DirectoryResult, frame::Deliver, frame::Stored,
                            frame::ReceiptFrame, frame::ReceiptStored> {
  using variant::variant;
  Frame() = default;
};
const EnumSpec& enum_spec(const Frame*);

// ---- team messages and memory events ----

struct EventAuthor {
  DeviceJwk key;
  std::string scheme;
  std::string grant;
  std::string signature;
  friend bool operator==(const EventAuthor&, const EventAuthor&) = default;
};
const RecordSpec& record_spec(const EventAuthor*);

struct EventRecord {
  int64_t id = 0;
  std::string event_id;
  std::string uri;
  std::string action;
  std::string payload;
  int64_t timestamp = 0;
  std::string origin_device;
  std::string signature;
  std::optional<EventAuthor> author;
  friend bool operator==(const EventRecord&, const EventRecord&) = default;
};
const RecordSpec& record_spec(const EventRecord*);

struct TeamMessage {
  int64_t id = 0;
  std::string scope;
  std::string channel;
  std::string sender;
  std::string content;
  int64_t timestamp = 0;
  friend bool operator==(const TeamMessage&, const TeamMessage&) = default;
};
const RecordSpec& record_spec(const TeamMessage*);

// ---- the mesh packet ----

namespace packet {
struct Hello {
  std::string device_id;
  std::string version;
  std::optional<DeviceAssertion> assertion;
  std::vector<std::string> subscribe;
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct AuthResult {
  bool authenticated = false;
  std::optional<std::string> error;
  std::optional<std::string> device_id;
  std::optional<DeviceAssertion> assertion;
  friend bool operator==(const AuthResult&, const AuthResult&) = default;
};
struct SessionRequest {
  std::string id;
  std::string op;
  Value input;
  friend bool operator==(const SessionRequest&, const SessionRequest&) = default;
};
struct SessionResult {
  std::string id;
  Value result;
  friend bool operator==(const SessionResult&, const SessionResult&) = default;
};
struct MessageResult {
  int64_t id = 0;
  std::optional<int64_t> stored_id;
  std::optional<std::string> error;
  std::optional<std::string> scope;
  friend bool operator==(const MessageResult&, const MessageResult&) = default;
};
struct CatalogChanged {
  int64_t generation = 0;
  friend bool operator==(const CatalogChanged&, const CatalogChanged&) = default;
};
struct PeerConnected {
  std::string node_id;
  friend bool operator==(const PeerConnected&, const PeerConnected&) = default;
};
struct SessionInboxChanged {
  std::string session_id;
  friend bool operator==(const SessionInboxChanged&, const SessionInboxChanged&) = default;
};
struct ConnectPeer {
  std::string target;
  friend bool operator==(const ConnectPeer&, const ConnectPeer&) = default;
};
struct ConnectResult {
  bool success = false;
  std::optional<std::string> error;
  std::optional<std::string> node_id;
  friend bool operator==(const ConnectResult&, const ConnectResult&) = default;
};
const RecordSpec& record_spec(const Hello*);
const RecordSpec& record_spec(const AuthResult*);
const RecordSpec& record_spec(const SessionRequest*);
const RecordSpec& record_spec(const SessionResult*);
const RecordSpec& record_spec(const MessageResult*);
const RecordSpec& record_spec(const CatalogChanged*);
const RecordSpec& record_spec(const PeerConnected*);
const RecordSpec& record_spec(const SessionInboxChanged*);
const RecordSpec& record_spec(const ConnectPeer*);
const RecordSpec& record_spec(const ConnectResult*);
}  // namespace packet

// Variant order is the packet's: Hello, AuthResult, PeerSession, SessionRequest,
// SessionResult, Message, MessageResult, CatalogChanged, PeerConnected,
// SessionInboxChanged, Ping, Pong, ConnectPeer, ConnectResult.
using MeshPacketVariant =
    std::variant<packet::Hello, packet::AuthResult, Frame, packet::SessionRequest, packet::SessionResult,
                 TeamMessage, packet::MessageResult, packet::CatalogChanged, packet::PeerConnected,
                 packet::SessionInboxChanged, Unit, HealthAnswer, packet::ConnectPeer, packet::ConnectResult>;
struct MeshPacket : MeshPacketVariant {
  using MeshPacketVariant::MeshPacketVariant;
  MeshPacket() = default;
  using Hello = packet::Hello;
  using Ping = Unit;
  using Pong = HealthAnswer;
};
const EnumSpec& enum_spec(const MeshPacket*);

}  // namespace brisel::records
