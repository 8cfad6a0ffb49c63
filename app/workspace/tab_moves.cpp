// Where a tab lives: moving an owned tab to another workspace, the tab's stable key for
// per-tab state, the folder last noted for it, and the recent project folders offered.
#include <algorithm>

#include "app/settings/keychain.hpp"
#include "app/settings/text.hpp"
#include "app/terminal/session_folders.hpp"
#include "app/workspace/uuid_text.hpp"
#include "app/workspace/workspace_model.hpp"

namespace velinto::workspace {

std::vector<Workspace> WorkspaceModel::moveDestinations(const base::Uuid& tab, const base::Uuid& from,
                                                        const OrganizationProfile& profile) const {
  const auto hostProfile = services_.hostActiveProfile ? services_.hostActiveProfile() : visibleProfile_;
  if (hostProfile != profile || !showsProfile(profile)) return {};
  auto source = std::find_if(workspaces_.begin(), workspaces_.end(), [&](const Workspace& w) { return w.id == from; });
  if (source == workspaces_.end()) return {};
  const auto tabs = source->surfaces();
  if (std::none_of(tabs.begin(), tabs.end(), [&](const Surface& s) { return s.id == tab; })) return {};
  const OwnedSurface* record = host_->surface(tab.str_upper());
  if (!record) return {};  // only owned tabs move
  const bool sameEnvironment = settings::VelintoKeychain::canonicalAgentDir(record->agentDir) ==
                                   settings::VelintoKeychain::canonicalAgentDir(profile.agentDir) &&
                               record->briselBind == profile.briselBind && record->quenchetDir == quenchetDir(profile);
  if (!sameEnvironment) return {};
  std::vector<Workspace> out;
  for (const auto& w : workspaces_)
    if (w.id != from && canManageWorkspace(w.id, profile)) out.push_back(w);
  return out;
}

bool WorkspaceModel::moveSurface(const base::Uuid& tab, const base::Uuid& from, const base::Uuid& to,
                                 const OrganizationProfile& profile) {
  const auto destinations = moveDestinations(tab, from, profile);
  if (std::none_of(destinations.begin(), destinations.end(), [&](const Workspace& w) { return w.id == to; }))
    return false;
  if (!host_->moveSurface(tab.str_upper(), from.str_upper(), to.str_upper())) return false;
  setSelected(to);
  setSelectedSurface(tab);
  publishWorkspaces();
  refreshTelemetry(std::nullopt);
  return true;
}

std::string WorkspaceModel::surfaceKey(const std::optional<base::Uuid>& workspace,
                                       const std::optional<base::Uuid>& surface) const {
  std::optional<base::Uuid> first = workspace;
  if (surface && host_->surface(surface->str_upper())) first = parseUuid(host_->runtimeWorkspace(surface->str_upper()));
  return (first ? first->str_upper() : "-") + "/" + (surface ? surface->str_upper() : "-");
}

void WorkspaceModel::noteSurfaceCwd(const std::optional<std::string>& path, const std::optional<base::Uuid>& tab) {
  if (!tab) return;
  const std::string clean = settings::trimmed(path.value_or(""));
  if (clean.empty()) return;
  noteObservedSurfaceCwd(*tab, clean);
}

std::vector<std::filesystem::path> WorkspaceModel::recentProjectFolderURLs(const std::optional<std::string>& currentCwd,
                                                                           const std::optional<std::string>& projectsHomePath,
                                                                           int limit) const {
  if (limit < 1) return {};
  std::vector<std::string> candidates;
  if (services_.bookmarkedFolderURLs)
    for (const auto& url : services_.bookmarkedFolderURLs()) candidates.push_back(url.string());
  if (currentCwd && !currentCwd->empty()) candidates.push_back(*currentCwd);
  for (const auto& w : workspaces_) {
    for (const auto& s : w.surfaces()) {
      if (const auto* record = host_->surface(s.id.str_upper()); record && record->cwd) {
        if (!record->cwd->empty()) candidates.push_back(*record->cwd);
        continue;
      }
      if (auto it = observedSurfaceCwds_.find(s.id); it != observedSurfaceCwds_.end() && !it->second.empty()) {
        candidates.push_back(it->second);
      } else if (auto found = discoveredSurfaceCwds_.find(s.id);
                 found != discoveredSurfaceCwds_.end() && !found->second.empty()) {
        candidates.push_back(found->second);
      }
    }
  }
  std::vector<std::filesystem::path> out;
  std::set<std::string> seen;
  for (const auto& candidate : candidates) {
    terminal::SessionFolderInfo info(candidate, projectsHomePath);
    if (info.isUnchosenDefault || info.standardizedPath.empty()) continue;
    std::error_code ec;
    if (!std::filesystem::is_directory(info.standardizedPath, ec)) continue;
    if (!seen.insert(terminal::resolvedPath(info.standardizedPath)).second) continue;
    out.emplace_back(info.standardizedPath);
    if (out.size() >= static_cast<size_t>(limit)) break;
  }
  return out;
}

}  // namespace velinto::workspace
