// The Pi conversation socket client on Asio local stream sockets. Every step runs on the
// transport's strand; each step that continues after a wait compares the connection
// with the one it started on, so a late completion of a replaced connection never
// touches the new one. Command records carry the token: they are never logged.
#include "app/conversation/conversation_transport.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "app/settings/text.hpp"
#include "base/utf8.hpp"
#include "native-core/json/json.hpp"

namespace velinto::conversation {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Strand = asio::strand<asio::io_context::executor_type>;
using asio::awaitable;
using asio::use_awaitable;

TransportFailure TransportFailure::missingSocket(const std::string& path) {
  return {Kind::missingSocket, path, 0, "No Pi conversation socket at " + path + "."};
}
TransportFailure TransportFailure::transportFailed(const std::string& reason) {
  return {Kind::transportFailed, reason, 0, "The Pi conversation socket failed: " + reason};
}
TransportFailure TransportFailure::truncatedLine(std::size_t bytes) {
  return {Kind::truncatedLine, {}, bytes,
          "Pi closed the conversation socket inside a record; " + std::to_string(bytes) +
              " trailing bytes were not a complete line."};
}
TransportFailure TransportFailure::frameTooLarge() {
  return {Kind::frameTooLarge, {}, 0, "Pi sent a conversation record larger than 16 MiB."};
}

namespace {

// One I/O thread for every transport of the process; each transport has its own strand.
asio::io_context& transportIo() {
  static asio::io_context* io = [] {
    auto* context = new asio::io_context(1);
    std::thread([context] {
      auto guard = asio::make_work_guard(*context);
      context->run();
    }).detach();
    return context;
  }();
  return *io;
}

struct Connection {
  explicit Connection(const Strand& strand) : socket(strand), writeGate(strand) {
    writeGate.expires_at(asio::steady_timer::time_point::max());
  }
  asio::local::stream_protocol::socket socket;
  // One writer at a time: later writers wait on the gate, which is cancelled to wake them.
  asio::steady_timer writeGate;
  bool writing = false;
};

const std::string kNotConnected = "The Pi conversation socket is not connected.";

// Reads the token file: a regular file of this user, opened without following a link.
// Unreadable: none. A link, another file type or another owner: refused.
std::optional<std::string> readTokenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP)
      throw TransportFailure::transportFailed("The Pi conversation token file at " + path + " is a link.");
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    ::close(fd);
    throw TransportFailure::transportFailed("The Pi conversation token file at " + path +
                                            " is not a private file of this user.");
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > 64 * 1024) break;  // a token is short; never read a huge file whole
  }
  ::close(fd);
  return content;
}

}  // namespace

