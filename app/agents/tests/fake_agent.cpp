#include "app/agents/tests/fake_agent.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace velinto::agents::testing {

FakeAgent::~FakeAgent() { closeAll(); }

void FakeAgent::closeAll() {
  for (std::atomic<int>* fd : {&clientInputRead_, &agentStdoutWrite_, &agentStderrWrite_}) {
    const int old = fd->exchange(-1);
    if (old >= 0) ::close(old);
  }
}

TransportLauncher FakeAgent::launcher() {
  return [this](const std::string& exe, const std::vector<std::string>& args, const std::string& cwd) {
    closeAll();
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) std::abort();
    ++launches_;
    agentStdoutWrite_ = out[1];
    agentStderrWrite_ = err[1];
    clientInputRead_ = in[0];
    lastExecutable_ = exe;
    lastArguments_ = args;
    lastCwd_ = cwd;
    return ACPLaunchedTransport::fromPipes(in[1], out[0], err[0]);
  };
}

namespace {
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

void FakeAgent::waitForLaunch() {
  for (int i = 0; i < 1000 && clientInputRead_ < 0; ++i) usleep(5000);
}

void FakeAgent::send(std::string_view line) {
  waitForLaunch();
  // Tests write JSON over several source lines; on the wire it is one line.
  std::string bytes(line);
  for (char& c : bytes)
    if (c == '\n') c = ' ';
  bytes.push_back('\n');
  writeAll(agentStdoutWrite_, bytes);
}

void FakeAgent::sendRaw(std::string_view bytes) {
  waitForLaunch();
  writeAll(agentStdoutWrite_, bytes);
}
void FakeAgent::sendStderr(std::string_view bytes) { writeAll(agentStderrWrite_, bytes); }

void FakeAgent::closeOutput() {
  // Errors first, as a process writes its last words before its output ends.
  if (const int fd = agentStderrWrite_.exchange(-1); fd >= 0) ::close(fd);
  usleep(20000);
  if (const int fd = agentStdoutWrite_.exchange(-1); fd >= 0) ::close(fd);
}

void FakeAgent::closeOutputErrorsLast(std::string_view lastErrors) {
  if (const int fd = agentStdoutWrite_.exchange(-1); fd >= 0) ::close(fd);
  usleep(50000);
  sendStderr(lastErrors);
  if (const int fd = agentStderrWrite_.exchange(-1); fd >= 0) ::close(fd);
}

void FakeAgent::closeInput() {
  if (const int fd = clientInputRead_.exchange(-2); fd >= 0) ::close(fd);
}

std::optional<std::string> FakeAgent::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int endedLaunch = -1;  // the launch whose input reached end of file
  while (true) {
    if (const size_t nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    const int fd = clientInputRead_;
    if (fd < 0 || launches_ == endedLaunch) {
      usleep(5000);  // not launched yet, or waiting for a restart
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[65536];
    const int launch = launches_;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      endedLaunch = launch;
      continue;
    }
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

boost::json::object FakeAgent::readJson(std::chrono::milliseconds timeout) {
  auto line = readLine(timeout);
  if (!line) {
    ADD_FAILURE() << "the client wrote nothing";
    return {};
  }
  boost::system::error_code ec;
  auto value = boost::json::parse(*line, ec);
  if (ec || !value.is_object()) {
    ADD_FAILURE() << "the client wrote a line that is not a JSON object: " << *line;
    return {};
  }
  return value.as_object();
}

bool FakeAgent::clientClosedInput(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{clientInputRead_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(clientInputRead_, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n > 0) pending_.append(buffer, static_cast<size_t>(n));
  }
  return false;
}

std::vector<ACPEvent> drain(ACPEventStream& stream, std::chrono::milliseconds quiet) {
  std::vector<ACPEvent> events;
  while (auto event = stream.nextFor(quiet)) events.push_back(std::move(*event));
  return events;
}

std::vector<std::string> describeAll(const std::vector<ACPEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.push_back(describe(event));
  return out;
}

ACPEvent nextEvent(ACPEventStream& stream) {
  // Generous: an event that is due arrives at once, and a crowded test machine must not turn
  // a slow event into a failure.
  auto event = stream.nextFor(std::chrono::seconds(30));
  if (!event) {
    ADD_FAILURE() << "no event within 30 s";
    return ACPEvent{ACPEvent::Closed{"<timeout>"}};
  }
  return std::move(*event);
}

std::vector<std::string> describedUntil(ACPEventStream& stream, std::string_view marker) {
  std::vector<std::string> seen;
  while (true) {
    std::string description = describe(nextEvent(stream));
    if (description == marker || description == "closed(\"<timeout>\")") return seen;
    seen.push_back(std::move(description));
  }
}

std::string idOf(const boost::json::object& request) {
  return boost::json::serialize(request.at("id"));
}

}  // namespace velinto::agents::testing
