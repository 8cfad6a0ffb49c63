#include "engine/mesh/quic/quic.hpp"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <random>

namespace brisel::mesh::quic {
namespace {

namespace asio = boost::asio;

NodeKey key_of(uint8_t fill) {
  std::array<uint8_t, 32> seed{};
  seed.fill(fill);
  return *NodeKey::from_seed(seed);
}

std::pair<std::string, uint16_t> split(const std::string& address) {
  const auto colon = address.rfind(':');
  return {address.substr(0, colon), static_cast<uint16_t>(std::stoi(address.substr(colon + 1)))};
}

// Runs the loop until `done` holds or five seconds pass.
template <typename F>
bool run_until(asio::io_context& io, F done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    io.run_for(std::chrono::milliseconds(10));
    io.restart();
  }
  return done();
}

struct Pair {
  asio::io_context io;
  std::shared_ptr<Endpoint> a, b;
  explicit Pair(std::chrono::milliseconds idle = std::chrono::seconds(30)) {
    a = *Endpoint::bind(io, {.key = key_of(1), .alpns = {"/brisel/mesh/1", "/brisel/skills/1"}, .idle_timeout = idle});
    b = *Endpoint::bind(io, {.key = key_of(2), .alpns = {"/brisel/mesh/1", "/brisel/skills/1"}, .idle_timeout = idle});
  }
};

// Both sides present raw public keys (the endpoint accepts nothing else), so a completed
// handshake means each proved the key its node id names.
TEST(Quic, TwoNodesHandshakeProveTheirKeysAndEchoOverAStream) {
  Pair p;
  std::shared_ptr<Connection> served;
  std::string echoed_by_server;
  p.b->on_incoming([&](std::shared_ptr<Connection> c) {
    served = c;
    c->on_stream([&](std::shared_ptr<Stream> s) {
      s->on_data([s, &echoed_by_server](std::string_view bytes, bool fin) {
        echoed_by_server += bytes;
        if (!bytes.empty()) s->write(bytes);
        if (fin) s->finish();
      });
    });
  });
  auto [host, port] = split(p.b->local_address());
  std::shared_ptr<Connection> client;
  std::string error;
  p.a->connect(host, port, p.b->node_id(), "/brisel/mesh/1", [&](base::Result<std::shared_ptr<Connection>> r) {
    if (r) client = *r; else error = r.error().message;
  });
  ASSERT_TRUE(run_until(p.io, [&] { return client || !error.empty(); })) << "no handshake";
  ASSERT_TRUE(client) << error;
  ASSERT_TRUE(run_until(p.io, [&] { return served != nullptr; }));
  EXPECT_EQ(client->peer_node_id(), key_of(2).node_id());
  EXPECT_EQ(served->peer_node_id(), key_of(1).node_id());
  EXPECT_EQ(client->alpn(), "/brisel/mesh/1");
  EXPECT_EQ(served->alpn(), "/brisel/mesh/1");
  EXPECT_EQ(client->key_exchange(), "X25519");
  // Both sides derive the same exporter bytes; another label gives others.
  auto x1 = client->export_keying_material("EXPORTER-brisel-mesh", "ctx", 32);
  auto x2 = served->export_keying_material("EXPORTER-brisel-mesh", "ctx", 32);
  auto x3 = served->export_keying_material("EXPORTER-other", "ctx", 32);
  ASSERT_TRUE(x1 && x2 && x3);
  EXPECT_EQ(*x1, *x2);
  EXPECT_NE(*x1, *x3);

  // 300 KiB each way crosses flow-control windows and many packets.
  std::string payload(300 * 1024, '\0');
  std::mt19937 rng(7);
  for (auto& ch : payload) ch = static_cast<char>(rng());
  auto stream = *client->open_stream();
  std::string back;
  bool fin = false;
  stream->on_data([&](std::string_view bytes, bool f) {
    back += bytes;
    fin = fin || f;
  });
  stream->write(payload);
  stream->finish();
  ASSERT_TRUE(run_until(p.io, [&] { return fin; }, std::chrono::seconds(10))) << back.size();
  EXPECT_EQ(back, payload);
  EXPECT_EQ(echoed_by_server, payload);

  // An application close reaches the peer with its code and reason.
  std::optional<CloseInfo> seen;
  served->on_closed([&](const CloseInfo& i) { seen = i; });
  client->close(1, "mesh admission denied");
  ASSERT_TRUE(run_until(p.io, [&] { return seen.has_value(); }));
  EXPECT_TRUE(seen->by_application);
  EXPECT_EQ(seen->code, 1u);
  EXPECT_EQ(seen->reason, "mesh admission denied");
}

TEST(Quic, DialingTheWrongNodeIdFailsTheHandshake) {
  Pair p;
  auto [host, port] = split(p.b->local_address());
  std::optional<std::string> error;
  p.a->connect(host, port, key_of(9).node_id(), "/brisel/mesh/1", [&](base::Result<std::shared_ptr<Connection>> r) {
    error = r ? std::string("connected") : r.error().message;
  });
  ASSERT_TRUE(run_until(p.io, [&] { return error.has_value(); }));
  EXPECT_NE(*error, "connected");
}

TEST(Quic, UnknownAlpnIsRefused) {
  Pair p;
  auto [host, port] = split(p.b->local_address());
  std::optional<std::string> error;
  p.a->connect(host, port, p.b->node_id(), "/other/1", [&](base::Result<std::shared_ptr<Connection>> r) {
    error = r ? std::string("connected") : r.error().message;
  });
  ASSERT_TRUE(run_until(p.io, [&] { return error.has_value(); }));
  EXPECT_NE(*error, "connected");
}

// Random and truncated datagrams are dropped; the endpoint still completes a handshake.
TEST(Quic, RandomDatagramsAreDroppedAndServiceContinues) {
  Pair p;
  auto [host, port] = split(p.b->local_address());
  asio::ip::udp::socket raw(p.io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const asio::ip::udp::endpoint target(asio::ip::make_address(host), port);
  std::mt19937 rng(42);
  for (int i = 0; i < 500; ++i) {
    std::string d(rng() % 1400 + 1, '\0');
    for (auto& ch : d) ch = static_cast<char>(rng());
    if (i % 3 == 0) d[0] = static_cast<char>(0xC0);  // long header: looks like an Initial
    raw.send_to(asio::buffer(d), target);
  }
  run_until(p.io, [] { return false; }, std::chrono::milliseconds(300));
  EXPECT_GT(p.b->dropped_datagrams(), 0u);
  std::shared_ptr<Connection> client;
  p.a->connect(host, port, p.b->node_id(), "/brisel/mesh/1", [&](base::Result<std::shared_ptr<Connection>> r) {
    if (r) client = *r;
  });
  EXPECT_TRUE(run_until(p.io, [&] { return client != nullptr; }));
}

TEST(Quic, IdleConnectionEndsByTimeout) {
  Pair p(std::chrono::milliseconds(600));
  auto [host, port] = split(p.b->local_address());
  std::shared_ptr<Connection> client;
  p.a->connect(host, port, p.b->node_id(), "/brisel/mesh/1", [&](base::Result<std::shared_ptr<Connection>> r) {
    if (r) client = *r;
  });
  ASSERT_TRUE(run_until(p.io, [&] { return client != nullptr; }));
  std::optional<CloseInfo> seen;
  client->on_closed([&](const CloseInfo& i) { seen = i; });
  ASSERT_TRUE(run_until(p.io, [&] { return seen.has_value(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(seen->idle);
}

}  // namespace
}  // namespace brisel::mesh::quic
