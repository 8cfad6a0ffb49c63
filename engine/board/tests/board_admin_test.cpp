// The owner's command-line client against the real board service and against a scripted
// owner on a real Unix socket that answers one request with a chosen line (or nothing),
// plus the printed protocol contract and the source identity inspection.
#include "engine/board/board_admin.hpp"
#include "engine/board/board_service.hpp"
#include "engine/board/canonical_json.hpp"
#include "engine/board/failure_record.hpp"
#include "engine/board/protocol.hpp"
#include "engine/board/protocol_contract.hpp"
#include "engine/board/source_inspection.hpp"
#include "engine/board/tests/board_test_support.hpp"
#include "engine/records/codec.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <thread>

namespace brisel::board {
namespace {

namespace fs = std::filesystem;
using records::Value;
using testing::BoardDirTest;
using namespace std::chrono_literals;

// Listens on <dir>/board.sock, takes one connection, reads its request line and writes
// whatever `answer` makes of it ("" writes nothing and holds the connection open).
class ScriptedOwner {
 public:
  ScriptedOwner(const fs::path& dir, std::function<std::string(const Value& request)> answer)
      : answer_(std::move(answer)) {
    fs::remove(dir / "board.sock");
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (dir / "board.sock").c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 4), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedOwner() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  std::string request_line() const { return request_line_; }

 private:
  void serve() {
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') request_line_ += c;
    auto request = records::parse_value(request_line_);
    const std::string reply = request ? answer_(*request) : std::string();
    if (reply.empty()) {
      // Hold the connection until the client gives up.
      while (::read(fd, &c, 1) > 0) {
      }
    } else {
      (void)!::write(fd, reply.data(), reply.size());
    }
    ::close(fd);
  }
  std::function<std::string(const Value&)> answer_;
  int listen_fd_ = -1;
  std::thread thread_;
  std::string request_line_;
};

std::string id_of(const Value& request) { return request.find("requestId")->as_string(); }

std::string error_answer(const Value& request, std::string_view members) {
  return R"({"type":"board_error","schemaVersion":2,"requestId":")" + id_of(request) + "\"" +
         std::string(members) + "}\n";
}

class BoardAdmin : public BoardDirTest {
 protected:
  void SetUp() override { make_dir(); }
};

TEST_F(BoardAdmin, RealOwnerAnswersStatusAndAdminRequests) {
  auto service = BoardService::start(dir_);
  ASSERT_TRUE(service) << service.error().message;
  auto request = board_status_request();
  auto status = request_packet(request, dir_);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->find("type")->as_string(), "board_status");
  EXPECT_EQ(status->find("requestId")->as_string(), id_of(request));
  // A custody never adopted cannot be steered: the owner's typed refusal comes back whole.
  auto enabled = request_packet(board_admin_request("enable"), dir_);
  ASSERT_FALSE(enabled);
  auto refused = parse_cli_failure_envelope(enabled.error().message);
  ASSERT_TRUE(refused) << enabled.error().message;
  EXPECT_EQ(refused->message, "Validated adopted board custody required");
  // A source request for a session the owner never saw is the owner's typed refusal.
  auto source = source_packet("never-seen", Value(), dir_);
  ASSERT_FALSE(source);
  auto failure = parse_cli_failure_envelope(source.error().message);
  ASSERT_TRUE(failure) << source.error().message;
  (*service)->stop();
  auto gone = request_packet(board_status_request(), dir_);
  ASSERT_FALSE(gone);
  auto unavailable = parse_cli_failure_envelope(gone.error().message);
  ASSERT_TRUE(unavailable) << gone.error().message;
  EXPECT_EQ(unavailable->operation, "local_ipc");
  EXPECT_EQ(unavailable->code, "board_socket_unavailable");
  EXPECT_EQ(unavailable->class_, "transport");
}

