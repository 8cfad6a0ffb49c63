#include <unistd.h>

#include "platform/platform.hpp"
#include "version.hpp"
#include "work/work_ledger.hpp"

namespace kc {

namespace {

const std::vector<std::string_view> kGoalMembers = {"id",        "objective",  "criteria",  "constraints",
                                                    "tokenBudget", "tokensUsed", "activeElapsedSeconds",
                                                    "notes",     "status",     "createdAt", "updatedAt"};
const std::vector<std::string_view> kHoldMembers = {"reason", "appliedAt", "liftCondition"};
const std::vector<std::string_view> kParentMembers = {"sessionId", "goalId", "todoItemId", "channel"};
const std::vector<std::string_view> kTodoMembers = {
    "id",        "title",     "lane",   "order",   "notes",
    "assigned_worker", "ownerSessionId", "parentItemId", "createdAt", "updatedAt",
    "goalId",    "executionAuthorization", "humanDisposition"};
const std::vector<std::string_view> kSubtaskMembers = {"id", "title", "done"};
const std::vector<std::string_view> kVerificationMembers = {"method",      "command",  "outputSnippet",
                                                            "filesChecked", "verifiedAt", "verifier"};
const std::vector<std::string_view> kIntegrationMembers = {"mergedCommit", "targetDirectory", "integrationSnippet"};
const std::vector<std::string_view> kRejectionMembers = {"hypothesis", "failureReason", "evidence",
                                                         "challengeCount", "challenger", "finalAbandonment"};
const std::vector<std::string_view> kAttemptMembers = {"challenge", "failureReason", "evidence", "attemptedAt"};

Json pick_array(const Json* value, const std::vector<std::string_view>& names) {
  Json out = Json::array();
  if (value && value->is_array()) {
    for (const auto& item : value->items) {
      if (item.is_object()) out.push(pick(item, names));
    }
  }
  return out;
}

Json project_goal(const Json& goal) {
  Json out = pick(goal, kGoalMembers);
  const Json* rev = goal.find("revision");
  out.put("revision", Json::string_value(rev && rev->is_number() ? std::to_string(round_half_away(rev->number)) : "0"));
  out.put("holds", pick_array(goal.find("holds"), kHoldMembers));
  const Json* parent = goal.find("parent");
  if (parent && parent->is_object()) out.put("parent", pick(*parent, kParentMembers));
  return out;
}

Json project_todo(const Json& todo) {
  Json out = pick(todo, kTodoMembers);
  out.put("subtasks", pick_array(todo.find("subtasks"), kSubtaskMembers));
  const Json* verification = todo.find("verification");
  if (verification && verification->is_object()) {
    Json v = pick(*verification, kVerificationMembers);
    const Json* integration = verification->find("integration");
    if (integration && integration->is_object()) v.put("integration", pick(*integration, kIntegrationMembers));
    out.put("verification", std::move(v));
  }
  const Json* rejection = todo.find("rejection");
  if (rejection && rejection->is_object()) out.put("rejection", pick(*rejection, kRejectionMembers));
  const Json* attempts = todo.find("attempts");
  if (attempts && attempts->is_array()) out.put("attempts", pick_array(attempts, kAttemptMembers));
  return out;
}

}  // namespace

Json pick(const Json& value, const std::vector<std::string_view>& names) {
  Json out = Json::object();
  if (!value.is_object()) return out;
  for (auto name : names) {
    if (const Json* v = value.find(name)) out.put(std::string(name), *v);
  }
  return out;
}

Json project_session(const SessionIndex& index, const WorkFoldResult& fold, std::int64_t now_ms) {
  Json out = Json::object();
  out.put("sessionId", Json::string_value(index.session_id));
  out.put("leafId", index.leaf_id.empty() ? Json() : Json::string_value(index.leaf_id));
  out.put("sourceGeneration", Json::string("0"));
  out.put("workRevision", Json::string_value(std::to_string(fold.revision)));
  out.put("sourceKind", Json::string("live"));
  out.put("branchBasis", Json::string("selected"));
  out.put("lifecycle", Json::string("attached"));
  out.put("title", Json::string_value(index.session_name.empty() ? index.session_id : index.session_name));
  out.put("workspaceId", Json());
  out.put("surfaceId", Json());
  out.put("lastKnownWorkspaceTitle", Json());
  out.put("lastKnownSurfaceTitle", Json());
  out.put("lastWorkAt", fold.last_work_at < 0 ? Json() : Json::number_value(static_cast<double>(fold.last_work_at)));
  out.put("projectionAt", Json::number_value(static_cast<double>(now_ms)));
  out.put("goal", fold.goal.is_object() ? project_goal(fold.goal) : Json());
  Json todos = Json::array();
  for (const auto& t : ordered_todos(fold)) todos.push(project_todo(t));
  out.put("todos", std::move(todos));
  return out;
}

Json project_board(const SessionIndex& index, const WorkFoldResult& fold, std::int64_t now_ms) {
  Json out = Json::object();
  out.put("schemaVersion", Json::number_value(1));
  out.put("producerId", Json::string_value(std::string("kestrum-core/") + kVersion));
  Json process = Json::object();
  process.put("pid", Json::number_value(static_cast<double>(getpid())));
  process.put("startedAt", Json::string_value(iso8601_now()));
  out.put("process", std::move(process));
  out.put("sourceFile", Json::string_value(path_absolute(index.path)));
  out.put("selectedLeafProvenance", Json::string("selected"));
  out.put("workProvenance", Json::string_value(fold.provenance));
  out.put("session", project_session(index, fold, now_ms));
  out.put("collectionIssues", Json::array());
  return out;
}

bool resolve_session_path(const std::string& given, std::string& resolved, Error& error) {
  if (path_is_directory(given)) {
    std::vector<DirEntryInfo> entries;
    if (!list_directory(given, entries, error)) return false;
    const DirEntryInfo* best = nullptr;
    for (const auto& e : entries) {
      if (e.name.size() < 6 || e.name.compare(e.name.size() - 6, 6, ".jsonl") != 0) continue;
      if (!best || e.mtime_ms > best->mtime_ms) best = &e;
    }
    if (!best) {
      error.set("no_session_file", "No .jsonl session file in " + given);
      return false;
    }
    resolved = path_join(given, best->name);
    return true;
  }
  if (access(given.c_str(), R_OK) != 0) {
    error.set("file_unreadable", "Session file is not readable: " + given);
    return false;
  }
  resolved = given;
  return true;
}

}  // namespace kc
