#include "engine/vector/embedder.hpp"

#include "base/process.hpp"
#include "engine/vector/primitives.hpp"

#include <boost/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

namespace brisel::vector {

namespace json = boost::json;
using base::Error;
using base::Result;

namespace {

Error text_error(std::string message) { return Error{"EMBED", std::move(message)}; }

std::string trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// ---- sockets ----

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  std::string text;
};

// "localhost" is 127.0.0.1; anything else must be an IP literal: no name lookups.
Result<SocketAddress> resolve_socket_address(const std::string& host, uint16_t port) {
  SocketAddress a;
  std::string literal = host == "localhost" ? "127.0.0.1" : host;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (::inet_pton(AF_INET, literal.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.length = sizeof(sockaddr_in);
    a.text = literal + ":" + std::to_string(port);
    return a;
  }
  std::string inner = literal.size() > 2 && literal.front() == '[' && literal.back() == ']'
                          ? literal.substr(1, literal.size() - 2)
                          : literal;
  if (::inet_pton(AF_INET6, inner.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.length = sizeof(sockaddr_in6);
    a.text = "[" + inner + "]:" + std::to_string(port);
    return a;
  }
  return text_error("invalid embed host '" + host + "': invalid IP address syntax");
}

Result<void> connect_with_timeout(int fd, const SocketAddress& a, std::chrono::milliseconds timeout) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length);
  if (rc != 0 && errno != EINPROGRESS) return text_error(std::strerror(errno));
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (rc == 0) return text_error("connection timed out");
    if (rc < 0) return text_error(std::strerror(errno));
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err) return text_error(std::strerror(err));
  }
  ::fcntl(fd, F_SETFL, flags);
  return {};
}

bool set_timeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return text_error(errno == EAGAIN ? "timed out" : std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A reader with one 8192-byte buffer, as the exchange needs lines and exact counts.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  // A line including its "\n" (or what remained at end of stream); empty at the end.
  Result<std::string> line() {
    std::string out;
    while (true) {
      if (pos_ == len_) {
        auto r = fill();
        if (!r) return r.error();
        if (!*r) return out;
      }
      char c = buf_[pos_++];
      out += c;
      if (c == '\n') return out;
    }
  }
  Result<std::string> exact(size_t n) {
    std::string out;
    while (out.size() < n) {
      if (pos_ == len_) {
        auto r = fill();
        if (!r) return r.error();
        if (!*r) return text_error("failed to fill whole buffer");
      }
      size_t take = std::min(n - out.size(), len_ - pos_);
      out.append(buf_ + pos_, take);
      pos_ += take;
    }
    return out;
  }
  Result<std::string> rest() {
    std::string out(buf_ + pos_, len_ - pos_);
    pos_ = len_;
    while (true) {
      auto r = fill();
      if (!r) return r.error();
      if (!*r) return out;
      out.append(buf_, len_);
      pos_ = len_;
    }
  }

 private:
  Result<bool> fill() {
    while (true) {
      ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return text_error(errno == EAGAIN ? "timed out" : std::strerror(errno));
      pos_ = 0;
      len_ = static_cast<size_t>(n);
      return n > 0;
    }
  }
  int fd_;
  char buf_[8192];
  size_t pos_ = 0, len_ = 0;
};

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Up to max_chars Unicode characters of valid or invalid UTF-8 text.
std::string first_chars(std::string_view s, size_t max_chars) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < max_chars) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    i = std::min(s.size(), i + len);
    ++count;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

