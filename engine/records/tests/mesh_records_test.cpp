// Identity, health, peer-session, team and mesh packet records: the written forms,
// defaults and the failure texts that callers and peers rely on.
#include "engine/records/mesh_records.hpp"

#include "engine/records/tests/test_support.hpp"

#include "base/digest.hpp"

#include <gtest/gtest.h>

namespace brisel::records {
namespace {

using testing::through_text;
using testing::through_value;
using testing::value_text;

constexpr const char* kJwk = R"({"kty":"EC","crv":"P-256","x":"xx","y":"yy"})";

TEST(DeviceIdentity, FormsAndMessages) {
  std::string assertion = std::string(R"({"surface":"zudu:n","jwk":)") + kJwk +
                          R"(,"timestamp":1700000000,"nonce":"n","capabilities":[],"signature":"sig"})";
  EXPECT_EQ(through_text<DeviceAssertion>(assertion), assertion);
  EXPECT_EQ(value_text<DeviceAssertion>(assertion),
            R"({"capabilities":[],"jwk":{"crv":"P-256","kty":"EC","x":"xx","y":"yy"},"nonce":"n","signature":"sig","surface":"zudu:n","timestamp":1700000000})");
  EXPECT_EQ(through_text<DeviceJwk>(R"({"use":"sig","kty":"EC","crv":"P-256","x":"xx","y":"yy"})"), kJwk);
  EXPECT_EQ(through_text<DeviceJwk>(R"(["EC","P-256","x"])"),
            "invalid length 3, expected struct DeviceJwk with 4 elements at line 1 column 18");
  EXPECT_EQ(through_text<DeviceAssertion>(R"(["s",["EC","P-256","x","y"],5,"n",[],"sig"])"),
            R"({"surface":"s","jwk":{"kty":"EC","crv":"P-256","x":"x","y":"y"},"timestamp":5,"nonce":"n","capabilities":[],"signature":"sig"})");
  EXPECT_EQ(through_value<DeviceAssertion>(R"(["s",["EC","P-256","x","y"],5,"n",[]])"),
            "invalid length 5, expected struct DeviceAssertion with 6 elements");
  const struct { const char* name; const char* in; const char* want; } kBad[] = {
      {"no nonce", R"({"surface":"s","jwk":["a","b","c","d"],"timestamp":1,"capabilities":[],"signature":"x"})",
       "missing field `nonce`"},
      {"negative time", R"({"timestamp":-1})", "invalid value: integer `-1`, expected u64"},
      {"float time", R"({"timestamp":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"null capabilities", R"({"capabilities":null})", "invalid type: null, expected a sequence"},
      {"jwk kind", R"({"jwk":"k"})", R"(invalid type: string "k", expected struct DeviceJwk)"},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(through_value<DeviceAssertion>(c.in), c.want);
  }
  EXPECT_EQ(through_text<DeviceAssertion>(R"({"nonce":"a","nonce":"b"})"), "duplicate field `nonce` at line 1 column 20");
}

TEST(DeviceIdentity, ThumbprintAndSigningText) {
  // RFC 7638's example key and thumbprint use an RSA key; the member order rule is the
  // same, so check ours against a digest of the exact text we promise to hash.
  DeviceJwk jwk{"EC", "P-256", "xx", "yy"};
  auto digest = base::digest::sha256_bytes(R"({"crv":"P-256","kty":"EC","x":"xx","y":"yy"})");
  EXPECT_EQ(jwk_thumbprint(jwk), base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 32)));
  EXPECT_EQ(jwk_thumbprint(jwk).size(), 43u);
  DeviceAssertion a{"s", jwk, 1700000000, "n", {"a", "b"}, "sig"};
  EXPECT_EQ(assertion_signing_text(a), "s:" + jwk_thumbprint(jwk) + ":1700000000:n:a,b");
  a.capabilities.clear();
  EXPECT_EQ(assertion_signing_text(a).back(), ':');
}

TEST(DeviceIdentity, ProvidersAndPeers) {
  EXPECT_EQ(through_value<Provider>(R"({"device_jkt":"k","user_name":null,"team":"t"})"), R"({"device_jkt":"k","user_name":null,"device_name":null})");
  EXPECT_EQ(through_value<Provider>(R"({"user_name":"u"})"), "missing field `device_jkt`");
  EXPECT_EQ(through_value<Provider>(R"({"user_name":5})"), "missing field `device_jkt`");
  EXPECT_EQ(through_value<Provider>(R"({"device_jkt":"k","device_name":5})"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(through_value<Provider>(R"(["k"])"), "invalid type: sequence, expected struct Provider");

  EXPECT_EQ(through_text<ZuduPeerInfo>(R"(["n","d",3])"), R"({"node_id":"n","device_id":"d","connected_secs":3,"channel_bound":false})");
  EXPECT_EQ(through_value<ZuduPeerInfo>(R"(["n","d"])"), "invalid length 2, expected struct ZuduPeerInfo with 8 elements");
  EXPECT_EQ(through_text<ZuduPeerInfo>(R"({"node_id":"n","device_id":"d","connected_secs":3,"user_name":null,"person":null,"key_exchange":"x"})"),
            R"({"node_id":"n","device_id":"d","connected_secs":3,"key_exchange":"x","channel_bound":false})");
  EXPECT_EQ(through_value<ZuduPeerInfo>(R"({"node_id":"n","device_id":"d"})"), "missing field `connected_secs`");
  EXPECT_EQ(through_text<ZuduPeerInfo>(R"({"node_id":"n","device_id":"d","connected_secs":1,"person":{"email":"a@b","same":true}})"),
            R"({"node_id":"n","device_id":"d","connected_secs":1,"channel_bound":false,"person":{"email":"a@b","same":true}})");
}

TEST(MeshAddress, SetOrderTicketsAndEntries) {
  const std::string hex(64, 'a');
  std::string in = R"({"id":")" + hex +
                   R"(","addrs":[{"Ip":"10.0.0.2:5"},{"Custom":{"id":1,"data":"ab"}},{"Ip":"[::1]:7"},{"Ip":"10.0.0.2:5"},{"Relay":"https://relay.example/"},{"Ip":"10.0.0.1:9"}]})";
  EXPECT_EQ(through_text<MeshPeerAddress>(in),
            R"({"id":")" + hex +
                R"(","addrs":[{"Relay":"https://relay.example/"},{"Ip":"10.0.0.1:9"},{"Ip":"10.0.0.2:5"},{"Ip":"[::1]:7"},{"Custom":{"id":1,"data":[97,98]}}]})");
  // 32 bytes of 0x55 in hex and in base32.
  std::string hex55;
  for (int i = 0; i < 32; ++i) hex55 += "55";
  const std::string b32 = "kvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkq";
  EXPECT_EQ(through_text<MeshPeerAddress>(R"({"id":")" + b32 + R"(","addrs":[]})"),
            R"({"id":")" + hex55 + R"(","addrs":[]})");
  std::string upper = hex55;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_NE(through_text<MeshPeerAddress>(R"({"id":")" + std::string(64, 'A') + R"(","addrs":[]})").find("invalid node id"),
            std::string::npos);

  auto entry = [](const char* addrs) {
    return through_text<MeshPeerAddress>(std::string(R"({"id":")") + std::string(64, '0') + R"(","addrs":)" + addrs + "}");
  };
  EXPECT_EQ(entry(R"([{"Ip":"10.0.0.1"}])"), "invalid socket address syntax at line 1 column 98");
  EXPECT_EQ(entry(R"([{"Tcp":"x"}])"), "unknown variant `Tcp`, expected one of `Relay`, `Ip`, `Custom` at line 1 column 88");
  EXPECT_EQ(entry(R"(["Relay"])"), "invalid type: unit variant, expected newtype variant at line 1 column 89");
  EXPECT_EQ(entry(R"([{"Ip":"10.0.0.1:1","Relay":"x"}])"), "expected value at line 1 column 100");
  EXPECT_EQ(entry(R"([{"Custom":[3,[]]}])"), R"({"id":")" + std::string(64, '0') + R"(","addrs":[{"Custom":{"id":3,"data":[]}}]})");

  MeshPeerAddress address;
  MeshAddressEntry ip(std::in_place_index<1>);
  std::get<1>(ip).text = "192.0.2.1:4040";
  address.addrs.entries.push_back(ip);
  std::string ticket = encode_node_ticket(address);
  ASSERT_EQ(ticket.rfind("brisel-node:", 0), 0u);
  auto json = base64url_decode(ticket.substr(12));
  ASSERT_TRUE(json);
  EXPECT_EQ(through_text<MeshPeerAddress>(*json), encode_text(address));
}

