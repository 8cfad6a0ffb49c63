// What the selected tab stands for: the text keys whose change restarts the window's
// per-tab work (the conversation binding, the native model reading, the codebase), the
// verified working folder of the tab, the directories and bind its agent uses, and whether
// the live conversation is what the centre shows. Derived on demand from a snapshot of the
// window's state (`SurfaceFacts`), never stored. Qt-free.
//
//   SurfaceFacts facts = window.surfaceFacts();
//   if (conversationId(facts) != lastKey) restartBinding();
//
// Keys join their parts with "/", write "-" for an absent part, UUIDs in upper case and
// Booleans as "true" or "false": equal texts never restart work.
#pragma once

#include "app/window/window_state.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace velinto::terminal {
struct OwnedSurface;
}

namespace velinto::window {

// The external agent session stored for the selected tab.
struct ExternalBindingFacts {
  std::string kind;  // "claude", "codex", ...
  std::string externalSessionId;
  std::string cwd;
  bool hasAdapter = false;                  // the app can drive this kind
  std::optional<std::string> harnessPath;   // the first connected harness of this kind
};

// What the conversation model says about its binding.
struct ConversationFacts {
  bool boundToSelected = false;  // bound to the selected tab for the active profile and epoch
  std::optional<std::string> sessionId;
  std::optional<std::string> sessionOfSelected;  // its recorded session for the selected tab
  std::optional<std::string> cwd;                // the projection's folder
  bool isNativeReady = false;
  std::optional<std::string> journalProvider, journalModel;
  int nativeModelChoiceRevision = 0;
};

struct SurfaceFacts {
  std::string surfaceKey;  // the workspace model's key of the selected tab ("W/S")
  std::optional<std::string> selectedSurface;  // upper-case UUID text
  std::optional<std::string> selectedSurfaceType;  // "browser", ...
  int readEpoch = 0;
  std::int64_t profileEpoch = 0;
  bool showsActiveProfile = false;
  bool savedSessionOpen = false;
  std::optional<ExternalBindingFacts> binding;  // stored for the selected tab
  ConversationFacts conversation;
  NativeRoutingMode routingMode = NativeRoutingMode::localAndHosted;
  bool smartRoutingEnabled = false;
  bool hasCloudAccount = false;
  int nativeModelRefresh = 0;
  CenterPane pane = CenterPane::chat;
  bool showingTerminal = false;
};

// The verified working folder of the selected tab.
struct SurfaceCwd {
  std::string surface;
  std::int64_t profileEpoch = 0;
  std::string session;
  std::string path;
  friend bool operator==(const SurfaceCwd&, const SurfaceCwd&) = default;
};

// Where a tab's agent keeps its sessions, which engine bind it uses and which identity
// folder its commands use.
struct SurfaceScope {
  std::optional<std::string> agentDir, briselBind, quenchetDir;
  friend bool operator==(const SurfaceScope&, const SurfaceScope&) = default;
};

// The binding the selected tab follows: none with a saved session open, without a
// selection, or for a kind no adapter drives.
const ExternalBindingFacts* activeBinding(const SurfaceFacts& facts);
// The conversation is bound to the selected tab for the shown active profile.
bool isLive(const SurfaceFacts& facts);

std::string conversationId(const SurfaceFacts& facts);
std::string nativeModelReadId(const SurfaceFacts& facts);
std::string codebaseId(const SurfaceFacts& facts);
std::optional<SurfaceCwd> verifiedSurfaceCwd(const SurfaceFacts& facts);
bool liveConversationVisible(const SurfaceFacts& facts);

// The scope of a tab: its owned record's when that names an agent folder; a tab the app
// owns without one keeps the record's bind and identity folder but no agent folder; any
// other tab, or a profile the window does not show, uses the profile's own scope.
SurfaceScope resolvedSurfaceScope(bool showsProfile, bool surfaceGiven, const terminal::OwnedSurface* owned,
                                  bool ownedByApp, const SurfaceScope& profileScope);

}  // namespace velinto::window
