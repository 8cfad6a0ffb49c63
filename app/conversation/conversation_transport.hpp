// ConversationTransport: the client of the Pi agent's per-surface conversation socket.
// It finds the socket, token and status files of a surface (with a short private path
// when the real one is too long to dial), connects, proves itself with the token, sends
// the snapshot hello, hands received feed records out in batches and writes command
// records. Both directions are newline-delimited JSON, at most 16 MiB per record.
//
//   auto t = ConversationTransport::create();
//   t->connect({.surface = surfaceUuid, .agentDir = dir}, {}, [](std::exception_ptr e) { ... });
//   t->nextBatch({}, [](std::optional<std::vector<std::string>> records, std::exception_ptr e) { ... });
//   t->sendCommand({{"op", "cancel"}, {"id", id}, {"sessionId", s}, {"branch", ""}}, {}, done);
//
// Every operation runs on the transport's own strand of a process-wide I/O thread;
// completions are called on that strand, so callers hop to their own executor. Asio
// stays inside the .cpp files.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "base/cancel.hpp"

namespace velinto::conversation {

// An image that rides along with a command: inline Base64 bytes, or a media asset the Pi
// side already stores.
struct EncodedImageAttachment {
  enum class Kind { bytes, retained };
  Kind kind = Kind::bytes;
  std::string mimeType, base64;           // bytes
  std::string blockId, assetId, storeId;  // retained
  static EncodedImageAttachment inlineBytes(std::string mime, std::string data) {
    return {Kind::bytes, std::move(mime), std::move(data), {}, {}, {}};
  }
  static EncodedImageAttachment retainedAsset(std::string block, std::string asset, std::string store) {
    return {Kind::retained, {}, {}, std::move(block), std::move(asset), std::move(store)};
  }
  bool operator==(const EncodedImageAttachment&) const = default;
};

// The transport's error; what() is the sentence the user sees.
class TransportFailure : public std::runtime_error {
 public:
  enum class Kind { missingSocket, transportFailed, truncatedLine, frameTooLarge };
  static TransportFailure missingSocket(const std::string& path);
  static TransportFailure transportFailed(const std::string& reason);
  static TransportFailure truncatedLine(std::size_t bytes);
  static TransportFailure frameTooLarge();

  Kind kind() const { return kind_; }
  // missingSocket: the path; transportFailed: the reason; otherwise empty.
  const std::string& detail() const { return detail_; }
  std::size_t bytes() const { return bytes_; }

 private:
  TransportFailure(Kind kind, std::string detail, std::size_t bytes, const std::string& text)
      : std::runtime_error(text), kind_(kind), detail_(std::move(detail)), bytes_(bytes) {}
  Kind kind_;
  std::string detail_;
  std::size_t bytes_ = 0;
};

// The wait or connection was cancelled (by the caller's token, close() or a new connect).
class TransportCancelled : public std::runtime_error {
 public:
  TransportCancelled() : std::runtime_error("The Pi conversation socket operation was cancelled.") {}
};

using Environment = std::map<std::string, std::string>;

class ConversationTransport : public std::enable_shared_from_this<ConversationTransport> {
 public:
  // A command field: text or flag. Numbers travel as decimal text.
  using CommandValue = std::variant<std::string, bool>;
  using CommandFields = std::map<std::string, CommandValue>;
  using Completion = std::function<void(std::exception_ptr)>;
  // Records (each with its line feed), or none when the stream ended, the transport was
  // closed or replaced, or there is no connection.
  using BatchCompletion = std::function<void(std::optional<std::vector<std::string>>, std::exception_ptr)>;

  static constexpr std::size_t kRecordLimit = 16u * 1024u * 1024u;
  static constexpr int kHistoryLimit = 1000;
  static constexpr int kPageLimit = 120;

  struct ConnectRequest {
    std::string surface;                       // UUID, either case
    std::optional<std::string> agentDir = {};  // none or empty: the default agent directory
    std::optional<std::string> historyBefore = {}, sessionId = {};
    std::optional<Environment> environment = {};  // none: the process environment
  };

  static std::shared_ptr<ConversationTransport> create();
  ~ConversationTransport();

  // Finds the files, connects (the peer must run as this user), sends the hello.
  // Completes with nothing, TransportFailure, TransportCancelled or a std::system_error of
  // the short-path step.
  void connect(ConnectRequest request, base::CancelToken cancel, Completion done);
  // Adds "token" (replacing the caller's) and "images" (when any), then writes one
  // record. Records over 16 MiB are refused and nothing is written.
  void sendCommand(CommandFields fields, std::vector<EncodedImageAttachment> images, Completion done);
  void sendCommand(const std::map<std::string, std::string>& fields, std::vector<EncodedImageAttachment> images,
                   Completion done);
  // The next complete records. One caller at a time.
  void nextBatch(base::CancelToken cancel, BatchCompletion done);
  // Ends the current connection; a pending connect fails with TransportCancelled.
  void close();

  // ---- socket files and short paths (no instance needed) ----
  static std::string agentDirectory(const std::optional<std::string>& agentDir, const Environment& environment);
  static std::string nwDirectory(const std::optional<std::string>& agentDir, const Environment& environment);
  // This build never runs inside an app sandbox: there is no app-group folder.
  static std::optional<std::string> appGroupNWDirectory() { return std::nullopt; }
  static std::string resolvedNWDirectory(const std::string& surface, const std::optional<std::string>& agentDir,
                                         const Environment& environment);
  static std::string socketURL(const std::string& surface, const std::optional<std::string>& agentDir,
                               const Environment& environment);
  static std::optional<std::string> statusFailureReason(const std::string& surface,
                                                        const std::optional<std::string>& agentDir,
                                                        const Environment& environment);
  // The agent directory itself when its socket paths are short enough, else its alias
  // under /tmp/vo-<uid>. Throws TransportFailure::transportFailed.
  static std::string shortAliasAgentDirectory(const std::string& agentDir);
  // The path to dial for a socket file. Throws TransportFailure::transportFailed or
  // std::system_error.
  static std::string connectSocketPath(const std::string& socketPath);
  // "/tmp/vo-<uid>": the private base of the short paths.
  static std::string privateSocketBase();
  // Tests only: another base, so they can spoil its permissions without touching the
  // shared one. Empty restores the default.
  static void setPrivateSocketBaseForTesting(std::string base);
  // The surface UUID in canonical upper-case text; empty when it is no UUID.
  static std::string canonicalSurface(const std::string& surface);
  // The process environment as a map.
  static Environment processEnvironment();

  // The hello record (without its line feed).
  static std::string helloRecord(const std::string& token, const std::optional<std::string>& historyBefore,
                                 const std::optional<std::string>& sessionId);
  // The command record (without its line feed).
  static std::string commandRecord(const CommandFields& fields, const std::string& token,
                                   const std::vector<EncodedImageAttachment>& images);

  struct Impl;

 private:
  ConversationTransport();
  std::shared_ptr<Impl> impl_;
};

}  // namespace velinto::conversation
