// Two (and three) real briseld processes on loopback, each with its own data folder,
// enrolled device key and ports, admitted by the loopback fake of the identity service.
#include "engine/daemon/tests/daemon_fixture.hpp"

#include "base/time.hpp"

#include "engine/store/device_key.hpp"
#include "engine/store/peer_session.hpp"
#include "engine/store/store.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>

#include <fstream>

namespace brisel::daemon {
namespace {

using testing::DaemonProcess;
using testing::RawClient;

std::string new_p256_pem() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

// One device: its folder, enrolled key, store and (once started) daemon.
struct Device {
  std::filesystem::path dir;
  std::string jkt;
  std::map<std::string, std::string> env;
  std::optional<DaemonProcess> daemon;

  Device(const std::filesystem::path& root, const std::string& name, const std::string& authority_url) : dir(root / name) {
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "quenchet");
    const std::string pem = new_p256_pem();
    base::testing::write_file(dir / "quenchet" / "device.pem", pem);
    std::filesystem::permissions(dir / "quenchet" / "device.pem", std::filesystem::perms::owner_read |
                                                                      std::filesystem::perms::owner_write);
    jkt = store::DeviceSigningKey::from_pem(pem)->thumbprint();
    env = {{"BRISEL_QUENCHET_DIR", (dir / "quenchet").string()},
           {"BRISEL_MESH_AUTHORITY", authority_url},
           {"BRISEL_DEVICE", name}};
  }
  std::filesystem::path db() const { return dir / "data" / "brisel.db"; }
  void start() {
    daemon.emplace(dir / "home", db(), std::vector<std::string>{}, env);
    env["BRISEL_BIND"] = daemon->address();
  }
  Outcome brisel(std::vector<std::string> args) const {
    base::process::Options o;
    o.argv = {std::string(VELINTO_BIN_DIR) + "/brisel", "--db", db().string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env_set = env;
    o.env_set["HOME"] = (dir / "home").string();
    for (const auto& name : testing::kIsolatedVariables)
      if (!o.env_set.count(name)) o.env_unset.push_back(name);
    auto r = base::process::run(o, std::chrono::seconds(60));
    if (!r) return {};
    return {r->status.shell_code(), r->out, r->err};
  }
  records::HealthAnswer health() const {
    RawClient c(daemon->address());
    c.send(mesh::encode_ipc_frame(records::MeshPacket(records::MeshPacket::Ping{}), mesh::read_loopback_secret(db())));
    return std::get<records::HealthAnswer>(c.next_packet());
  }
};

class FakeAuthority {
 public:
  explicit FakeAuthority(const std::filesystem::path& policy) : policy_(policy) {
    write("{}");
    base::process::Options o;
    o.argv = {std::string(VELINTO_BIN_DIR) + "/fake-mesh-authority", "--policy", policy.string()};
    child_.emplace(*base::process::spawn(o));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (port_ == 0 && std::chrono::steady_clock::now() < end) {
      pump(std::chrono::milliseconds(50));
      if (auto pos = out_.find("{\"port\":"); pos != std::string::npos) port_ = std::stoi(out_.substr(pos + 8));
    }
  }
  ~FakeAuthority() { child_->terminate(std::chrono::seconds(2)); }
  void write(const std::string& policy) { base::testing::write_file(policy_, policy); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string requests() {
    pump(std::chrono::milliseconds(0));
    return out_;
  }

 private:
  void pump(std::chrono::milliseconds wait) {
    (void)child_->read_output(wait, [&](base::process::Stream s, std::string_view d) {
      if (s == base::process::Stream::out) out_.append(d);
    });
  }
  std::filesystem::path policy_;
  std::optional<base::process::Child> child_;
  std::string out_;
  int port_ = 0;
};

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(Mesh, TwoDaemonsHandshakeAdmitEachOtherAndChatBothWays) {
  base::testing::ScopedTempDir root("briseld-mesh");
  FakeAuthority authority(root / "policy.json");
  Device a(root.path(), "alpha", authority.url());
  Device b(root.path(), "beta", authority.url());
  Device c(root.path(), "gamma", authority.url());
  authority.write(R"({"admit":{")" + a.jkt + R"(":["kestrum"],")" + b.jkt + R"(":["kestrum"]},"refuse":{")" + c.jkt +
                  R"(":"device is not in this organization"},"emails":{")" + a.jkt + R"(":"ann@example.com"}})");
  a.start();
  b.start();
  c.start();

