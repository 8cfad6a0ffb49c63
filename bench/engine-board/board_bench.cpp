// 1,000 producer snapshots of 64 KiB through the board socket into custody (each one
// BLAKE3-checked, its journal re-measured, inserted and fsynced) against, in the same run,
// the three tools that do the parts of that work alone: socat moving the same bytes over a
// Unix socket, b3sum hashing the bodies and sqlite3 inserting the same rows with the same
// PRAGMAs (WAL, synchronous=FULL, one transaction per row). BM_Ratio reports
// board / (socat + b3sum + sqlite3), and the time of a status answer right after.
#include "base/digest.hpp"
#include "base/process.hpp"
#include "base/tests/test_support.hpp"
#include "engine/board/board_database.hpp"
#include "engine/board/board_service.hpp"
#include "engine/board/collector_contract.hpp"
#include "engine/board/owner_probes.hpp"
#include "engine/records/codec.hpp"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using brisel::records::Value;
using Clock = std::chrono::steady_clock;

constexpr int kSnapshots = 1000;
constexpr std::size_t kBodyBytes = 64 * 1024;
constexpr const char* kBranch = "5b0e7c62-3c1a-4d7e-9f2b-6a8d1e4f0c11";

double g_board = 0, g_socat = 0, g_b3sum = 0, g_sqlite = 0, g_status = 0;

