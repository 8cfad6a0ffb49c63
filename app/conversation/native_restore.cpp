#include "app/conversation/native_restore.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/command/command_failure.hpp"
#include "app/command/saved_workspaces.hpp"
#include "app/conversation/json_access.hpp"
#include "app/native/runtime/model_state.hpp"
#include "app/native/session_paths.hpp"
#include "app/settings/keychain.hpp"
#include "app/settings/text.hpp"

namespace velinto::conversation {

using command::CommandFailure;

native::IndexedSession locateAndIndex(const std::string& sessionId, const std::optional<std::string>& file,
                                      const std::optional<std::string>& agentDir) {
  const std::string wanted = settings::lower(sessionId);
  if (!file) {
    auto found = native::locateSessionFile(sessionId, agentDir);
    if (!found) throw CommandFailure("Session file for " + sessionId + " was not found.");
    auto indexed = native::NativeSessionStore::indexTail(*found, kRestoreTailEntries);
    if (settings::lower(indexed.sessionId) != wanted)
      throw CommandFailure("Session file for " + sessionId + " was not found.");
    return indexed;
  }
  auto indexed = native::NativeSessionStore::indexTail(*file, kRestoreTailEntries);
  if (settings::lower(indexed.sessionId) != wanted)
    throw CommandFailure("Session file " + *file + " does not match session " + sessionId + ".");
  return indexed;
}

RestoredSession loadRestoredProjection(const native::IndexedSession& indexed, const base::Uuid& workspace,
                                       const base::Uuid& surface, const std::optional<std::string>& agentDir) {
  auto projection = std::make_shared<ConversationProjection>(
      ConversationProjection::Identity{workspace.str_upper(), surface.str_upper(), 3}, agentDir);
  ConversationProjection& p = *projection;

  // The current branch, oldest first, as far as the index reaches.
  std::vector<const native::EntryIndex*> branch;
  std::set<std::string> seen;
  std::optional<std::string> at = indexed.leafId;
  while (at && seen.insert(*at).second) {
    const native::EntryIndex* item = indexed.find(*at);
    if (!item) break;
    branch.push_back(item);
    at = item->parentId;
  }
  std::reverse(branch.begin(), branch.end());
  // Entries before the oldest one read lie outside a tail index.
  const bool more = indexed.isTailOnly && !branch.empty() && branch.front()->parentId;

  kc::Json hello = kc::Json::object();
  hello.put("type", kc::Json::string("hello"));
  hello.put("workspaceId", kc::Json::string_value(workspace.str_upper()));
  hello.put("surfaceId", kc::Json::string_value(surface.str_upper()));
  hello.put("protocol", kc::Json::number_value(3));
  hello.put("sessionId", kc::Json::string_value(indexed.sessionId));
  if (!indexed.cwd.empty()) hello.put("cwd", kc::Json::string_value(indexed.cwd));
  hello.put("busy", kc::Json::boolean_value(false));
  p.apply("hello", hello);

  kc::Json begin = kc::Json::object();
  begin.put("type", kc::Json::string("snapshot_begin"));
  begin.put("historyPaging", kc::Json::boolean_value(true));
  if (!branch.empty()) begin.put("historyFirst", kc::Json::string_value(branch.front()->id));
  if (more) begin.put("historyBefore", kc::Json::string_value(branch.front()->id));
  if (indexed.leafId) begin.put("leafId", kc::Json::string_value(*indexed.leafId));
  p.apply("snapshot_begin", begin);
  for (const native::EntryIndex* item : branch) {
    if (item->type == "session") continue;
    kc::Json frame = kc::Json::object();
    frame.put("type", kc::Json::string("entry"));
    frame.put("entry", native::NativeSessionStore::readEntry(indexed, *item));
    p.apply("entry", frame);
  }
  kc::Json end = kc::Json::object();
  end.put("type", kc::Json::string("snapshot_end"));
  p.apply("snapshot_end", end);
  // A whole journal was read anyway, so its model is named now; a tail leaves the lookup
  // to the background (the model may be named far before the tail).
  if (!indexed.isTailOnly)
    if (auto state = native::NativeSessionRuntime::findLatestModelState(indexed.file, agentDir)) p.consume(*state);
  p.prepareForDisplay();
  return {projection, indexed};
}

std::optional<std::string> boardInventorySessionId(const base::Uuid& workspace, const base::Uuid& surface,
                                                   const std::optional<std::string>& agentDir) {
  (void)workspace;  // the inventory keys sessions by surface only
  const auto path = settings::VelintoKeychain::canonicalAgentDir(agentDir) / "state" / "pi-sessions.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT || !std::filesystem::exists(path)) return std::nullopt;
    throw CommandFailure("Could not read the board inventory at " + path.string() + ": " + std::strerror(errno));
  }
  std::stringstream text;
  text << in.rdbuf();
  kc::Json root;
  std::string error;
  if (!kc::parse_json(text.str(), root, error) || !root.is_object())
    throw CommandFailure("Could not read the board inventory at " + path.string() + ": " +
                         (error.empty() ? "not a JSON object" : error));
  const kc::Json* sessions = json::obj(&root, "sessions");
  if (!sessions) return std::nullopt;
  std::optional<std::string> best, bestStamp;
  for (const auto& [key, entry] : sessions->members) {
    if (!entry.is_object()) continue;
    const std::string sessionId = json::optStr(&entry, "sessionId").value_or(key);
    std::optional<std::string> tabText = json::optStr(json::obj(&entry, "zuzi"), "surface_id");
    if (!tabText) tabText = json::optStr(&entry, "surfaceId");
    std::optional<base::Uuid> tab;
    if (tabText)
      if (auto parsed = base::Uuid::parse(*tabText)) tab = *parsed;
    const base::Uuid id = tab ? *tab : command::zuzi::deterministicUUID("surface:" + sessionId);
    if (id != surface) continue;
    std::string stamp;
    for (auto candidate : {json::optStr(&entry, "updated_at"), json::optStr(&entry, "updatedAt"),
                           json::optStr(json::obj(&entry, "zuzi"), "bound_at"), json::optStr(&entry, "created_at"),
                           json::optStr(&entry, "startedAt")})
      if (candidate) {
        stamp = *candidate;
        break;
      }
    if (!best || !(*bestStamp > stamp)) {
      best = sessionId;
      bestStamp = stamp;
    }
  }
  return best;
}

}  // namespace velinto::conversation
