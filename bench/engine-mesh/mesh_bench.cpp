// Mesh and daemon speed, each against its baseline in the same run:
//  - Ping to Pong on briseld's loopback plane vs a bare TCP round trip of the same bytes;
//  - QUIC stream throughput (16 MiB) vs ngtcp2's example server and client (gtlsserver,
//    gtlsclient) downloading a file of the same size;
//  - QUIC stream round trip (64 bytes) and the handshake to an open stream;
//  - fan-out of one team message line to 1, 4 and 16 connected peers.
#include "base/process.hpp"
#include "base/tests/test_support.hpp"
#include "engine/daemon/daemon_client.hpp"
#include "engine/mesh/loopback_secret.hpp"
#include "engine/mesh/quic/quic.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace brisel;

// ---- loopback plane ----

struct Daemon {
  base::testing::ScopedTempDir dir{"mesh-bench"};
  std::optional<base::process::Child> child;
  std::string address;
  Daemon() {
    base::process::Options o;
    o.argv = {std::string(VELINTO_BIN_DIR) + "/briseld", "--local-memory-only", "--db",
              (dir / "data" / "brisel.db").string(), "--bind", "127.0.0.1:0"};
    o.env_set = {{"HOME", dir.path().string()}};
    child.emplace(*base::process::spawn(o));
    std::string out;
    while (address.empty()) {
      (void)child->read_output(std::chrono::milliseconds(100), [&](base::process::Stream, std::string_view d) {
        out.append(d);
      });
      if (auto p = out.find("{\"address\":\""); p != std::string::npos && out.find('"', p + 12) != std::string::npos)
        address = out.substr(p + 12, out.find('"', p + 12) - p - 12);
    }
  }
  ~Daemon() { child->terminate(); }
};

void BM_PingPong(benchmark::State& state) {
  Daemon d;
  const auto db = (d.dir / "data" / "brisel.db").string();
  for (auto _ : state) {
    auto r = daemon::probe_daemon_health(d.address, db);
    if (std::holds_alternative<daemon::DaemonError>(r)) state.SkipWithError("probe failed");
  }
}
BENCHMARK(BM_PingPong)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same exchange over a bare TCP echo: connect, write the Ping line, read a line of the
// Pong's size back, close.
void BM_BareTcpRoundTrip(benchmark::State& state) {
  Daemon d;
  const auto db = (d.dir / "data" / "brisel.db").string();
  auto probe = std::get<records::DaemonHealthReport>(daemon::probe_daemon_health(d.address, db));
  const std::string ping =
      mesh::encode_ipc_frame(records::MeshPacket(records::MeshPacket::Ping{}), mesh::read_loopback_secret(db));
  const std::string pong = records::encode_text(probe) + "\n";
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(server, 64);
  socklen_t len = sizeof addr;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    char buf[8192];
    while (!stop) {
      const int c = ::accept(server, nullptr, nullptr);
      if (c < 0) break;
      size_t got = 0;
      while (got < ping.size()) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      (void)!::write(c, pong.data(), pong.size());
      ::close(c);
    }
  });
  const std::string target = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  for (auto _ : state) {
    auto c = daemon::connect_daemon_tcp(target, std::chrono::seconds(2));
    auto& conn = std::get<daemon::DaemonConnection>(c);
    (void)conn.write_line(ping, std::nullopt);
    auto line = conn.read_frame(std::nullopt);
    benchmark::DoNotOptimize(line);
  }
  stop = true;
  ::shutdown(server, SHUT_RDWR);
  ::close(server);
  echo.join();
}
BENCHMARK(BM_BareTcpRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- QUIC ----

mesh::NodeKey key_of(uint8_t fill) {
  std::array<uint8_t, 32> seed{};
  seed.fill(fill);
  return *mesh::NodeKey::from_seed(seed);
}

template <typename F>
void run_until(asio::io_context& io, F done) {
  while (!done()) {
    io.run_one_for(std::chrono::milliseconds(50));
    if (io.stopped()) io.restart();
  }
}

struct QuicPair {
  asio::io_context io;
  std::shared_ptr<mesh::quic::Endpoint> server, client;
  std::shared_ptr<mesh::quic::Connection> conn;
  QuicPair() {
    server = *mesh::quic::Endpoint::bind(io, {.key = key_of(1), .alpns = {"/brisel/mesh/1"}});
    client = *mesh::quic::Endpoint::bind(io, {.key = key_of(2), .alpns = {"/brisel/mesh/1"}});
    // The server echoes every stream back, or just counts bytes for the throughput runs.
    server->on_incoming([](std::shared_ptr<mesh::quic::Connection> c) {
      c->on_stream([](std::shared_ptr<mesh::quic::Stream> s) {
        s->on_data([s](std::string_view bytes, bool fin) {
          if (!bytes.empty() && bytes.size() <= 64) s->write(bytes);
          if (fin) {
            s->write("done");
            s->finish();
          }
        });
      });
    });
  }
  std::shared_ptr<mesh::quic::Connection> dial() {
    const auto a = server->local_address();
    std::shared_ptr<mesh::quic::Connection> out;
    bool failed = false;
    client->connect("127.0.0.1", static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1))), server->node_id(),
                    "/brisel/mesh/1", [&](auto r) {
                      if (r) out = *r;
                      else failed = true;
                    });
    run_until(io, [&] { return out || failed; });
    return out;
  }
};

