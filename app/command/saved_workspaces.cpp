#include "app/command/saved_workspaces.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "base/digest.hpp"

namespace velinto::command::zuzi {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::size_t kRegistrySurfaceLimit = 60;

std::string homeDirectory() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

std::string expandTilde(const std::string& path) {
  if (path == "~") return homeDirectory();
  if (path.rfind("~/", 0) == 0) return homeDirectory() + path.substr(1);
  return path;
}

fs::path resolveAgentDir(const std::optional<std::string>& agentDir) {
  if (agentDir && !agentDir->empty()) return expandTilde(*agentDir);
  if (const char* env = std::getenv("PI_CODING_AGENT_DIR"); env && *env) return expandTilde(env);
  return homeDirectory() + "/.pi/agent";
}

std::optional<json::value> readJson(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::stringstream buffer;
  buffer << file.rdbuf();
  std::error_code ec;
  json::value value = json::parse(buffer.str(), ec);
  if (ec) return std::nullopt;
  return value;
}

const json::string* stringAt(const json::object* object, const char* key) {
  if (!object) return nullptr;
  auto* value = object->if_contains(key);
  return value && value->is_string() ? &value->get_string() : nullptr;
}

std::optional<base::Uuid> parseUuid(const json::string* text) {
  if (!text) return std::nullopt;
  auto id = base::Uuid::parse(std::string_view(text->data(), text->size()));
  return id ? std::optional(*id) : std::nullopt;
}

struct SessionMeta {
  std::string sessionId, title, project;
  base::Uuid surfaceUUID, workspaceUUID;
  std::string updatedAt;
};

struct Registry {
  std::vector<SessionMeta> entries;
  std::map<base::Uuid, std::pair<std::string, std::string>> surfaceTitles;  // (title, updatedAt)
};

Registry loadSessionRegistry(const fs::path& agentDir) {
  Registry registry;
  auto document = readJson(agentDir / "state/pi-sessions.json");
  if (!document || !document->is_object()) return registry;
  auto* sessions = document->get_object().if_contains("sessions");
  if (!sessions || !sessions->is_object()) return registry;
  for (const auto& entry : sessions->get_object())
    if (!entry.value().is_object()) return registry;
  for (const auto& entry : sessions->get_object()) {
    const json::object& facts = entry.value().get_object();
    const json::object* zuzi = nullptr;
    if (auto* z = facts.if_contains("zuzi"); z && z->is_object() && !z->get_object().empty()) zuzi = &z->get_object();
    SessionMeta meta;
    auto* sessionId = stringAt(&facts, "sessionId");
    meta.sessionId = sessionId ? std::string(*sessionId) : std::string(entry.key());
    std::optional<std::string> name;
    if (auto* n = stringAt(&facts, "name")) name = std::string(*n);
    else if (auto* t = stringAt(zuzi, "surface_title")) name = std::string(*t);
    const std::string cwd = stringAt(&facts, "cwd") ? std::string(*stringAt(&facts, "cwd")) : "";
    if (auto* w = stringAt(zuzi, "workspace_title")) meta.project = std::string(*w);
    else if (!cwd.empty() && !fs::path(cwd).filename().empty()) meta.project = fs::path(cwd).filename().string();
    else if (!cwd.empty()) meta.project = fs::path(cwd).parent_path().filename().string();
    if (meta.project.empty()) meta.project = "Sessions";
    if (name && !name->empty()) meta.title = *name;
    else if (auto* slug = stringAt(&facts, "slug")) meta.title = std::string(*slug);
    else meta.title = meta.sessionId.substr(0, 12);
    const json::string* surfaceText = zuzi && stringAt(zuzi, "surface_id") ? stringAt(zuzi, "surface_id") : stringAt(&facts, "surfaceId");
    const json::string* workspaceText = stringAt(zuzi, "workspace_id") ? stringAt(zuzi, "workspace_id") : stringAt(&facts, "workspaceId");
    meta.surfaceUUID = parseUuid(surfaceText).value_or(deterministicUUID("surface:" + meta.sessionId));
    if (auto id = parseUuid(workspaceText)) {
      meta.workspaceUUID = *id;
    } else {
      std::string where = "Sessions";
      if (!cwd.empty()) {
        std::string standardized = fs::path(cwd).lexically_normal().string();
        while (standardized.size() > 1 && standardized.back() == '/') standardized.pop_back();
        where = standardized;
      }
      meta.workspaceUUID = deterministicUUID("workspace:" + where);
    }
    for (const char* key : {"updated_at", "updatedAt"})
      if (meta.updatedAt.empty())
        if (auto* s = stringAt(&facts, key)) meta.updatedAt = std::string(*s);
    if (meta.updatedAt.empty())
      if (auto* s = stringAt(zuzi, "bound_at")) meta.updatedAt = std::string(*s);
    for (const char* key : {"created_at", "startedAt"})
      if (meta.updatedAt.empty())
        if (auto* s = stringAt(&facts, key)) meta.updatedAt = std::string(*s);
    auto known = registry.surfaceTitles.find(meta.surfaceUUID);
    if (known == registry.surfaceTitles.end() || !(meta.updatedAt < known->second.second))
      registry.surfaceTitles[meta.surfaceUUID] = {meta.title, meta.updatedAt};
    registry.entries.push_back(std::move(meta));
  }
  return registry;
}

std::int64_t orderOf(const json::object& object) {
  auto* order = object.if_contains("order");
  return order && order->is_int64() ? order->get_int64() : 0;
}

// The board inventory's workspaces; none when it is missing, malformed or yields none.
std::vector<Workspace> fromInventory(const fs::path& agentDir) {
  auto document = readJson(agentDir / "board/inventory.json");
  if (!document || !document->is_object()) return {};
  auto* list = document->get_object().if_contains("workspaces");
  if (!list || !list->is_array() || list->get_array().empty()) return {};
  // A strict read: a missing required key or a wrong type anywhere fails the document.
  std::vector<const json::object*> workspaces;
  bool needTitles = false;
  for (const auto& w : list->get_array()) {
    if (!w.is_object() || !stringAt(&w.get_object(), "workspaceId")) return {};
    const auto& wo = w.get_object();
    for (const char* key : {"title"})
      if (wo.contains(key) && !wo.at(key).is_string()) return {};
    if (wo.contains("order") && !wo.at("order").is_int64()) return {};
    if (wo.contains("surfaces")) {
      if (!wo.at("surfaces").is_array()) return {};
      for (const auto& s : wo.at("surfaces").get_array()) {
        if (!s.is_object() || !stringAt(&s.get_object(), "surfaceId")) return {};
        const auto& so = s.get_object();
        for (const char* key : {"title", "currentSessionId"})
          if (so.contains(key) && !so.at(key).is_string()) return {};
        if (so.contains("order") && !so.at("order").is_int64()) return {};
        auto* title = stringAt(&so, "title");
        if (!title || title->empty()) needTitles = true;
      }
    }
    workspaces.push_back(&wo);
  }
  const Registry registry = needTitles ? loadSessionRegistry(agentDir) : Registry{};
  std::stable_sort(workspaces.begin(), workspaces.end(), [](auto* a, auto* b) { return orderOf(*a) < orderOf(*b); });

  std::vector<Workspace> out;
  for (std::size_t k = 0; k < workspaces.size(); ++k) {
    const json::object& wo = *workspaces[k];
    auto id = parseUuid(stringAt(&wo, "workspaceId"));
    if (!id) continue;
    std::vector<const json::object*> surfaces;
    if (auto* s = wo.if_contains("surfaces"))
      for (const auto& item : s->get_array()) surfaces.push_back(&item.get_object());
    std::stable_sort(surfaces.begin(), surfaces.end(), [](auto* a, auto* b) { return orderOf(*a) < orderOf(*b); });
    Pane pane;
    for (std::size_t j = 0; j < surfaces.size(); ++j) {
      auto surfaceId = parseUuid(stringAt(surfaces[j], "surfaceId"));
      if (!surfaceId) continue;
      std::string title;
      if (auto* t = stringAt(surfaces[j], "title"); t && !t->empty()) title = std::string(*t);
      else if (auto known = registry.surfaceTitles.find(*surfaceId); known != registry.surfaceTitles.end())
        title = known->second.first;
      else if (auto* session = stringAt(surfaces[j], "currentSessionId")) title = std::string(*session);
      else title = std::string(*stringAt(surfaces[j], "surfaceId"));
      pane.surfaces.push_back({*surfaceId, title, "terminal", j == 0});
    }
    if (pane.surfaces.empty()) continue;
    auto* t = stringAt(&wo, "title");
    std::string title = t && !t->empty() ? std::string(*t) : "Workspace " + std::to_string(k + 1);
    out.push_back({*id, title, k == 0, {std::move(pane)}});
  }
  return out;
}

std::vector<Workspace> fromRegistry(const fs::path& agentDir) {
  Registry registry = loadSessionRegistry(agentDir);
  if (registry.entries.empty()) return {};
  std::stable_sort(registry.entries.begin(), registry.entries.end(),
                   [](const SessionMeta& a, const SessionMeta& b) { return a.updatedAt > b.updatedAt; });
  std::vector<base::Uuid> order;
  std::map<base::Uuid, std::pair<std::string, std::vector<Surface>>> groups;
  std::set<base::Uuid> used;
  for (const auto& entry : registry.entries) {
    if (used.size() >= kRegistrySurfaceLimit) break;
    if (!used.insert(entry.surfaceUUID).second) continue;
    auto [group, added] = groups.try_emplace(entry.workspaceUUID, entry.project, std::vector<Surface>{});
    if (added) order.push_back(entry.workspaceUUID);
    group->second.second.push_back({entry.surfaceUUID, entry.title, "terminal", group->second.second.empty()});
  }
  std::vector<Workspace> out;
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto& group = groups.at(order[i]);
    out.push_back({order[i], group.first, i == 0, {Pane{std::move(group.second)}}});
  }
  return out;
}

}  // namespace