Result<HttpReply> post_json(const std::string& host, uint16_t port, std::string_view path, std::string_view body,
                            std::chrono::milliseconds connect_timeout, std::chrono::milliseconds io_timeout) {
  auto addr = resolve_socket_address(host, port);
  if (!addr) return addr.error();
  Fd sock{::socket(addr->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return text_error("connect " + addr->text + ": " + std::strerror(errno));
  if (auto r = connect_with_timeout(sock.fd, *addr, connect_timeout); !r)
    return text_error("connect " + addr->text + ": " + r.error().message);
  int one = 1;
  ::setsockopt(sock.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!set_timeouts(sock.fd, io_timeout)) return text_error(std::string("set_read_timeout: ") + std::strerror(errno));
  std::ostringstream head;
  head << "POST " << path << " HTTP/1.1\r\nHost: " << host << ":" << port
       << "\r\nContent-Type: application/json\r\nContent-Length: " << body.size() << "\r\nConnection: close\r\n\r\n";
  if (auto r = write_all(sock.fd, head.str()); !r) return text_error("write embed HTTP request: " + r.error().message);
  if (auto r = write_all(sock.fd, body); !r) return text_error("write embed HTTP request: " + r.error().message);

  Reader in(sock.fd);
  auto status_line = in.line();
  if (!status_line) return text_error("read status line: " + status_line.error().message);
  HttpReply reply;
  {
    std::istringstream tokens(*status_line);
    std::string version, code;
    tokens >> version >> code;
    char* end = nullptr;
    unsigned long v = code.empty() ? 0 : std::strtoul(code.c_str(), &end, 10);
    if (code.empty() || *end != '\0' || v > 65535) return text_error("malformed HTTP status: " + *status_line);
    reply.status = static_cast<int>(v);
  }
  std::optional<uint64_t> length;
  bool chunked = false;
  while (true) {
    auto line = in.line();
    if (!line) return text_error("read header: " + line.error().message);
    if (line->empty() || *line == "\n" || *line == "\r\n") break;
    size_t colon = line->find(':');
    if (colon == std::string::npos) continue;
    const std::string name = lower(line->substr(0, colon));
    const std::string value = trim(line->substr(colon + 1));
    if (name == "content-length") {
      char* end = nullptr;
      errno = 0;
      uint64_t n = std::strtoull(value.c_str(), &end, 10);
      if (!value.empty() && *end == '\0' && errno == 0 && value[0] != '-') length = n;
    } else if (name == "transfer-encoding" && lower(value).find("chunked") != std::string::npos) {
      chunked = true;
    }
  }
  if (chunked) {
    while (true) {
      auto size_line = in.line();
      if (!size_line) return text_error("read chunk size: " + size_line.error().message);
      std::string size_text = trim(*size_line);
      size_text = size_text.substr(0, size_text.find(';'));
      char* end = nullptr;
      errno = 0;
      uint64_t n = std::strtoull(size_text.c_str(), &end, 16);
      if (size_text.empty() || *end != '\0' || errno != 0)
        return text_error("bad chunk size '" + size_text + "': invalid digit found in string");
      if (n == 0) break;
      auto chunk = in.exact(n);
      if (!chunk) return text_error("read chunk body: " + chunk.error().message);
      reply.body += *chunk;
      (void)in.exact(2);
    }
  } else if (length) {
    auto b = in.exact(*length);
    if (!b) return text_error("read body (" + std::to_string(*length) + "B): " + b.error().message);
    reply.body = std::move(*b);
  } else {
    auto b = in.rest();
    if (!b) return text_error("read body to EOF: " + b.error().message);
    reply.body = std::move(*b);
  }
  return reply;
}

bool probe_embed_health(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  auto addr = resolve_socket_address(host, port);
  if (!addr) return false;
  Fd sock{::socket(addr->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0 || !connect_with_timeout(sock.fd, *addr, timeout)) return false;
  (void)set_timeouts(sock.fd, timeout);
  const std::string req = "GET /health HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
  if (!write_all(sock.fd, req)) return false;
  Reader in(sock.fd);
  auto line = in.line();
  return line && line->find(" 200 ") != std::string::npos;
}

// ---- the card ----

Result<EmbedGenerationCard> decode_embed_generation_card(std::string_view bytes) {
  boost::system::error_code ec;
  auto v = json::parse(bytes, ec);
  if (ec) return text_error(ec.message());
  static constexpr const char* kKeys[] = {"modelId", "weightsPath", "serverBinary", "spaceId",
                                          "nativeDimensions", "recommendedMrlDimensions", "queryPrefix",
                                          "documentPrefix", "defaultHost", "defaultPort", "serverArgs"};
  json::object o;
  if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.size() > 11) return text_error("invalid length " + std::to_string(a.size()) + ", expected 11 elements");
    for (size_t i = 0; i < a.size(); ++i) o[kKeys[i]] = a[i];
  } else if (v.is_object()) {
    o = v.as_object();
  } else {
    return text_error("invalid type: expected struct EmbedGenerationCard");
  }
  EmbedGenerationCard card;
  auto text = [&](const char* key, std::string& out, bool required) -> Result<void> {
    auto* f = o.if_contains(key);
    if (!f) return required ? text_error(std::string("missing field `") + key + "`") : Result<void>();
    if (!f->is_string()) return text_error(std::string("invalid type for `") + key + "`, expected a string");
    out = std::string(f->as_string());
    return {};
  };
  auto number = [&](const char* key, uint64_t& out, uint64_t max) -> Result<void> {
    auto* f = o.if_contains(key);
    if (!f) return text_error(std::string("missing field `") + key + "`");
    if (f->is_uint64()) out = f->as_uint64();
    else if (f->is_int64() && f->as_int64() >= 0) out = static_cast<uint64_t>(f->as_int64());
    else return text_error(std::string("invalid type for `") + key + "`, expected an unsigned integer");
    if (out > max) return text_error(std::string("invalid value for `") + key + "`");
    return {};
  };
  if (auto r = text("modelId", card.model_id, true); !r) return r.error();
  if (auto r = text("weightsPath", card.weights_path, true); !r) return r.error();
  if (auto r = text("serverBinary", card.server_binary, true); !r) return r.error();
  if (auto r = text("spaceId", card.space_id, true); !r) return r.error();
  if (auto r = number("nativeDimensions", card.native_dimensions, UINT64_MAX); !r) return r.error();
  if (auto r = number("recommendedMrlDimensions", card.recommended_mrl_dimensions, UINT64_MAX); !r) return r.error();
  if (auto r = text("queryPrefix", card.query_prefix, false); !r) return r.error();
  if (auto r = text("documentPrefix", card.document_prefix, false); !r) return r.error();
  if (auto r = text("defaultHost", card.default_host, false); !r) return r.error();
  if (o.contains("defaultPort")) {
    uint64_t port = 0;
    if (auto r = number("defaultPort", port, 65535); !r) return r.error();
    card.default_port = static_cast<uint16_t>(port);
  }
  if (auto* args = o.if_contains("serverArgs")) {
    if (!args->is_array()) return text_error("invalid type for `serverArgs`, expected a sequence");
    for (const auto& a : args->as_array()) {
      if (!a.is_string()) return text_error("invalid type for `serverArgs`, expected a string");
      card.server_args.emplace_back(a.as_string());
    }
  }
  return card;
}

std::filesystem::path resolve_models_root() {
  std::string dir = trim(env_text("KESTRUM_MODELS_DIR"));
  if (!dir.empty()) return dir;
  if (::access("/usr/bin/defaults", X_OK) == 0) {
    base::process::Options o;
    o.argv = {"/usr/bin/defaults", "read", "com.kestrum.models", "rootPath"};
    auto out = base::process::run(o, std::chrono::seconds(5));
    if (out && out->status.success()) {
      std::string value = trim(out->out);
      if (!value.empty() && value[0] == '/') return value;
    }
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/tmp") / "Models";
}

Result<uint64_t> free_bytes(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos)
    return text_error("statvfs path " + path.string() + ": path contains a NUL byte");
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return text_error("statvfs " + path.string() + ": " + std::strerror(errno));
  unsigned __int128 total = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
  return total > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(total);
}

// ---- the embedder ----

LocalEmbedder::LocalEmbedder(std::filesystem::path generation_dir, EmbedGenerationCard card,
                             std::filesystem::path lock_dir)
    : dir_(std::move(generation_dir)), card_(std::move(card)), lock_dir_(std::move(lock_dir)) {}

Result<std::optional<LocalEmbedder>> LocalEmbedder::discover(const std::optional<std::filesystem::path>& lock_dir) {
  if (env_text("BRISEL_DISABLE_LOCAL_EMBED") == "1") return std::optional<LocalEmbedder>();
  const auto current = resolve_models_root() / "kestrum-embed-current";
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(current, ec)) || ec)
    return std::optional<LocalEmbedder>();
  auto dir = std::filesystem::canonical(current, ec);
  if (ec) return text_error("resolve " + current.string() + ": " + ec.message());
  const auto card_path = dir / "generation.json";
  if (!std::filesystem::exists(card_path)) return text_error("missing " + card_path.string());
  std::ifstream in(card_path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) return text_error("read " + card_path.string() + ": read failed");
  auto card = decode_embed_generation_card(bytes);
  if (!card) return text_error("parse " + card_path.string() + ": " + card.error().message);
  const auto weights = dir / card->weights_path, server = dir / card->server_binary;
  if (!std::filesystem::exists(weights) || !std::filesystem::exists(server))
    return text_error("incomplete kestrum-embed store at " + dir.string() + ": missing " + weights.string() + " or " +
                      server.string());
  std::filesystem::path locks;
  if (lock_dir) {
    locks = *lock_dir;
  } else {
    std::string agent = trim(env_text("PI_CODING_AGENT_DIR"));
    const char* home = std::getenv("HOME");
    locks = (agent.empty() ? std::filesystem::path(home ? home : ".") / ".pi/agent" : std::filesystem::path(agent)) /
            "brisel";
  }
  return std::optional<LocalEmbedder>(LocalEmbedder(dir, std::move(*card), locks));
}

