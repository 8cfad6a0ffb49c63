#include "window_state.hpp"

#include <array>

namespace velinto::window {

std::string_view name(CenterPane pane) {
  static constexpr std::array<std::string_view, 11> kNames = {"chat",  "settings", "board",    "monitor", "skills", "editor",
                                                              "diff",  "document", "video",    "team",    "guide"};
  return kNames[static_cast<size_t>(pane)];
}

std::string_view rawValue(NativeRoutingMode mode) {
  return mode == NativeRoutingMode::localOnly ? "local-only" : "local-plus-hosted";
}

NativeRoutingMode routingModeFromRaw(std::optional<std::string_view> raw) {
  return raw && *raw == "local-only" ? NativeRoutingMode::localOnly : NativeRoutingMode::localAndHosted;
}

WindowState::WindowState(settings::DefaultsStore& defaults) : defaults_(defaults) {
  // A preference written elsewhere (another window, the settings) redraws the window.
  defaultsChanged_ = defaults_.onChanged([this](const std::string& key) {
    if (key.starts_with("velinto.")) changed_.emit();
  });
}

std::string WindowState::appearance() const { return defaults_.string(keys::kAppearance).value_or("system"); }
bool WindowState::tabPlacementChosen() const { return defaults_.boolean(keys::kTabPlacementChosen).value_or(false); }
bool WindowState::railHidden() const { return defaults_.boolean(keys::kRailHidden).value_or(false); }
NativeRoutingMode WindowState::nativeRoutingMode() const {
  auto raw = defaults_.string(keys::kNativeRoutingMode);
  return routingModeFromRaw(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
}
bool WindowState::smartRoutingEnabled() const { return defaults_.boolean(keys::kSmartRoutingEnabled).value_or(false); }
std::string WindowState::storedZUziSyncMode() const { return defaults_.string(keys::kZUziSyncMode).value_or(""); }
bool WindowState::permissionsPrompted() const { return defaults_.boolean(keys::kPermissionsPrompted).value_or(false); }

void WindowState::writeBoolean(const char* key, bool value) {
  if (defaults_.boolean(key) == value) return;
  defaults_.setBoolean(key, value);
}

void WindowState::setAppearance(const std::string& value) {
  if (defaults_.string(keys::kAppearance) != value) defaults_.setString(keys::kAppearance, value);
}
void WindowState::setTabPlacementChosen(bool value) { writeBoolean(keys::kTabPlacementChosen, value); }
void WindowState::setRailHidden(bool value) { writeBoolean(keys::kRailHidden, value); }
void WindowState::setSmartRoutingEnabled(bool value) { writeBoolean(keys::kSmartRoutingEnabled, value); }
void WindowState::setStoredZUziSyncMode(const std::string& mode) {
  if (defaults_.string(keys::kZUziSyncMode) != mode) defaults_.setString(keys::kZUziSyncMode, mode);
}

void WindowState::setNativeRoutingMode(NativeRoutingMode mode) {
  const std::string raw(rawValue(mode));
  if (defaults_.string(keys::kNativeRoutingMode) != raw) defaults_.setString(keys::kNativeRoutingMode, raw);
}

}  // namespace velinto::window
