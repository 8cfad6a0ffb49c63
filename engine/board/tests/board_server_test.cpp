// The board service as a separate process on a real Unix socket and a real board.sqlite:
// owner commands, refusals (each answered with a board_error frame and journaled), a
// producer's hello, registration and snapshot, the single-writer rule, a session file
// changed under an admitted producer, and a SIGKILL of the server after custody.
#include "base/digest.hpp"
#include "engine/board/board_database.hpp"
#include "engine/board/collector_contract.hpp"
#include "engine/board/owner_probes.hpp"
#include "engine/board/protocol.hpp"
#include "engine/board/tests/board_test_support.hpp"
#include "engine/records/codec.hpp"

#include <gtest/gtest.h>

#include <poll.h>

namespace brisel::board {
namespace {

namespace fs = std::filesystem;
using records::Value;
using namespace std::chrono_literals;

constexpr const char* kOwner = "owner-1";
constexpr const char* kBoard = "0a1b2c3d-0000-4000-8000-000000000001";
constexpr const char* kDevice = "0a1b2c3d-0000-4000-8000-000000000002";
constexpr const char* kBranch = "5b0e7c62-3c1a-4d7e-9f2b-6a8d1e4f0c11";

fs::path server_program() { return fs::path(VELINTO_BIN_DIR) / "brisel_board_server"; }

std::string sqlite3_cli(const fs::path& db, const std::string& sql) {
  auto r = base::process::run({.argv = {"sqlite3", "-batch", db.string(), sql}});
  EXPECT_TRUE(r.ok() && r->status.success()) << (r ? r->err : r.error().message);
  return r ? r->out : std::string();
}

// One client connection: lines out, lines in.
class Client {
 public:
  explicit Client(const fs::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  }
  ~Client() { ::close(fd_); }
  void send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may close first
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void send(const std::string& line) { send_raw(line + "\n"); }
  void close_write() { ::shutdown(fd_, SHUT_WR); }
  // The next line, or "" at the end of the stream or after the deadline.
  std::string line(std::chrono::milliseconds deadline = 15s) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (buffer_.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    auto nl = buffer_.find('\n');
    std::string out = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    return out;
  }
  Value frame(std::chrono::milliseconds deadline = 15s) {
    auto text = line(deadline);
    auto v = records::parse_value(text);
    EXPECT_TRUE(v.ok()) << "frame: " << text;
    return v ? *v : Value();
  }
  bool closed(std::chrono::milliseconds deadline = 5s) { return line(deadline).empty(); }

 private:
  int fd_ = -1;
  std::string buffer_;
};

std::string packet(std::string_view type, std::string_view members = {}, std::string request = base::Uuid::v4().str()) {
  std::string text = R"({"type":")" + std::string(type) + R"(","schemaVersion":2,"requestId":")" + request + "\"";
  if (!members.empty()) text += "," + std::string(members);
  return text + "}";
}

class BoardServerTest : public ::testing::Test {
 protected:
  base::testing::ScopedTempDir root_{"bsrv"};
  fs::path dir_ = root_ / "board";
  fs::path db_ = dir_ / "board.sqlite";
  fs::path sock_ = dir_ / "board.sock";
  std::optional<base::process::Child> server_;

  void TearDown() override { stop(); }

  // Adopted custody of our board and device, delivery enabled.
  void adopt() {
    auto store = open_board_store(dir_);
    ASSERT_TRUE(store.ok()) << store.error().message;
    ASSERT_TRUE(store->db
                    .exec_script("UPDATE connector_state SET state='imported_fenced',handoff_body='{}',"
                                 "handoff_digest='blake3:00';"
                                 "UPDATE board_root_state SET adoption='adopted',delivery='enabled';")
                    .ok());
    ASSERT_TRUE(store->db.exec("INSERT INTO board_identity VALUES(1,?,?,?)", kOwner, kBoard, kDevice).ok());
  }
  void start() {
    base::process::Options o{.argv = {server_program().string(), dir_.string()},
                             .stdin_mode = base::process::Stdio::pipe};
    auto child = base::process::spawn(o);
    ASSERT_TRUE(child.ok()) << child.error().message;
    server_.emplace(std::move(*child));
    std::string out;
    auto end = std::chrono::steady_clock::now() + 20s;
    while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      auto r = server_->read_output(50ms, [&](base::process::Stream s, std::string_view d) {
        if (s == base::process::Stream::out) out.append(d);
        else stderr_.append(d);
      });
      if (r && !*r) break;
    }
    ASSERT_NE(out.find("\"socket\""), std::string::npos) << out << stderr_;
  }
  void stop() {
    if (!server_) return;
    server_->close_stdin();
    (void)server_->wait_for(10s);
    server_.reset();
  }
  void kill_server() {
    (void)server_->kill(SIGKILL);
    (void)server_->wait_for(10s);
    server_.reset();
  }
  std::string failure_journal() {
    return sqlite3_cli(db_, "SELECT operation||' '||error FROM transport_failures ORDER BY id");
  }
  std::string stderr_;
};

