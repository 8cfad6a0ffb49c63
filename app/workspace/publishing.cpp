// Publishing the workspace list: the host's tabs of the visible profile grouped into owned
// workspaces, the mirrored workspaces minus every host tab and every hidden mirror tab, and
// the selection repaired against the result.
#include <algorithm>
#include <unordered_map>

#include "app/settings/keychain.hpp"
#include "app/workspace/uuid_text.hpp"
#include "app/workspace/workspace_model.hpp"

namespace velinto::workspace {

namespace {

// canonicalAgentDir resolves links on disk; a publication asks once per distinct folder.
class CanonicalDirs {
 public:
  const std::string& of(const std::optional<std::string>& agentDir) {
    const std::string key = agentDir ? "+" + *agentDir : "-";
    auto it = cache_.find(key);
    if (it == cache_.end())
      it = cache_.emplace(key, settings::VelintoKeychain::canonicalAgentDir(agentDir).string()).first;
    return it->second;
  }

 private:
  std::unordered_map<std::string, std::string> cache_;
};

Surface ownedTab(const OwnedSurface& tab, const base::Uuid& id) { return Surface{id, tab.title, "terminal", false}; }

}  // namespace

bool WorkspaceModel::matchesProfile(const OwnedSurface& tab, const OrganizationProfile& profile) const {
  CanonicalDirs dirs;
  return dirs.of(tab.agentDir) == dirs.of(profile.agentDir) && tab.briselBind == profile.briselBind &&
         tab.quenchetDir == quenchetDir(profile);
}

void WorkspaceModel::publishWorkspaces() {
  if (discoveredWorkspaces_.empty()) setDiscoveredSurfaceCwds({});

  const auto& all = host_->surfaces();
  const base::Uuid native = nativeWorkspaceId();

  // The profile's tabs, grouped by workspace in host order.
  struct OwnedTab {
    const OwnedSurface* record;
    base::Uuid id;
    base::Uuid workspaceId;
  };
  std::vector<OwnedTab> owned;
  std::set<base::Uuid> hostIds;
  bool mismatched = false;
  if (visibleProfile_) {
    CanonicalDirs dirs;
    const std::string& profileDir = dirs.of(visibleProfile_->agentDir);
    const auto profileQuenchet = quenchetDir(*visibleProfile_);
    for (const auto& tab : all) {
      const bool sameDir = dirs.of(tab.agentDir) == profileDir;
      const bool matches =
          sameDir && tab.briselBind == visibleProfile_->briselBind && tab.quenchetDir == profileQuenchet;
      if (sameDir && !matches) mismatched = true;
      auto id = parseUuid(tab.id);
      auto wid = parseUuid(tab.workspaceId);
      if (matches && id && wid) owned.push_back({&tab, *id, *wid});
    }
  }
  for (const auto& tab : all)
    if (auto id = parseUuid(tab.id)) hostIds.insert(*id);
  if (mismatched) setError(std::string(kMismatchError));

  std::map<base::Uuid, std::vector<const OwnedTab*>> groups;
  for (const auto& tab : owned) groups[tab.workspaceId].push_back(&tab);
  std::set<base::Uuid> consumed;

  std::vector<Workspace> mirrored;
  for (const auto& w : discoveredWorkspaces_) {
    if (w.id == native) continue;
    Workspace out{w.id, w.title, w.selected, {}};
    for (const auto& pane : w.panes) {
      Pane kept;
      for (const auto& s : pane.surfaces)
        if (!hostIds.contains(s.id) && !hiddenMirrorTabs_.contains(s.id)) kept.surfaces.push_back(s);
      if (!kept.surfaces.empty()) out.panes.push_back(std::move(kept));
    }
    if (auto g = groups.find(w.id); g != groups.end() && !g->second.empty()) {
      consumed.insert(w.id);
      if (out.panes.empty()) out.panes.emplace_back();
      for (const auto* tab : g->second) out.panes.front().surfaces.push_back(ownedTab(*tab->record, tab->id));
    }
    if (!out.panes.empty()) mirrored.push_back(std::move(out));
  }

  std::vector<Workspace> list;
  int n = 2;
  for (const auto& tab : owned) {
    const base::Uuid wid = tab.workspaceId;
    if (!consumed.insert(wid).second) continue;
    auto g = groups.find(wid);
    if (g == groups.end()) continue;
    const bool isNative = wid == native;
    std::string title;
    if (auto stored = defaults_.string(workspaceTitleKey(wid, *visibleProfile_))) {
      title = *stored;
    } else {
      title = isNative ? "Workspace" : "Workspace " + std::to_string(n);
    }
    Workspace w{wid, std::move(title), false, {Pane{}}};
    for (const auto* t : g->second) w.panes.front().surfaces.push_back(ownedTab(*t->record, t->id));
    if (isNative) {
      list.insert(list.begin(), std::move(w));
    } else {
      list.push_back(std::move(w));
      ++n;
    }
  }
  for (auto& w : mirrored) list.push_back(std::move(w));
  assign(workspaces_, std::move(list), Field::workspaces);

  // Selection repair.
  if (workspaces_.empty()) {
    setSelected(std::nullopt);
    setSelectedSurface(std::nullopt);
    return;
  }
  if (const Workspace* current = workspace()) {
    const auto surfaces = current->surfaces();
    const bool tabInside = selectedSurface_ && std::any_of(surfaces.begin(), surfaces.end(), [&](const Surface& s) {
                             return s.id == *selectedSurface_;
                           });
    if (!tabInside) select(*current);
    return;
  }
  auto flagged = std::find_if(workspaces_.begin(), workspaces_.end(), [](const Workspace& w) { return w.selected; });
  select(flagged != workspaces_.end() ? *flagged : workspaces_.front());
}

}  // namespace velinto::workspace