Endpoint LocalEmbedder::endpoint() const {
  std::string url = trim(env_text("KESTRUM_EMBED_URL"));
  if (!url.empty()) {
    while (url.rfind("http://", 0) == 0) url.erase(0, 7);
    size_t colon = url.find(':');
    if (colon != std::string::npos) {
      std::string port_text = url.substr(colon + 1);
      port_text = port_text.substr(0, port_text.find('/'));
      char* end = nullptr;
      unsigned long p = port_text.empty() ? 70000 : std::strtoul(port_text.c_str(), &end, 10);
      if (!port_text.empty() && *end == '\0' && p <= 65535 && std::isdigit(static_cast<unsigned char>(port_text[0])))
        return {url.substr(0, colon), static_cast<uint16_t>(p)};
    }
  }
  return {card_.default_host, card_.default_port};
}

bool LocalEmbedder::is_healthy() const {
  auto e = endpoint();
  return probe_embed_health(e.host, e.port, std::chrono::milliseconds(150));
}

namespace {
// The model store is downloaded: before running the server it names, check that the
// binary is a regular executable file inside the generation folder (no "..", absolute
// path or symbolic link leading out), owned by us or root and writable by nobody else,
// so a tampered card or a shared folder cannot make the engine run a foreign program.
Result<std::filesystem::path> verified_inside(const std::filesystem::path& dir, const std::string& relative,
                                              bool executable) {
  std::error_code ec;
  const auto root = std::filesystem::canonical(dir, ec);
  if (ec) return text_error("resolve " + dir.string() + ": " + ec.message());
  const auto path = std::filesystem::canonical(dir / relative, ec);
  if (ec) return text_error("resolve " + (dir / relative).string() + ": " + ec.message());
  auto rel = path.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return text_error(relative + " lies outside the model store " + root.string());
  if (!executable) return path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return text_error(path.string() + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return text_error(path.string() + " is not a regular file");
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return text_error(path.string() + " is owned by another user");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return text_error(path.string() + " is writable by other users");
  if (!(st.st_mode & S_IXUSR)) return text_error(path.string() + " is not executable");
  return path;
}

std::vector<std::string> floored_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    out.push_back(args[i]);
    uint64_t floor = args[i] == "-c" ? 8192 : (args[i] == "-b" || args[i] == "-ub") ? 4096 : 0;
    if (floor == 0 || i + 1 >= args.size()) continue;
    const std::string& v = args[++i];
    char* end = nullptr;
    errno = 0;
    uint64_t n = std::strtoull(v.c_str(), &end, 10);
    bool ok = !v.empty() && std::isdigit(static_cast<unsigned char>(v[0])) && *end == '\0' && errno == 0;
    out.push_back(std::to_string(ok ? std::max(n, floor) : floor));
  }
  return out;
}
}  // namespace