TEST(Health, DefaultsAndWrittenForms) {
  EXPECT_EQ(through_text<HealthAnswer>("{}"),
            R"({"uptime_secs":0,"connected_peers":0,"remote_peers":null,"events_count":0,"status":"ok","db_path":null,"node_id":null,"ticket":null,"relay_urls":[],"direct_addresses":[],"process":null,"local_memory":null,"board":null})");
  EXPECT_EQ(through_text<HealthAnswer>(R"({"address":"127.0.0.1:4040","status":"degraded"})").find(R"("status":"degraded")") != std::string::npos, true);
  EXPECT_EQ(through_text<HealthAnswer>("[]"), "invalid type: sequence, expected struct HealthAnswer at line 1 column 0");
  EXPECT_EQ(through_text<HealthAnswer>(R"({"uptime_secs":-1})"), "invalid value: integer `-1`, expected u64 at line 1 column 17");

  const char* process = R"({"pid":1,"started_at":"t","executable_path":"/b","executable_digest":"blake3:x"})";
  EXPECT_EQ(through_text<Process>(process),
            R"({"pid":1,"started_at":"t","kernel_started_at":null,"local_memory_only":false,"executable_path":"/b","executable_digest":"blake3:x"})");
  EXPECT_EQ(through_value<Process>(R"([1,"t"])"), "invalid length 5, expected struct Process with 7 elements");
  EXPECT_EQ(through_value<Process>(R"([1,"t",null,false,null,"/b"])"), "invalid length 6, expected struct Process with 7 elements");
  EXPECT_EQ(through_value<Process>(R"({"pid":4294967296})"), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(through_value<Process>(R"({"pid":1,"started_at":"t","executable_path":"/b"})"), "missing field `executable_digest`");

  EXPECT_EQ(through_text<LocalMemory>(R"({"status":"ok","listener":"ok","uptime":3})"),
            R"({"status":"ok","listener":"ok","db_path":null,"vault_dir":null})");
  EXPECT_EQ(through_text<LocalMemory>(R"(["ok","ok",null,null])"), R"({"status":"ok","listener":"ok","db_path":null,"vault_dir":null})");
  EXPECT_EQ(through_value<LocalMemory>(R"(["ok","ok"])"), "invalid length 2, expected struct LocalMemory with 5 elements");

  EXPECT_EQ(through_text<VectorTelemetry>(R"({"memory_vectors":-1,"skill_vectors":3,"topic_count":4,"orphan_owned_rows":0,"dim":9})"),
            R"({"space_id":null,"memory_vectors":-1,"skill_vectors":3,"topic_count":4,"orphan_owned_rows":0,"last_consolidation_at":null})");
  EXPECT_EQ(value_text<VectorTelemetry>("[null,0,0,0,0,null]"),
            R"({"last_consolidation_at":null,"memory_vectors":0,"orphan_owned_rows":0,"skill_vectors":0,"space_id":null,"topic_count":0})");
  EXPECT_EQ(through_value<VectorTelemetry>("[null,0,0,0,0]"), "invalid length 5, expected struct VectorTelemetry with 6 elements");
  EXPECT_EQ(through_value<VectorTelemetry>(R"({"memory_vectors":12.0})"), "invalid type: floating point `12.0`, expected i64");

  EXPECT_EQ(through_value<SharedSkills>(R"({"state":"done","metadata_only":true})"),
            "unknown variant `done`, expected one of `waiting`, `unbound`, `no_team_scopes`, `syncing`, `synced`, `partial`, `failed`, `no_providers`");
  EXPECT_EQ(through_value<SharedSkills>(R"({"state":"synced"})"), "missing field `metadata_only`");
  EXPECT_EQ(through_text<SharedSkills>(R"({"state":{"synced":null},"metadata_only":true})"),
            R"({"state":"synced","skill_count":null,"new_count":null,"updated_count":null,"synced_providers":null,"failed_providers":null,"metadata_only":true,"started_at":null,"completed_at":null,"last_synced_at":null,"error":null})");

  auto card = decode_text<EmbedGenerationCard>(R"({"modelId":"m","weightsPath":"w","serverBinary":"s","spaceId":"sp","nativeDimensions":768,"recommendedMrlDimensions":256,"x":1})");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->defaultPort, 8131);
  EXPECT_EQ(card->queryPrefix.size(), 29u);
  EXPECT_EQ(card->documentPrefix.size(), 20u);
  EXPECT_EQ(through_value<EmbedGenerationCard>(R"({"defaultPort":70000})"), "invalid value: integer `70000`, expected u16");
}