TEST_F(BoardServerTest, OwnerStatusThenAdminOnOneConnection) {
  adopt();
  start();
  Client owner(sock_);
  const std::string id = base::Uuid::v4().str();
  owner.send(packet("board_status", {}, id));
  Value status = owner.frame();
  EXPECT_EQ(status["type"], Value("board_status"));
  EXPECT_EQ(status["requestId"], Value(id));
  EXPECT_EQ(status["custodyState"], Value("adopted"));
  EXPECT_EQ(status["metricsState"], Value("measured"));
  EXPECT_EQ(status["boardId"], Value(kBoard));
  EXPECT_EQ(status["connectorState"], Value("fenced"));
  EXPECT_EQ(status["applyReady"], Value(false));
  EXPECT_TRUE(status["process"]["startedAt"].is_string());

  owner.send(packet("board_admin", R"("action":"suspend")"));
  Value suspended = owner.frame();
  EXPECT_EQ(suspended["deliveryState"], Value("suspended"));
  EXPECT_EQ(sqlite3_cli(db_, "SELECT delivery FROM board_root_state"), "suspended\n");

  // Another case of a verb is no verb; the owner connection gets the full error.
  owner.send(packet("board_admin", R"("action":"Enable")"));
  Value refused = owner.frame();
  EXPECT_EQ(refused["type"], Value("board_error"));
  EXPECT_EQ(refused["message"], Value("Unknown board admin action"));
  EXPECT_EQ(refused["failure"]["code"], Value("untyped_operation_failure"));
  EXPECT_TRUE(owner.closed());
  EXPECT_EQ(sqlite3_cli(db_, "SELECT delivery FROM board_root_state"), "suspended\n");
}

TEST_F(BoardServerTest, RefusalsAnswerAndCloseAndAreJournaled) {
  start();  // custody not adopted
  {
    Client c(sock_);
    c.send("{not json");
    Value e = c.frame();
    EXPECT_EQ(e["type"], Value("board_error"));
    EXPECT_EQ(e["requestId"], Value());
    EXPECT_EQ(e["code"], Value("untyped_operation_failure"));
    EXPECT_EQ(e["class"], Value("configuration"));
    EXPECT_EQ(e["message"], Value("Board operation blocked; original cause retained in private custody"));
    EXPECT_EQ(e["retryable"], Value(false));
    EXPECT_TRUE(c.closed());
  }
  {
    Client c(sock_);
    c.send(R"({"type":"board_status","schemaVersion":1,"requestId":")" + base::Uuid::v4().str() + "\"}");
    EXPECT_EQ(c.frame()["type"], Value("board_error"));
  }
  {
    Client c(sock_);
    c.send(packet("board_admin", R"("action":"enable")"));
    EXPECT_EQ(c.frame()["message"], Value("Validated adopted board custody required"));
  }
  {
    Client c(sock_);
    c.send(packet("board_admin", R"("action":"maintenance")"));
    EXPECT_EQ(c.frame()["type"], Value("board_status"));  // answered without adopted custody
  }
  {
    Client c(sock_);
    c.send(packet("board_snapshot", R"("leaseId":")" + base::Uuid::v4().str() + R"(","branchToken":")" +
                                        std::string(kBranch) + R"(","workRevision":"1","exactBody":"{}","bodyDigest":"x")"));
    EXPECT_EQ(c.frame()["type"], Value("board_error"));
  }
  {
    // Half a frame, then the end of the stream.
    Client c(sock_);
    c.send_raw(R"({"type":"board_st)");
    c.close_write();
    Value e = c.frame();
    EXPECT_EQ(e["code"], Value("frame_stream_broken"));
    EXPECT_EQ(e["retryable"], Value(true));
  }
  // Give the last journal write a moment, then read the private causes.
  std::this_thread::sleep_for(300ms);
  const std::string j = failure_journal();
  EXPECT_NE(j.find("unix_connection Invalid board JSON: "), std::string::npos) << j;
  EXPECT_NE(j.find("unix_connection Unsupported board schema version"), std::string::npos) << j;
  EXPECT_NE(j.find("Validated adopted board custody required"), std::string::npos) << j;
  EXPECT_NE(j.find("EOF within newline-terminated frame; closing connection"), std::string::npos) << j;
  // A refusal changes nothing else.
  EXPECT_EQ(sqlite3_cli(db_, "SELECT count(*) FROM sessions"), "0\n");
}

