#include "engine/board/board_admin.hpp"

#include "base/uuid.hpp"
#include "engine/board/canonical_json.hpp"
#include "engine/board/failure_record.hpp"
#include "engine/board/frame_stream.hpp"
#include "engine/board/protocol.hpp"
#include "engine/records/codec.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brisel::board {

using base::Error;
using base::Result;
using records::Value;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kAdminLimit = std::chrono::seconds(5);
constexpr auto kSourceLimit = std::chrono::seconds(120);
constexpr std::string_view kAdminTimeout = "Board owner IPC timeout";
constexpr std::string_view kSourceTimeout =
    "Source handoff response timed out; commit state unknown, inspect retained exact receipt before continuing";

Error text_error(std::string text) { return Error{"BOARD_ADMIN", std::move(text)}; }

Error failure_error(std::string_view code, std::string_view failure_class, std::string message) {
  return text_error(failure_to_json_string(new_board_operation_failure("local_ipc", code, failure_class,
                                                                       std::move(message))));
}

Value base_request(std::string_view type) {
  Value v = Value::object();
  v.set("requestId", base::Uuid::v4().str());
  v.set("schemaVersion", 2);
  v.set("type", type);
  return v;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Nothing: the deadline passed. Otherwise the exchange's own outcome.
using Exchange = std::optional<Result<Value>>;

Exchange exchange(const Value& request, const std::filesystem::path& board_dir, Clock::time_point deadline) {
  const std::string path = (board_dir / "board.sock").string();
  Fd sock{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (sock.fd < 0) return Result<Value>(failure_error("board_socket_unavailable", "transport", std::strerror(errno)));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    return Result<Value>(failure_error("board_socket_unavailable", "transport", std::strerror(ENAMETOOLONG)));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    if (err == EINPROGRESS || err == EAGAIN) {
      pollfd p{sock.fd, POLLOUT, 0};
      if (::poll(&p, 1, remaining_ms(deadline)) == 0) return std::nullopt;
      socklen_t len = sizeof err;
      ::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    if (err != 0) return Result<Value>(failure_error("board_socket_unavailable", "transport", std::strerror(err)));
  }
  // The owner must run as this user before a byte of the request leaves.
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(sock.fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return Result<Value>(text_error(std::strerror(errno)));
  if (peer.uid != ::geteuid()) return Result<Value>(text_error("Board owner socket UID mismatch"));

  auto encoded = canonical_encode(request);
  if (!canonical_ok(encoded)) return Result<Value>(text_error(std::get<1>(encoded)));
  const std::string line = std::get<0>(encoded) + "\n";
  for (size_t off = 0; off < line.size();) {
    pollfd p{sock.fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r == 0) return std::nullopt;
    if (r < 0 && errno == EINTR) continue;
    const ssize_t n = ::send(sock.fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Result<Value>(text_error(frame_error_text(FrameError{FrameError::Kind::read_error, std::strerror(errno)})));
    }
    off += static_cast<size_t>(n);
  }

  FrameAssembler lines(kMaxFrameBytes);
  bool any_byte = false;
  char buf[8192];
  while (true) {
    pollfd p{sock.fd, POLLIN, 0};
    const int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r == 0) return std::nullopt;
    if (r < 0) {
      if (errno == EINTR) continue;
      return Result<Value>(text_error(frame_error_text(FrameError{FrameError::Kind::read_error, std::strerror(errno)})));
    }
    const ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Result<Value>(text_error(frame_error_text(FrameError{FrameError::Kind::read_error, std::strerror(errno)})));
    }
    if (n == 0) {
      if (!any_byte) return Result<Value>(text_error("Board owner IPC EOF"));
      if (auto end = lines.finish()) return Result<Value>(text_error(frame_error_text(*end)));
      return Result<Value>(text_error("Board owner IPC EOF"));
    }
    any_byte = true;
    for (auto& item : lines.feed(std::string_view(buf, static_cast<size_t>(n)))) {
      if (auto* e = std::get_if<FrameError>(&item)) return Result<Value>(text_error(frame_error_text(*e)));
      auto parsed = records::parse_value(std::get<std::string>(item));
      if (!parsed) return Result<Value>(text_error(parsed.error().message));
      return Result<Value>(std::move(*parsed));
    }
  }
}

bool is_failure_class(const Value* v) {
  if (v == nullptr || !v->is_string()) return false;
  const auto& c = v->as_string();
  return c == "transport" || c == "authorization" || c == "integrity" || c == "configuration";
}

// The owner's board_error as the failure the operator sees.
Error rebuild_failure(const Value& answer, bool status_request) {
  const Value* code = answer.find("code");
  if (code == nullptr || !code->is_string() || code->as_string().empty()) return text_error("Board error code absent");
  const Value* cls = answer.find("class");
  if (!is_failure_class(cls)) return text_error("Board error class invalid");
  const Value* message = answer.find("message");
  if (message == nullptr || !message->is_string()) return text_error("Board error message absent");
  const Value* retryable = answer.find("retryable");
  if (retryable == nullptr || !retryable->is_bool() || retryable->as_bool() != (cls->as_string() == "transport"))
    return text_error("Board error retryable/class mismatch");
  const Value* original = answer.find("failure");
  if (original == nullptr) {
    Failure f = new_board_operation_failure(status_request ? "board_status" : "board_admin", code->as_string(),
                                            cls->as_string(), message->as_string());
    if (const Value* remedy = answer.find("remedy"); remedy != nullptr && remedy->is_string())
      f.remedy = remedy->as_string();
    Value details = Value::object();
    details.set("originalPublicPacket", answer);
    f.details = std::move(details);
    return text_error(failure_to_json_string(f));
  }
  auto decoded = records::decode_value<Failure>(*original);
  if (!decoded) return text_error(decoded.error().message);
  if (decoded->code != code->as_string() || decoded->class_ != cls->as_string() ||
      decoded->message != message->as_string() || retryable->as_bool() != (decoded->class_ == "transport"))
    return text_error("Original board failure differs from packet contract");
  return text_error(failure_to_json_string(*decoded));
}

}  // namespace

