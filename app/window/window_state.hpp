// The main window's own state: what the centre column shows, the inspector and rail
// choices, the per-launch flags, and the preferences kept in the app defaults under their
// "velinto." keys. Qt-free; the window's views read it and write it only through the
// setters, which announce real changes.
//
//   WindowState state(defaults);
//   auto sub = state.onChanged([&] { relayout(); });
//   state.setPane(CenterPane::board);
#pragma once

#include "app/settings/defaults_store.hpp"
#include "base/observer.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velinto::window {

enum class CenterPane { chat, settings, board, monitor, skills, editor, diff, document, video, team, guide };
enum class BoardMode { tasks, activity };
enum class InspectorTab { activity, codebase, git };
enum class NativeRoutingMode { localAndHosted, localOnly };

std::string_view name(CenterPane pane);
// "local-plus-hosted" / "local-only"; any other stored text reads as localAndHosted.
std::string_view rawValue(NativeRoutingMode mode);
NativeRoutingMode routingModeFromRaw(std::optional<std::string_view> raw);

// The preference keys of the window.
namespace keys {
inline constexpr const char* kAppearance = "velinto.appearance";
inline constexpr const char* kTabPlacementChosen = "velinto.tabs.placementChosen";
inline constexpr const char* kThemes = "velinto.themes.v1";
inline constexpr const char* kRailHidden = "velinto.rail.hidden";
inline constexpr const char* kNativeRoutingMode = "velinto.nativeRoutingMode";
inline constexpr const char* kSmartRoutingEnabled = "velinto.smartRoutingEnabled";
inline constexpr const char* kZUziSyncMode = "velinto.zuziSync.mode";
inline constexpr const char* kPermissionsPrompted = "velinto.permissionsPromptedV1";
}  // namespace keys

class WindowState {
 public:
  // `defaults` must outlive the state.
  explicit WindowState(settings::DefaultsStore& defaults);
  WindowState(const WindowState&) = delete;
  WindowState& operator=(const WindowState&) = delete;

  [[nodiscard]] base::Subscription onChanged(std::function<void()> f) { return changed_.subscribe(std::move(f)); }
  // Where the preferences live; views that keep their own choices read them there too.
  settings::DefaultsStore& defaults() const { return defaults_; }

  // Preferences: read through on every call, so another writer's change shows at once.
  std::string appearance() const;  // "light", "dark" or "system" (the default)
  bool tabPlacementChosen() const;
  bool railHidden() const;
  NativeRoutingMode nativeRoutingMode() const;
  bool smartRoutingEnabled() const;
  std::string storedZUziSyncMode() const;  // "" by default
  bool permissionsPrompted() const;
  void setAppearance(const std::string& value);
  void setTabPlacementChosen(bool value);
  void setRailHidden(bool value);
  void setNativeRoutingMode(NativeRoutingMode mode);
  void setSmartRoutingEnabled(bool value);
  void setStoredZUziSyncMode(const std::string& mode);

  // Window fields; each starts from its default at every launch.
  CenterPane pane() const { return pane_; }
  bool userWantsTerminal() const { return userWantsTerminal_; }
  std::optional<bool> inspectorOverride() const { return inspectorOverride_; }
  InspectorTab panel() const { return panel_; }
  BoardMode boardMode() const { return boardMode_; }
  bool showSearch() const { return showSearch_; }
  bool zuziPromptDismissedThisLaunch() const { return zuziPromptDismissedThisLaunch_; }
  bool zuziPromptDoNotShowAgain() const { return zuziPromptDoNotShowAgain_; }
  const std::optional<std::string>& notificationError() const { return notificationError_; }
  bool permissionsBannerDismissedThisLaunch() const { return permissionsBannerDismissedThisLaunch_; }
  int readEpoch() const { return readEpoch_; }
  const std::optional<std::string>& themeProblem() const { return themeProblem_; }
  const std::optional<std::string>& settingsProblem() const { return settingsProblem_; }

  void setPane(CenterPane pane) { assign(pane_, pane); }
  void setUserWantsTerminal(bool value) { assign(userWantsTerminal_, value); }
  void setInspectorOverride(std::optional<bool> value) { assign(inspectorOverride_, value); }
  void setPanel(InspectorTab tab) { assign(panel_, tab); }
  void setBoardMode(BoardMode mode) { assign(boardMode_, mode); }
  void setShowSearch(bool value) { assign(showSearch_, value); }
  void dismissZUziPromptThisLaunch() { assign(zuziPromptDismissedThisLaunch_, true); }
  void setZUziPromptDoNotShowAgain(bool value) { assign(zuziPromptDoNotShowAgain_, value); }
  void setNotificationError(std::optional<std::string> text) { assign(notificationError_, std::move(text)); }
  void dismissPermissionsBannerThisLaunch() { assign(permissionsBannerDismissedThisLaunch_, true); }
  void raiseReadEpoch() { assign(readEpoch_, readEpoch_ + 1); }
  void setThemeProblem(std::optional<std::string> text) { assign(themeProblem_, std::move(text)); }
  void setSettingsProblem(std::optional<std::string> text) { assign(settingsProblem_, std::move(text)); }

 private:
  template <typename T>
  void assign(T& field, T value) {
    if (field == value) return;
    field = std::move(value);
    changed_.emit();
  }
  void writeBoolean(const char* key, bool value);

  settings::DefaultsStore& defaults_;
  base::Subscription defaultsChanged_;
  CenterPane pane_ = CenterPane::chat;
  bool userWantsTerminal_ = false;
  std::optional<bool> inspectorOverride_;
  InspectorTab panel_ = InspectorTab::activity;
  BoardMode boardMode_ = BoardMode::tasks;
  bool showSearch_ = false;
  bool zuziPromptDismissedThisLaunch_ = false;
  bool zuziPromptDoNotShowAgain_ = false;
  std::optional<std::string> notificationError_;
  bool permissionsBannerDismissedThisLaunch_ = false;
  int readEpoch_ = 0;
  std::optional<std::string> themeProblem_;
  std::optional<std::string> settingsProblem_;
  base::Signal<> changed_;
};

}  // namespace velinto::window