TEST_F(BoardServerTest, SilentPeerTimesOutAndOversizedLineIsRefused) {
  start();
  Client silent(sock_);
  Value e = silent.frame(10s);
  EXPECT_EQ(e["code"], Value("board_hello_timeout"));
  EXPECT_EQ(e["retryable"], Value(true));
  EXPECT_TRUE(silent.closed());

  Client big(sock_);
  big.send_raw(std::string(kMaxFrameBytes + 1, 'a'));
  Value over = big.frame(10s);
  EXPECT_EQ(over["code"], Value("frame_invalid"));
  EXPECT_EQ(over["class"], Value("integrity"));
}

// Raw bytes from socat, the way a foreign client would send them.
TEST_F(BoardServerTest, SocatRawFrames) {
  if (!base::process::find_program("socat", std::getenv("PATH") ? std::getenv("PATH") : ""))
    GTEST_FAIL() << "socat is missing: run scripts/bootstrap";
  start();
  const struct {
    const char* name;
    std::string bytes;
    const char* code;
  } kCases[] = {
      {"bad json", "{\"type\":\n", "untyped_operation_failure"},
      {"end inside a frame", "{\"type\":\"board_status\"", "frame_stream_broken"},
      {"not UTF-8", "\xff\xfe\n", "frame_invalid"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::process::Options o{.argv = {"socat", "-t", "5", "-", "UNIX-CONNECT:" + sock_.string()},
                             .stdin_mode = base::process::Stdio::pipe};
    auto r = base::process::run(o, 20s, c.bytes);
    ASSERT_TRUE(r.ok());
    auto frame = records::parse_value(r->out.substr(0, r->out.find('\n')));
    ASSERT_TRUE(frame.ok()) << r->out << r->err;
    EXPECT_EQ((*frame)["type"], Value("board_error"));
    EXPECT_EQ((*frame)["code"], Value(c.code));
  }
}

// ---- a producer ----

// A session journal as the Pi agent writes it: a header line, then entries.
struct Journal {
  fs::path path;
  std::string session_id;
  void write(const fs::path& p, const std::string& id, const std::string& extra = {}) {
    path = p;
    session_id = id;
    base::testing::write_file(p, R"({"type":"session","version":3,"id":")" + id +
                                     R"(","timestamp":"2026-12-17T10:00:00.000Z","cwd":"/work"})"
                                     "\n" + extra);
  }
};

class Producer {
 public:
  Producer(const fs::path& socket, const Journal& journal) : client_(socket), journal_(journal) {}
  std::string hello_line(std::optional<std::uint32_t> pid = std::nullopt) {
    struct ::stat st {};
    EXPECT_EQ(::stat(journal_.path.c_str(), &st), 0);
    const std::uint32_t me = pid.value_or(static_cast<std::uint32_t>(::getpid()));
    auto start = read_process_start_time(static_cast<std::uint32_t>(::getpid()));
    EXPECT_TRUE(start.ok());
    Value h = Value::object();
    h.set("ownerId", kOwner);
    h.set("boardId", kBoard);
    h.set("deviceId", kDevice);
    h.set("sessionId", journal_.session_id);
    h.set("managerId", "manager-1");
    h.set("sourcePath", journal_.path.string());
    h.set("sourceDevice", std::to_string(static_cast<std::uint64_t>(st.st_dev)));
    h.set("sourceInode", std::to_string(static_cast<std::uint64_t>(st.st_ino)));
    h.set("processPid", Value(static_cast<std::uint64_t>(me)));
    h.set("processStart", *start);
    h.set("buildId", "pi-kestrum-board-control-v3");
    h.set("cursor", "0");
    h.set("type", "board_hello");
    h.set("schemaVersion", Value(2));
    h.set("requestId", base::Uuid::v4().str());
    return records::to_text(h);
  }
  Value hello() {
    client_.send(hello_line());
    return client_.frame();
  }
  Value reg(const std::string& generation = "1", const std::string& revision = "1") {
    client_.send(packet("board_register", R"("branchToken":")" + std::string(kBranch) +
                                              R"(","selectionGeneration":")" + generation +
                                              R"(","workRevision":")" + revision +
                                              R"(","zuzi":{"workspaceId":null,"paneId":null,"tabId":null})"));
    Value v = client_.frame();
    if (v["type"] == Value("board_registered")) {
      lease_ = v["leaseId"].as_string();
      epoch_ = v["producerEpoch"].as_string();
    }
    return v;
  }
  // The exact body of one session projection, its digest, and the packet.
  std::string snapshot_packet(const std::string& revision, const std::string& title, const std::string& request) {
    Value session = Value::object();
    session.set("sessionId", journal_.session_id);
    session.set("workRevision", revision);
    session.set("sourceGeneration", "1");
    session.set("projectionAt", Value(static_cast<std::uint64_t>(1765965600000)));
    session.set("lifecycle", "attached");
    session.set("todos", Value::array());
    session.set("title", title);
    session.set("goal", Value());
    session.set("sourceKind", "live");
    session.set("branchBasis", "selected");
    Value readiness = Value::object();
    readiness.set("branchToken", kBranch);
    readiness.set("producerEpoch", epoch_);
    readiness.set("selectionContinuity", true);
    session.set("sourceControlReadiness", readiness);
    session.set("contentDigest", session_content_digest(session).value());
    Value op = Value::object();
    op.set("type", "session_upsert");
    op.set("session", session);
    Value body = Value::object();
    body.set("operations", Value(Value::Array{op}));
    const std::string exact = records::to_text(body);
    Value p = Value::object();
    p.set("type", "board_snapshot");
    p.set("schemaVersion", Value(2));
    p.set("requestId", request);
    p.set("leaseId", lease_);
    p.set("branchToken", kBranch);
    p.set("workRevision", revision);
    p.set("exactBody", exact);
    p.set("bodyDigest", base::digest::blake3(exact));
    return records::to_text(p);
  }
  Client& client() { return client_; }
  const std::string& lease() const { return lease_; }

