// A stand-in for the Pi side of a conversation socket, for the transport's byte-level
// tests: it creates the socket and token files of a surface under <agentDir>/nw, accepts
// one connection, and lets the test read the client's lines and write raw bytes.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

namespace velinto::conversation::testing {

class SocketPeer {
 public:
  // Binds <agentDir>/nw/<SURFACE>.sock (or `bindPath` when given, for long paths that need
  // a shorter place to bind) and writes the token file.
  SocketPeer(const std::filesystem::path& agentDir, const std::string& surface, const std::string& tokenText,
             std::optional<std::filesystem::path> bindPath = std::nullopt)
      : nw_(agentDir / "nw"), surface_(surface) {
    std::filesystem::create_directories(nw_);
    std::ofstream(nw_ / (surface + ".token")) << tokenText;
    listen(bindPath.value_or(nw_ / (surface + ".sock")));
  }
  ~SocketPeer() {
    closeClient();
    if (listener_ >= 0) ::close(listener_);
  }

  void listen(const std::filesystem::path& path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.string().size() >= sizeof addr.sun_path) throw std::runtime_error("bind path too long");
    std::strcpy(addr.sun_path, path.c_str());
    ::unlink(path.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 4) != 0)
      throw std::runtime_error("bind failed: " + path.string());
  }

  // Waits for the client (up to 10 s).
  void accept() {
    timeval tv{10, 0};
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client_ < 0) throw std::runtime_error("no client connected");
    ::setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  // The next line the client wrote, without its line feed.
  std::string readLine() {
    for (;;) {
      auto lf = in_.find('\n');
      if (lf != std::string::npos) {
        std::string line = in_.substr(0, lf);
        in_.erase(0, lf + 1);
        return line;
      }
      char buffer[65536];
      ssize_t n = ::read(client_, buffer, sizeof buffer);
      if (n <= 0) throw std::runtime_error("client closed or timed out");
      in_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // True when a whole line from the client is waiting; never blocks.
  bool lineReady() {
    if (in_.find('\n') != std::string::npos) return true;
    char buffer[65536];
    ssize_t n = ::recv(client_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) in_.append(buffer, static_cast<std::size_t>(n));
    return in_.find('\n') != std::string::npos;
  }

  void write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("write failed");
      done += static_cast<std::size_t>(n);
    }
  }
  void endStream() { ::shutdown(client_, SHUT_WR); }
  void closeClient() {
    if (client_ >= 0) ::close(client_);
    client_ = -1;
  }

  const std::filesystem::path& nw() const { return nw_; }
  std::filesystem::path socketPath() const { return nw_ / (surface_ + ".sock"); }

 private:
  std::filesystem::path nw_;
  std::string surface_;
  int listener_ = -1;
  int client_ = -1;
  std::string in_;
};

}  // namespace velinto::conversation::testing