Result<std::vector<std::string>> LocalEmbedder::server_command(const Endpoint& ep) const {
  auto server = verified_inside(dir_, card_.server_binary, true);
  if (!server) return text_error("refusing to start the embedding server: " + server.error().message);
  auto weights = verified_inside(dir_, card_.weights_path, false);
  if (!weights) return text_error("refusing to start the embedding server: " + weights.error().message);
  std::vector<std::string> argv = {"/usr/bin/nice", "-n", "15", server->string(), "-m", weights->string()};
  static const std::vector<std::string> kDefaults = {"--embedding", "--pooling", "mean", "-c",  "8192",
                                                     "-np",         "2",         "-cb",  "-b", "4096",
                                                     "-ub",         "4096",      "--no-webui"};
  for (auto& a : card_.server_args.empty() ? kDefaults : floored_args(card_.server_args)) argv.push_back(a);
  argv.insert(argv.end(), {"--host", ep.host, "--port", std::to_string(ep.port)});
  return argv;
}

Result<Endpoint> LocalEmbedder::ensure_running() const {
  const Endpoint ep = endpoint();
  if (probe_embed_health(ep.host, ep.port, std::chrono::milliseconds(150))) return ep;
  std::error_code ec;
  std::filesystem::create_directories(lock_dir_, ec);
  if (ec) return text_error("create lock dir: " + ec.message());
  const auto lock_path = lock_dir_ / "kestrum-embed-serve.lock";
  Fd lock{::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)};
  if (lock.fd < 0) return text_error("open " + lock_path.string() + ": " + std::strerror(errno));
  if (::flock(lock.fd, LOCK_EX) != 0) return text_error("flock failed for kestrum-embed-serve");
  // Closing the descriptor (Fd's destructor) releases the lock on every path below.
  if (probe_embed_health(ep.host, ep.port, std::chrono::milliseconds(150))) return ep;
  const auto log_path = lock_dir_ / "kestrum-embed-serve.log";
  Fd log{::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666)};
  if (log.fd < 0) return text_error(std::string("open embed log: ") + std::strerror(errno));
  auto argv = server_command(ep);
  if (!argv) return argv.error();
  {
    // The server outlives this process: start it detached (double fork) with its output
    // appended to the log.
    pid_t child = ::fork();
    if (child < 0) return text_error("spawn " + (*argv)[3] + ": " + std::strerror(errno));
    if (child == 0) {
      if (::fork() != 0) ::_exit(0);
      ::setsid();
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(log.fd, 1);
      ::dup2(log.fd, 2);
      std::vector<char*> args;
      for (auto& a : *argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline)
      return text_error("kestrum-embed-serve did not become healthy on " + ep.host + ":" + std::to_string(ep.port) +
                        " within 6s (see " + log_path.string() + ")");
    if (probe_embed_health(ep.host, ep.port, std::chrono::milliseconds(200))) return ep;
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
  }
}