TEST(Health, ReportAndStreamStatusOutputs) {
  DaemonHealthReport report;
  report.status = "ok";
  report.address = "127.0.0.1:4040";
  std::string pretty = encode_pretty(report);
  EXPECT_EQ(pretty.substr(0, 49), "{\n  \"status\": \"ok\",\n  \"address\": \"127.0.0.1:4040\"");
  EXPECT_EQ(to_pretty_text(encode_value(report)).substr(0, 38), "{\n  \"address\": \"127.0.0.1:4040\",\n  \"bo");

  StreamStatus attached;
  attached.address = "127.0.0.1:4040";
  attached.connectionEstablished = true;
  attached.process = Process{7, "t", std::nullopt, false, std::nullopt, "/b", "blake3:x"};
  attached.processSource = "health_probe";
  Value line = Value::object();
  line.set("data", encode_value(attached));
  line.set("type", "StreamStatus");
  EXPECT_EQ(to_text(line),
            R"({"data":{"address":"127.0.0.1:4040","connectionEstablished":true,"operation":"stream","process":{"executable_digest":"blake3:x","executable_path":"/b","kernel_started_at":null,"local_memory_only":false,"pid":7,"started_at":"t"},"processSource":"health_probe","schemaVersion":1,"state":"attached"},"type":"StreamStatus"})");
  StreamStatus closed;
  closed.state = StreamState::closed;
  closed.code = DaemonErrorCode::response_closed;
  EXPECT_EQ(encode_text(closed), R"({"schemaVersion":1,"operation":"stream","state":"closed","address":"","connectionEstablished":false,"code":"response_closed"})");
}