  // B's ticket, as `mesh node-id --ticket` prints it; A connects by it.
  auto ticket = b.brisel({"mesh", "node-id", "--ticket"});
  ASSERT_EQ(ticket.status, 0) << ticket.err;
  ASSERT_EQ(ticket.out.rfind("brisel-node:", 0), 0u) << ticket.out;
  const auto b_health = b.health();
  ASSERT_TRUE(b_health.node_id);
  auto connect = a.brisel({"mesh", "connect", first_line(ticket.out)});
  ASSERT_EQ(connect.status, 0) << connect.out << connect.err << a.daemon->err() << b.daemon->err();
  EXPECT_NE(connect.out.find("Peer Node ID: " + *b_health.node_id), std::string::npos) << connect.out;

  // Each appears in the other's health and mesh status.
  ASSERT_TRUE(base::testing::eventually([&] { return b.health().connected_peers == 1; }));
  const auto ha = a.health();
  ASSERT_EQ(ha.connected_peers, 1u);
  ASSERT_TRUE(ha.peers);
  EXPECT_EQ((*ha.peers)[0].node_id, *b_health.node_id);
  EXPECT_EQ((*ha.peers)[0].device_id, b.jkt);
  EXPECT_TRUE((*ha.peers)[0].channel_bound);
  EXPECT_EQ((*ha.peers)[0].key_exchange.value_or(""), "X25519");
  const auto hb = b.health();
  EXPECT_EQ((*hb.peers)[0].device_id, a.jkt);
  EXPECT_EQ((*hb.peers)[0].person->email, "ann@example.com");
  auto status = a.brisel({"mesh", "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("Connected Peers:   1"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("    Device ID: " + b.jkt), std::string::npos) << status.out;

  // Chat both ways: a broadcast on one daemon reaches a session on the other.
  for (auto [from, to, text] : {std::tuple{&a, &b, "hello from alpha"}, std::tuple{&b, &a, "hello from beta"}}) {
    SCOPED_TRACE(text);
    RawClient reader(to->daemon->address());
    records::packet::Hello hello;
    hello.device_id = "reader";
    hello.version = "0.3.75";
    reader.send(mesh::encode_ipc_frame(records::MeshPacket(hello), mesh::read_loopback_secret(to->db())));
    ASSERT_TRUE(std::get<records::packet::AuthResult>(reader.next_packet()).authenticated);
    auto sent = from->brisel({"mesh", "broadcast", "--scope", "kestrum", text});
    ASSERT_EQ(sent.status, 0) << sent.err;
    bool seen = false;
    for (int i = 0; i < 5 && !seen; ++i) {
      auto p = reader.next_packet();
      if (auto* m = std::get_if<records::TeamMessage>(&p)) seen = m->content == text && m->scope == "kestrum";
    }
    EXPECT_TRUE(seen);
  }

  // A refused device is closed with the authority's reason and never registered.
  auto refused = c.brisel({"mesh", "connect", *b_health.ticket});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("device is not in this organization"), std::string::npos) << refused.err;
  EXPECT_EQ(b.health().connected_peers, 1u);

  // SIGTERM gives the other side an orderly close, not an idle timeout.
  ASSERT_TRUE(b.daemon->child().kill(SIGTERM));
  auto ended = b.daemon->child().wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->success());
  ASSERT_TRUE(base::testing::eventually([&] { return a.health().connected_peers == 0; }, std::chrono::seconds(5)));
  EXPECT_NE(a.daemon->err().find("closed: 0 node shutting down"), std::string::npos) << a.daemon->err();
  EXPECT_EQ(a.daemon->err().find("idle timeout"), std::string::npos);
}

