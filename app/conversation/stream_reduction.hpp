// The Pi socket stream reducer: one run owns one connection of a surface's Pi
// conversation socket. It connects, feeds every frame line into a private projection off
// the main executor, follows the surface's turns with a LiveTurnTracker, and hands value
// copies of the projection (with the turns that ended since the last hand-over) to a
// publish function on main: at once for state changes, at most every 16 ms for streamed
// text. It ends with a StreamEnd that says what to show and whether to reconnect.
//
//   reduceStream({.transport = t, .surface = s, .expected = id}, model.gate(), task->token(),
//                [&](auto projection, auto events) { return apply(projection, events); },
//                [&](std::optional<StreamEnd> end, std::exception_ptr error) { ... });  // on main
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/conversation/conversation_transport.hpp"
#include "app/conversation/ledger_types.hpp"
#include "app/conversation/main_timers.hpp"
#include "app/conversation/projection.hpp"
#include "base/cancel.hpp"
#include "base/uuid.hpp"

namespace velinto::conversation {

enum class TurnOutcome { completed, failed, cancelled };

// A turn that ended on a surface, as the conversation's observers see it.
struct CompletedTurnEvent {
  base::Uuid id;
  base::Uuid surfaceId;
  std::optional<std::string> sessionId;
  TurnOutcome outcome = TurnOutcome::completed;
  std::optional<std::string> replyText;
  bool operator==(const CompletedTurnEvent&) const = default;
};

// Watches the frames of a live feed and reports a turn once it saw the turn start (an
// idle-to-busy edge), its last assistant message bound to a journal entry, and the end.
// The turn running when a surface attaches never yields an event.
class LiveTurnTracker {
 public:
  std::optional<CompletedTurnEvent> observe(std::string_view frame, const ConversationProjection& projection,
                                            const base::Uuid& surface);

  std::optional<bool> lastBusy;
  std::optional<base::Uuid> runID;
  std::optional<std::string> messageKey, entryID;
  std::optional<std::pair<TurnOutcome, std::optional<std::string>>> result;

 private:
  void reset();
};

// The latest journal enrichment of the bound session, shared between the model's
// enrichment work and the stream reducer under its own lock.
class StreamEnrichmentBox {
 public:
  struct Entry {
    SessionKey key;
    SessionJournalEnrichment enrichment;
  };
  void store(Entry entry);
  void clear();
  // The stored enrichment when it belongs to that agent directory, folder and session.
  std::optional<SessionJournalEnrichment> matching(const std::optional<std::string>& agentDir,
                                                   const std::optional<std::string>& cwd,
                                                   const std::optional<std::string>& sessionID) const;

 private:
  mutable std::mutex lock_;
  std::optional<Entry> entry_;
};

// How a stream run ended.
struct StreamEnd {
  enum class Kind { disconnected, fatal };
  Kind kind = Kind::disconnected;
  std::string text;  // empty when the caller itself ended the stream
  bool reconnect = false;
  bool reachedLive = false;
  static StreamEnd disconnected(std::string text, bool reconnect, bool reachedLive) {
    return {Kind::disconnected, std::move(text), reconnect, reachedLive};
  }
  static StreamEnd fatal(std::string text) { return {Kind::fatal, std::move(text), false, false}; }
};

struct StreamRequest {
  std::shared_ptr<ConversationTransport> transport;  // fresh; the run connects and closes it
  base::Uuid surface;
  std::optional<std::string> agentDir;
  ConversationProjection::Identity expected;
  std::optional<std::string> historyBefore, sessionId;
  std::shared_ptr<StreamEnrichmentBox> enrichmentBox;
  std::optional<Environment> environment;  // none: the process environment
};

// Called on main with a copy of the projection and the turns that ended since the last
// accepted call; false stops the run.
using PublishFunction =
    std::function<bool(std::shared_ptr<ConversationProjection>, std::vector<CompletedTurnEvent>)>;
// Called once on main: the end, or the connect/read failure (TransportFailure, a
// std::system_error of the short path step) or TransportCancelled when `cancel` was raised.
using StreamDone = std::function<void(std::optional<StreamEnd>, std::exception_ptr)>;

void reduceStream(StreamRequest request, std::shared_ptr<MainGate> main, base::CancelToken cancel,
                  PublishFunction publish, StreamDone done);

// Streamed changes are published at most this often; everything else at once.
inline constexpr std::chrono::milliseconds kPiPublishInterval{16};

}  // namespace velinto::conversation
