// Workspaces as the user manages them: titles, creation with a first tab, closing a whole
// workspace, and tearing down one owned tab.
#include <algorithm>

#include "app/settings/keychain.hpp"
#include "app/settings/text.hpp"
#include "app/workspace/uuid_text.hpp"
#include "app/workspace/workspace_model.hpp"

namespace velinto::workspace {

namespace {

const Workspace* findWorkspace(const std::vector<Workspace>& list, const base::Uuid& id) {
  for (const auto& w : list)
    if (w.id == id) return &w;
  return nullptr;
}

// Trims white space and line ends from both ends (the settings' trim covers both).
std::string trimmedTitle(const std::string& title) { return settings::trimmed(title); }

}  // namespace

std::string WorkspaceModel::workspaceTitleKey(const base::Uuid& workspaceId, const OrganizationProfile& profile) {
  // Titles of the native workspace were first stored under its legacy id; keep that key.
  std::string wid = workspaceId == nativeWorkspaceId() ? std::string(OwnedSurface::kLegacyNativeWorkspaceUUID)
                                                       : workspaceId.str_upper();
  return "velinto.workspaceTitle." + profile.id.str_upper() + "." + wid;
}

std::string WorkspaceModel::keepWorkspacesEmptyKey(const OrganizationProfile& profile) {
  return "velinto.keepWorkspacesEmpty." + profile.id.str_upper();
}

bool WorkspaceModel::canManageWorkspace(const base::Uuid& workspaceId, const OrganizationProfile& profile) const {
  if (!showsProfile(profile)) return false;
  if (workspaceId != nativeWorkspaceId() && findWorkspace(discoveredWorkspaces_, workspaceId)) return false;
  const Workspace* w = findWorkspace(workspaces_, workspaceId);
  if (!w) return false;
  const auto surfaces = w->surfaces();
  if (surfaces.empty()) return false;
  return std::all_of(surfaces.begin(), surfaces.end(),
                     [&](const Surface& s) { return host_->surface(s.id.str_upper()) != nullptr; });
}

void WorkspaceModel::setWorkspaceTitle(const base::Uuid& workspaceId, const std::string& title,
                                       const OrganizationProfile& profile) {
  const std::string clean = trimmedTitle(title);
  if (clean.empty()) return;
  defaults_.setString(workspaceTitleKey(workspaceId, profile), clean);
  auto it = std::find_if(workspaces_.begin(), workspaces_.end(), [&](const Workspace& w) { return w.id == workspaceId; });
  if (it == workspaces_.end() || !canManageWorkspace(workspaceId, profile)) return;
  auto next = workspaces_;
  next[static_cast<size_t>(it - workspaces_.begin())].title = clean;
  assign(workspaces_, std::move(next), Field::workspaces);
}

void WorkspaceModel::renameWorkspace(const base::Uuid& workspaceId, const std::string& title,
                                     const OrganizationProfile& profile) {
  const std::string clean = trimmedTitle(title);
  if (clean.empty() || !canManageWorkspace(workspaceId, profile)) return;
  auto it = std::find_if(workspaces_.begin(), workspaces_.end(), [&](const Workspace& w) { return w.id == workspaceId; });
  if (it == workspaces_.end()) return;
  defaults_.setString(workspaceTitleKey(workspaceId, profile), clean);
  auto next = workspaces_;
  next[static_cast<size_t>(it - workspaces_.begin())].title = clean;
  assign(workspaces_, std::move(next), Field::workspaces);
}

std::string WorkspaceModel::displayTitle(const Surface& surface) const {
  auto identity = services_.sessionIdentity ? services_.sessionIdentity(surface.id) : std::nullopt;
  if (identity && identity->name) return *identity->name;
  if (services_.journalTitle)
    if (auto journal = services_.journalTitle(surface.id)) return *journal;
  if (identity) return identity->slug;
  return surface.title;
}

std::optional<base::Uuid> WorkspaceModel::createWorkspace(const std::optional<std::string>& cwd,
                                                          const OrganizationProfile& profile) {
  const base::Uuid workspaceId = base::Uuid::v4();
  try {
    const auto hostProfile = services_.hostActiveProfile ? services_.hostActiveProfile() : visibleProfile_;
    const bool sameProfile =
        visibleProfile_ && hostProfile == visibleProfile_ &&
        settings::VelintoKeychain::canonicalAgentDir(profile.agentDir) ==
            settings::VelintoKeychain::canonicalAgentDir(visibleProfile_->agentDir) &&
        profile.briselBind == visibleProfile_->briselBind && quenchetDir(profile) == quenchetDir(*visibleProfile_);
    if (!sameProfile) throw command::CommandFailure("The selected profile changed. Try again in the current profile.");
    if (!services_.launchNativeSession) throw command::CommandFailure("Native sessions are not available in this build.");
    const std::string folder = cwd ? *cwd : settings::homeDirectory();
    const auto tab = parseUuid(services_.launchNativeSession(workspaceId.str_upper(), folder, profile.agentDir,
                                                             profile.briselBind, quenchetDir(profile)));
    publishWorkspaces();
    const Workspace* created = findWorkspace(workspaces_, workspaceId);
    const auto surfaces = created ? created->surfaces() : std::vector<Surface>{};
    if (!tab || std::none_of(surfaces.begin(), surfaces.end(), [&](const Surface& s) { return s.id == *tab; }))
      throw command::CommandFailure("The new tab is not available in its workspace.");
    setSelected(workspaceId);
    setSelectedSurface(*tab);
    if (defaults_.boolean(keepWorkspacesEmptyKey(profile)) == true) defaults_.remove(keepWorkspacesEmptyKey(profile));
    setError(std::nullopt);
    return workspaceId;
  } catch (const std::exception& e) {
    setError(std::string(e.what()));
    return std::nullopt;
  }
}

void WorkspaceModel::closeWorkspace(const base::Uuid& workspaceId, const OrganizationProfile& profile,
                                    const StopAction& stop) {
  if (!canManageWorkspace(workspaceId, profile)) return;
  const Workspace* w = findWorkspace(workspaces_, workspaceId);
  if (!w) return;
  for (const auto& s : w->surfaces()) {
    if (stop) stop(s.id);
    auto cwds = observedSurfaceCwds_;
    cwds.erase(s.id);
    assignGuarded(observedSurfaceCwds_, std::move(cwds), Field::observedSurfaceCwds);
    host_->terminate(s.id.str_upper());
  }
  defaults_.remove(workspaceTitleKey(workspaceId, profile));
  publishWorkspaces();
  for (const auto& left : workspaces_)
    for (const auto& s : left.surfaces())
      if (host_->surface(s.id.str_upper())) return;
  defaults_.setBoolean(keepWorkspacesEmptyKey(profile), true);
}

void WorkspaceModel::removeNativeSurface(const base::Uuid& id) {
  auto cwds = observedSurfaceCwds_;
  cwds.erase(id);
  assignGuarded(observedSurfaceCwds_, std::move(cwds), Field::observedSurfaceCwds);
  host_->terminate(id.str_upper());
}

std::set<base::Uuid> WorkspaceModel::retainedSurfaceIds() const {
  std::set<base::Uuid> ids;
  for (const auto& w : workspaces_)
    for (const auto& pane : w.panes)
      for (const auto& s : pane.surfaces) ids.insert(s.id);
  for (const auto& tab : host_->surfaces())
    if (auto id = parseUuid(tab.id)) ids.insert(*id);
  return ids;
}

}  // namespace velinto::workspace