// The identity service answers 400 to schema 4: the daemon asks again with schema 3 and keeps
// to 3 afterwards. A stalled service ends the handshake at the acceptor's deadline.
TEST(Mesh, AuthorityFallsBackToSchemaThreeAndAStalledAuthorityEndsTheHandshake) {
  base::testing::ScopedTempDir root("briseld-authority");
  FakeAuthority authority(root / "policy.json");
  Device a(root.path(), "alpha", authority.url());
  Device b(root.path(), "beta", authority.url());
  Device c(root.path(), "gamma", authority.url());
  Device d(root.path(), "delta", authority.url());
  const std::string admit = R"("admit":{")" + a.jkt + R"(":["kestrum"],")" + b.jkt + R"(":["kestrum"],")" + c.jkt +
                            R"(":["kestrum"],")" + d.jkt + R"(":["kestrum"]})";
  authority.write("{" + admit + R"(,"reject_schema_4":true})");
  a.start();
  b.start();
  c.start();
  d.start();
  const std::string ticket = *b.health().ticket;
  auto first = a.brisel({"mesh", "connect", ticket});
  ASSERT_EQ(first.status, 0) << first.err << b.daemon->err();
  const std::string asked_about_a = authority.requests();
  EXPECT_NE(asked_about_a.find(R"({"jkt":")" + a.jkt + R"(","schema_version":4})"), std::string::npos) << asked_about_a;
  EXPECT_NE(asked_about_a.find(R"({"jkt":")" + a.jkt + R"(","schema_version":3})"), std::string::npos);
  auto second = c.brisel({"mesh", "connect", ticket});
  ASSERT_EQ(second.status, 0) << second.err;
  const std::string all = authority.requests();
  EXPECT_EQ(all.find(R"({"jkt":")" + c.jkt + R"(","schema_version":4})"), std::string::npos) << all;
  EXPECT_NE(all.find(R"({"jkt":")" + c.jkt + R"(","schema_version":3})"), std::string::npos) << all;

  authority.write("{" + admit + R"(,"stall":true})");
  const auto start = std::chrono::steady_clock::now();
  auto stalled = d.brisel({"mesh", "connect", ticket});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(stalled.status, 1);
  EXPECT_NE(stalled.err.find("mesh admission denied"), std::string::npos) << stalled.err;
  EXPECT_LT(took, std::chrono::seconds(25));
  EXPECT_EQ(b.health().connected_peers, 2u);
}

// What one device's store holds of a peer-session message: the outbox row on the sender,
// the inbox row on the receiver.
struct Custody {
  bool acked = false;
  records::Receipt receipt;
};
std::optional<Custody> outbox(const Device& d, const std::string& id) {
  auto s = store::BriselStore::open(d.db());
  auto st = s->db().prepare("SELECT remote_acked, receipt FROM peer_session_outbox WHERE id=?1");
  EXPECT_TRUE(st && st->bind_all(id));
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return Custody{st->column_int64(0) == 1, *records::decode_text<records::Receipt>(st->column_text(1))};
}
std::optional<Custody> inbox(const Device& d, const std::string& id) {
  auto s = store::BriselStore::open(d.db());
  auto st = s->db().prepare("SELECT receipt_acked_seq = receipt_seq, receipt FROM peer_session_inbox WHERE id=?1");
  EXPECT_TRUE(st && st->bind_all(id));
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return Custody{st->column_int64(0) == 1, *records::decode_text<records::Receipt>(st->column_text(1))};
}