Value board_status_request() { return base_request("board_status"); }

Value board_admin_request(std::string_view action) {
  Value v = base_request("board_admin");
  v.set("action", action);
  return v;
}

Value board_source_request(std::string_view session_id, const Value& receipt) {
  Value v = base_request("board_source");
  v.set("receipt", receipt);
  v.set("sessionId", session_id);
  return v;
}

Result<Value> request_packet(const Value& request, const std::filesystem::path& board_dir,
                             std::optional<std::chrono::milliseconds> limit) {
  const Value* id = request.is_object() ? request.find("requestId") : nullptr;
  if (id == nullptr || !id->is_string()) return text_error("Request ID absent");
  const Value* type = request.find("type");
  const bool status_request = type != nullptr && type->is_string() && type->as_string() == "board_status";
  const bool source_request = type != nullptr && type->is_string() && type->as_string() == "board_source";
  const auto chosen = limit.value_or(source_request ? std::chrono::milliseconds(kSourceLimit)
                                                    : std::chrono::milliseconds(kAdminLimit));
  auto outcome = exchange(request, board_dir, Clock::now() + chosen);
  if (!outcome)
    return failure_error("board_ipc_timeout", "transport",
                         std::string(source_request ? kSourceTimeout : kAdminTimeout));
  if (!*outcome) return outcome->error();
  const Value& answer = **outcome;
  const Value* version = answer.is_object() ? answer.find("schemaVersion") : nullptr;
  const Value* answered_id = answer.is_object() ? answer.find("requestId") : nullptr;
  const bool version_ok = version != nullptr && version->type() == Value::Type::unsigned_integer && version->as_u64() == 2;
  if (!version_ok || answered_id == nullptr || !answered_id->is_string() || answered_id->as_string() != id->as_string())
    return text_error("Board status response identity/schema mismatch");
  const Value* answer_type = answer.find("type");
  if (answer_type != nullptr && answer_type->is_string() && answer_type->as_string() == "board_error")
    return rebuild_failure(answer, status_request);
  if (answer_type != nullptr && answer_type->is_string() && answer_type->as_string() == "board_status") return answer;
  return text_error("Unexpected board admin response");
}

Result<Value> source_packet(std::string_view session_id, const Value& receipt, const std::filesystem::path& board_dir,
                            std::optional<std::chrono::milliseconds> limit) {
  auto answer = request_packet(board_source_request(session_id, receipt), board_dir, limit);
  if (!answer) return answer.error();
  const Value* handoff = answer->find("sourceHandoff");
  if (handoff == nullptr) return text_error("Board source response evidence absent");
  return *handoff;
}

std::string local_ipc_failure_text(const std::string& error_text) {
  return failure_to_json_string(parse_cli_failure_or_untyped("local_ipc", error_text));
}

}  // namespace brisel::board