void BM_QuicHandshakeToOpenStream(benchmark::State& state) {
  QuicPair p;
  for (auto _ : state) {
    auto c = p.dial();
    auto s = *c->open_stream();
    benchmark::DoNotOptimize(s);
    c->close(0, "done");
  }
}
BENCHMARK(BM_QuicHandshakeToOpenStream)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_QuicStreamRoundTrip64(benchmark::State& state) {
  QuicPair p;
  auto c = p.dial();
  auto s = *c->open_stream();
  size_t got = 0;
  s->on_data([&](std::string_view bytes, bool) { got += bytes.size(); });
  const std::string msg(64, 'm');
  for (auto _ : state) {
    const size_t want = got + msg.size();
    s->write(msg);
    run_until(p.io, [&] { return got >= want; });
  }
}
BENCHMARK(BM_QuicStreamRoundTrip64)->UseRealTime()->Unit(benchmark::kMicrosecond);

constexpr size_t kBulk = 16 * 1024 * 1024;

void BM_QuicStreamThroughput16MiB(benchmark::State& state) {
  QuicPair p;
  auto c = p.dial();
  const std::string block(64 * 1024, 'x');
  for (auto _ : state) {
    auto s = *c->open_stream();
    bool done = false;
    s->on_data([&](std::string_view, bool fin) { done = done || fin; });
    for (size_t sent = 0; sent < kBulk; sent += block.size()) s->write(block);
    s->finish();
    run_until(p.io, [&] { return done; });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}
BENCHMARK(BM_QuicStreamThroughput16MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

// ngtcp2's example server and client (GnuTLS build) downloading a 16 MiB file: one client
// process per iteration, so the figure includes its start and handshake.
void BM_Ngtcp2ExampleDownload16MiB(benchmark::State& state) {
  base::testing::ScopedTempDir dir("ngtcp2-bench");
  {
    std::ofstream f(dir / "blob", std::ios::binary);
    f << std::string(kBulk, 'x');
  }
  auto key = base::process::run({.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:P-256", "-nodes", "-keyout", (dir / "key.pem").string(),
                                          "-out", (dir / "cert.pem").string(), "-days", "1", "-subj", "/CN=bench"}},
                                std::chrono::seconds(20));
  if (!key || !key->status.success()) {
    state.SkipWithError("openssl could not make a certificate");
    return;
  }
  const std::string port = "47" + std::to_string(100 + (::getpid() % 800));
  base::process::Options so{.argv = {"gtlsserver", "-q", "-d", dir.path().string(), "127.0.0.1", port,
                                     (dir / "key.pem").string(), (dir / "cert.pem").string()}};
  so.stdout_mode = base::process::Stdio::null;
  so.stderr_mode = base::process::Stdio::null;
  auto server = base::process::spawn(so);
  if (!server) {
    state.SkipWithError("gtlsserver is not installed (scripts/bootstrap installs ngtcp2-server)");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto _ : state) {
    base::process::Options co{.argv = {"gtlsclient", "-q", "--exit-on-all-streams-close", "--max-data=67108864",
                                       "--max-stream-data-bidi-local=33554432", "127.0.0.1", port,
                                       "https://127.0.0.1:" + port + "/blob"}};
    co.stdout_mode = base::process::Stdio::null;
    co.stderr_mode = base::process::Stdio::null;
    auto r = base::process::run(co, std::chrono::seconds(60));
    if (!r || !r->status.success()) state.SkipWithError("gtlsclient failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
  server->terminate();
}
BENCHMARK(BM_Ngtcp2ExampleDownload16MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

// One team message line written to every connected peer, until each has read it.
void BM_FanOut(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  asio::io_context io;
  auto hub = *mesh::quic::Endpoint::bind(io, {.key = key_of(1), .alpns = {"/brisel/mesh/1"}});
  std::vector<std::shared_ptr<mesh::quic::Endpoint>> eps;
  std::vector<std::shared_ptr<mesh::quic::Stream>> out;
  size_t received = 0;
  hub->on_incoming([&](std::shared_ptr<mesh::quic::Connection> c) {
    c->on_stream([&](std::shared_ptr<mesh::quic::Stream> s) {
      out.push_back(s);
      s->on_data([](std::string_view, bool) {});
    });
  });
  std::vector<std::shared_ptr<mesh::quic::Connection>> conns;
  for (int i = 0; i < peers; ++i) {
    eps.push_back(*mesh::quic::Endpoint::bind(io, {.key = key_of(static_cast<uint8_t>(10 + i)), .alpns = {"/brisel/mesh/1"}}));
    const auto a = hub->local_address();
    std::shared_ptr<mesh::quic::Connection> c;
    eps.back()->connect("127.0.0.1", static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1))), hub->node_id(),
                        "/brisel/mesh/1", [&](auto r) { c = *r; });
    run_until(io, [&] { return c != nullptr; });
    auto s = *c->open_stream();
    s->on_data([&](std::string_view bytes, bool) { received += bytes.size(); });
    s->write("\n");
    conns.push_back(c);
  }
  run_until(io, [&] { return out.size() == static_cast<size_t>(peers); });
  received = 0;
  const std::string line =
      R"({"type":"Message","data":{"id":1,"scope":"kestrum","channel":"general","sender":"bench","content":"hello team","timestamp":1}})"
      "\n";
  for (auto _ : state) {
    const size_t want = received + line.size() * static_cast<size_t>(peers);
    for (auto& s : out) s->write(line);
    run_until(io, [&] { return received >= want; });
  }
}
BENCHMARK(BM_FanOut)->UseRealTime()->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond);

}  // namespace
