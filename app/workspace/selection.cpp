// Moving the selected workspace and tab: directly, home, to a session's tab, by a step or
// by a number.
#include <algorithm>

#include "app/settings/text.hpp"
#include "app/workspace/uuid_text.hpp"
#include "app/workspace/workspace_model.hpp"

namespace velinto::workspace {

namespace {

// The position `index` or a step of `offset` from `current` leads to among `count`
// elements; none when an index past the end asks for nothing. Index 8 is "the last",
// but never further than the ninth.
std::optional<size_t> steppedPosition(size_t count, std::optional<size_t> current, std::optional<int> offset,
                                      std::optional<int> index) {
  if (count == 0) return std::nullopt;
  if (index) {
    if (*index < 0) return std::nullopt;
    if (*index != 8 && static_cast<size_t>(*index) >= count) return std::nullopt;
    return std::min(count - 1, static_cast<size_t>(*index));
  }
  const long n = static_cast<long>(count);
  const long from = static_cast<long>(current.value_or(0));
  const long step = offset.value_or(0) % n;
  return static_cast<size_t>(((from + step) % n + n) % n);
}

}  // namespace

void WorkspaceModel::select(const Workspace& workspace) {
  // Copy first: `workspace` may be an element of the list that observers replace.
  const Workspace chosen = workspace;
  setSelected(chosen.id);
  const auto surfaces = chosen.surfaces();
  auto frontmost = std::find_if(surfaces.begin(), surfaces.end(), [](const Surface& s) { return s.selected; });
  if (frontmost != surfaces.end()) {
    setSelectedSurface(frontmost->id);
  } else {
    setSelectedSurface(surfaces.empty() ? std::nullopt : std::optional<base::Uuid>(surfaces.front().id));
  }
}

void WorkspaceModel::selectHome() {
  for (const auto& w : workspaces_) {
    if (settings::lower(w.title) == "tavrel") {
      select(w);
      return;
    }
  }
}

bool WorkspaceModel::selectSessionSurface(const std::optional<std::string>& workspaceId,
                                          const std::optional<std::string>& surfaceId) {
  const auto wanted = parseUuid(workspaceId);
  const auto tab = parseUuid(surfaceId);
  if (!wanted || !tab) return false;
  for (const auto& w : workspaces_) {
    const auto surfaces = w.surfaces();
    if (std::none_of(surfaces.begin(), surfaces.end(), [&](const Surface& s) { return s.id == *tab; })) continue;
    // The tab may have moved here from the requested workspace.
    const bool accepted = w.id == *wanted || parseUuid(host_->runtimeWorkspace(tab->str_upper())) == wanted;
    if (!accepted) return false;
    const base::Uuid at = w.id;
    setSelected(at);
    setSelectedSurface(*tab);
    return true;
  }
  return false;
}

void WorkspaceModel::selectTab(std::optional<int> offset, std::optional<int> index) {
  const Workspace* w = workspace();
  if (!w) return;
  const auto surfaces = w->surfaces();
  std::optional<size_t> current;
  for (size_t i = 0; i < surfaces.size(); ++i)
    if (selectedSurface_ && surfaces[i].id == *selectedSurface_) current = i;
  if (auto next = steppedPosition(surfaces.size(), current, offset, index)) setSelectedSurface(surfaces[*next].id);
}

void WorkspaceModel::selectWorkspace(std::optional<int> offset, std::optional<int> index) {
  std::optional<size_t> current;
  for (size_t i = 0; i < workspaces_.size(); ++i)
    if (selected_ && workspaces_[i].id == *selected_) current = i;
  if (auto next = steppedPosition(workspaces_.size(), current, offset, index)) select(workspaces_[*next]);
}

}  // namespace velinto::workspace