Result<std::vector<std::vector<float>>> LocalEmbedder::embed_batch(const std::vector<std::string>& texts,
                                                                   bool is_document) const {
  std::vector<std::vector<float>> result;
  if (texts.empty()) return result;
  auto ep = ensure_running();
  if (!ep) return ep.error();
  const std::string& prefix = is_document ? card_.document_prefix : card_.query_prefix;
  const size_t dim = dimension();
  for (size_t start = 0; start < texts.size(); start += 32) {
    const size_t count = std::min<size_t>(32, texts.size() - start);
    json::array input;
    for (size_t i = 0; i < count; ++i) input.emplace_back(prefix + first_chars(texts[start + i], 4200));
    json::object body;
    body["input"] = std::move(input);
    auto reply = post_json(ep->host, ep->port, "/v1/embeddings", json::serialize(body));
    if (!reply) return reply.error();
    if (reply->status != 200)
      return text_error("embed HTTP " + std::to_string(reply->status) + ": " + first_chars(reply->body, 300));
    boost::system::error_code ec;
    auto v = json::parse(reply->body, ec);
    if (ec) return text_error("decode embed response: " + ec.message());
    const json::value* data = v.is_object() ? v.as_object().if_contains("data") : nullptr;
    if (!data || !data->is_array()) return text_error("embed response missing data array: " + json::serialize(v));
    if (data->as_array().size() != count)
      return text_error("embed cardinality mismatch: requested " + std::to_string(count) + ", got " +
                        std::to_string(data->as_array().size()));
    std::vector<std::pair<uint64_t, std::vector<float>>> items;
    for (const auto& item : data->as_array()) {
      const json::object* o = item.is_object() ? &item.as_object() : nullptr;
      const json::value* index = o ? o->if_contains("index") : nullptr;
      uint64_t idx = 0;
      if (index && index->is_uint64()) idx = index->as_uint64();
      else if (index && index->is_int64() && index->as_int64() >= 0) idx = static_cast<uint64_t>(index->as_int64());
      else return text_error("embed item missing index");
      const json::value* emb = o->if_contains("embedding");
      if (!emb || !emb->is_array()) return text_error("embed item missing embedding array");
      const auto& values = emb->as_array();
      if (values.size() < dim)
        return text_error("embed dimension " + std::to_string(values.size()) + " smaller than target MRL dimension " +
                          std::to_string(dim));
      std::vector<float> vec(dim);
      for (size_t i = 0; i < dim; ++i) {
        const auto& x = values[i];
        double d;
        if (x.is_double()) d = x.as_double();
        else if (x.is_int64()) d = static_cast<double>(x.as_int64());
        else if (x.is_uint64()) d = static_cast<double>(x.as_uint64());
        else return text_error("non-numeric embedding value");
        vec[i] = static_cast<float>(d);
        if (!std::isfinite(vec[i])) return text_error("non-finite embedding value returned");
      }
      items.emplace_back(idx, mrl_project_unit(vec, dim));
    }
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& it : items) result.push_back(std::move(it.second));
  }
  return result;
}

Result<std::vector<float>> LocalEmbedder::embed_one(std::string_view text, bool is_document) const {
  auto r = embed_batch({std::string(text)}, is_document);
  if (!r) return r.error();
  if (r->empty()) return text_error("empty embedding batch reply");
  return std::move(r->back());
}

}  // namespace brisel::vector