TEST_F(BoardAdmin, RequestLinesAreCompactWithSortedKeysAndFreshIds) {
  std::string line;
  {
    ScriptedOwner owner(dir_, [](const Value& r) { return error_answer(r, R"(,"code":"x","class":"integrity","message":"m","retryable":false)"); });
    (void)request_packet(board_admin_request("compact"), dir_);
    line = owner.request_line();
  }
  const std::string prefix = R"({"action":"compact","requestId":")";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  EXPECT_EQ(line.substr(prefix.size() + 36), R"(","schemaVersion":2,"type":"board_admin"})");
  auto id = base::Uuid::parse(line.substr(prefix.size(), 36));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->version(), 4);
  EXPECT_NE(id_of(board_status_request()), id_of(board_status_request()));
}

TEST_F(BoardAdmin, AnswersAreCheckedBeforeTheyAreBelieved) {
  const struct {
    const char* name;
    std::function<std::string(const Value&)> answer;
    std::string expected;  // the error text, or "ok"
  } kCases[] = {
      {"string schema", [](const Value& r) { return R"({"type":"board_status","schemaVersion":"2","requestId":")" + id_of(r) + "\"}\n"; },
       "Board status response identity/schema mismatch"},
      {"schema 3", [](const Value& r) { return R"({"type":"board_status","schemaVersion":3,"requestId":")" + id_of(r) + "\"}\n"; },
       "Board status response identity/schema mismatch"},
      {"other id", [](const Value&) { return std::string(R"({"type":"board_status","schemaVersion":2,"requestId":"x"})") + "\n"; },
       "Board status response identity/schema mismatch"},
      {"registered", [](const Value& r) { return R"({"type":"board_registered","schemaVersion":2,"requestId":")" + id_of(r) + "\"}\n"; },
       "Unexpected board admin response"},
      {"not json", [](const Value&) { return std::string("{nope\n"); }, "<json>"},
      {"closed", [](const Value&) { return std::string(" "); }, "EOF within newline-terminated frame; closing connection"},
      {"retryable mismatch", [](const Value& r) { return error_answer(r, R"(,"code":"c","class":"transport","message":"m","retryable":false)"); },
       "Board error retryable/class mismatch"},
      {"class network", [](const Value& r) { return error_answer(r, R"(,"code":"c","class":"network","message":"m","retryable":false)"); },
       "Board error class invalid"},
      {"empty code", [](const Value& r) { return error_answer(r, R"(,"code":"","class":"integrity","message":"m","retryable":false)"); },
       "Board error code absent"},
      {"message absent", [](const Value& r) { return error_answer(r, R"(,"code":"c","class":"integrity","retryable":false)"); },
       "Board error message absent"},
      {"failure differs", [](const Value& r) {
         return error_answer(r, R"(,"code":"c","class":"integrity","message":"m","retryable":false,"failure":{"schemaVersion":1,"type":"board_operation_error","operation":"o","code":"other","class":"integrity","message":"m"})");
       }, "Original board failure differs from packet contract"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedOwner owner(dir_, c.answer);
    auto r = request_packet(board_status_request(), dir_);
    ASSERT_FALSE(r);
    if (c.expected == "<json>")
      EXPECT_FALSE(r.error().message.empty());
    else
      EXPECT_EQ(r.error().message, c.expected);
  }
}

