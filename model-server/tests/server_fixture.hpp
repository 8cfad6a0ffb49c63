// Starts the real qx11-orn executable on a tiny generated model and talks to it: over
// loopback HTTP (raw sockets and curl) or as a JSON-lines peer on its stdio.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "model-server/testing/head_pack_gen.hpp"
#include "model-server/testing/model_gen.hpp"
#include "model-server/tests/test_support.hpp"

namespace qx11::orn_test {

namespace fs = std::filesystem;

inline std::string ornBinary() { return std::string(VELINTO_BIN_DIR) + "/qx11-orn"; }

// One tiny model and one fitting head pack per test process.
struct OrnFiles {
  testing_support::TempDir dir;
  GeometryProfile profile = GeometryProfile::tiny();
  testgen::MasterModel master = testgen::MasterModel::generate(profile, 7);
  testgen::HeadPackSpec spec;
  OrnFiles() {
    testgen::writeModelDir(model(), master);
    spec = testgen::headPackSpec(profile.serverTaps, profile.hidden, 11);
    spec.digests = testgen::manifestDigests(model());
    spec.bankRows = 10;
    testgen::writeHeadPack(heads(), spec);
  }
  fs::path model() const { return dir / "model"; }
  fs::path heads() const { return dir / "heads"; }
  static OrnFiles& shared() {
    static OrnFiles files;
    return files;
  }
};

inline std::vector<std::string> tinyArgs(const fs::path& model, const fs::path& heads) {
  return {"--geometry-profile", "tiny", "--model-dir", model.string(), "--head-dir", heads.string(),
          "--ctx",              "1024", "--block-rows", "32"};
}

// Runs qx11-orn to completion (stdin closed unless given).
inline base::process::Output runOrn(const std::vector<std::string>& args, const std::string& input = {},
                                    std::map<std::string, std::string> env = {}) {
  base::process::Options o;
  o.argv = {ornBinary()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stdin_mode = input.empty() ? base::process::Stdio::null : base::process::Stdio::pipe;
  o.env_set = std::move(env);
  auto r = base::process::run(o, std::chrono::seconds(60), input);
  if (!r) throw std::runtime_error("qx11-orn did not run: " + r.error().message);
  return *r;
}

inline uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

struct HttpReply {
  int status = 0;
  std::string body;
  boost::json::value json() const { return boost::json::parse(body); }
};

// Sends raw bytes, reads until the server closes. status 0 when nothing came back.
inline HttpReply rawHttp(uint16_t port, const std::string& bytes, bool halfClose = false) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return {};
  }
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t w = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (w <= 0) break;
    sent += static_cast<size_t>(w);
  }
  if (halfClose) ::shutdown(fd, SHUT_WR);
  std::string in;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  HttpReply r;
  if (in.rfind("HTTP/1.1 ", 0) != 0) return r;
  r.status = std::stoi(in.substr(9, 3));
  const size_t at = in.find("\r\n\r\n");
  if (at != std::string::npos) r.body = in.substr(at + 4);
  return r;
}

inline std::string post(const std::string& path, const std::string& body, const std::string& extraHeaders = {}) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

// A qx11-orn serving HTTP on a free loopback port until destroyed.
class HttpServer {
 public:
  explicit HttpServer(std::vector<std::string> args) {
    port_ = freePort();
    args.push_back("--port");
    args.push_back(std::to_string(port_));
    base::process::Options o;
    o.argv = {ornBinary()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto child = base::process::spawn(o);
    if (!child) throw std::runtime_error("spawn failed");
    child_.emplace(std::move(*child));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (out_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      auto more = child_->read_output(std::chrono::milliseconds(200), [&](base::process::Stream s, std::string_view d) {
        (s == base::process::Stream::out ? out_ : err_).append(d);
      });
      if (!more || !*more) break;
    }
  }
  ~HttpServer() {
    if (child_) child_->terminate(std::chrono::milliseconds(500));
  }
  const std::string& readyLine() const { return out_; }
  const std::string& log() const { return err_; }
  uint16_t port() const { return port_; }
  HttpReply send(const std::string& bytes, bool halfClose = false) const { return rawHttp(port_, bytes, halfClose); }
  base::process::Child& child() { return *child_; }

 private:
  uint16_t port_ = 0;
  std::optional<base::process::Child> child_;
  std::string out_, err_;
};

}  // namespace qx11::orn_test
