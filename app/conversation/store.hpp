// The committed rows of one session and the bookkeeping that merging journal entries
// needs. `write` is the one writer of rows: every path that adds or changes a row hands
// it a whole ConversationItem. Rows keep the order of their first write.
//
//   Store store(SessionKey{});
//   if (auto note = store.merge(entry)) log(*note);      // a note: the entry was unusable
//   for (const auto& row : store.rows) draw(row);
#pragma once

#include <climits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/conversation/conversation_item.hpp"
#include "app/conversation/ledger_types.hpp"

namespace kc {
class Json;
}

namespace velinto::conversation {

class Store {
 public:
  struct SideResult {
    std::string status, answer;
    std::optional<std::string> error, responseModel;
    std::optional<int> elapsedMs;
  };

  explicit Store(SessionKey key = {}) : sessionKey(std::move(key)) {}

  SessionKey sessionKey;
  std::vector<ConversationItem> rows;
  std::unordered_set<std::string> committed;
  std::unordered_map<std::string, std::size_t> rowIndex;
  std::unordered_map<std::string, std::vector<std::string>> resultEntryIdsByCallId;
  bool didMutateExistingRow = false;
  std::size_t earliestMutatedIndex = SIZE_MAX;
  std::unordered_map<std::string, SideAnswerItem> sideAnswers;
  std::vector<std::string> sideAnswerOrder;
  std::unordered_map<std::string, SideResult> pendingSideAnswers;
  std::unordered_map<std::string, UsageValue> pendingUsageByTarget;
  std::map<std::string, std::string> nestedParentsByCallId;
  std::map<std::string, ChildWorkerSummary> workersByKey;
  std::unordered_set<std::string> seenWorkerReceiptIds;
  std::unordered_map<std::string, std::int64_t> workerReceiptTokens;
  std::optional<std::string> activeGoalID, activeGoalObjective;
  std::map<std::string, std::string> activeTodoLanes;
  int sprintOrdinalCounter = 0;

  // ---- rows ----
  void write(ConversationItem item, const std::string& id);
  void write(ConversationItem item) {
    std::string id = item.id;
    write(std::move(item), id);
  }
  bool hasTool(const std::string& id) const { return rowIndex.count(id) != 0; }
  std::optional<ToolCall> toolCall(const std::string& id) const;
  const ConversationItem* row(const std::string& id) const;

  // ---- journal entries ----
  // A note when the entry is unusable; none otherwise (also when it makes no row).
  std::optional<std::string> merge(const kc::Json& entry);
  std::optional<std::string> notice(const std::string& title, const std::string& id,
                                    const std::optional<std::string>& timestamp,
                                    std::optional<std::int64_t> timestampMs,
                                    const std::optional<std::string>& text, const ContentParts& content);

  // ---- tool calls ----
  void upsertTool(const std::string& id, ToolCall::Update update);
  void adoptTools(const std::vector<std::pair<std::string, ToolCall>>& calls, const std::string& ownerEntryId);
  std::optional<ChildWorkerSummary> workerForCall(const std::string& callId) const;

  // ---- side answers, work state, history, enrichment ----
  std::optional<std::string> sideAnswer(const std::string& id, const std::optional<std::string>& timestamp,
                                        std::optional<std::int64_t> timestampMs,
                                        const std::optional<std::string>& type, const kc::Json* data);
  void applyLiveSideAnswers(const kc::Json& items);
  std::vector<SideAnswerItem> orderedSideAnswers() const;
  void applyWorkPayload(const kc::Json& payload);
  void applyWorkEffect(const kc::Json& effect);
  void recordSprintContinuation(const std::string& id, const std::optional<std::string>& timestamp,
                                std::optional<std::int64_t> timestampMs, const kc::Json* payload,
                                const std::optional<std::string>& envelopeText);
  void mergeWorkerCustomEntry(const std::string& customType, const kc::Json& payload);
  void prepend(const Store& page);
  void applyEnrichment(const SessionJournalEnrichment& enrichment, const SessionKey& key);

  void markMutated(std::size_t index) {
    didMutateExistingRow = true;
    if (index < earliestMutatedIndex) earliestMutatedIndex = index;
  }
  void rebuildRowIndex();

 private:
  std::optional<std::string> mergeMessage(const std::string& id, const std::optional<std::string>& timestamp,
                                          std::optional<std::int64_t> timestampMs, const kc::Json& entry,
                                          const kc::Json& message);
  std::optional<std::string> customMessage(const std::string& id, const std::optional<std::string>& timestamp,
                                           std::optional<std::int64_t> timestampMs,
                                           const std::optional<std::string>& customType, const kc::Json* content);
  std::optional<std::string> skillNotice(const std::string& id, const std::optional<std::string>& timestamp,
                                         std::optional<std::int64_t> timestampMs, const kc::Json* data);
  void attachUsage(const kc::Json& entry);
  void recordNestingEvidence(const kc::Json& data);
  void writeSideAnswerRow(const SideAnswerItem& item, const std::optional<std::string>& timestamp,
                          std::optional<std::int64_t> timestampMs);
};

}  // namespace velinto::conversation
