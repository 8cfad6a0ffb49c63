#include "app/workspace/workspace_model.hpp"

#include <chrono>
#include <thread>

#include "app/workspace/uuid_text.hpp"

namespace velinto::workspace {

base::Uuid nativeWorkspaceId() {
  static const base::Uuid id = *parseUuid(std::string_view(OwnedSurface::kNativeWorkspaceUUID));
  return id;
}

void WorkspaceModel::postFromWorker(const std::shared_ptr<Alive>& alive, std::function<void()> work) {
  std::lock_guard lock(alive->mutex);
  if (alive->main) alive->main->post(std::move(work));
}

WorkspaceModel::WorkspaceModel(base::Executor& main, settings::DefaultsStore& defaults,
                               terminal::TerminalHostServices hostServices, WorkspaceServices services)
    : main_(main), defaults_(defaults), services_(std::move(services)), bindings_(defaults),
      alive_(std::make_shared<Alive>()) {
  alive_->main = &main_;
  telemetry_.sampledAt = std::chrono::system_clock::now();
  host_ = std::make_unique<TerminalHost>(main_, std::move(hostServices));
}

WorkspaceModel::~WorkspaceModel() {
  std::unique_lock lock(alive_->mutex);
  alive_->main = nullptr;
  alive_->idle.wait(lock, [&] { return alive_->workers == 0; });
}

void WorkspaceModel::runWorker(const std::shared_ptr<Alive>& alive, std::function<void()> body) {
  {
    std::lock_guard lock(alive->mutex);
    ++alive->workers;
  }
  std::thread([alive, body = std::move(body)] {
    body();
    std::lock_guard lock(alive->mutex);
    if (--alive->workers == 0) alive->idle.notify_all();
  }).detach();
}

std::optional<std::string> WorkspaceModel::surfaceCwd(const std::optional<base::Uuid>& id) const {
  if (!id) return std::nullopt;
  if (const auto* record = host_->surface(id->str_upper()); record && record->cwd) return record->cwd;
  if (auto it = observedSurfaceCwds_.find(*id); it != observedSurfaceCwds_.end()) return it->second;
  if (auto it = discoveredSurfaceCwds_.find(*id); it != discoveredSurfaceCwds_.end()) return it->second;
  return std::nullopt;
}

void WorkspaceModel::noteObservedSurfaceCwd(const base::Uuid& id, const std::string& cwd) {
  auto next = observedSurfaceCwds_;
  next[id] = cwd;
  assignGuarded(observedSurfaceCwds_, std::move(next), Field::observedSurfaceCwds);
}

const Workspace* WorkspaceModel::workspace() const {
  if (!selected_) return nullptr;
  for (const auto& w : workspaces_)
    if (w.id == *selected_) return &w;
  return nullptr;
}

const Surface* WorkspaceModel::surface() const {
  const Workspace* w = workspace();
  if (!w || !selectedSurface_) return nullptr;
  for (const auto& pane : w->panes)
    for (const auto& s : pane.surfaces)
      if (s.id == *selectedSurface_) return &s;
  return nullptr;
}

bool WorkspaceModel::showsProfile(const OrganizationProfile& profile) const {
  return visibleProfile_ && *visibleProfile_ == profile;
}

bool WorkspaceModel::isZUziSynced(const OrganizationProfile& profile) const {
  return showsProfile(profile) && !discoveredWorkspaces_.empty();
}

std::optional<std::string> WorkspaceModel::quenchetDir(const OrganizationProfile& profile) const {
  return services_.commandQuenchetDir ? services_.commandQuenchetDir(profile) : std::nullopt;
}

}  // namespace velinto::workspace
