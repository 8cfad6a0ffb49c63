// Closing tabs (owned tabs are torn down, mirror tabs only hidden), the closed-tab history,
// and undo/reopen, which may first take a moved conversation thread back through velinto-rt.
#include <algorithm>
#include <thread>

#include "app/workspace/uuid_text.hpp"
#include "app/workspace/workspace_model.hpp"

namespace velinto::workspace {

std::optional<ClosedTab> WorkspaceModel::closeTab(const base::Uuid& id, const StopAction& stop) {
  const Workspace* holder = nullptr;
  const Surface* tab = nullptr;
  for (const auto& w : workspaces_) {
    for (const auto& pane : w.panes)
      for (const auto& s : pane.surfaces)
        if (!tab && s.id == id) tab = &s;
    if (tab) {
      holder = &w;
      break;
    }
  }
  if (!tab) return std::nullopt;
  std::vector<base::Uuid> before;
  for (const auto& s : holder->surfaces()) before.push_back(s.id);

  ClosedTab closed{id, holder->id, displayTitle(*tab), std::nullopt, bindings_.binding(id)};
  if (const auto* record = host_->surface(id.str_upper())) closed.record = *record;
  assign(undoBatch_, {}, Field::undoBatch);

  if (!closed.record) {
    auto hidden = hiddenMirrorTabs_;
    hidden.insert(id);
    assign(hiddenMirrorTabs_, std::move(hidden), Field::hiddenMirrorTabs);
  } else {
    if (stop) stop(id);
    bindings_.remove(id);
    setExecutorBindingsRevision(executorBindingsRevision_ + 1);
    removeNativeSurface(id);
  }

  auto history = closedTabs_;
  history.push_back(closed);
  if (history.size() > kClosedTabLimit)
    history.erase(history.begin(), history.begin() + static_cast<long>(history.size() - kClosedTabLimit));
  assign(closedTabs_, std::move(history), Field::closedTabs);
  assign(undoOffer_, std::optional<ClosedTab>(closed), Field::undoOffer);

  if (selectedSurface_ == id) {
    auto at = std::find(before.begin(), before.end(), id);
    const size_t p = static_cast<size_t>(at - before.begin());
    before.erase(at);
    setSelectedSurface(before.empty() ? std::nullopt : std::optional<base::Uuid>(before[std::min(p, before.size() - 1)]));
  }
  if (!closingBatch_) publishWorkspaces();
  return closed;
}

std::vector<ClosedTab> WorkspaceModel::closeTabs(const std::vector<base::Uuid>& ids, const StopAction& stop) {
  assign(closingBatch_, true, Field::closingBatch);
  std::vector<ClosedTab> closed;
  for (const auto& id : ids)
    if (auto record = closeTab(id, stop)) closed.push_back(std::move(*record));
  assign(closingBatch_, false, Field::closingBatch);
  if (!closed.empty()) {
    publishWorkspaces();
    const bool selectionClosed = selectedSurface_ && std::any_of(closed.begin(), closed.end(), [&](const ClosedTab& t) {
                                   return t.id == *selectedSurface_;
                                 });
    if (selectionClosed) {
      const Workspace* w = workspace();
      const auto surfaces = w ? w->surfaces() : std::vector<Surface>{};
      setSelectedSurface(surfaces.empty() ? std::nullopt : std::optional<base::Uuid>(surfaces.front().id));
    }
  }
  assign(undoBatch_, closed.size() >= 2 ? closed : std::vector<ClosedTab>{}, Field::undoBatch);
  assign(undoOffer_, closed.empty() ? std::nullopt : std::optional<ClosedTab>(closed.back()), Field::undoOffer);
  return closed;
}

void WorkspaceModel::reopenTab(std::optional<ClosedTab> given) {
  if (!given) {
    if (closedTabs_.empty()) return;
    given = closedTabs_.back();
  }
  const ClosedTab record = std::move(*given);
  auto history = closedTabs_;
  std::erase_if(history, [&](const ClosedTab& t) { return t.id == record.id; });
  if (history.size() != closedTabs_.size()) assign(closedTabs_, std::move(history), Field::closedTabs);
  if (undoOffer_ && undoOffer_->id == record.id) assign(undoOffer_, std::optional<ClosedTab>(), Field::undoOffer);

  if (!record.record) {
    auto hidden = hiddenMirrorTabs_;
    hidden.erase(record.id);
    assign(hiddenMirrorTabs_, std::move(hidden), Field::hiddenMirrorTabs);
  } else {
    host_->reopen(*record.record);
    if (record.binding) {
      bindings_.save(*record.binding, record.id);
      setExecutorBindingsRevision(executorBindingsRevision_ + 1);
    }
  }
  publishWorkspaces();
  for (const auto& w : workspaces_) {
    if (w.id != record.workspaceId) continue;
    for (const auto& s : w.surfaces()) {
      if (s.id != record.id) continue;
      setSelected(record.workspaceId);
      setSelectedSurface(record.id);
      return;
    }
  }
}

void WorkspaceModel::reopenStep(const std::vector<ClosedTab>& group, const base::Uuid& offered) {
  for (auto it = group.rbegin(); it != group.rend(); ++it)
    if (it->id != offered) reopenTab(*it);
  for (const auto& t : group)
    if (t.id == offered) reopenTab(t);
}

void WorkspaceModel::undoClose(const ClosedTab& record) {
  std::vector<ClosedTab> group;
  if (std::any_of(undoBatch_.begin(), undoBatch_.end(), [&](const ClosedTab& t) { return t.id == record.id; })) {
    group = undoBatch_;
  } else {
    group = {record};
  }
  assign(undoBatch_, {}, Field::undoBatch);
  std::vector<LeaseMove> moves;
  for (const auto& t : group) {
    if (auto it = leaseMoves_.find(t.id); it != leaseMoves_.end()) {
      moves.push_back(std::move(it->second));
      leaseMoves_.erase(it);
    }
  }
  if (moves.empty() || !services_.runtimeCall) {
    reopenStep(group, record.id);
    return;
  }
  assign(undoOffer_, std::optional<ClosedTab>(), Field::undoOffer);
  // The runtime calls block for up to 20 s each: run them off the main executor, then come
  // back to reopen (unless the model is gone by then).
  runWorker(alive_, [this, alive = alive_, call = services_.runtimeCall, moves = std::move(moves), group,
               offered = record.id]() {
    std::vector<std::string> notices;
    for (const auto& move : moves) {
      try {
        call({"thread", "undo", move.threadId, "--epoch", std::to_string(move.epoch)}, move.agentDir, 20);
      } catch (const std::exception& e) {
        notices.push_back("@" + move.slug + " moved again, so the old tab is read-only: " + e.what());
      }
    }
    postFromWorker(alive, [this, alive, notices = std::move(notices), group, offered] {
      if (!alive->main) return;
      for (const auto& notice : notices) setZUziSyncNotice(notice);
      reopenStep(group, offered);
    });
  });
}

void WorkspaceModel::expireUndoOffer(const base::Uuid& id) {
  if (undoOffer_ && undoOffer_->id == id) assign(undoOffer_, std::optional<ClosedTab>(), Field::undoOffer);
}

}  // namespace velinto::workspace
