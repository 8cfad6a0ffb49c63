// One row of a conversation (`ConversationItem`) with its nested types: content parts,
// tool calls with their field-by-field merge, activity events and side answers.
//
//   ConversationItem row{.id = "e1", .role = ConversationItem::User{"hello"}};
//   if (auto* call = row.toolCall()) call->phase = ToolPhase::running;
//   bool media = row.hasMedia();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/conversation/ledger_types.hpp"

namespace velinto::conversation {

// A reference to a stored media file. The media cards own its meaning; the projection
// keeps the reference whole (its JSON text) and compares it whole.
struct ConversationMediaReference {
  std::string kind;   // "image", "video", "audio", "file" ...
  std::string json;   // the reference object as sorted JSON text
  bool operator==(const ConversationMediaReference&) const = default;
  std::string kindLabel() const;
};

struct ConversationContentPart {
  enum class Kind { text, media, inlineImage, other };
  Kind kind = Kind::text;
  std::string text;  // text / other: the text; inlineImage: the base64 data
  std::string mimeType;
  ConversationMediaReference media;
  static ConversationContentPart makeText(std::string t) { return {Kind::text, std::move(t), {}, {}}; }
  static ConversationContentPart makeOther(std::string t) { return {Kind::other, std::move(t), {}, {}}; }
  bool operator==(const ConversationContentPart&) const = default;
};
using ContentParts = std::vector<ConversationContentPart>;

struct Checkpoint {
  int messages = 0;
  int digestBytes = 0;
  std::string raw;
  bool operator==(const Checkpoint&) const = default;
};

struct SideAnswerItem {
  std::string rowId, answerId, question, answer;
  std::optional<std::string> error;
  std::string status;
  std::optional<std::string> model, responseModel;
  std::optional<int> elapsedMs;
  bool omittedInFlight = false;
  std::optional<std::string> replyTo;
  std::string origin;
  std::optional<std::string> timestamp;
  bool operator==(const SideAnswerItem&) const = default;
};

struct ToolCall {
  std::string name;
  std::string arguments;
  std::optional<std::string> result;
  bool isError = false;
  ContentParts content;
  std::optional<std::int64_t> durationMs;
  std::optional<std::int64_t> startedAtMs;
  std::optional<std::string> parentToolCallId;
  ToolPhase phase = ToolPhase::unknown;
  std::optional<UsageValue> usage;
  std::optional<ChildWorkerSummary> worker;
  bool operator==(const ToolCall&) const = default;

  static const ToolCall& empty();
  bool finished() const { return isTerminal(phase) || (phase == ToolPhase::unknown && result); }

  // Incoming values of one update; an absent value leaves its field as it was.
  struct Update {
    std::optional<std::string> name, arguments, result;
    std::optional<bool> isError;
    std::optional<ContentParts> content;
    std::optional<std::int64_t> durationMs, startedAtMs;
    std::optional<std::string> parentToolCallId;
    std::optional<ToolPhase> phase;
    std::optional<UsageValue> usage;
    std::optional<ChildWorkerSummary> worker;
    bool explicitInterrupted = false;
  };
  ToolCall merged(const Update& in) const;
  // Merges a whole newer call into this one.
  ToolCall merged(const ToolCall& newer) const;
  static std::optional<ChildWorkerSummary> mergeWorker(const std::optional<ChildWorkerSummary>& existing,
                                                       const std::optional<ChildWorkerSummary>& incoming);
};

struct ToolEntry {
  std::string id;
  ToolCall call;
  bool operator==(const ToolEntry&) const = default;
};

struct ThinkingEvent {
  std::string id, text;
  std::optional<std::int64_t> durationMs;
  std::optional<std::string> timestamp;
  bool operator==(const ThinkingEvent&) const = default;
};
struct NoticeEvent {
  std::string id, title, text;
  std::optional<std::string> timestamp;
  bool operator==(const NoticeEvent&) const = default;
};
struct CheckpointEvent {
  std::string id;
  Checkpoint checkpoint;
  std::optional<std::string> timestamp;
  bool operator==(const CheckpointEvent&) const = default;
};
struct ErrorEvent {
  std::string id;
  std::optional<std::string> model;
  std::string message;
  std::optional<std::string> timestamp;
  bool operator==(const ErrorEvent&) const = default;
};
using ActivityEvent = std::variant<ToolEntry, ChildWorkerSummary, ThinkingEvent, NoticeEvent, CheckpointEvent, ErrorEvent>;
std::string activityEventId(const ActivityEvent& event);

// How a tool is shown: a label, a symbol image name and a category.
struct ToolStyle {
  std::string label, symbol, category;
  bool operator==(const ToolStyle&) const = default;
};
ToolStyle toolStyle(const std::string& toolName);

// A group of calls of one tool shown as one activity row.
struct ConversationActivity {
  std::string name;
  std::vector<ToolEntry> calls;
  std::string id() const { return "activity:" + (calls.empty() ? name : calls.front().id); }
  std::optional<ToolStyle> style() const;
};

struct ActivitySummary {
  std::string title, symbol;
  int toolCount = 0, timedToolCount = 0, errorCount = 0, interruptedCount = 0, noticeCount = 0,
      checkpointCount = 0, workerCount = 0;
  std::optional<std::int64_t> durationMs;
};

struct LiveActivityStatus {
  std::string modelLabel, statusText;
  bool hasPending = false;
  bool operator==(const LiveActivityStatus&) const = default;
};

struct ConversationItem {
  struct User {
    std::string text;
    bool operator==(const User&) const = default;
  };
  struct Assistant {
    std::optional<std::string> model;
    std::string text;
    std::optional<std::string> error;
    std::vector<ToolEntry> tools;
    bool operator==(const Assistant&) const = default;
  };
  struct Notice {
    std::string title, text;
    bool operator==(const Notice&) const = default;
  };
  struct ActivityGroup {
    std::vector<ActivityEvent> events;
    bool operator==(const ActivityGroup&) const = default;
  };
  using Role = std::variant<User, Assistant, SideAnswerItem, SprintBoundary, Notice, Checkpoint, ToolCall, ActivityGroup>;

  std::string id;
  std::optional<std::string> timestamp;
  std::vector<std::string> foldedIds;
  Role role = User{};
  ContentParts content;
  std::optional<std::int64_t> timestampMs;
  std::optional<UsageValue> usage;
  std::optional<std::int64_t> endMs;
  bool operator==(const ConversationItem&) const = default;

  const ToolCall* toolCall() const { return std::get_if<ToolCall>(&role); }
  ToolCall* toolCall() { return std::get_if<ToolCall>(&role); }
  bool isUserOrSprint() const {
    return std::holds_alternative<User>(role) || std::holds_alternative<SprintBoundary>(role);
  }
  bool hasMedia() const;
  std::optional<std::string> navigationFallback() const;
  std::string navigationTitle() const;
};

}  // namespace velinto::conversation
