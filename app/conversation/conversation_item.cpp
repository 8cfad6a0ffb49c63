#include "app/conversation/conversation_item.hpp"

#include "app/conversation/display_rows.hpp"
#include "app/conversation/text_util.hpp"

namespace velinto::conversation {

std::string ConversationMediaReference::kindLabel() const {
  if (kind == "image") return "Image";
  if (kind == "video") return "Video";
  if (kind == "audio") return "Audio";
  return "File";
}

const ToolCall& ToolCall::empty() {
  static const ToolCall kEmpty;
  return kEmpty;
}

namespace {
std::optional<std::string> trimmedOrNone(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string t = trimmed(*s);
  if (t.empty()) return std::nullopt;
  return t;
}
}  // namespace

ToolCall ToolCall::merged(const Update& in) const {
  ToolCall r = *this;
  const ToolPhase e = phase;
  ToolPhase p = e;
  if (in.phase && *in.phase != ToolPhase::unknown) {
    const ToolPhase incoming = *in.phase;
    if (incoming == ToolPhase::interrupted && in.explicitInterrupted) {
      p = e == ToolPhase::succeeded ? e : ToolPhase::interrupted;
    } else if (e == ToolPhase::succeeded || e == ToolPhase::failed) {
      p = e;
    } else {
      p = precedence(incoming) < precedence(e) ? e : incoming;
    }
  }
  r.phase = p;
  if (in.name && !in.name->empty()) r.name = *in.name;
  if (in.arguments && !in.arguments->empty()) r.arguments = *in.arguments;
  const bool keepFinal = isTerminal(e) && in.phase == ToolPhase::running;
  if (!keepFinal) {
    if (in.result) r.result = in.result;
    if (in.content && !in.content->empty()) r.content = *in.content;
    if (in.isError) r.isError = *in.isError;
  }
  if (p == ToolPhase::interrupted) r.isError = false;
  if (in.durationMs) r.durationMs = in.durationMs;
  if (r.durationMs && *r.durationMs < 0) r.durationMs = 0;
  if (in.startedAtMs) r.startedAtMs = r.startedAtMs ? std::min(*r.startedAtMs, *in.startedAtMs) : *in.startedAtMs;
  if (auto incoming = trimmedOrNone(in.parentToolCallId)) r.parentToolCallId = incoming;
  r.parentToolCallId = trimmedOrNone(r.parentToolCallId);
  if (in.usage) r.usage = in.usage;
  r.worker = mergeWorker(worker, in.worker);
  return r;
}

ToolCall ToolCall::merged(const ToolCall& b) const {
  Update u;
  if (!b.name.empty()) u.name = b.name;
  if (!b.arguments.empty()) u.arguments = b.arguments;
  u.result = b.result;
  u.content = b.content;
  u.durationMs = b.durationMs;
  u.startedAtMs = b.startedAtMs;
  u.parentToolCallId = b.parentToolCallId;
  u.usage = b.usage;
  u.worker = b.worker;
  if (b.phase != ToolPhase::unknown) u.phase = b.phase;
  u.explicitInterrupted = b.phase == ToolPhase::interrupted;
  if (b.phase == ToolPhase::interrupted) {
    u.isError = false;
  } else if (isError || b.isError) {
    u.isError = true;
  }
  return merged(u);
}

std::optional<ChildWorkerSummary> ToolCall::mergeWorker(const std::optional<ChildWorkerSummary>& existing,
                                                        const std::optional<ChildWorkerSummary>& incoming) {
  if (!incoming) return existing;
  if (!existing) return incoming;
  ChildWorkerSummary r = *existing;
  const ChildWorkerSummary& in = *incoming;
  if (!in.handle.empty()) r.handle = in.handle;
  if (!in.agentName.empty()) r.agentName = in.agentName;
  if (in.model && !in.model->empty()) r.model = in.model;
  if (!in.status.empty() && in.status != "unknown") r.status = in.status;
  if (in.taskPreview && !in.taskPreview->empty()) r.taskPreview = in.taskPreview;
  if (in.childSessionID && !in.childSessionID->empty()) r.childSessionID = in.childSessionID;
  if (in.childSessionFile && !in.childSessionFile->empty()) r.childSessionFile = in.childSessionFile;
  if (in.parentToolCallID && !in.parentToolCallID->empty()) r.parentToolCallID = in.parentToolCallID;
  r.stepCount = std::max(r.stepCount, in.stepCount);
  auto larger = [](std::optional<std::int64_t> a, std::optional<std::int64_t> b) {
    if (!a) return b;
    if (!b) return a;
    return std::optional<std::int64_t>(std::max(*a, *b));
  };
  r.durationMs = larger(r.durationMs, in.durationMs);
  r.tokens = larger(r.tokens, in.tokens);
  return r;
}

std::string activityEventId(const ActivityEvent& event) {
  struct {
    std::string operator()(const ToolEntry& e) const { return "tool:" + e.id; }
    std::string operator()(const ChildWorkerSummary& w) const { return "worker:" + w.workerKey(); }
    std::string operator()(const ThinkingEvent& e) const { return "thinking:" + e.id; }
    std::string operator()(const NoticeEvent& e) const { return "notice:" + e.id; }
    std::string operator()(const CheckpointEvent& e) const { return "checkpoint:" + e.id; }
    std::string operator()(const ErrorEvent& e) const { return "error:" + e.id; }
  } visitor;
  return std::visit(visitor, event);
}

ToolStyle toolStyle(const std::string& name) {
  struct Row {
    const char* name;
    ToolStyle style;
  };
  static const Row kStyles[] = {
      {"bash", {"Shell", "terminal", "shell"}},
      {"read", {"Read", "doc.text", "file"}},
      {"write", {"Write", "square.and.pencil", "file"}},
      {"edit", {"Edit", "pencil", "file"}},
      {"grep", {"Search", "magnifyingglass", "search"}},
      {"find", {"Find", "magnifyingglass", "search"}},
      {"ls", {"List", "folder", "file"}},
      {"subagent", {"Worker", "person.2", "agent"}},
      {"agent_spawn", {"Worker", "person.2", "agent"}},
      {"skill_manage", {"Skills", "book", "skill"}},
  };
  for (const auto& row : kStyles)
    if (name == row.name) return row.style;
  return {name.empty() ? "Tool" : name, "wrench.and.screwdriver", "tool"};
}

std::optional<ToolStyle> ConversationActivity::style() const {
  if (calls.empty()) return std::nullopt;
  if (name == "skill_manage" && calls.size() > 1) return std::nullopt;
  return toolStyle(calls.front().call.name);
}

bool ConversationItem::hasMedia() const {
  for (const auto& p : content)
    if (p.kind == ConversationContentPart::Kind::media) return true;
  return false;
}

std::optional<std::string> ConversationItem::navigationFallback() const {
  for (const auto& p : content) {
    if (p.kind == ConversationContentPart::Kind::media) return p.media.kindLabel();
    if (p.kind == ConversationContentPart::Kind::other && !p.text.empty()) return p.text;
  }
  return std::nullopt;
}

std::string ConversationItem::navigationTitle() const {
  if (const auto* group = std::get_if<ActivityGroup>(&role)) return summarizeActivity(group->events).title;
  if (const auto* sprint = std::get_if<SprintBoundary>(&role)) {
    std::string head = sprint->ordinal ? "Sprint " + std::to_string(*sprint->ordinal) : "Sprint";
    if (sprint->objective) {
      std::string obj = trimmed(*sprint->objective);
      if (!obj.empty()) {
        std::size_t limit = std::max<std::ptrdiff_t>(84 - static_cast<std::ptrdiff_t>(charCount(head)), 24);
        std::string plain = plainSidebarText(obj, limit);
        if (!plain.empty()) return head + " \xC2\xB7 " + plain;
      }
    }
    return head;
  }
  std::string prefix, body;
  std::optional<std::string> emptyTitle;
  if (const auto* u = std::get_if<User>(&role)) {
    body = u->text;
  } else if (const auto* a = std::get_if<Assistant>(&role)) {
    body = !a->text.empty() ? a->text : !a->tools.empty() ? a->tools.front().call.name : std::string();
  } else if (const auto* s = std::get_if<SideAnswerItem>(&role)) {
    body = s->question;
  } else if (const auto* n = std::get_if<Notice>(&role)) {
    prefix = n->title + ": ";
    body = n->text;
    emptyTitle = n->title;
  } else if (const auto* c = std::get_if<Checkpoint>(&role)) {
    prefix = "Checkpoint: ";
    body = std::to_string(c->messages) + " messages compacted";
    emptyTitle = "Checkpoint";
  } else if (const auto* t = std::get_if<ToolCall>(&role)) {
    body = t->name;
  }
  std::size_t limit = std::max<std::ptrdiff_t>(88 - static_cast<std::ptrdiff_t>(charCount(prefix)), 24);
  std::string plain = plainSidebarText(body, limit);
  if (plain.empty()) {
    auto fallback = navigationFallback();
    if (!fallback) return emptyTitle.value_or("");
    plain = *fallback;
  }
  std::string title = prefix + plain;
  if (charCount(title) > 88) title = firstChars(title, 88) + "\xE2\x80\xA6";
  return title;
}

}  // namespace velinto::conversation
