#include "app/conversation/stream_reduction.hpp"

#include <time.h>

#include "app/conversation/json_access.hpp"
#include "app/settings/keychain.hpp"
#include "app/settings/text.hpp"

namespace velinto::conversation {

namespace {

// A clock that keeps counting while the machine sleeps.
std::chrono::nanoseconds bootClock() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

constexpr std::string_view kDeltaPrefix = R"({"type":"delta")";

}  // namespace

// ---------------------------------------------------------------- turn tracker

void LiveTurnTracker::reset() {
  runID.reset();
  messageKey.reset();
  entryID.reset();
  result.reset();
}

std::optional<CompletedTurnEvent> LiveTurnTracker::observe(std::string_view frame,
                                                           const ConversationProjection& projection,
                                                           const base::Uuid& surface) {
  if (projection.phase.kind != ConversationProjection::Phase::Kind::live) {
    reset();
    lastBusy.reset();
    return std::nullopt;
  }
  // Text deltas are the bulk of a feed and never end a turn: not parsed.
  if (frame.substr(0, kDeltaPrefix.size()) == kDeltaPrefix) return std::nullopt;
  while (!frame.empty() && (frame.back() == '\n' || frame.back() == '\r')) frame.remove_suffix(1);
  kc::Json object;
  std::string error;
  if (!kc::parse_json(frame, object, error) || !object.is_object()) return std::nullopt;
  const std::string* type = json::str(&object, "type");
  if (!type) return std::nullopt;

  if (*type == "snapshot_end") {
    reset();
    lastBusy = projection.busy;
    return std::nullopt;
  }
  if (*type == "state") {
    const auto busy = json::optBool(&object, "busy");
    if (!busy) return std::nullopt;
    if (*busy) {
      if (lastBusy == false) runID = base::Uuid::v4();
      lastBusy = true;
      return std::nullopt;
    }
    std::optional<CompletedTurnEvent> event;
    if (runID && result) event = CompletedTurnEvent{*runID, surface, projection.sessionId, result->first, result->second};
    reset();
    lastBusy = false;
    return event;
  }
  if (*type == "message_start") {
    if (!runID) return std::nullopt;
    const std::string* role = json::str(json::obj(&object, "message"), "role");
    if (!role || *role != "assistant") return std::nullopt;
    messageKey = json::optStr(&object, "key");
    entryID.reset();
    result.reset();
    return std::nullopt;
  }
  if (*type == "message_bound") {
    const std::string* key = json::str(&object, "key");
    if (!runID || !messageKey || !key || *key != *messageKey) return std::nullopt;
    entryID = json::optStr(&object, "entryId");
    return std::nullopt;
  }
  if (*type == "entry") {
    if (!runID || !entryID) return std::nullopt;
    const kc::Json* entry = json::obj(&object, "entry");
    const std::string* id = json::str(entry, "id");
    const kc::Json* message = json::obj(entry, "message");
    const std::string* role = json::str(message, "role");
    if (!id || *id != *entryID || !message || !role || *role != "assistant") return std::nullopt;
    const std::string* stop = json::str(message, "stopReason");
    if (!stop) {
      result.reset();
    } else if (*stop == "error") {
      result = std::make_pair(TurnOutcome::failed, std::optional<std::string>());
    } else if (*stop == "aborted" || *stop == "cancelled") {
      result = std::make_pair(TurnOutcome::cancelled, std::optional<std::string>());
    } else if (*stop == "stop" || *stop == "length") {
      std::string text;
      bool any = false;
      if (const kc::Json* content = json::arr(message, "content")) {
        for (const kc::Json& part : content->items) {
          const std::string* partType = json::str(&part, "type");
          const std::string* partText = json::str(&part, "text");
          if (!partType || *partType != "text" || !partText) continue;
          if (any) text += '\n';
          text += *partText;
          any = true;
        }
      }
      result = std::make_pair(TurnOutcome::completed, text.empty() ? std::nullopt : std::optional<std::string>(text));
    } else {
      result.reset();
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- enrichment box

void StreamEnrichmentBox::store(Entry entry) {
  std::lock_guard guard(lock_);
  entry_ = std::move(entry);
}

void StreamEnrichmentBox::clear() {
  std::lock_guard guard(lock_);
  entry_.reset();
}

std::optional<SessionJournalEnrichment> StreamEnrichmentBox::matching(const std::optional<std::string>& agentDir,
                                                                      const std::optional<std::string>& cwd,
                                                                      const std::optional<std::string>& sessionID) const {
  if (!sessionID || sessionID->empty() || !cwd) return std::nullopt;
  const std::string trimmed = settings::trimmed(*cwd);
  if (trimmed.empty()) return std::nullopt;
  const std::string root = settings::VelintoKeychain::canonicalAgentDir(agentDir).string();
  const std::string project = ProjectKey::canonicalDir(trimmed);
  std::lock_guard guard(lock_);
  if (!entry_ || entry_->key.project.profileRoot != root || entry_->key.project.cwd != project ||
      settings::lower(entry_->key.sessionID) != settings::lower(*sessionID))
    return std::nullopt;
  return entry_->enrichment;
}

// ---------------------------------------------------------------- the reduction

namespace {

// State of one run. Touched by one party at a time: the transport's completions while a
// batch is read, then main while a snapshot is published; each hands over by posting.
struct Reduction : std::enable_shared_from_this<Reduction> {
  StreamRequest request;
  std::shared_ptr<MainGate> main;
  base::CancelToken cancel;
  PublishFunction publish;
  StreamDone done;

  std::optional<ConversationProjection> projection;
  LiveTurnTracker tracker;
  std::vector<CompletedTurnEvent> events;
  std::chrono::nanoseconds lastPublish{};
  SessionJournalEnrichment appliedEnrichment;
  bool unpublished = false;
  bool reachedLive = false;
  bool finished = false;

  bool publishable() const {
    return unpublished && projection->connected && projection->phase.kind == ConversationProjection::Phase::Kind::live;
  }

  // Prepares the snapshot on the reading side; the publish function runs on main.
  std::shared_ptr<ConversationProjection> takeSnapshot(std::chrono::nanoseconds now) {
    auto& p = *projection;
    if (request.enrichmentBox) {
      if (auto enrichment = request.enrichmentBox->matching(request.agentDir, p.cwd, p.sessionId)) {
        if (!(*enrichment == appliedEnrichment)) p.applyJournalEnrichment(*enrichment);
        appliedEnrichment = std::move(*enrichment);
      }
    }
    p.prepareForDisplay();
    lastPublish = now;
    auto snapshot = std::make_shared<ConversationProjection>(p);
    p.pendingResults.clear();
    p.pendingMedia.clear();
    p.pendingToolObservations.clear();
    reachedLive = true;
    return snapshot;
  }

  void finish(std::optional<StreamEnd> end, std::exception_ptr error) {
    if (finished) return;
    finished = true;
    request.transport->close();
    main->post([done = std::move(done), end = std::move(end), error] { done(end, error); });
  }

  void start() {
    ConversationTransport::ConnectRequest connect{request.surface.str_upper(), request.agentDir, request.historyBefore,
                                                  request.sessionId, request.environment};
    request.transport->connect(std::move(connect), cancel, [self = shared_from_this()](std::exception_ptr error) {
      if (error) return self->finish(std::nullopt, error);
      self->projection.emplace(self->request.expected, self->request.agentDir);
      self->lastPublish = bootClock() - std::chrono::milliseconds(20);
      self->readNext();
    });
  }

  void readNext() {
    request.transport->nextBatch(cancel, [self = shared_from_this()](std::optional<std::vector<std::string>> lines,
                                                                     std::exception_ptr error) {
      if (error) return self->finish(std::nullopt, error);
      if (!lines) return self->endOfStream();
      if (self->cancel.cancelled()) return self->finish(std::nullopt, std::make_exception_ptr(TransportCancelled()));
      self->batch(std::move(*lines));
    });
  }

  void batch(std::vector<std::string> lines) {
    bool immediate = false;
    for (const std::string& line : lines) {
      const Outcome outcome = projection->consume(line);
      if (outcome.kind == Outcome::Kind::failed) return fatalFrame(outcome.text);
      if (outcome.kind == Outcome::Kind::applied) {
        unpublished = true;
        immediate = immediate || outcome.immediate;
      }
      if (auto event = tracker.observe(line, *projection, request.surface)) events.push_back(std::move(*event));
    }
    const auto now = bootClock();
    if (!publishable() || !(immediate || now - lastPublish >= kPiPublishInterval)) return readNext();
    auto snapshot = takeSnapshot(now);
    main->post([self = shared_from_this(), snapshot = std::move(snapshot)]() mutable {
      const bool wanted = self->publish(std::move(snapshot), self->events);
      if (!wanted) return self->finish(StreamEnd::disconnected("", false, self->reachedLive), nullptr);
      self->events.clear();
      self->unpublished = false;
      self->readNext();
    });
  }

  // The last publish of a run; its answer is not asked.
  void finalPublish(std::function<void()> then) {
    if (!publishable()) return then();
    auto snapshot = takeSnapshot(bootClock());
    main->post([self = shared_from_this(), snapshot = std::move(snapshot), then = std::move(then)]() mutable {
      self->publish(std::move(snapshot), self->events);
      self->events.clear();
      then();
    });
  }

  void fatalFrame(const std::string& message) {
    const bool rejected = projection->phase.kind == ConversationProjection::Phase::Kind::rejected;
    std::string text = rejected ? "Pi reported a different identity: " + projection->phase.reason : message;
    finalPublish([self = shared_from_this(), text] { self->finish(StreamEnd::fatal(text), nullptr); });
  }

  void endOfStream() {
    finalPublish([self = shared_from_this()] {
      const auto& phase = self->projection->phase;
      StreamEnd end = StreamEnd::disconnected("Pi closed the conversation socket; reconnecting…", true, self->reachedLive);
      if (phase.kind == ConversationProjection::Phase::Kind::closed) {
        if (phase.reason == "replaced")
          end = StreamEnd::disconnected("Another workspace window took over this conversation stream.", false,
                                        self->reachedLive);
        else
          end = StreamEnd::disconnected("Pi closed this conversation (" + phase.reason + "); reconnecting…", true,
                                        self->reachedLive);
      }
      self->finish(std::move(end), nullptr);
    });
  }
};

}  // namespace

void reduceStream(StreamRequest request, std::shared_ptr<MainGate> main, base::CancelToken cancel,
                  PublishFunction publish, StreamDone done) {
  auto run = std::make_shared<Reduction>();
  run->request = std::move(request);
  run->main = std::move(main);
  run->cancel = std::move(cancel);
  run->publish = std::move(publish);
  run->done = std::move(done);
  run->start();
}

}  // namespace velinto::conversation