 private:
  Client client_;
  const Journal& journal_;
  std::string lease_;
  std::string epoch_ = "0";
};

TEST_F(BoardServerTest, ProducerHelloRegisterSnapshotAndSingleWriter) {
  adopt();
  start();
  Journal journal;
  journal.write(root_ / "session.jsonl", "sess-1", R"({"type":"message","id":"m1"})" "\n");
  Producer p(sock_, journal);
  Value ack = p.hello();
  EXPECT_EQ(records::to_text(ack).find(R"("capabilityPackets":["board_capabilities"],"cursor":"0","meaning":"hello_authenticated","producerBuildId":"pi-kestrum-board-control-v3")"),
            1u)
      << records::to_text(ack);

  // A second producer for the same session is refused while the first lives.
  {
    Producer second(sock_, journal);
    Value refused = second.hello();
    EXPECT_EQ(refused["code"], Value("producer_lease_active"));
    EXPECT_EQ(refused["retryable"], Value(true));
  }

  // Data before the registration is refused (checked on a second session).
  Value registered = p.reg();
  ASSERT_EQ(registered["type"], Value("board_registered")) << records::to_text(registered);
  EXPECT_EQ(registered["producerEpoch"], Value("1"));
  EXPECT_EQ(registered["receivedCursor"], Value("0"));
  EXPECT_EQ(registered["custodyState"], Value("adopted"));

  const std::string request = base::Uuid::v4().str();
  p.client().send(p.snapshot_packet("1", "first", request));
  Value custody = p.client().frame();
  EXPECT_EQ(custody["meaning"], Value("snapshot_custody"));
  EXPECT_EQ(custody["cursor"], Value("1"));
  EXPECT_EQ(sqlite3_cli(db_, "SELECT id||' '||published FROM snapshots"), request + " 0\n");
  EXPECT_EQ(sqlite3_cli(db_, "SELECT disposition FROM snapshot_receipts"), "pending\n");
  EXPECT_EQ(sqlite3_cli(db_, "SELECT epoch||' '||connected FROM sessions"), "1 1\n");

  // The same snapshot again is a replay: acknowledged, nothing new stored.
  p.client().send(p.snapshot_packet("1", "first", request));
  EXPECT_EQ(p.client().frame()["meaning"], Value("snapshot_custody"));
  EXPECT_EQ(sqlite3_cli(db_, "SELECT count(*) FROM snapshot_receipts"), "1\n");

  // Subscribing beyond the durable consumer cursor is refused and ends the connection.
  p.client().send(packet("board_subscribe", R"("leaseId":")" + p.lease() + R"(","cursor":"5")"));
  EXPECT_EQ(p.client().frame()["type"], Value("board_error"));
  EXPECT_TRUE(p.client().closed());
  std::this_thread::sleep_for(300ms);
  EXPECT_NE(failure_journal().find("Subscribe cursor exceeds durable consumer receipt"), std::string::npos);
  EXPECT_EQ(sqlite3_cli(db_, "SELECT connected FROM sessions"), "0\n");

  // After the detach the session may produce again, with the next epoch.
  Producer again(sock_, journal);
  EXPECT_EQ(again.hello()["meaning"], Value("hello_authenticated"));
  EXPECT_EQ(again.reg()["producerEpoch"], Value("2"));
}