struct ConversationTransport::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(asio::io_context& io) : strand(asio::make_strand(io)) {}

  Strand strand;
  std::shared_ptr<Connection> connection;
  std::string pendingLine;
  std::string token;
  bool finished = false;
  std::vector<char> chunk = std::vector<char>(65536);

  void closeNow() {
    if (connection) {
      boost::system::error_code ignored;
      connection->socket.close(ignored);
      connection->writeGate.cancel();
      connection.reset();
    }
    token.clear();
    pendingLine.clear();
    pendingLine.shrink_to_fit();
    finished = true;
  }

  // Closes `conn` from a cancellation callback (any thread) if it is still current.
  static base::CancelToken::Registration closeOnCancel(const std::shared_ptr<Impl>& self,
                                                       const std::shared_ptr<Connection>& conn,
                                                       const base::CancelToken& cancel) {
    std::weak_ptr<Impl> weak = self;
    std::weak_ptr<Connection> weakConn = conn;
    Strand strand = self->strand;
    return cancel.on_cancel([weak, weakConn, strand] {
      asio::post(strand, [weak, weakConn] {
        auto impl = weak.lock();
        auto c = weakConn.lock();
        if (impl && c && impl->connection == c) impl->closeNow();
      });
    });
  }

  awaitable<void> send(std::shared_ptr<Connection> conn, std::string bytes) {
    while (conn->writing) {
      boost::system::error_code ignored;
      co_await conn->writeGate.async_wait(asio::redirect_error(use_awaitable, ignored));
      if (connection != conn) throw TransportFailure::transportFailed(kNotConnected);
    }
    conn->writing = true;
    auto [ec, n] = co_await asio::async_write(conn->socket, asio::buffer(bytes), asio::as_tuple(use_awaitable));
    (void)n;
    conn->writing = false;
    conn->writeGate.cancel();
    if (ec) throw TransportFailure::transportFailed(ec == asio::error::operation_aborted ? kNotConnected : ec.message());
  }

  // Slices complete records out of a chunk; a record that spans chunks is assembled in
  // pendingLine. Over the limit: closes, then throws frameTooLarge.
  std::vector<std::string> extractLines(std::string_view data) {
    std::vector<std::string> records;
    std::size_t pos = 0;
    while (pos < data.size()) {
      const std::size_t lf = data.find('\n', pos);
      if (lf == std::string_view::npos) {
        if (pendingLine.size() + (data.size() - pos) > kRecordLimit) {
          closeNow();
          throw TransportFailure::frameTooLarge();
        }
        pendingLine.append(data.substr(pos));
        return records;
      }
      if (pendingLine.size() + (lf - pos) > kRecordLimit) {
        closeNow();
        throw TransportFailure::frameTooLarge();
      }
      if (!pendingLine.empty()) {
        pendingLine.append(data.substr(pos, lf + 1 - pos));
        records.push_back(std::move(pendingLine));
        pendingLine = std::string();
      } else {
        records.emplace_back(data.substr(pos, lf + 1 - pos));
      }
      pos = lf + 1;
    }
    return records;
  }

  awaitable<void> connect(ConnectRequest request, base::CancelToken cancel) {
    auto self = shared_from_this();
    closeNow();
    finished = false;
    const Environment env = request.environment ? *request.environment : processEnvironment();
    const std::string surface = canonicalSurface(request.surface);
    const std::string name = surface.empty() ? request.surface : surface;
    const fs::path folder = resolvedNWDirectory(request.surface, request.agentDir, env);
    const std::string socketPath = (folder / (name + ".sock")).string();
    std::error_code ec;
    if (surface.empty() || !fs::exists(socketPath, ec)) throw TransportFailure::missingSocket(socketPath);
    auto tokenText = readTokenFile((folder / (name + ".token")).string());
    if (!tokenText) throw TransportFailure::missingSocket(socketPath);
    const std::string dial = connectSocketPath(socketPath);
    std::string trimmedToken = settings::trimmed(base::utf8::lossy(*tokenText));
    if (trimmedToken.empty()) throw TransportFailure::missingSocket(dial);
    token = trimmedToken;
    const std::string hello = helloRecord(token, request.historyBefore, request.sessionId) + "\n";

    auto conn = std::make_shared<Connection>(strand);
    connection = conn;
    base::CancelToken::Registration hook;
    try {
      hook = closeOnCancel(self, conn, cancel);
      if (cancel.cancelled()) throw TransportCancelled();
      auto [connectError] = co_await conn->socket.async_connect(asio::local::stream_protocol::endpoint(dial),
                                                                asio::as_tuple(use_awaitable));
      if (cancel.cancelled() || connection != conn) throw TransportCancelled();
      if (connectError) throw TransportFailure::transportFailed(connectError.message());
      // Only a peer of this user may hear the token.
      struct ucred peer {};
      socklen_t length = sizeof peer;
      if (::getsockopt(conn->socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
          peer.uid != ::getuid())
        throw TransportFailure::transportFailed("The Pi conversation socket at " + dial +
                                                " is served by another user.");
      co_await send(conn, hello);
      if (cancel.cancelled() || connection != conn) throw TransportCancelled();
    } catch (...) {
      hook.reset();
      if (connection == conn) closeNow();
      throw;
    }
    hook.reset();
  }

  awaitable<void> sendCommand(CommandFields fields, std::vector<EncodedImageAttachment> images) {
    if (!connection || finished || token.empty()) throw TransportFailure::transportFailed(kNotConnected);
    auto conn = connection;
    std::string record = commandRecord(fields, token, images);
    // Counted in bytes: Pi's own limit is on the bytes of a line.
    if (record.size() > kRecordLimit)
      throw TransportFailure::transportFailed(
          "The combined message and attachments exceed Pi's 16 MiB socket limit. Your draft is retained.");
    record.push_back('\n');
    co_await send(conn, std::move(record));
  }

  awaitable<std::optional<std::vector<std::string>>> nextBatch(base::CancelToken cancel) {
    auto self = shared_from_this();
    if (!connection) co_return std::nullopt;
    auto conn = connection;
    auto hook = closeOnCancel(self, conn, cancel);
    for (;;) {
      if (finished || connection != conn) co_return std::nullopt;
      if (cancel.cancelled()) throw TransportCancelled();
      auto [ec, n] = co_await conn->socket.async_read_some(asio::buffer(chunk), asio::as_tuple(use_awaitable));
      if (cancel.cancelled()) throw TransportCancelled();
      if (connection != conn) co_return std::nullopt;
      const bool end = ec == asio::error::eof;
      if (ec && !end) throw TransportFailure::transportFailed(ec.message());
      std::vector<std::string> records;
      if (n > 0) records = extractLines(std::string_view(chunk.data(), n));
      if (end) {
        finished = true;
        if (!pendingLine.empty()) throw TransportFailure::truncatedLine(pendingLine.size());
      }
      if (!records.empty()) co_return records;
      if (finished) co_return std::nullopt;
    }
  }
};