// A session on alpha writes to a session on beta. Beta refuses people its colleague list
// does not allow, for good: alpha's message ends "failed" with the reason. Once beta allows
// the person, the next message crosses, and beta's receipt travels back to alpha.
TEST(Mesh, PeerSessionMessagesCrossInCustodyAndTheirReceiptsComeBack) {
  namespace ps = store::peer_session;
  base::testing::ScopedTempDir root("briseld-sessions");
  FakeAuthority authority(root / "policy.json");
  Device a(root.path(), "alpha", authority.url());
  Device b(root.path(), "beta", authority.url());
  authority.write(R"({"admit":{")" + a.jkt + R"(":["kestrum"],")" + b.jkt + R"(":["kestrum"]},"emails":{")" + a.jkt +
                  R"(":"Ann@Example.com",")" + b.jkt + R"(":"bob@example.com"}})");
  a.start();
  b.start();
  auto no_process = [](int64_t) -> base::Result<std::string> { return base::Error{"process", "none"}; };
  auto parse = [](const std::string& t) { return *records::parse_value(t); };
  {
    auto sa = store::BriselStore::open(a.db());
    ASSERT_TRUE(std::holds_alternative<records::Value>(
        ps::register_sessions(sa->db(), a.jkt, parse(R"({"session_id":"sess-a","slug":"alpha"})"), no_process, 1)));
    ASSERT_FALSE(ps::store_directory(sa->db(), b.jkt, parse(R"({"device_id":")" + b.jkt + "\"}"),
                                     {{"sess-b", "beta", std::nullopt, true, 0}}, 1));
    auto sb = store::BriselStore::open(b.db());
    ASSERT_TRUE(std::holds_alternative<records::Value>(
        ps::register_sessions(sb->db(), b.jkt, parse(R"({"session_id":"sess-b","slug":"beta"})"), no_process, 1)));
  }
  auto send = [&](const std::string& text) {
    auto sa = store::BriselStore::open(a.db());
    auto q = ps::queue(sa->db(), a.jkt,
                       parse(R"({"from_session_id":"sess-a","from_slug":"alpha","target_device_id":")" + b.jkt +
                             R"(","target_session_id":"sess-b","target_slug":"beta","payload":{"text":")" + text +
                             "\"}}"),
                       base::time::now_epoch_ms());
    EXPECT_TRUE(std::holds_alternative<ps::Queued>(q));
    return std::get<ps::Queued>(q).envelope.id;
  };
  // A session operation on a device's loopback plane, as brisel's verbs send it.
  auto ask = [&](const Device& d, const std::string& op, const records::Value& input) {
    RawClient c(d.daemon->address());
    records::packet::Hello hello;
    hello.device_id = "cli";
    hello.version = "0.3.75";
    c.send(mesh::encode_ipc_frame(records::MeshPacket(hello), mesh::read_loopback_secret(d.db())));
    EXPECT_TRUE(std::get<records::packet::AuthResult>(c.next_packet()).authenticated);
    c.send(mesh::mesh_packet_line(records::MeshPacket(records::packet::SessionRequest{"r1", op, input})));
    return std::get<records::packet::SessionResult>(c.next_packet()).result;
  };
  // "flush" offers alpha's custody to beta at once instead of at the next tick.
  auto flush = [&] { return records::to_text(ask(a, "flush", parse(R"({"target_device_id":")" + b.jkt + "\"}"))); };
  auto trust = a.brisel({"mesh", "trust-id", "--raw"});
  EXPECT_EQ(trust.out, a.jkt + "\n") << trust.err;
  const std::string refused = send("first");
  ASSERT_EQ(a.brisel({"mesh", "connect", *b.health().ticket}).status, 0) << a.daemon->err() << b.daemon->err();
  ASSERT_TRUE(base::testing::eventually([&] { return outbox(a, refused).value_or(Custody{}).acked; },
                                        std::chrono::seconds(15)))
      << a.daemon->err() << b.daemon->err();
  auto failed = *outbox(a, refused);
  EXPECT_EQ(failed.receipt.state, "failed");
  EXPECT_EQ(failed.receipt.error.value_or(""),
            "not_allowed: the owner of that device has not allowed sessions from your account");
  EXPECT_FALSE(inbox(b, refused));

  auto allow = b.brisel({"mesh", "allow", "ann@example.com"});
  ASSERT_EQ(allow.status, 0) << allow.err;
  EXPECT_EQ(allow.out, "ann@example.com may now list and deliver to this device's peer sessions.\n");
  const std::string id = send("second");
  EXPECT_EQ(flush(), R"({"peer_online":true,"supported":true})");
  ASSERT_TRUE(base::testing::eventually([&] { return outbox(a, id).value_or(Custody{}).acked; }))
      << a.daemon->err() << b.daemon->err();
  auto received = inbox(b, id);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->receipt.state, "queued");
  EXPECT_EQ(outbox(a, id)->receipt.state, "queued");

  // Alpha lists beta's sessions live; beta's list of alpha is refused, alpha's owner does not
  // allow bob. Each list also shows the cached entries.
  auto listed = ask(a, "list", parse(R"({"query":"BET"})"));
  ASSERT_TRUE(listed["sessions"].is_array()) << records::to_text(listed);
  std::vector<std::string> sources;
  for (const auto& session : listed["sessions"].as_array()) {
    EXPECT_EQ(session["session_id"], records::Value("sess-b"));
    sources.push_back(session["source"].as_string());
  }
  EXPECT_EQ(sources, (std::vector<std::string>{"cached", "live"}));
  const auto& a_peers = listed["peers"].as_array();
  ASSERT_EQ(a_peers.size(), 2u) << records::to_text(listed);
  EXPECT_EQ(a_peers[1]["source"], records::Value("live"));
  EXPECT_TRUE(a_peers[1]["error"].is_null());
  auto refused_list = ask(b, "list", records::Value::object());
  ASSERT_EQ(refused_list["peers"].as_array().size(), 1u) << records::to_text(refused_list);
  EXPECT_EQ(refused_list["peers"].as_array()[0]["error_code"], records::Value("not_allowed"));
  EXPECT_TRUE(refused_list["sessions"].as_array().empty());
  EXPECT_EQ(records::to_text(ask(b, "list", parse(R"({"device_id":"nobody"})"))),
            R"({"error":{"code":"PEER_UNRESOLVED","message":"offline device has no authenticated directory snapshot","retryable":false}})");

  // Beta's session takes the message; the new receipt goes back until alpha confirms it.
  {
    auto sb = store::BriselStore::open(b.db());
    auto change = ps::receipt(sb->db(), b.jkt,
                              parse(R"({"from_device_id":")" + a.jkt + R"(","id":")" + id +
                                    R"(","session_id":"sess-b","state":"delivered"})"));
    ASSERT_TRUE(std::holds_alternative<ps::ReceiptChange>(change));
  }
  ASSERT_TRUE(base::testing::eventually([&] { return inbox(b, id)->acked; }, std::chrono::seconds(15)))
      << a.daemon->err() << b.daemon->err();
  EXPECT_EQ(outbox(a, id)->receipt.state, "delivered");
  EXPECT_EQ(b.daemon->err().find("Rejected peer packet"), std::string::npos) << b.daemon->err();
  EXPECT_EQ(a.daemon->err().find("Rejected peer packet"), std::string::npos) << a.daemon->err();
}

TEST(Mesh, WithoutADeviceKeyTheMeshStaysDormant) {
  base::testing::ScopedTempDir root("briseld-dormant");
  std::filesystem::create_directories(root / "home");
  DaemonProcess d(root / "home", root / "data" / "brisel.db", {}, {{"BRISEL_QUENCHET_DIR", (root / "none").string()}});
  RawClient client(d.address());
  client.send(mesh::encode_ipc_frame(records::MeshPacket(records::packet::ConnectPeer{"x"}),
                                     mesh::read_loopback_secret(root / "data" / "brisel.db")));
  auto r = std::get<records::packet::ConnectResult>(client.next_packet());
  EXPECT_FALSE(r.success);
  EXPECT_NE(r.error.value_or("").find("dormant"), std::string::npos);
  EXPECT_NE(d.err().find("remote P2P dormant pending enrollment"), std::string::npos);
}

}  // namespace
}  // namespace brisel::daemon
