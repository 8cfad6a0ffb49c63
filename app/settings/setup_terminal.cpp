#include "app/settings/setup_terminal.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "app/command/agent_environment.hpp"
#include "app/command/command_failure.hpp"
#include "base/utf8.hpp"

namespace velinto::settings {

void PtyRing::append(std::string_view data) {
  std::lock_guard guard(lock_);
  bytes_.append(data);
  if (bytes_.size() > cap_) bytes_.erase(0, bytes_.size() - cap_);
}

std::string PtyRing::bytes() const {
  std::lock_guard guard(lock_);
  return bytes_;
}

std::optional<std::string> outputTail(const std::string& raw, int count) {
  const std::string text = base::utf8::lossy(raw);
  std::string clean;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      clean.push_back(text[i]);
      continue;
    }
    if (i + 1 >= text.size()) break;
    const char kind = text[i + 1];
    if (kind == '[') {  // CSI: parameters, then one final byte in @..~
      std::size_t j = i + 2;
      while (j < text.size() && !(text[j] >= '@' && text[j] <= '~')) ++j;
      i = j;
    } else if (kind == ']') {  // OSC: ended by BEL or ESC backslash
      std::size_t j = i + 2;
      while (j < text.size() && text[j] != '\a' && !(text[j] == '\x1b' && j + 1 < text.size() && text[j + 1] == '\\')) ++j;
      i = j < text.size() && text[j] == '\x1b' ? j + 1 : j;
    } else {
      i += 1;  // other two-byte sequences
    }
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= clean.size()) {
    std::size_t end = clean.find('\n', start);
    if (end == std::string::npos) end = clean.size();
    std::string line = clean.substr(start, end - start);
    // A terminal ends its lines with "\r\n": that carriage return ends the line, it does
    // not start it over.
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto cr = line.rfind('\r'); cr != std::string::npos) line = line.substr(cr + 1);
    std::string kept;
    for (unsigned char c : line)
      if (c >= 32 && c != 127) kept.push_back(static_cast<char>(c));
    while (!kept.empty() && kept.front() == ' ') kept.erase(kept.begin());
    while (!kept.empty() && kept.back() == ' ') kept.pop_back();
    if (!kept.empty()) lines.push_back(kept);
    start = end + 1;
  }
  if (lines.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = lines.size() > static_cast<std::size_t>(count) ? lines.size() - count : 0; i < lines.size(); ++i) {
    if (!out.empty()) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

namespace {

class PtyChild final : public ChildTerminal, public std::enable_shared_from_this<PtyChild> {
 public:
  PtyChild(pid_t pid, int master, std::shared_ptr<PtyRing> ring) : pid_(pid), master_(master), ring_(std::move(ring)) {}
  ~PtyChild() override {
    if (reader_.joinable()) reader_.detach();
  }
  pid_t pid() const override { return pid_; }

  void observeExit(std::function<void(std::optional<int>)> callback) override {
    std::optional<std::optional<int>> ended;
    {
      std::lock_guard guard(mutex_);
      if (status_) ended = status_;
      else callback_ = std::move(callback);
    }
    if (ended) callback(*ended);
  }

  void startReader() {
    auto self = shared_from_this();
    reader_ = std::thread([self] { self->readUntilEnd(); });
  }

 private:
  void readUntilEnd() {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) {
        ring_->append(std::string_view(buffer, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // EIO once the child side is closed
    }
    ::close(master_);
    int status = 0;
    std::optional<int> result;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    result = status;
    std::function<void(std::optional<int>)> callback;
    {
      std::lock_guard guard(mutex_);
      status_ = result;
      callback = std::move(callback_);
    }
    if (callback) callback(result);
  }

  pid_t pid_;
  int master_;
  std::shared_ptr<PtyRing> ring_;
  std::thread reader_;
  std::mutex mutex_;
  std::optional<std::optional<int>> status_;
  std::function<void(std::optional<int>)> callback_;
};

class PtyLauncher final : public TerminalLauncher {
 public:
  std::shared_ptr<ChildTerminal> spawn(const TerminalSpawnRequest& request, std::shared_ptr<PtyRing> ring) override {
    auto env = command::agentEnvironment(request.agentDir, {.briselBind = request.briselBind, .quenchetDir = request.quenchetDir});
    for (const auto& [key, value] : request.extraEnv) env[key] = value;
    env["ZUZI_SURFACE_ID"] = request.surfaceId.str_upper();
    env["ZUZI_WORKSPACE_ID"] = request.workspaceId.str_upper();
    env["TERM"] = "xterm-256color";
    std::vector<std::string> argvText{request.executable.string()};
    argvText.insert(argvText.end(), request.arguments.begin(), request.arguments.end());
    std::vector<std::string> envText;
    for (const auto& [key, value] : env) envText.push_back(key + "=" + value);
    std::vector<char*> argv, envp;
    for (auto& t : argvText) argv.push_back(t.data());
    argv.push_back(nullptr);
    for (auto& t : envText) envp.push_back(t.data());
    envp.push_back(nullptr);

    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
      throw command::CommandFailure("Could not open a terminal for " + request.executable.filename().string() + ": " +
                                    std::strerror(errno) + ".");
    if (pid == 0) {
      // Child: only async-signal-safe calls from here on.
      if (request.cwd && ::chdir(request.cwd->c_str()) != 0) _exit(127);
      ::execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    auto child = std::make_shared<PtyChild>(pid, master, std::move(ring));
    child->startReader();
    return child;
  }
};

}  // namespace

std::unique_ptr<TerminalLauncher> makePtyLauncher() { return std::make_unique<PtyLauncher>(); }

}  // namespace velinto::settings
