// ConversationProjection: the value that one conversation surface keeps of its session.
// It consumes live session feed frames (one JSON object each) and the journal entries
// carried in them, keeps the committed rows, live streaming rows, tool calls, side state
// and the grouped display turns the transcript draws. A plain value with one owner:
// apply frames in arrival order on one task, call prepareForDisplay before publishing a
// copy. No Qt, no locks.
//
//   ConversationProjection p({.workspaceId = "W", .surfaceId = "S", .protocolVersion = 2}, agentDir);
//   auto outcome = p.consume(frameBytes);           // ignored / failed / applied(immediate)
//   if (outcome.kind == Outcome::Kind::applied) { p.prepareForDisplay(); publish(p); }
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/conversation/conversation_item.hpp"
#include "app/conversation/payload_records.hpp"
#include "app/conversation/store.hpp"

namespace kc {
class Json;
}

namespace velinto::conversation {

struct Outcome {
  enum class Kind { ignored, failed, applied };
  Kind kind = Kind::ignored;
  std::string text;  // ignored: the reason (diagnostics); failed: a whole sentence
  bool immediate = false;

  static Outcome ignored(std::string why) { return {Kind::ignored, std::move(why), false}; }
  static Outcome failed(std::string message) { return {Kind::failed, std::move(message), false}; }
  static Outcome applied(bool immediate) { return {Kind::applied, {}, immediate}; }
  bool operator==(const Outcome&) const = default;
};

struct Partial {
  std::string key;
  std::optional<std::string> boundEntryId;
  std::optional<std::string> model;
  std::string text;
  ContentParts content;
  std::string thinking;
  std::optional<std::int64_t> thinkingStartedAtMs;
  std::optional<std::string> errorMessage;
  bool operator==(const Partial&) const = default;
};
// Builds the streamed message of a "message_start" frame.
Partial partialFromMessage(const kc::Json& message, const std::string& key);

struct PendingToolObservation {
  std::string callID, toolName, arguments;
  ToolPhase phase = ToolPhase::unknown;
  std::optional<std::int64_t> startedAtMs, durationMs;
  std::optional<std::string> parentToolCallID;
  bool operator==(const PendingToolObservation&) const = default;
};

// The transcript the views draw. The committed display turns are shared with the
// projection (never copied per delta); live activity either replaces the last committed
// turn (`mergedLast`) or follows it (`appended`).
struct PreparedTranscript {
  std::shared_ptr<const std::vector<ConversationItem>> committed;
  std::optional<ConversationItem> mergedLast;
  std::vector<ConversationItem> appended;
  std::optional<LiveActivityStatus> liveActivityOnLast;
  std::vector<ConversationItem> trailingLiveProseTurns;
  std::optional<std::string> streamingProseId;

  std::size_t turnCount() const;
  const ConversationItem& turn(std::size_t index) const;
  std::vector<ConversationItem> turns() const;  // a materialised copy
};

struct NavigationEntry {
  std::string id, title;
  std::optional<std::string> timestamp;
  bool isUser = false;
  std::string kind, symbol;
  bool isMessage = false;
  int toolCount = 0, errorCount = 0, interruptedCount = 0, noticeCount = 0, checkpointCount = 0;
  std::optional<std::int64_t> durationMs;
  bool operator==(const NavigationEntry&) const = default;
};

// Status line text of the live rows ("Running bash…", "Writing response…", "Thinking…").
std::string computeStatusText(const std::vector<ConversationItem>& liveTurns);
PreparedTranscript composeTranscript(std::shared_ptr<const std::vector<ConversationItem>> turns,
                                     const std::vector<ConversationItem>& live,
                                     bool isWorking, bool hasPending, const std::string& modelLabel);

class ConversationProjection {
 public:
  struct Identity {
    std::string workspaceId, surfaceId;
    int protocolVersion = 0;
    bool operator==(const Identity&) const = default;
  };
  struct Phase {
    enum class Kind { rejected, closed, awaitingHello, syncing, live };
    Kind kind = Kind::awaitingHello;
    std::string reason;  // rejected / closed: why
    bool operator==(const Phase&) const = default;
  };
  struct Live {
    // A streamed assistant message, or a tool row not yet committed.
    std::optional<Partial> message;
    std::optional<ConversationItem> tool;
  };
  struct SettledOverlay {
    std::optional<std::string> anchorId;
    ToolCall call;
  };

  ConversationProjection(Identity expected, std::optional<std::string> agentDir);