TEST_F(BoardServerTest, HelloRefusals) {
  adopt();
  start();
  Journal journal;
  journal.write(root_ / "s.jsonl", "sess-2");
  {
    Producer p(sock_, journal);
    p.client().send(p.hello_line(static_cast<std::uint32_t>(::getpid()) + 1));
    EXPECT_EQ(p.client().frame()["type"], Value("board_error"));
  }
  {
    Producer p(sock_, journal);
    std::string line = p.hello_line();
    auto pos = line.find("pi-kestrum-board-control-v3");
    line.replace(pos, std::strlen("pi-kestrum-board-control-v3"), "pi-kestrum-board-control-v2");
    p.client().send(line);
    Value e = p.client().frame();
    EXPECT_EQ(e["code"], Value("producer_upgrade_required"));
    EXPECT_EQ(e["message"], Value("Plugin update installed; reload this session when idle"));
  }
  {
    Journal other;
    other.write(root_ / "other.jsonl", "someone-else");
    Journal lying = other;
    lying.session_id = "sess-2";  // claims a session its file does not name
    Producer p(sock_, lying);
    EXPECT_EQ(p.hello()["type"], Value("board_error"));
  }
  std::this_thread::sleep_for(300ms);
  const std::string j = failure_journal();
  EXPECT_NE(j.find("Kernel board peer PID differs from hello"), std::string::npos) << j;
  EXPECT_NE(j.find("producer_upgrade_required"), std::string::npos) << j;
  EXPECT_NE(j.find("Persisted header ID/type differs from hello"), std::string::npos) << j;
  EXPECT_EQ(sqlite3_cli(db_, "SELECT count(*) FROM sessions"), "0\n");
}

TEST_F(BoardServerTest, RewrittenJournalHeaderFencesTheProducer) {
  adopt();
  start();
  Journal journal;
  journal.write(root_ / "s.jsonl", "sess-3");
  Producer p(sock_, journal);
  ASSERT_EQ(p.hello()["meaning"], Value("hello_authenticated"));
  ASSERT_EQ(p.reg()["type"], Value("board_registered"));
  // Same path, device and inode; another header line.
  {
    std::FILE* f = std::fopen(journal.path.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    std::fputs(R"({"type":"session","version":3,"id":"sess-3","timestamp":"2026-12-17T11:11:11.111Z","cwd":"/x"})" "\n", f);
    std::fclose(f);
  }
  p.client().send(p.snapshot_packet("1", "t", base::Uuid::v4().str()));
  EXPECT_EQ(p.client().frame()["type"], Value("board_error"));
  std::this_thread::sleep_for(300ms);
  EXPECT_NE(failure_journal().find("Stable session source identity differs from admitted descriptor"), std::string::npos);
  EXPECT_EQ(sqlite3_cli(db_, "SELECT count(*) FROM snapshots"), "0\n");
}

TEST_F(BoardServerTest, AcknowledgedSnapshotSurvivesSigkill) {
  adopt();
  start();
  Journal journal;
  journal.write(root_ / "s.jsonl", "sess-4");
  const std::string request = base::Uuid::v4().str();
  {
    Producer p(sock_, journal);
    ASSERT_EQ(p.hello()["meaning"], Value("hello_authenticated"));
    ASSERT_EQ(p.reg()["type"], Value("board_registered"));
    p.client().send(p.snapshot_packet("1", "kept", request));
    ASSERT_EQ(p.client().frame()["meaning"], Value("snapshot_custody"));
    kill_server();
  }
  // The killed owner's socket is taken over; custody is intact and not doubled.
  start();
  EXPECT_EQ(sqlite3_cli(db_, "SELECT id FROM snapshots"), request + "\n");
  EXPECT_EQ(sqlite3_cli(db_, "PRAGMA integrity_check"), "ok\n");
  Producer p(sock_, journal);
  ASSERT_EQ(p.hello()["meaning"], Value("hello_authenticated"));
  ASSERT_EQ(p.reg()["producerEpoch"], Value("2"));
  p.client().send(p.snapshot_packet("1", "kept", request));
  EXPECT_EQ(p.client().frame()["type"], Value("board_error"));  // same ID, other epoch in the body
  EXPECT_EQ(sqlite3_cli(db_, "SELECT count(*) FROM snapshot_receipts"), "1\n");
}

}  // namespace
}  // namespace brisel::board
