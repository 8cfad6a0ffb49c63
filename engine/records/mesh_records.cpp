#include "engine/records/mesh_records.hpp"

#include "engine/records/record_macros.hpp"

#include "base/digest.hpp"
#include "engine/records/writer.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <tuple>

namespace brisel::records {

// ---- device identity ----

BRISEL_RECORD(DeviceJwk, "struct DeviceJwk", Unknown::skip,
              req<&DeviceJwk::kty>("kty"), req<&DeviceJwk::crv>("crv"), req<&DeviceJwk::x>("x"),
              req<&DeviceJwk::y>("y"))

BRISEL_RECORD(DeviceAssertion, "struct DeviceAssertion", Unknown::skip,
              req<&DeviceAssertion::surface>("surface"), req<&DeviceAssertion::jwk>("jwk"),
              req<&DeviceAssertion::timestamp>("timestamp"), req<&DeviceAssertion::nonce>("nonce"),
              req<&DeviceAssertion::capabilities>("capabilities"), req<&DeviceAssertion::signature>("signature"))

std::string jwk_thumbprint(const DeviceJwk& jwk) {
  TextSink sink;
  sink.begin_object();
  sink.key("crv");
  sink.string(jwk.crv);
  sink.key("kty");
  sink.string(jwk.kty);
  sink.key("x");
  sink.string(jwk.x);
  sink.key("y");
  sink.string(jwk.y);
  sink.end_object();
  auto hash = base::digest::sha256_bytes(sink.take());
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()));
}

std::string assertion_signing_text(const DeviceAssertion& a) {
  std::string caps;
  for (size_t i = 0; i < a.capabilities.size(); ++i) caps += (i ? "," : "") + a.capabilities[i];
  return a.surface + ":" + jwk_thumbprint(a.jwk) + ":" + std::to_string(a.timestamp) + ":" + a.nonce + ":" + caps;
}

namespace {
// The labels of a provider sit beside its thumbprint and are read from the members
// set aside once the object has ended.
const RecordSpec& provider_labels() {
  static const RecordSpec spec("struct Provider", Unknown::skip,
                               {opt<&Provider::user_name>("user_name"), opt<&Provider::device_name>("device_name")});
  return spec;
}
}  // namespace

BRISEL_RECORD_NO_ARRAY(Provider, "struct Provider", Unknown::skip, req<&Provider::device_jkt>("device_jkt"),
                       flatten_view<provider_labels>())

BRISEL_RECORD(Person, "struct Person", Unknown::skip, req<&Person::email>("email"), req<&Person::same>("same"))

BRISEL_RECORD(ZuduPeerInfo, "struct ZuduPeerInfo", Unknown::skip, req<&ZuduPeerInfo::node_id>("node_id"),
              req<&ZuduPeerInfo::device_id>("device_id"), req<&ZuduPeerInfo::connected_secs>("connected_secs"),
              omit<&ZuduPeerInfo::user_name>("user_name"), omit<&ZuduPeerInfo::device_name>("device_name"),
              omit<&ZuduPeerInfo::key_exchange>("key_exchange"), def<&ZuduPeerInfo::channel_bound>("channel_bound"),
              omit<&ZuduPeerInfo::person>("person"))

// ---- mesh endpoint addresses ----

BRISEL_RECORD(MeshCustomLocation, "struct MeshCustomLocation", Unknown::skip,
              req<&MeshCustomLocation::id>("id"), req<&MeshCustomLocation::data>("data"))

BRISEL_RECORD(MeshPeerAddress, "struct MeshPeerAddress", Unknown::skip, req<&MeshPeerAddress::id>("id"),
              req<&MeshPeerAddress::addrs>("addrs"))