  // ---- state (read by the owner and the views) ----
  Identity expected;
  std::optional<std::string> agentDir;
  Phase phase;
  std::optional<Identity> connected;
  std::optional<std::string> sessionId, cwd;
  std::optional<std::int64_t> pid;
  bool busy = false;
  bool hasPendingMessages = false;
  bool retainedImageInput = false;
  std::vector<SlashCommand> commands;
  bool hasCommandSnapshot = false;
  std::optional<ModelOption> currentModel;
  std::string thinkingLevel = "medium";
  std::vector<ModelOption> models;
  std::vector<RecentContact> recentContacts;
  std::vector<AgentSessionRow> agentSessions;
  std::optional<MonitorStats> monitor;
  std::optional<LiveWork> liveWork;
  int workUpdate = 0;
  std::vector<RoutedInput> routedInputs;
  std::optional<UIPrompt> uiPrompt;
  std::vector<ManagedWorker> managedWorkers;
  std::vector<CommandResult> pendingResults;
  std::vector<std::pair<std::string, std::string>> pendingMedia;  // (request id, media JSON)
  std::map<std::string, PendingToolObservation> pendingToolObservations;
  std::vector<Live> live;
  std::vector<ConversationItem> displayLiveTurns;
  std::unordered_map<std::string, std::string> targetRowByEntryId;
  SessionJournalEnrichment enrichment;
  PreparedTranscript preparedLiveTranscript;
  std::vector<NavigationEntry> navigationEntries;
  int navigationRevision = 0;
  bool historyPaging = false;
  std::optional<std::string> historyBefore, historyFirst;
  bool historyLoading = false;
  std::optional<std::string> historyPageFirst;
  Store store;
  std::optional<Store> pending, historyPage;
  bool displayDirty = true;
  bool forceFullRegroup = true;
  std::size_t lastGroupedCount = 0;
  std::optional<std::string> lastGroupedLastId;
  std::set<std::string> activeRunToolIds;
  std::map<std::string, SettledOverlay> settledOverlayTools;
  std::optional<std::string> activeLeafId, pendingSnapshotLeafId;

  // ---- frames ----
  // Parses one frame (trailing line feeds, carriage returns and spaces ignored) and
  // applies it. Never throws; a malformed frame changes no committed row.
  Outcome consume(std::string_view frame);
  Outcome apply(const std::string& type, const kc::Json& frame);

  // ---- derived values ----
  SessionKey currentSessionKey() const;
  std::vector<ConversationItem> liveItems() const;
  std::string liveThinkingText() const;
  std::optional<std::int64_t> liveThinkingStartedAtMs() const;
  std::optional<std::size_t> partialIndex(const std::string& key) const;
  std::optional<std::size_t> liveToolIndex(const std::string& id) const;

  // ---- display ----
  // Grouped committed rows (shared with the prepared transcript; copied on write).
  const std::vector<ConversationItem>& displayTurns() const;
  void prepareForDisplay();
  PreparedTranscript mergedTranscript(bool extraBusy, const std::string& fallbackModelName) const;

  // ---- journal enrichment, tools ----
  void applyJournalEnrichment(const SessionJournalEnrichment& e);
  void updateTool(const std::string& id, ToolCall::Update update, bool recordObservation);
  void settleActiveRunToolsOnIdle();
  template <typename Body>
  void withStore(Body&& body);

 private:
  Outcome receiveHello(const kc::Json& frame);
  Outcome receiveMessageStart(const kc::Json& frame);
  Outcome receiveDelta(const kc::Json& frame);
  Outcome receiveMessageBound(const kc::Json& frame);
  Outcome receiveTool(const std::string& type, const kc::Json& frame);
  Outcome receiveState(const kc::Json& frame);
  std::optional<std::string> commit(const kc::Json& entry);
  void applyModelState(const kc::Json& frame);
  void applyCollaborationState(const kc::Json& frame);
  void setPartial(Partial partial);
  void dropBoundMessages();
  void dropAllMessages();
  void adoptLiveTools(const kc::Json& entry);
  void recordToolObservation(const std::string& id, const ToolCall& call);
  std::optional<ChildWorkerSummary> enrichmentWorkerFor(const std::string& callId) const;
  void rebuildCommittedDisplay();
  std::vector<ConversationItem>& mutableDisplayTurns();
  void rebuildNavigation(std::size_t fromTurn, const Store& source);

  std::shared_ptr<std::vector<ConversationItem>> displayTurns_;
  // Where the last navigation pass stood at the last user or sprint turn, so a change
  // confined to the last turn rebuilds only that turn's entries and targets.
  struct NavigationCheckpoint {
    std::size_t turnIndex = SIZE_MAX;
    std::size_t entryCount = 0;
    // Targets written from the checkpoint on, each with the target it replaced (none when
    // the key was new), so they can be undone in reverse before the tail is rebuilt.
    std::vector<std::pair<std::string, std::optional<std::string>>> tailTargets;
  } navCheckpoint_;
  std::map<std::size_t, std::vector<ActivityEvent>> navEvents_;
};

template <typename Body>
void ConversationProjection::withStore(Body&& body) {
  if (pending) {
    const std::size_t before = pending->rows.size();
    body(*pending);
    if (pending->rows.size() == before && !pending->didMutateExistingRow) return;
    pending->didMutateExistingRow = false;
    if (store.rows.empty()) {
      displayDirty = true;
      forceFullRegroup = true;
    }
    return;
  }
  std::size_t lastTurnStart = 0;
  for (std::size_t i = store.rows.size(); i-- > 0;)
    if (store.rows[i].isUserOrSprint()) {
      lastTurnStart = i;
      break;
    }
  body(store);
  if (store.earliestMutatedIndex < lastTurnStart) forceFullRegroup = true;
  store.earliestMutatedIndex = SIZE_MAX;
  store.didMutateExistingRow = false;
  displayDirty = true;
}

}  // namespace velinto::conversation
