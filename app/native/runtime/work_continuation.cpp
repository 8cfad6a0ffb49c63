#include "work_continuation.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "base/digest.hpp"
#include "journal_format.hpp"
#include "kestrumcore.h"

namespace velinto::native {
namespace {

namespace NSR = NativeSessionRuntime;

std::string str(const kc::Json& o, std::string_view key, const std::string& fallback = {}) {
  const std::string* s = o.is_object() ? stringMember(o, key) : nullptr;
  return s ? *s : fallback;
}

std::string laneOf(const kc::Json& todo) {
  const std::string* lane = stringMember(todo, "lane");
  return lane ? *lane : "todo";
}

std::string title(const kc::Json& todo) { return str(todo, "title", str(todo, "id")); }

std::size_t recordSize(const kc::Json& todo, std::string_view key) {
  const kc::Json* v = lastMember(todo, key);
  return v && v->is_object() ? writeRecord(*v).size() : 0;
}

std::string payloadHash(const kc::Json& arguments) {
  std::string digest = base::digest::sha256(writeRecord(arguments));
  return digest.substr(digest.find(':') + 1, 16);
}

bool runnable(const kc::Json& todo, const std::string& goalId, std::int64_t nowMs) {
  if (const std::string* g = stringMember(todo, "goalId"); g && *g != goalId) return false;
  const std::string lane = laneOf(todo);
  if (lane != "todo" && lane != "in_progress") return false;
  if (str(todo, "executionAuthorization") == "pending") return false;
  if (const kc::Json* timing = lastMember(todo, "timing"); timing && timing->is_object()) {
    const std::string kind = str(*timing, "kind");
    if (kind == "condition" || kind == "unknown") return false;
    if (kind == "time") {
      const kc::Json* notBefore = lastMember(*timing, "notBefore");
      if (notBefore && notBefore->is_number() && nowMs < static_cast<std::int64_t>(notBefore->number)) return false;
    }
  }
  return true;
}

std::vector<std::string> notesOf(const kc::Json& todo) {
  std::vector<std::string> notes;
  if (const kc::Json* n = lastMember(todo, "notes"); n && n->is_array()) {
    for (const auto& item : n->items) {
      if (item.is_string()) notes.push_back(item.text);
    }
  }
  return notes;
}

bool gated(const kc::Json& todo) {
  const kc::Json* metadata = lastMember(todo, "metadata");
  return metadata && metadata->is_object() && metadata->find("gate");
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace

std::optional<kc::Json> NSR::reducedWorkState(const std::filesystem::path& file) {
  char* doc = kc_work_reduce_session_json(file.c_str());
  if (!doc) return std::nullopt;
  std::string text(doc);
  kc_free(doc);
  kc::Json out;
  std::string error;
  if (!kc::parse_json(text, out, error) || !out.is_object()) return std::nullopt;
  if (const kc::Json* ok = lastMember(out, "ok"); ok && ok->is_bool() && !ok->is_true()) return std::nullopt;
  return out;
}

std::string NSR::formatContinuationPrompt(const kc::Json& goal, const std::vector<kc::Json>& allTodos,
                                          const std::vector<kc::Json>& runnableTodos) {
  std::vector<std::string> lines;
  const kc::Json* revision = lastMember(goal, "revision");
  lines.push_back("[Goal Continuation: \"" + str(goal, "objective") + "\" (rev " +
                  std::to_string(revision && revision->is_number() ? static_cast<std::int64_t>(revision->number) : 1) + ")]");
  std::map<std::string, int> lanes;
  for (const auto& t : allTodos) ++lanes[laneOf(t)];
  lines.push_back("Lanes: todo: " + std::to_string(lanes["todo"]) + " | in_progress: " + std::to_string(lanes["in_progress"]) +
                  " | test: " + std::to_string(lanes["test"]) + " | done: " + std::to_string(lanes["done"]) +
                  " | rejected: " + std::to_string(lanes["rejected"]));
  auto ownerLine = [](const std::vector<std::string>& notes) {
    return "Owner instructions, in order (later corrections supersede earlier text): " + joinLines(notes);
  };
  std::vector<kc::Json> queued;
  for (const auto& t : runnableTodos) {
    if (laneOf(t) == "todo") queued.push_back(t);
  }
  std::stable_sort(queued.begin(), queued.end(), [](const kc::Json& a, const kc::Json& b) {
    auto order = [](const kc::Json& t) {
      const kc::Json* o = lastMember(t, "order");
      return o && o->is_number() ? o->number : 0.0;
    };
    return order(a) < order(b);
  });
  bool anyActive = false;
  for (const auto& t : runnableTodos) {
    const std::string* lane = stringMember(t, "lane");
    if (!lane || *lane != "in_progress") continue;
    anyActive = true;
    std::string line = "Active task: [in_progress] #" + str(t, "id") + ": \"" + title(t) + "\"";
    if (const std::string* worker = stringMember(t, "assigned_worker")) line += " [worker: " + *worker + "]";
    lines.push_back(line);
    auto notes = notesOf(t);
    if (!notes.empty()) lines.push_back(gated(t) ? ownerLine(notes) : "Latest note: " + notes.back());
  }
  if (!anyActive) {
    auto inTest = std::find_if(allTodos.begin(), allTodos.end(), [](const kc::Json& t) { return laneOf(t) == "test"; });
    if (inTest != allTodos.end()) {
      lines.push_back("Pending verification: [test] #" + str(*inTest, "id") + ": \"" + title(*inTest) + "\"");
    } else if (!queued.empty()) {
      lines.push_back("Next planned task: [todo] #" + str(queued[0], "id") + ": \"" + title(queued[0]) + "\"");
      auto notes = notesOf(queued[0]);
      if (gated(queued[0]) && !notes.empty()) lines.push_back(ownerLine(notes));
    }
  }
  if (!queued.empty()) {
    std::string line = "Queued work, in order: ";
    for (std::size_t i = 0; i < queued.size(); ++i) line += (i ? "; " : "") + ("#" + str(queued[i], "id") + ": " + str(queued[i], "title"));
    lines.push_back(line);
    lines.push_back(
        "Finish the current task first, then continue queued work in order. Respect the owner's stated timing and "
        "prerequisites; if they are not met, leave that work unfinished.");
  }
  lines.push_back(
      "Continue the authorized work. Leave scheduled or conditional tasks queued until eligible; do not sleep, poll, or start "
      "them early. If the board is empty, create actionable todos. If all items are terminal, audit the objective and "
      "complete it through update_goal only when every requirement is evidenced.");
  return joinLines(lines);
}

std::optional<WorkContinuationDecision> NSR::nextWorkContinuation(const IndexedSession& session, int continuationsUsed,
                                                                  const std::optional<std::string>& lastInMemoryEpoch,
                                                                  std::int64_t nowMs) {
  if (continuationsUsed > 9) return std::nullopt;
  if (!session.leafId || !session.find(*session.leafId)) return std::nullopt;
  auto work = reducedWorkState(session.file);
  if (!work) return std::nullopt;
  const kc::Json* goal = lastMember(*work, "goal");
  if (!goal || !goal->is_object()) return std::nullopt;
  const std::string goalId = str(*goal, "id");
  if (goalId.empty() || str(*goal, "status") != "active") return std::nullopt;
  if (const kc::Json* holds = lastMember(*goal, "holds"); holds && holds->is_array() && !holds->items.empty()) return std::nullopt;
  std::vector<kc::Json> todos, ready;
  if (const kc::Json* list = lastMember(*work, "todos"); list && list->is_array()) {
    for (const auto& t : list->items) {
      if (!t.is_object()) continue;
      todos.push_back(t);
      if (runnable(t, goalId, nowMs)) ready.push_back(t);
    }
  }
  if (ready.empty()) return std::nullopt;

  // The branch, root first.
  std::vector<const EntryIndex*> branch;
  std::set<std::string> seen;
  for (const EntryIndex* e = session.find(*session.leafId); e && seen.insert(e->id).second;
       e = e->parentId ? session.find(*e->parentId) : nullptr) {
    branch.push_back(e);
  }
  std::reverse(branch.begin(), branch.end());
  bool answered = true;
  std::optional<std::string> lastJournalEpoch;
  struct Write {
    std::string name, path, hash;
  };
  std::map<std::string, Write> writes;
  std::map<std::string, std::pair<std::string, std::string>> code;
  for (std::size_t i = 0; i < branch.size(); ++i) {
    const EntryIndex& item = *branch[i];
    if (item.type != "custom" && item.type != "custom_message" && item.type != "message") continue;
    kc::Json entry;
    try {
      entry = NativeSessionStore::readEntry(session, item);
    } catch (const std::exception&) {
      continue;
    }
    const std::string customType = str(entry, "customType");
    if (item.type == "custom") {
      const kc::Json* data = lastMember(entry, "data");
      const std::string* state = data && data->is_object() ? stringMember(*data, "state") : nullptr;
      if (customType == "tolvane-spend-guard" && state && *state != "ready") return std::nullopt;
      if (customType == "goal-autonomy-guard" && state && *state == "paused") return std::nullopt;
    } else if (item.type == "custom_message") {
      if (customType != "kestrum.work.continuation") continue;
      answered = false;
      const kc::Json* details = lastMember(entry, "details");
      if (details && details->is_object()) {
        if (const std::string* epoch = stringMember(*details, "epoch")) lastJournalEpoch = *epoch;
      }
      if (i + 1 == branch.size()) return std::nullopt;
    } else {
      const kc::Json* message = lastMember(entry, "message");
      if (!message || !message->is_object()) continue;
      const std::string role = str(*message, "role");
      if (role == "assistant") {
        if (const kc::Json* content = lastMember(*message, "content"); content && content->is_array()) {
          for (const auto& block : content->items) {
            const std::string name = str(block, "name");
            const kc::Json* args = block.is_object() ? lastMember(block, "arguments") : nullptr;
            if (str(block, "type") != "toolCall" || str(block, "id").empty() || (name != "write" && name != "edit") || !args ||
                !args->is_object() || str(*args, "path").empty()) {
              continue;
            }
            writes[str(block, "id")] = {name, str(*args, "path"), payloadHash(*args)};
          }
        }
        answered = true;
      } else if (role == "toolResult") {
        const kc::Json* isError = lastMember(*message, "isError");
        if (isError && isError->is_true()) continue;
        if (auto w = writes.find(str(*message, "toolCallId")); w != writes.end()) code[w->second.path] = {w->second.name, w->second.hash};
      }
    }
  }
  if (!answered) return std::nullopt;

  std::vector<kc::Json> sorted = todos;
  std::stable_sort(sorted.begin(), sorted.end(), [](const kc::Json& a, const kc::Json& b) { return str(a, "id") < str(b, "id"); });
  std::string todoSignature;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    todoSignature += (i ? ";" : "") + str(sorted[i], "id") + ":" + laneOf(sorted[i]) + ":" +
                     std::to_string(recordSize(sorted[i], "verification")) + ":" +
                     std::to_string(recordSize(sorted[i], "rejection"));
  }
  std::string codeSignature;
  for (const auto& [path, call] : code) {
    codeSignature += (codeSignature.empty() ? "" : ",") + path + "=" + call.first + ":" + call.second;
  }
  const std::string epoch = goalId + ":active:" + todoSignature + "#code[" + codeSignature + "]";
  if (epoch == lastInMemoryEpoch || epoch == lastJournalEpoch) return std::nullopt;
  return WorkContinuationDecision{formatContinuationPrompt(*goal, todos, ready), epoch, goalId};
}

}  // namespace velinto::native
