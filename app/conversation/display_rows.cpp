#include "app/conversation/display_rows.hpp"

namespace velinto::conversation {

namespace {
bool isActivity(const ConversationItem& row) {
  return std::holds_alternative<ToolCall>(row.role) || std::holds_alternative<ConversationItem::Notice>(row.role) ||
         std::holds_alternative<Checkpoint>(row.role) ||
         std::holds_alternative<ConversationItem::ActivityGroup>(row.role);
}

void appendEvents(const ConversationItem& row, std::vector<ActivityEvent>& events) {
  if (const auto* call = row.toolCall()) {
    events.emplace_back(ToolEntry{row.id, *call});
  } else if (const auto* n = std::get_if<ConversationItem::Notice>(&row.role)) {
    events.emplace_back(NoticeEvent{row.id, n->title, n->text, row.timestamp});
  } else if (const auto* c = std::get_if<Checkpoint>(&row.role)) {
    events.emplace_back(CheckpointEvent{row.id, *c, row.timestamp});
  } else if (const auto* g = std::get_if<ConversationItem::ActivityGroup>(&row.role)) {
    events.insert(events.end(), g->events.begin(), g->events.end());
  }
}
}  // namespace

std::vector<ConversationItem> grouped(const std::vector<ConversationItem>& rows, std::size_t from) {
  std::vector<ConversationItem> turns;
  std::size_t i = from;
  while (i < rows.size()) {
    if (!isActivity(rows[i])) {
      turns.push_back(rows[i]);
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < rows.size() && isActivity(rows[j])) ++j;
    if (j - i == 1 && !std::holds_alternative<ConversationItem::ActivityGroup>(rows[i].role)) {
      turns.push_back(rows[i]);
      i = j;
      continue;
    }
    ConversationItem group;
    group.id = rows[i].id;
    group.timestamp = rows[i].timestamp;
    group.timestampMs = rows[i].timestampMs;
    ConversationItem::ActivityGroup g;
    for (std::size_t k = i; k < j; ++k) {
      appendEvents(rows[k], g.events);
      if (k > i) group.foldedIds.push_back(rows[k].id);
      group.foldedIds.insert(group.foldedIds.end(), rows[k].foldedIds.begin(), rows[k].foldedIds.end());
      if (rows[k].usage) group.usage = group.usage ? group.usage->adding(*rows[k].usage) : *rows[k].usage;
      if (rows[k].endMs) group.endMs = rows[k].endMs;
    }
    group.role = std::move(g);
    turns.push_back(std::move(group));
    i = j;
  }
  return turns;
}

ActivitySummary summarizeActivity(const std::vector<ActivityEvent>& events) {
  ActivitySummary s;
  std::int64_t duration = 0;
  bool timed = false;
  for (const auto& e : events) {
    if (const auto* t = std::get_if<ToolEntry>(&e)) {
      ++s.toolCount;
      if (t->call.durationMs) {
        ++s.timedToolCount;
        duration += std::max<std::int64_t>(0, *t->call.durationMs);
        timed = true;
      }
      if (t->call.isError || t->call.phase == ToolPhase::failed) ++s.errorCount;
      if (t->call.phase == ToolPhase::interrupted) ++s.interruptedCount;
    } else if (std::holds_alternative<ChildWorkerSummary>(e)) {
      ++s.workerCount;
    } else if (const auto* th = std::get_if<ThinkingEvent>(&e)) {
      if (th->durationMs) {
        duration += *th->durationMs;
        timed = true;
      }
    } else if (std::holds_alternative<NoticeEvent>(e)) {
      ++s.noticeCount;
    } else if (std::holds_alternative<CheckpointEvent>(e)) {
      ++s.checkpointCount;
    } else if (std::holds_alternative<ErrorEvent>(e)) {
      ++s.errorCount;
    }
  }
  if (timed) s.durationMs = duration;
  auto plural = [](int n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  if (s.toolCount > 0) {
    s.title = plural(s.toolCount, "tool call", "tool calls");
    s.symbol = "wrench.and.screwdriver";
  } else if (s.workerCount > 0) {
    s.title = plural(s.workerCount, "worker", "workers");
    s.symbol = "person.2";
  } else if (s.checkpointCount > 0) {
    s.title = "Checkpoint";
    s.symbol = "archivebox";
  } else if (s.noticeCount > 0) {
    s.title = plural(s.noticeCount, "notice", "notices");
    s.symbol = "info.circle";
  } else if (s.errorCount > 0) {
    s.title = plural(s.errorCount, "error", "errors");
    s.symbol = "exclamationmark.triangle";
  } else {
    s.title = "Thinking";
    s.symbol = "brain";
  }
  return s;
}

}  // namespace velinto::conversation