TEST_F(BoardAdmin, ErrorAnswersBecomeTypedFailures) {
  {
    // Without the owner's own failure: a failure of this client keeping the whole packet.
    ScriptedOwner owner(dir_, [](const Value& r) {
      return error_answer(r, R"(,"code":"delivery_fenced","class":"transport","message":"fenced","retryable":true,"remedy":"wait")");
    });
    auto r = request_packet(board_admin_request("enable"), dir_);
    ASSERT_FALSE(r);
    auto f = parse_cli_failure_envelope(r.error().message);
    ASSERT_TRUE(f) << r.error().message;
    EXPECT_EQ(f->operation, "board_admin");
    EXPECT_EQ(f->code, "delivery_fenced");
    EXPECT_EQ(f->remedy, "wait");
    ASSERT_TRUE(f->details && f->details->is_object());
    EXPECT_EQ(f->details->as_object().size(), 1u);
    EXPECT_EQ(f->details->find("originalPublicPacket")->find("message")->as_string(), "fenced");
  }
  {
    // With it: the owner's typed failure reaches the operator unchanged.
    ScriptedOwner owner(dir_, [](const Value& r) {
      return error_answer(r, R"(,"code":"c","class":"integrity","message":"m","retryable":false,"failure":{"schemaVersion":1,"type":"board_operation_error","operation":"custody","code":"c","class":"integrity","message":"m","remedy":"r"})");
    });
    auto r = request_packet(board_status_request(), dir_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              R"({"schemaVersion":1,"type":"board_operation_error","operation":"custody","code":"c","class":"integrity","message":"m","remedy":"r"})");
  }
  {
    ScriptedOwner owner(dir_, [](const Value& r) { return R"({"type":"board_status","schemaVersion":2,"requestId":")" + id_of(r) + "\"}\n"; });
    auto r = source_packet("s1", Value(), dir_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Board source response evidence absent");
  }
  {
    ScriptedOwner owner(dir_, [](const Value& r) {
      return R"({"type":"board_status","schemaVersion":2,"requestId":")" + id_of(r) + R"(","sourceHandoff":null})" + "\n";
    });
    auto r = source_packet("s1", Value(), dir_);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->is_null());
  }
}

TEST_F(BoardAdmin, SilentOwnerTimesOutWithTheRequestTypesMessage) {
  {
    ScriptedOwner owner(dir_, [](const Value&) { return std::string(); });
    const auto start = std::chrono::steady_clock::now();
    auto r = request_packet(board_status_request(), dir_);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    auto f = parse_cli_failure_envelope(r.error().message);
    ASSERT_TRUE(f) << r.error().message;
    EXPECT_EQ(f->code, "board_ipc_timeout");
    EXPECT_EQ(f->message, "Board owner IPC timeout");
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 8s);
  }
  ScriptedOwner owner(dir_, [](const Value&) { return std::string(); });
  auto r = source_packet("s1", Value(), dir_, 300ms);
  ASSERT_FALSE(r);
  auto f = parse_cli_failure_envelope(r.error().message);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->message,
            "Source handoff response timed out; commit state unknown, inspect retained exact receipt before continuing");
}

TEST_F(BoardAdmin, AnswerLinesUpToTheCeilingAreRead) {
  for (const size_t extra : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(extra);
    ScriptedOwner owner(dir_, [extra](const Value& r) {
      std::string line = R"({"type":"board_status","schemaVersion":2,"requestId":")" + id_of(r) + R"(","pad":")";
      line += std::string(4194304 - line.size() - 2 + extra, 'x') + "\"}";
      return line + "\n";
    });
    auto r = request_packet(board_status_request(), dir_);
    if (extra == 0) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "Frame exceeds 4194304 byte ceiling; closing connection");
    }
  }
}

TEST(BoardProtocolContract, PrintedDocumentIsStableSortedAndFollowsThePacketTable) {
  const std::string text = board_protocol_contract_text();
  EXPECT_EQ(text, board_protocol_contract_text());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.rfind(R"({"adminActions":["enable","suspend","revalidate","compact","maintenance"],)", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 12), R"("process"]})" "\n");
  EXPECT_NE(text.find(R"(,"statusFields":["custodyState",)"), std::string::npos);
  EXPECT_NE(text.find(R"("board_source":["sessionId","receipt"],"board_status":[],)"), std::string::npos);
  EXPECT_NE(text.find(R"("incompatibleError":{"class":"configuration","code":"producer_upgrade_required","retryable":false})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("bodyLimit":1048576,)"), std::string::npos);
  EXPECT_NE(text.find(R"("frameLimit":4194304,)"), std::string::npos);
  EXPECT_NE(text.find(R"("socket":"<agentDirectory>/brisel/board/board.sock")"), std::string::npos);
  // Every object's keys in byte order: parsing sorts them, so the text survives a round trip.
  auto parsed = records::parse_value(text.substr(0, text.size() - 1));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::get<0>(canonical_encode(*parsed)) + "\n", text);
  EXPECT_EQ(parsed->as_object().size(), 21u);
}