int connect_to(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string read_line(int fd, std::string& buffer) {
  while (buffer.find('\n') == std::string::npos) {
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return {};
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  auto nl = buffer.find('\n');
  std::string line = buffer.substr(0, nl);
  buffer.erase(0, nl + 1);
  return line;
}

std::string request(const std::string& type, Value members) {
  members.set("type", type);
  members.set("schemaVersion", Value(2));
  members.set("requestId", base::Uuid::v4().str());
  return brisel::records::to_text(members);
}

// The exact body of snapshot i: one session projection whose title fills it to 64 KiB.
std::string snapshot_body(const std::string& session_id, const std::string& epoch, int i) {
  Value session = Value::object();
  session.set("sessionId", session_id);
  session.set("workRevision", "1");
  session.set("sourceGeneration", "1");
  session.set("projectionAt", Value(static_cast<std::uint64_t>(1765965600000 + i)));
  session.set("lifecycle", "attached");
  session.set("todos", Value::array());
  session.set("title", std::to_string(i) + std::string(kBodyBytes - 700, 't'));
  session.set("goal", Value());
  session.set("sourceKind", "live");
  session.set("branchBasis", "selected");
  Value readiness = Value::object();
  readiness.set("branchToken", kBranch);
  readiness.set("producerEpoch", epoch);
  readiness.set("selectionContinuity", true);
  session.set("sourceControlReadiness", readiness);
  session.set("contentDigest", brisel::board::session_content_digest(session).value());
  Value op = Value::object();
  op.set("type", "session_upsert");
  op.set("session", session);
  Value body = Value::object();
  body.set("operations", Value(Value::Array{op}));
  return brisel::records::to_text(body);
}

struct Fixture {
  base::testing::ScopedTempDir root{"bbench"};
  fs::path dir = root / "board";
  fs::path journal = root / "s.jsonl";
  std::vector<std::string> bodies;
  std::vector<std::string> packets;  // board_snapshot lines, with their line feeds
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_BoardSnapshots(benchmark::State& state) {
  Fixture& f = fixture();
  {
    auto store = brisel::board::open_board_store(f.dir);
    if (!store) return state.SkipWithError(store.error().message.c_str());
    (void)store->db.exec_script(
        "UPDATE connector_state SET state='imported_fenced',handoff_body='{}',handoff_digest='d';"
        "UPDATE board_root_state SET adoption='adopted',delivery='enabled';"
        "INSERT INTO board_identity VALUES(1,'owner','0a1b2c3d-0000-4000-8000-000000000001',"
        "'0a1b2c3d-0000-4000-8000-000000000002');");
  }
  base::testing::write_file(f.journal, R"({"type":"session","version":3,"id":"bench-1","cwd":"/"})" "\n");
  auto service = brisel::board::BoardService::start(f.dir);
  if (!service) return state.SkipWithError(service.error().message.c_str());
  int fd = connect_to((*service)->socket_path());
  std::string buffer;
  struct ::stat st {};
  ::stat(f.journal.c_str(), &st);
  Value hello = Value::object();
  hello.set("ownerId", "owner");
  hello.set("boardId", "0a1b2c3d-0000-4000-8000-000000000001");
  hello.set("deviceId", "0a1b2c3d-0000-4000-8000-000000000002");
  hello.set("sessionId", "bench-1");
  hello.set("managerId", "m");
  hello.set("sourcePath", f.journal.string());
  hello.set("sourceDevice", std::to_string(static_cast<std::uint64_t>(st.st_dev)));
  hello.set("sourceInode", std::to_string(static_cast<std::uint64_t>(st.st_ino)));
  hello.set("processPid", Value(static_cast<std::uint64_t>(::getpid())));
  hello.set("processStart", brisel::board::read_process_start_time(static_cast<std::uint32_t>(::getpid())).value());
  hello.set("buildId", "pi-kestrum-board-control-v3");
  hello.set("cursor", "0");
  send_all(fd, request("board_hello", hello) + "\n");
  (void)read_line(fd, buffer);
  Value reg = Value::object();
  reg.set("branchToken", kBranch);
  reg.set("selectionGeneration", "1");
  reg.set("workRevision", "1");
  Value zuzi = Value::object();
  zuzi.set("workspaceId", Value());
  zuzi.set("paneId", Value());
  zuzi.set("tabId", Value());
  reg.set("zuzi", zuzi);
  send_all(fd, request("board_register", reg) + "\n");
  auto registered = brisel::records::parse_value(read_line(fd, buffer));
  if (!registered || !(*registered)["leaseId"].is_string()) return state.SkipWithError("registration refused");
  const std::string lease = (*registered)["leaseId"].as_string();
  const std::string epoch = (*registered)["producerEpoch"].as_string();
  f.bodies.clear();
  f.packets.clear();
  for (int i = 0; i < kSnapshots; ++i) {
    f.bodies.push_back(snapshot_body("bench-1", epoch, i));
    Value p = Value::object();
    p.set("leaseId", lease);
    p.set("branchToken", kBranch);
    p.set("workRevision", "1");
    p.set("exactBody", f.bodies.back());
    p.set("bodyDigest", base::digest::blake3(f.bodies.back()));
    f.packets.push_back(request("board_snapshot", p) + "\n");
  }
  for (auto _ : state) {
    auto start = Clock::now();
    for (const auto& packet : f.packets) {
      send_all(fd, packet);
      if (read_line(fd, buffer).find("snapshot_custody") == std::string::npos) {
        state.SkipWithError("snapshot refused");
        break;
      }
    }
    g_board = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(g_board);
  }
  int status_fd = connect_to((*service)->socket_path());
  std::string status_buffer;
  auto s0 = Clock::now();
  send_all(status_fd, request("board_status", Value::object()) + "\n");
  (void)read_line(status_fd, status_buffer);
  g_status = std::chrono::duration<double>(Clock::now() - s0).count();
  ::close(status_fd);
  ::close(fd);
  (*service)->stop();
}

void BM_SocatSameBytes(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path sock = f.root / "socat.sock";
  for (auto _ : state) {
    auto child = base::process::spawn({.argv = {"socat", "-u", "UNIX-LISTEN:" + sock.string(), "OPEN:/dev/null"},
                                       .stdout_mode = base::process::Stdio::null,
                                       .stderr_mode = base::process::Stdio::null});
    if (!child) return state.SkipWithError("socat is missing (scripts/bootstrap installs it)");
    int fd = -1;
    for (int i = 0; i < 500 && fd < 0; ++i) {
      fd = connect_to(sock);
      if (fd < 0) ::usleep(2000);
    }
    auto start = Clock::now();
    for (const auto& packet : f.packets) send_all(fd, packet);
    ::close(fd);
    (void)child->wait();
    g_socat = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(g_socat);
  }
}

void BM_B3sumBodies(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<std::string> argv = {"b3sum"};
  for (std::size_t i = 0; i < f.bodies.size(); ++i) {
    fs::path p = f.root / ("body-" + std::to_string(i));
    base::testing::write_file(p, f.bodies[i]);
    argv.push_back(p.string());
  }
  for (auto _ : state) {
    auto start = Clock::now();
    auto r = base::process::run({.argv = argv, .stdout_mode = base::process::Stdio::null});
    if (!r || !r->status.success()) return state.SkipWithError("b3sum failed");
    g_b3sum = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(g_b3sum);
  }
}

void BM_Sqlite3SameRows(benchmark::State& state) {
  Fixture& f = fixture();
  std::string script =
      "PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;PRAGMA foreign_keys=ON;PRAGMA trusted_schema=OFF;"
      "PRAGMA journal_size_limit=8388608;"
      "CREATE TABLE snapshots(id TEXT PRIMARY KEY,session_id TEXT NOT NULL,branch_token TEXT NOT NULL,revision TEXT "
      "NOT NULL,body TEXT NOT NULL,digest TEXT NOT NULL,created_at INTEGER NOT NULL,published INTEGER NOT NULL "
      "DEFAULT 0) STRICT;\n";
  for (std::size_t i = 0; i < f.bodies.size(); ++i) {
    std::string quoted;
    for (char c : f.bodies[i]) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    script += "INSERT INTO snapshots VALUES('" + base::Uuid::v4().str() + "','bench-1','" + kBranch + "','1','" +
              quoted + "','" + base::digest::blake3(f.bodies[i]) + "'," + std::to_string(i) + ",0);\n";
  }
  const fs::path db = f.root / "plain.sqlite";
  for (auto _ : state) {
    fs::remove(db);
    base::process::Options o{.argv = {"sqlite3", db.string()},
                             .stdin_mode = base::process::Stdio::pipe,
                             .stdout_mode = base::process::Stdio::null};
    auto start = Clock::now();
    auto r = base::process::run(o, std::nullopt, script);
    if (!r || !r->status.success()) return state.SkipWithError("sqlite3 failed");
    g_sqlite = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(g_sqlite);
  }
}

void BM_Ratio(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(g_board);
  const double baseline = g_socat + g_b3sum + g_sqlite;
  state.counters["board_s"] = g_board;
  state.counters["socat_s"] = g_socat;
  state.counters["b3sum_s"] = g_b3sum;
  state.counters["sqlite3_s"] = g_sqlite;
  state.counters["ratio_to_sum"] = baseline > 0 ? g_board / baseline : 0;
  state.counters["status_answer_s"] = g_status;
}

BENCHMARK(BM_BoardSnapshots)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SocatSameBytes)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_B3sumBodies)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite3SameRows)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
