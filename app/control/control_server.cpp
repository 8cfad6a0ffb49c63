#include "control_server.hpp"

#include "app/control/workspace_mcp_server.hpp"
#include "base/digest.hpp"

#include <openssl/rand.h>

#include <map>
#include <mutex>
#include <stdexcept>

namespace velinto::control {

namespace {

std::string base64url(const unsigned char* data, size_t n) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = data[i] << 16 | (i + 1 < n ? data[i + 1] << 8 : 0) | (i + 2 < n ? data[i + 2] : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (i + 1 < n) out += kAlphabet[(v >> 6) & 63];
    if (i + 2 < n) out += kAlphabet[v & 63];
  }
  return out;
}

}  // namespace

std::string makeToken() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no secure random bytes");
  return base64url(bytes, sizeof bytes);
}

struct ControlServer::Impl {
  std::mutex tokensMutex;
  std::map<std::string, std::string> tokenBySurface;
  std::map<std::string, std::string> surfaceByTokenDigest;  // sha256 of the token → surface
  std::unique_ptr<WorkspaceMcpServer> server;

  // Looked up by digest, so the map's search does not compare the secret itself.
  std::optional<std::string> surfaceFor(std::string_view token) {
    std::lock_guard lock(tokensMutex);
    auto it = surfaceByTokenDigest.find(base::digest::sha256(std::string(token)));
    if (it == surfaceByTokenDigest.end()) return std::nullopt;
    return it->second;
  }
};

ControlServer::ControlServer(base::Executor& main, std::function<ToolResult(const ToolCall&)> execute)
    : ControlServer(main, [execute = std::move(execute)](const ToolCall& c, std::function<void(ToolResult)> reply) {
        reply(execute(c));
      }) {}

ControlServer::ControlServer(base::Executor& main, std::function<void(const ToolCall&, std::function<void(ToolResult)>)> execute)
    : impl_(std::make_unique<Impl>()) {
  WorkspaceMcpServer::Options options;
  options.surfaceForToken = [impl = impl_.get()](std::string_view token) { return impl->surfaceFor(token); };
  impl_->server = std::make_unique<WorkspaceMcpServer>(main, std::move(execute), std::move(options));
}

ControlServer::~ControlServer() { stop(); }

base::Result<Endpoint> ControlServer::start() {
  if (auto running = impl_->server->endpoint()) return *running;
  return impl_->server->start([] {
    WorkspaceMcpContext context;
    context.controlOnly = true;
    return context;
  });
}

void ControlServer::stop() { impl_->server->stop(); }

std::string ControlServer::tokenFor(const std::string& surfaceId) {
  std::lock_guard lock(impl_->tokensMutex);
  auto& token = impl_->tokenBySurface[surfaceId];
  if (token.empty()) {
    token = makeToken();
    impl_->surfaceByTokenDigest[base::digest::sha256(token)] = surfaceId;
  }
  return token;
}

}  // namespace velinto::control