class SourceInspection : public BoardDirTest {};

TEST_F(SourceInspection, MeasuresAJournalWithoutWritingAndNoticesAReplacement) {
  make_dir();
  const fs::path journal = root_ / "s.jsonl";
  std::ofstream(journal) << R"({"type":"session","id":"sess-1","cwd":"/tmp"})" << "\n";
  ::chmod(journal.c_str(), 0600);
  auto first = inspect_source_identity(journal.string());
  ASSERT_TRUE(first) << first.error().message;
  struct ::stat st {};
  ASSERT_EQ(::stat(journal.c_str(), &st), 0);
  EXPECT_EQ(first->find("sessionId")->as_string(), "sess-1");
  EXPECT_EQ(first->find("sourceInode")->as_string(), std::to_string(st.st_ino));
  EXPECT_EQ(first->find("sourceDevice")->as_string(), std::to_string(st.st_dev));
  EXPECT_EQ(first->find("sourcePath")->as_string(), journal.string());
  EXPECT_EQ(first->find("sourceIdentity")->find("inode")->as_string(), std::to_string(st.st_ino));
  EXPECT_EQ(first->find("sourceIdentity")->find("headerDigest")->as_string(),
            exact_body_digest(R"({"type":"session","id":"sess-1","cwd":"/tmp"})"));
  // Appending keeps the identity; a replaced file (new inode) changes it.
  std::ofstream(journal, std::ios::app) << R"({"type":"message"})" << "\n";
  auto again = inspect_source_identity(journal.string());
  ASSERT_TRUE(again);
  EXPECT_EQ(records::to_text(*again), records::to_text(*first));
  const fs::path other = root_ / "s2.jsonl";
  fs::copy_file(journal, other);
  fs::rename(other, journal);
  auto replaced = inspect_source_identity(journal.string());
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->find("sourceInode")->as_string(), first->find("sourceInode")->as_string());
}

TEST_F(SourceInspection, RefusalsKeepTheirTexts) {
  make_dir();
  std::ofstream(root_ / "empty.jsonl").flush();
  std::ofstream(root_ / "nonl.jsonl") << R"({"type":"session","id":"a"})";
  std::ofstream(root_ / "big.jsonl") << R"({"type":"session","id":"a","x":")" << std::string(70000, 'x') << "\"}\n";
  std::ofstream(root_ / "msg.jsonl") << R"({"type":"message","id":"a"})" << "\n";
  std::ofstream(root_ / "real.jsonl") << R"({"type":"session","id":"a"})" << "\n";
  fs::create_symlink(root_ / "real.jsonl", root_ / "link.jsonl");
  const struct {
    std::string path, error;
  } kCases[] = {
      {"relative/s.jsonl", "Session source must be absolute"},
      {(root_ / "link.jsonl").string(), "Session source owner/type mismatch"},
      {(root_ / "empty.jsonl").string(), "Missing persisted session header newline"},
      {(root_ / "nonl.jsonl").string(), "Missing persisted session header newline"},
      {(root_ / "big.jsonl").string(), "Oversized session header"},
      {(root_ / "msg.jsonl").string(), "Persisted header type is not session"},
      {(root_ / "bad\xff.jsonl").string(), "path contains invalid UTF-8 characters"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto r = inspect_source_identity(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

}  // namespace
}  // namespace brisel::board