base::Uuid deterministicUUID(std::string_view text) {
  const auto digest = base::digest::sha256_bytes(text);
  base::Uuid id;
  std::copy_n(digest.begin(), 16, id.bytes.begin());
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

std::vector<Workspace> standaloneWorkspaces(const std::optional<std::string>& agentDir) {
  try {
    const fs::path dir = resolveAgentDir(agentDir);
    auto saved = fromInventory(dir);
    if (!saved.empty()) return saved;
    return fromRegistry(dir);
  } catch (...) {
    return {};
  }
}

SyncableWorkspaces syncableWorkspaces(const std::optional<std::string>& agentDir,
                                      const std::set<base::Uuid>& excludingSurfaceIds, bool includeSaved,
                                      bool askForAutomation) {
  auto saved = std::async(std::launch::async, [&] {
    return includeSaved ? standaloneWorkspaces(agentDir) : std::vector<Workspace>{};
  });
  std::vector<Workspace> live;
  try {
    live = liveWorkspaces(askForAutomation);
  } catch (...) {
    saved.wait();
    throw;
  }
  std::vector<Workspace> stored = saved.get();

  SyncableWorkspaces result;
  result.isLive = !live.empty();
  std::set<base::Uuid> usedSurfaces = excludingSurfaceIds;
  std::map<base::Uuid, std::size_t> position;
  for (auto* list : {&live, &stored}) {
    for (auto& workspace : *list) {
      std::vector<Pane> panes;
      for (auto& pane : workspace.panes) {
        Pane kept;
        for (auto& surface : pane.surfaces)
          if (usedSurfaces.insert(surface.id).second) kept.surfaces.push_back(std::move(surface));
        if (!kept.surfaces.empty()) panes.push_back(std::move(kept));
      }
      if (auto at = position.find(workspace.id); at != position.end()) {
        auto& target = result.workspaces[at->second].panes;
        target.insert(target.end(), panes.begin(), panes.end());
      } else {
        position[workspace.id] = result.workspaces.size();
        result.workspaces.push_back({workspace.id, workspace.title, workspace.selected, std::move(panes)});
      }
    }
  }
  std::erase_if(result.workspaces, [](const Workspace& w) { return w.panes.empty(); });
  return result;
}

}  // namespace velinto::command::zuzi