constexpr const char* kEnvelope =
    R"({"id":"i","request_id":null,"from_device_id":"fd","from_session_id":"fs","from_slug":"a","target_device_id":"td","target_session_id":"ts","target_slug":"b","reply_to":null,"delivery":"followUp","created_at":-5,"payload":null})";

TEST(PeerSessions, EnvelopesReceiptsSessions) {
  EXPECT_EQ(through_text<Envelope>(kEnvelope), kEnvelope);
  EXPECT_EQ(through_text<Envelope>(R"({"id":"i","from_device_id":"fd","from_session_id":"fs","from_slug":"a","target_device_id":"td","target_session_id":"ts","target_slug":"b","delivery":"followUp","created_at":-5,"payload":null})"),
            kEnvelope);
  EXPECT_EQ(through_value<Envelope>(R"({"slug":"x"})"),
            "unknown field `slug`, expected one of `id`, `request_id`, `from_device_id`, `from_session_id`, `from_slug`, `target_device_id`, `target_session_id`, `target_slug`, `reply_to`, `delivery`, `created_at`, `payload`");
  EXPECT_EQ(through_value<Envelope>(R"({"id":"i","from_device_id":"fd","from_session_id":"fs","from_slug":"a","target_device_id":"td","target_session_id":"ts","target_slug":"b","delivery":"followUp","created_at":1})"),
            "missing field `payload`");
  EXPECT_EQ(through_value<Envelope>(R"(["i"])"), "invalid length 2, expected struct Envelope with 12 elements");
  EXPECT_EQ(through_value<Envelope>(R"({"created_at":9223372036854775808})"),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(through_value<Envelope>(R"({"created_at":1.5})"), "invalid type: floating point `1.5`, expected i64");

  EXPECT_EQ(through_text<Session>(R"({"slug":"s","session_id":"x","secret":1})"),
            R"({"session_id":"x","slug":"s","name":null,"online":false,"updated_at":0})");
  EXPECT_EQ(through_text<Receipt>(R"(["f","i","fs","td","ts","queued"])"),
            R"({"from_device_id":"f","id":"i","from_session_id":"fs","target_device_id":"td","target_session_id":"ts","state":"queued","seq":0,"reason":null,"redirect_to":null,"runtime_id":null,"admission_entry_id":null,"native_entry_id":null,"delivered_at":null,"error":null})");
  EXPECT_EQ(through_value<Receipt>(R"(["f","i","fs","td","ts"])"), "invalid length 5, expected struct Receipt with 14 elements");
  EXPECT_EQ(through_value<Receipt>(R"({"seq":null})"), "invalid type: null, expected i64");
  auto r = decode_text<Receipt>(R"({"from_device_id":"f","id":"i","from_session_id":"fs","target_device_id":"td","target_session_id":"ts","state":"redirected","redirect_to":{"b":1,"a":[2]},"x":0})");
  ASSERT_TRUE(r);
  EXPECT_EQ(to_text(*r->redirect_to), R"({"a":[2],"b":1})");
}

TEST(PeerSessions, RegistrationTakesSessionMembersFromBesideItsOwn) {
  auto reg = decode_value<Registration>(*parse_value(R"({"pid":4242,"slug":"s","cwd":"/w","session_id":"x","zzz":true})"));
  ASSERT_TRUE(reg) << reg.error().message;
  EXPECT_EQ(reg->session, (Session{"x", "s", std::nullopt, false, 0}));
  EXPECT_EQ(reg->pid, 4242u);
  EXPECT_EQ(reg->cwd, "/w");
  EXPECT_FALSE(reg->started_at);
  EXPECT_EQ(through_value<Registration>(R"({"session_id":"x"})"), "missing field `slug`");
  EXPECT_EQ(through_value<Registration>(R"(["x","s"])"), "invalid type: sequence, expected struct Registration");
  EXPECT_EQ(through_value<Registration>(R"({"pid":-1})"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(through_value<Registration>(R"({"pid":4294967296})"), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(through_text<Registration>(R"({"slug":"a","slug":"b","session_id":"x"})"), "duplicate field `slug` at line 1 column 40");
}

// Texts and positions as serde_json reports them for the same inputs (checked offline
// against the Debian serde_json crate).
TEST(PeerSessions, RegistrationAndSessionListsFromText) {
  const struct { const char* in; const char* want; } kCases[] = {
      {R"({"pid":1,"slug":"s"})", "missing field `session_id` at line 1 column 20"},
      {R"({"slug":"a","slug":"b","session_id":"x"})", "duplicate field `slug` at line 1 column 40"},
      {R"({"pid":1,"pid":2})", "duplicate field `pid` at line 1 column 14"},
      {R"({"session_id":"x","slug":"s","online":5})", "invalid type: integer `5`, expected a boolean at line 1 column 40"},
      {R"(["x","s"])", "invalid type: sequence, expected struct Registration at line 1 column 0"},
      {R"({"session_id":"x","slug":"s","pid":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 37"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(through_text<Registration>(c.in), c.want);
  }
  EXPECT_EQ(through_text<std::vector<Session>>(R"([{"session_id":"x"}])"), "missing field `slug` at line 1 column 19");
  EXPECT_EQ(through_text<std::vector<Session>>(R"([{"session_id":"x","slug":"s"},{"slug":1}])"),
            "invalid type: integer `1`, expected a string at line 1 column 40");
}

TEST(PeerSessions, Frames) {
  EXPECT_EQ(through_text<Frame>(R"({"id":"1","op":"stored","digest":"d","retryable":false})"),
            R"({"op":"stored","id":"1","digest":"d","error":null,"retryable":false})");
  EXPECT_EQ(through_value<Frame>(R"({"op":"directory","id":"1","x":2})"), "unknown field `x`, expected `id`");
  EXPECT_EQ(through_value<Frame>(R"({"op":"stored","id":"1","digest":"d","error":null})"), "missing field `retryable`");
  EXPECT_EQ(through_value<Frame>(R"({"op":"Stored"})"),
            "unknown variant `Stored`, expected one of `directory`, `directory_result`, `deliver`, `stored`, `receipt`, `receipt_stored`");
  EXPECT_EQ(through_text<Frame>(R"(["receipt_stored","d","i",-5])"), R"({"op":"receipt_stored","from_device_id":"d","id":"i","seq":-5})");
  EXPECT_EQ(through_text<Frame>(R"(["stored","i","d"])"), "invalid length 2, expected struct variant Frame::Stored with 4 elements");
  EXPECT_EQ(through_value<Frame>(R"({"op":"receipt_stored","from_device_id":"d","id":"i","seq":9223372036854775808})"),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(through_text<Frame>(R"({"op":"directory_result","id":"1","sessions":[]})"), R"({"op":"directory_result","id":"1","sessions":[],"error":null})");
  EXPECT_EQ(through_text<Frame>(R"({"op":"directory","op":"directory","id":"1"})"), "duplicate field `op` at line 1 column 22");
  EXPECT_EQ(through_text<Frame>("5"), "invalid type: integer `5`, expected internally tagged enum Frame at line 1 column 1");
  EXPECT_EQ(through_text<Frame>(std::string(R"({"op":"deliver","envelope":)") + kEnvelope + "}"),
            std::string(R"({"op":"deliver","envelope":)") + kEnvelope + "}");
}

TEST(TeamRecords, EventsAndMessages) {
  const char* event = R"({"id":1,"event_id":"e","uri":"brisel://memory/t","action":"remember","payload":"{}","timestamp":5,"origin_device":"d","signature":"local-assertion"})";
  EXPECT_EQ(through_text<EventRecord>(event), event);
  EXPECT_EQ(value_text<EventRecord>(event),
            R"({"action":"remember","event_id":"e","id":1,"origin_device":"d","payload":"{}","signature":"local-assertion","timestamp":5,"uri":"brisel://memory/t"})");
  // The positional form needs the ninth element even though it may be null.
  EXPECT_EQ(through_text<EventRecord>(R"([1,"e","u","a","p",5,"d","s",null])"),
            R"({"id":1,"event_id":"e","uri":"u","action":"a","payload":"p","timestamp":5,"origin_device":"d","signature":"s"})");
  EXPECT_EQ(through_value<EventRecord>(R"([1,"e","u","a","p",5,"d","s"])"), "invalid length 8, expected struct EventRecord with 9 elements");
  EXPECT_EQ(through_value<EventRecord>(R"({"author":null,"id":1,"event_id":"e","uri":"u","action":"a","payload":"p","timestamp":5,"origin_device":"d","signature":"s"})"),
            R"({"id":1,"event_id":"e","uri":"u","action":"a","payload":"p","timestamp":5,"origin_device":"d","signature":"s"})");
  EXPECT_EQ(through_value<EventAuthor>(R"({"key":["a","b","c","d"],"scheme":"ES256","signature":"s"})"), "missing field `grant`");
  EXPECT_EQ(through_text<TeamMessage>(R"({"id":1,"channel":"c","sender":"s","content":"hi","timestamp":2})"),
            R"({"id":1,"scope":"","channel":"c","sender":"s","content":"hi","timestamp":2})");
  EXPECT_EQ(through_value<TeamMessage>("[1]"), "invalid length 2, expected struct TeamMessage with 6 elements");
  EXPECT_EQ(through_value<TeamMessage>(R"({"timestamp":1.5})"), "invalid type: floating point `1.5`, expected i64");
}

TEST(MeshPackets, ReadAndWrite) {
  const struct { const char* name; const char* in; const char* want; } kCases[] = {
      {"ping", R"({"type":"Ping"})", R"({"type":"Ping"})"},
      {"ping null data", R"({"type":"Ping","data":null})", R"({"type":"Ping"})"},
      {"data first", R"({"data":{"generation":7},"type":"CatalogChanged"})", R"({"type":"CatalogChanged","data":{"generation":7}})"},
      {"hello defaults", R"({"type":"Hello","data":{"device_id":"d","version":"1"}})",
       R"({"type":"Hello","data":{"device_id":"d","version":"1","assertion":null}})"},
      {"opening packet", R"({"data":{"device_id":"d","version":"1","subscribe":["a"]},"secret":"s","type":"Hello"})",
       R"({"type":"Hello","data":{"device_id":"d","version":"1","assertion":null,"subscribe":["a"]}})"},
      {"case", R"({"type":"ping"})",
       "unknown variant `ping`, expected one of `Hello`, `AuthResult`, `PeerSession`, `SessionRequest`, `SessionResult`, `Message`, `MessageResult`, `CatalogChanged`, `PeerConnected`, `SessionInboxChanged`, `Ping`, `Pong`, `ConnectPeer`, `ConnectResult` at line 1 column 14"},
      {"pong without data", R"({"type":"Pong"})", "missing field `data` at line 1 column 15"},
      {"message result", R"({"type":"MessageResult","data":{"id":3}})", R"({"type":"MessageResult","data":{"id":3,"stored_id":null,"error":null}})"},
      {"five", "5", "invalid type: integer `5`, expected adjacently tagged enum MeshPacket at line 1 column 1"},
      {"empty array", "[]", "invalid length 0, expected adjacently tagged enum MeshPacket at line 1 column 2"},
      {"name only", R"(["Ping"])", "invalid length 1, expected adjacently tagged enum MeshPacket at line 1 column 8"},
      {"second object", R"({"type":"Ping"} {})", "trailing characters at line 1 column 17"},
      {"type twice", R"({"type":"Ping","type":"Ping"})", "duplicate field `type` at line 1 column 21"},
      {"data twice", R"({"type":"Ping","data":null,"data":null})", "duplicate field `data` at line 1 column 33"},
      {"ping with data", R"({"type":"Ping","data":{}})", "invalid type: map, expected unit variant MeshPacket::Ping at line 1 column 24"},
      {"array form", R"(["PeerConnected",{"node_id":"n"}])", R"({"type":"PeerConnected","data":{"node_id":"n"}})"},
      {"data as array", R"({"type":"CatalogChanged","data":[5]})",
       "invalid type: sequence, expected struct variant MeshPacket::CatalogChanged at line 1 column 32"},
      {"stored receipt", R"({"type":"MessageResult","data":{"id":7,"stored_id":42,"error":null,"scope":"S","channel":"c"}})",
       R"({"type":"MessageResult","data":{"id":7,"stored_id":42,"error":null,"scope":"S"}})"},
      {"generation float", R"({"type":"CatalogChanged","data":{"generation":1.5}})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 49"},
      {"pong", R"({"type":"Pong","data":{}})",
       R"({"type":"Pong","data":{"uptime_secs":0,"connected_peers":0,"remote_peers":null,"events_count":0,"status":"ok","db_path":null,"node_id":null,"ticket":null,"relay_urls":[],"direct_addresses":[],"process":null,"local_memory":null,"board":null}})"},
      {"message", R"({"type":"Message","data":{"id":1,"channel":"c","sender":"s","content":"x","timestamp":2}})",
       R"({"type":"Message","data":{"id":1,"scope":"","channel":"c","sender":"s","content":"x","timestamp":2}})"},
      {"peer session buffered", R"({"data":{"op":"directory","id":"q"},"type":"PeerSession"})",
       R"({"type":"PeerSession","data":{"op":"directory","id":"q"}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(through_text<MeshPacket>(c.in), c.want);
  }
  // The opening packet built as a value: members sorted, data's members too.
  MeshPacket hello(packet::Hello{"d", "1", std::nullopt, {}});
  Value v = encode_value(hello);
  v.set("secret", "s");
  EXPECT_EQ(to_text(v), R"({"data":{"assertion":null,"device_id":"d","version":"1"},"secret":"s","type":"Hello"})");
  EXPECT_EQ(through_value<MeshPacket>(to_text(v)), R"({"type":"Hello","data":{"device_id":"d","version":"1","assertion":null}})");
}

}  // namespace
}  // namespace brisel::records