namespace {

constexpr std::string_view kAddressKinds[] = {"Relay", "Ip", "Custom"};

// Sort key of an IP socket address: IPv4 before IPv6, then address bytes, then port.
std::tuple<int, std::array<uint8_t, 16>, unsigned> ip_key(const SocketAddr& a) {
  std::array<uint8_t, 16> bytes{};
  std::string_view t = a.text;
  size_t colon = t.rfind(':');
  unsigned port = static_cast<unsigned>(std::stoul(std::string(t.substr(colon + 1))));
  if (!t.empty() && t.front() == '[') {
    std::string host(t.substr(1, colon - 2));
    inet_pton(AF_INET6, host.c_str(), bytes.data());
    return {6, bytes, port};
  }
  std::string host(t.substr(0, colon));
  inet_pton(AF_INET, host.c_str(), bytes.data());
  return {4, bytes, port};
}

bool custom_less(const MeshCustomLocation& a, const MeshCustomLocation& b) {
  if (a.id != b.id) return a.id < b.id;
  const auto& x = a.data.bytes;
  const auto& y = b.data.bytes;
  // Short data (up to 30 bytes) first, by length then bytes; longer data by bytes.
  bool x_short = x.size() <= 30, y_short = y.size() <= 30;
  if (x_short != y_short) return x_short;
  if (x_short && x.size() != y.size()) return x.size() < y.size();
  return x < y;
}

}  // namespace

bool mesh_address_less(const MeshAddressEntry& a, const MeshAddressEntry& b) {
  if (a.index() != b.index()) return a.index() < b.index();
  switch (a.index()) {
    case 0: return std::get<0>(a).href < std::get<0>(b).href;
    case 1: return ip_key(std::get<1>(a)) < ip_key(std::get<1>(b));
    default: return custom_less(std::get<2>(a), std::get<2>(b));
  }
}

void Codec<MeshAddressEntry>::decode(Source& s, MeshAddressEntry& v) {
  std::string name;
  bool with_content = s.open_enum(name);
  size_t kind = std::find(std::begin(kAddressKinds), std::end(kAddressKinds), name) - std::begin(kAddressKinds);
  if (kind == 3) s.fail_here(msg::unknown_variant(name, kAddressKinds));
  if (!with_content) s.fail_here("invalid type: unit variant, expected newtype variant");
  s.member_value();
  switch (kind) {
    case 0: Codec<Url>::decode(s, v.emplace<0>()); break;
    case 1: Codec<SocketAddr>::decode(s, v.emplace<1>()); break;
    default: Codec<MeshCustomLocation>::decode(s, v.emplace<2>()); break;
  }
  s.close_enum();
}

void Codec<MeshAddressEntry>::encode(Sink& k, const MeshAddressEntry& v) {
  k.begin_object();
  k.key(kAddressKinds[v.index()]);
  switch (v.index()) {
    case 0: Codec<Url>::encode(k, std::get<0>(v)); break;
    case 1: Codec<SocketAddr>::encode(k, std::get<1>(v)); break;
    default: Codec<MeshCustomLocation>::encode(k, std::get<2>(v)); break;
  }
  k.end_object();
}

void Codec<MeshAddressSet>::decode(Source& s, MeshAddressSet& v) {
  std::vector<MeshAddressEntry> read;
  Codec<std::vector<MeshAddressEntry>>::decode(s, read);
  std::stable_sort(read.begin(), read.end(), mesh_address_less);
  v.entries.clear();
  for (auto& e : read)
    if (v.entries.empty() || mesh_address_less(v.entries.back(), e)) v.entries.push_back(std::move(e));
}

void Codec<MeshAddressSet>::encode(Sink& k, const MeshAddressSet& v) {
  Codec<std::vector<MeshAddressEntry>>::encode(k, v.entries);
}