ConversationTransport::ConversationTransport() : impl_(std::make_shared<Impl>(transportIo())) {}

ConversationTransport::~ConversationTransport() {
  asio::post(impl_->strand, [impl = impl_] { impl->closeNow(); });
}

std::shared_ptr<ConversationTransport> ConversationTransport::create() {
  return std::shared_ptr<ConversationTransport>(new ConversationTransport());
}

void ConversationTransport::connect(ConnectRequest request, base::CancelToken cancel, Completion done) {
  auto impl = impl_;
  asio::co_spawn(impl->strand, impl->connect(std::move(request), std::move(cancel)),
                 [done = std::move(done), impl](std::exception_ptr e) { done(e); });
}

void ConversationTransport::sendCommand(CommandFields fields, std::vector<EncodedImageAttachment> images,
                                        Completion done) {
  auto impl = impl_;
  asio::co_spawn(impl->strand, impl->sendCommand(std::move(fields), std::move(images)),
                 [done = std::move(done), impl](std::exception_ptr e) { done(e); });
}

void ConversationTransport::sendCommand(const std::map<std::string, std::string>& fields,
                                        std::vector<EncodedImageAttachment> images, Completion done) {
  CommandFields converted;
  for (const auto& [key, value] : fields) converted.emplace(key, value);
  sendCommand(std::move(converted), std::move(images), std::move(done));
}

void ConversationTransport::nextBatch(base::CancelToken cancel, BatchCompletion done) {
  auto impl = impl_;
  asio::co_spawn(impl->strand, impl->nextBatch(std::move(cancel)),
                 [done = std::move(done), impl](std::exception_ptr e, std::optional<std::vector<std::string>> r) {
                   done(e ? std::nullopt : std::move(r), e);
                 });
}

void ConversationTransport::close() {
  if (impl_->strand.running_in_this_thread()) {
    impl_->closeNow();
    return;
  }
  std::promise<void> closed;
  auto future = closed.get_future();
  asio::post(impl_->strand, [impl = impl_, &closed] {
    impl->closeNow();
    closed.set_value();
  });
  future.wait();
}

std::string ConversationTransport::helloRecord(const std::string& token, const std::optional<std::string>& historyBefore,
                                               const std::optional<std::string>& sessionId) {
  kc::Json hello = kc::Json::object();
  hello.put("op", kc::Json::string("snapshot"));
  hello.put("token", kc::Json::string_value(token));
  hello.put("historyLimit", kc::Json::number_value(kHistoryLimit));
  hello.put("pageLimit", kc::Json::number_value(kPageLimit));
  if (historyBefore && sessionId) {
    hello.put("historyBefore", kc::Json::string_value(*historyBefore));
    hello.put("historySessionId", kc::Json::string_value(*sessionId));
  }
  return kc::write_json_utf8_safe(hello);
}

std::string ConversationTransport::commandRecord(const CommandFields& fields, const std::string& token,
                                                 const std::vector<EncodedImageAttachment>& images) {
  kc::Json record = kc::Json::object();
  for (const auto& [key, value] : fields) {
    if (key == "token" || key == "images") continue;
    if (const auto* text = std::get_if<std::string>(&value)) {
      record.put(key, kc::Json::string_value(*text));
    } else {
      record.put(key, kc::Json::boolean_value(std::get<bool>(value)));
    }
  }
  record.put("token", kc::Json::string_value(token));
  if (!images.empty()) {
    kc::Json list = kc::Json::array();
    for (const auto& image : images) {
      kc::Json item = kc::Json::object();
      if (image.kind == EncodedImageAttachment::Kind::bytes) {
        item.put("mimeType", kc::Json::string_value(image.mimeType));
        item.put("data", kc::Json::string_value(image.base64));
      } else {
        item.put("type", kc::Json::string("media_reference"));
        item.put("blockId", kc::Json::string_value(image.blockId));
        item.put("assetId", kc::Json::string_value(image.assetId));
        item.put("storeId", kc::Json::string_value(image.storeId));
      }
      list.push(std::move(item));
    }
    record.put("images", std::move(list));
  }
  return kc::write_json_utf8_safe(record);
}

}  // namespace velinto::conversation
