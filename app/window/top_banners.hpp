// The banners above the centre column, in their fixed order: the zuzi banner (the offer to
// bring zuzi's workspaces in, else a failed synchronisation, else its outcome), missing
// permissions, the automatic model download, and a failed user notification; and the zuzi
// banner's actions. Qt-free: the window draws what `topBanners` lists.
//
//   auto banners = topBanners(inputsFrom(model, state, profile));
//   ZUziBannerActions actions(model, state, [&] { return profile; }, [&] { return epoch; });
//   actions.onSkip();
#pragma once

#include "app/window/window_state.hpp"
#include "app/workspace/workspace_model.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velinto::window {

enum class TopBanner { zuziPrompt, zuziError, zuziNotice, permissions, modelDownload, notificationFailure };

struct TopBannerInputs {
  std::optional<workspace::ZUziSyncOffer> zuziSyncOffer;
  std::string effectiveZUziSyncMode;  // "ask", "auto" or "manual"
  bool zuziPromptDismissedThisLaunch = false;
  bool zuziSyncedForActiveProfile = false;
  std::optional<std::string> zuziSyncProblem;
  std::optional<std::string> zuziSyncNotice;
  bool readinessChecked = false;
  std::vector<std::string> missingPermissions;
  bool readinessSheetShown = false;
  bool permissionsBannerDismissedThisLaunch = false;
  bool automaticDownload = false;
  std::optional<std::string> notificationError;
};

std::vector<TopBanner> topBanners(const TopBannerInputs& in);

// What the window reads of the model and its own state for the active profile. Readiness
// and model downloads are not part of this build: they never ask for a banner.
TopBannerInputs topBannerInputs(const workspace::WorkspaceModel& model, const WindowState& state,
                                const settings::OrganizationProfile& activeProfile);

// The stored mode when it is "ask", "auto" or "manual"; otherwise "ask" (the agent settings
// carry no zuzi mode of their own yet).
std::string effectiveZUziSyncMode(const std::string& stored);

// The offer's sentence: "zuzi has 2 workspaces with 5 tabs." (or "zuzi is open.").
std::string zuziOfferText(const workspace::ZUziSyncOffer& offer);

class ZUziBannerActions {
 public:
  // `activeProfile` and `profileEpoch` are read when an action starts and after each wait:
  // a synchronisation that finishes for another profile changes nothing.
  ZUziBannerActions(workspace::WorkspaceModel& model, WindowState& state,
                    std::function<settings::OrganizationProfile()> activeProfile, std::function<int()> profileEpoch);

  // Brings zuzi's workspaces into the window; `done` gets whether the window now shows them.
  void syncZUzi(const settings::OrganizationProfile& profile, bool includeSaved, bool persistAuto,
                std::function<void(bool)> done = {});
  void onSync();     // the prompt's Sync
  void onSkip();     // the prompt's Skip
  void onRetry();    // the error's Retry
  void onDismiss();  // the error's Dismiss

 private:
  workspace::WorkspaceModel& model_;
  WindowState& state_;
  std::function<settings::OrganizationProfile()> activeProfile_;
  std::function<int()> profileEpoch_;
};

}  // namespace velinto::window