namespace {

std::optional<std::array<uint8_t, 32>> node_id_from_text(std::string_view t) {
  std::array<uint8_t, 32> out{};
  if (t.size() == 64) {
    if (!is_lower_hex(t)) return std::nullopt;
    for (size_t i = 0; i < 32; ++i) {
      auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
      out[i] = static_cast<uint8_t>(nibble(t[2 * i]) * 16 + nibble(t[2 * i + 1]));
    }
    return out;
  }
  // RFC 4648 base32, either case, no padding.
  if (t.size() != 52) return std::nullopt;
  uint64_t acc = 0;
  int bits = 0;
  size_t n = 0;
  for (char c : t) {
    char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    int v;
    if (u >= 'A' && u <= 'Z') v = u - 'A';
    else if (u >= '2' && u <= '7') v = u - '2' + 26;
    else return std::nullopt;
    acc = (acc << 5) | static_cast<uint64_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      if (n >= 32) return std::nullopt;
      out[n++] = static_cast<uint8_t>((acc >> bits) & 0xFF);
    }
  }
  if (n != 32 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

void Codec<NodeId>::decode(Source& s, NodeId& v) {
  std::string text = s.string("a string");
  auto bytes = node_id_from_text(text);
  if (!bytes) fail("invalid node id: expected 64 lowercase hexadecimal digits or 52 base32 characters");
  v.bytes = *bytes;
}

void Codec<NodeId>::encode(Sink& k, const NodeId& v) {
  k.string(std::string_view(base::digest::to_hex(v.bytes)));
}

std::string encode_node_ticket(const MeshPeerAddress& address) {
  return "brisel-node:" + base64url_encode(encode_text(address));
}

// ---- vector store telemetry ----

BRISEL_RECORD(VectorTelemetry, "struct VectorTelemetry", Unknown::skip,
              opt<&VectorTelemetry::space_id>("space_id"), req<&VectorTelemetry::memory_vectors>("memory_vectors"),
              req<&VectorTelemetry::skill_vectors>("skill_vectors"), req<&VectorTelemetry::topic_count>("topic_count"),
              req<&VectorTelemetry::orphan_owned_rows>("orphan_owned_rows"),
              opt<&VectorTelemetry::last_consolidation_at>("last_consolidation_at"))

BRISEL_RECORD(IndexStats, "struct IndexStats", Unknown::skip, req<&IndexStats::space_id>("space_id"),
              req<&IndexStats::embedded_memories>("embedded_memories"),
              req<&IndexStats::total_memories>("total_memories"), req<&IndexStats::embedded_skills>("embedded_skills"),
              req<&IndexStats::buckets_clustered>("buckets_clustered"),
              req<&IndexStats::topics_created>("topics_created"),
              opt<&IndexStats::full_store_algorithm>("full_store_algorithm"))

BRISEL_RECORD(EmbedGenerationCard, "struct EmbedGenerationCard", Unknown::skip,
              req<&EmbedGenerationCard::modelId>("modelId"), req<&EmbedGenerationCard::weightsPath>("weightsPath"),
              req<&EmbedGenerationCard::serverBinary>("serverBinary"), req<&EmbedGenerationCard::spaceId>("spaceId"),
              req<&EmbedGenerationCard::nativeDimensions>("nativeDimensions"),
              req<&EmbedGenerationCard::recommendedMrlDimensions>("recommendedMrlDimensions"),
              def<&EmbedGenerationCard::queryPrefix>("queryPrefix"),
              def<&EmbedGenerationCard::documentPrefix>("documentPrefix"),
              def<&EmbedGenerationCard::defaultHost>("defaultHost"), def<&EmbedGenerationCard::defaultPort>("defaultPort"),
              def<&EmbedGenerationCard::serverArgs>("serverArgs"))

// ---- daemon health ----

BRISEL_RECORD(Process, "struct Process", Unknown::skip, req<&Process::pid>("pid"),
              req<&Process::started_at>("started_at"), def<&Process::kernel_started_at>("kernel_started_at"),
              def<&Process::local_memory_only>("local_memory_only"),
              omit<&Process::sandboxed_mesh_peer_digest>("sandboxed_mesh_peer_digest"),
              req<&Process::executable_path>("executable_path"),
              req<&Process::executable_digest>("executable_digest"))

BRISEL_RECORD(LocalMemory, "struct LocalMemory", Unknown::skip, req<&LocalMemory::status>("status"),
              req<&LocalMemory::listener>("listener"), opt<&LocalMemory::db_path>("db_path"),
              opt<&LocalMemory::vault_dir>("vault_dir"), omit<&LocalMemory::vectors>("vectors"))

BRISEL_ENUM_NAMES(SharedSkills::State, "waiting", "unbound", "no_team_scopes", "syncing", "synced", "partial",
                  "failed", "no_providers")

BRISEL_RECORD(SharedSkills, "struct SharedSkills", Unknown::skip, req<&SharedSkills::state>("state"),
              opt<&SharedSkills::skill_count>("skill_count"), opt<&SharedSkills::new_count>("new_count"),
              opt<&SharedSkills::updated_count>("updated_count"),
              opt<&SharedSkills::synced_providers>("synced_providers"),
              opt<&SharedSkills::failed_providers>("failed_providers"),
              req<&SharedSkills::metadata_only>("metadata_only"), opt<&SharedSkills::started_at>("started_at"),
              opt<&SharedSkills::completed_at>("completed_at"), opt<&SharedSkills::last_synced_at>("last_synced_at"),
              opt<&SharedSkills::error>("error"))

BRISEL_RECORD(AuthorityHealth, "struct AuthorityHealth", Unknown::skip, req<&AuthorityHealth::state>("state"),
              omit<&AuthorityHealth::error>("error"), omit<&AuthorityHealth::since>("since"))

BRISEL_RECORD_NO_ARRAY(HealthAnswer, "struct HealthAnswer", Unknown::skip,
                       def<&HealthAnswer::uptime_secs>("uptime_secs"),
                       def<&HealthAnswer::connected_peers>("connected_peers"),
                       def<&HealthAnswer::remote_peers>("remote_peers"), omit<&HealthAnswer::peers>("peers"),
                       def<&HealthAnswer::events_count>("events_count"), def<&HealthAnswer::status>("status"),
                       def<&HealthAnswer::db_path>("db_path"), def<&HealthAnswer::node_id>("node_id"),
                       def<&HealthAnswer::ticket>("ticket"), def<&HealthAnswer::relay_urls>("relay_urls"),
                       def<&HealthAnswer::direct_addresses>("direct_addresses"),
                       def<&HealthAnswer::process>("process"), def<&HealthAnswer::local_memory>("local_memory"),
                       def<&HealthAnswer::board>("board"), omit<&HealthAnswer::shared_skills>("shared_skills"),
                       omit<&HealthAnswer::mesh_authority>("mesh_authority"))

BRISEL_RECORD(DaemonHealthReport, "struct DaemonHealthReport", Unknown::skip,
              req<&DaemonHealthReport::status>("status"), req<&DaemonHealthReport::address>("address"),
              req<&DaemonHealthReport::uptime_secs>("uptime_secs"),
              req<&DaemonHealthReport::connected_peers>("connected_peers"),
              opt<&DaemonHealthReport::remote_peers>("remote_peers"), omit<&DaemonHealthReport::peers>("peers"),
              req<&DaemonHealthReport::events_count>("events_count"), opt<&DaemonHealthReport::db_path>("db_path"),
              opt<&DaemonHealthReport::node_id>("node_id"), opt<&DaemonHealthReport::ticket>("ticket"),
              req<&DaemonHealthReport::relay_urls>("relay_urls"),
              req<&DaemonHealthReport::direct_addresses>("direct_addresses"),
              req<&DaemonHealthReport::process>("process"), req<&DaemonHealthReport::local_memory>("local_memory"),
              req<&DaemonHealthReport::board>("board"), omit<&DaemonHealthReport::shared_skills>("shared_skills"),
              omit<&DaemonHealthReport::mesh_authority>("mesh_authority"))

BRISEL_RECORD(Colleague, "struct Colleague", Unknown::skip, req<&Colleague::email>("email"),
              req<&Colleague::state>("state"), req<&Colleague::updated_at>("updated_at"))

// ---- daemon failures and stream status ----

BRISEL_ENUM_NAMES(DaemonErrorCode, "connection_refused", "connection_timeout", "transport", "read", "write",
                  "response_timeout", "response_closed", "protocol", "identity", "db_mismatch", "unhealthy",
                  "authorization")
BRISEL_ENUM_NAMES(DaemonErrorState, "unknown", "recovering", "blocked", "fault")
BRISEL_ENUM_NAMES(StreamState, "attached", "closed", "error")

BRISEL_RECORD(StreamStatus, "struct StreamStatus", Unknown::skip,
              req<&StreamStatus::schemaVersion>("schemaVersion"), req<&StreamStatus::operation>("operation"),
              req<&StreamStatus::state>("state"), req<&StreamStatus::address>("address"),
              req<&StreamStatus::connectionEstablished>("connectionEstablished"), omit<&StreamStatus::code>("code"),
              omit<&StreamStatus::process>("process"), omit<&StreamStatus::processSource>("processSource"),
              omit<&StreamStatus::error>("error"))

// ---- peer sessions ----

BRISEL_RECORD(Envelope, "struct Envelope", Unknown::refuse, req<&Envelope::id>("id"),
              def<&Envelope::request_id>("request_id"), req<&Envelope::from_device_id>("from_device_id"),
              req<&Envelope::from_session_id>("from_session_id"), req<&Envelope::from_slug>("from_slug"),
              req<&Envelope::target_device_id>("target_device_id"),
              req<&Envelope::target_session_id>("target_session_id"), req<&Envelope::target_slug>("target_slug"),
              def<&Envelope::reply_to>("reply_to"), req<&Envelope::delivery>("delivery"),
              req<&Envelope::created_at>("created_at"), req<&Envelope::payload>("payload"))

BRISEL_RECORD(Session, "struct Session", Unknown::skip, req<&Session::session_id>("session_id"),
              req<&Session::slug>("slug"), def<&Session::name>("name"), def<&Session::online>("online"),
              def<&Session::updated_at>("updated_at"))

BRISEL_RECORD_NO_ARRAY(Registration, "struct Registration", Unknown::skip, opt<&Registration::pid>("pid"),
                       opt<&Registration::started_at>("started_at"), opt<&Registration::cwd>("cwd"),
                       flatten<&Registration::session>())

BRISEL_RECORD(Receipt, "struct Receipt", Unknown::skip, req<&Receipt::from_device_id>("from_device_id"),
              req<&Receipt::id>("id"), req<&Receipt::from_session_id>("from_session_id"),
              req<&Receipt::target_device_id>("target_device_id"),
              req<&Receipt::target_session_id>("target_session_id"), req<&Receipt::state>("state"),
              def<&Receipt::seq>("seq"), def<&Receipt::reason>("reason"), def<&Receipt::redirect_to>("redirect_to"),
              def<&Receipt::runtime_id>("runtime_id"), def<&Receipt::admission_entry_id>("admission_entry_id"),
              def<&Receipt::native_entry_id>("native_entry_id"), def<&Receipt::delivered_at>("delivered_at"),
              def<&Receipt::error>("error"))

namespace frame {
BRISEL_RECORD(Directory, "struct variant Frame::Directory", Unknown::refuse, req<&Directory::id>("id"))
BRISEL_RECORD(DirectoryResult, "struct variant Frame::DirectoryResult", Unknown::refuse,
              req<&DirectoryResult::id>("id"), req<&DirectoryResult::sessions>("sessions"),
              opt<&DirectoryResult::error>("error"))
BRISEL_RECORD(Deliver, "struct variant Frame::Deliver", Unknown::refuse, req<&Deliver::envelope>("envelope"))
BRISEL_RECORD(Stored, "struct variant Frame::Stored", Unknown::refuse, req<&Stored::id>("id"),
              req<&Stored::digest>("digest"), opt<&Stored::error>("error"), req<&Stored::retryable>("retryable"))
BRISEL_RECORD(ReceiptFrame, "struct variant Frame::Receipt", Unknown::refuse, req<&ReceiptFrame::receipt>("receipt"))
BRISEL_RECORD(ReceiptStored, "struct variant Frame::ReceiptStored", Unknown::refuse,
              req<&ReceiptStored::from_device_id>("from_device_id"), req<&ReceiptStored::id>("id"),
              req<&ReceiptStored::seq>("seq"))
}  // namespace frame

const EnumSpec& enum_spec(const Frame*) {
  using V = Frame::variant;
  static const EnumSpec spec("Frame", EnumForm::tagged, "op", "",
                             {variant<V, 0>("directory"), variant<V, 1>("directory_result"), variant<V, 2>("deliver"),
                              variant<V, 3>("stored"), variant<V, 4>("receipt"), variant<V, 5>("receipt_stored")},
                             variant_index<V>);
  return spec;
}

// ---- team messages and memory events ----

BRISEL_RECORD(EventAuthor, "struct EventAuthor", Unknown::skip, req<&EventAuthor::key>("key"),
              req<&EventAuthor::scheme>("scheme"), req<&EventAuthor::grant>("grant"),
              req<&EventAuthor::signature>("signature"))

BRISEL_RECORD(EventRecord, "struct EventRecord", Unknown::skip, req<&EventRecord::id>("id"),
              req<&EventRecord::event_id>("event_id"), req<&EventRecord::uri>("uri"),
              req<&EventRecord::action>("action"), req<&EventRecord::payload>("payload"),
              req<&EventRecord::timestamp>("timestamp"), req<&EventRecord::origin_device>("origin_device"),
              req<&EventRecord::signature>("signature"),
              field<&EventRecord::author>("author", Presence::optional, Write::omit_if_none))

BRISEL_RECORD(TeamMessage, "struct TeamMessage", Unknown::skip, req<&TeamMessage::id>("id"),
              def<&TeamMessage::scope>("scope"), req<&TeamMessage::channel>("channel"),
              req<&TeamMessage::sender>("sender"), req<&TeamMessage::content>("content"),
              req<&TeamMessage::timestamp>("timestamp"))

// ---- the mesh packet ----

namespace packet {
BRISEL_RECORD(Hello, "struct variant MeshPacket::Hello", Unknown::skip, req<&Hello::device_id>("device_id"),
              req<&Hello::version>("version"), opt<&Hello::assertion>("assertion"),
              field<&Hello::subscribe>("subscribe", Presence::defaulted, Write::omit_if_none))
BRISEL_RECORD(AuthResult, "struct variant MeshPacket::AuthResult", Unknown::skip, req<&AuthResult::authenticated>("authenticated"),
              opt<&AuthResult::error>("error"), opt<&AuthResult::device_id>("device_id"),
              opt<&AuthResult::assertion>("assertion"))
BRISEL_RECORD(SessionRequest, "struct variant MeshPacket::SessionRequest", Unknown::skip, req<&SessionRequest::id>("id"),
              req<&SessionRequest::op>("op"), req<&SessionRequest::input>("input"))
BRISEL_RECORD(SessionResult, "struct variant MeshPacket::SessionResult", Unknown::skip, req<&SessionResult::id>("id"),
              req<&SessionResult::result>("result"))
BRISEL_RECORD_NO_ARRAY(MessageResult, "struct variant MeshPacket::MessageResult", Unknown::skip, req<&MessageResult::id>("id"),
              opt<&MessageResult::stored_id>("stored_id"), opt<&MessageResult::error>("error"),
              omit<&MessageResult::scope>("scope"))
BRISEL_RECORD_NO_ARRAY(CatalogChanged, "struct variant MeshPacket::CatalogChanged", Unknown::skip,
              req<&CatalogChanged::generation>("generation"))
BRISEL_RECORD_NO_ARRAY(PeerConnected, "struct variant MeshPacket::PeerConnected", Unknown::skip, req<&PeerConnected::node_id>("node_id"))
BRISEL_RECORD_NO_ARRAY(SessionInboxChanged, "struct variant MeshPacket::SessionInboxChanged", Unknown::skip,
              req<&SessionInboxChanged::session_id>("session_id"))
BRISEL_RECORD(ConnectPeer, "struct variant MeshPacket::ConnectPeer", Unknown::skip, req<&ConnectPeer::target>("target"))
BRISEL_RECORD(ConnectResult, "struct variant MeshPacket::ConnectResult", Unknown::skip, req<&ConnectResult::success>("success"),
              opt<&ConnectResult::error>("error"), opt<&ConnectResult::node_id>("node_id"))
}  // namespace packet

const EnumSpec& enum_spec(const MeshPacket*) {
  using V = MeshPacketVariant;
  static const EnumSpec spec(
      "MeshPacket", EnumForm::adjacent, "type", "data",
      {variant<V, 0>("Hello"), variant<V, 1>("AuthResult"), variant<V, 2>("PeerSession"),
       variant<V, 3>("SessionRequest"), variant<V, 4>("SessionResult"), variant<V, 5>("Message"),
       variant<V, 6>("MessageResult"), variant<V, 7>("CatalogChanged"), variant<V, 8>("PeerConnected"),
       variant<V, 9>("SessionInboxChanged"), variant<V, 10>("Ping"), variant<V, 11>("Pong"),
       variant<V, 12>("ConnectPeer"), variant<V, 13>("ConnectResult")},
      variant_index<V>);
  return spec;
}

}  // namespace brisel::records
