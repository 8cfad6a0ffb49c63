#include "top_banners.hpp"

namespace velinto::window {

std::vector<TopBanner> topBanners(const TopBannerInputs& in) {
  std::vector<TopBanner> out;
  if (in.zuziSyncOffer && in.effectiveZUziSyncMode != "manual" && !in.zuziPromptDismissedThisLaunch &&
      !in.zuziSyncedForActiveProfile)
    out.push_back(TopBanner::zuziPrompt);
  else if (in.zuziSyncProblem)
    out.push_back(TopBanner::zuziError);
  else if (in.zuziSyncNotice)
    out.push_back(TopBanner::zuziNotice);
  if (in.readinessChecked && !in.missingPermissions.empty() && !in.readinessSheetShown &&
      !in.permissionsBannerDismissedThisLaunch)
    out.push_back(TopBanner::permissions);
  if (in.automaticDownload) out.push_back(TopBanner::modelDownload);
  if (in.notificationError) out.push_back(TopBanner::notificationFailure);
  return out;
}

std::string effectiveZUziSyncMode(const std::string& stored) {
  return stored == "ask" || stored == "auto" || stored == "manual" ? stored : "ask";
}

TopBannerInputs topBannerInputs(const workspace::WorkspaceModel& model, const WindowState& state,
                                const settings::OrganizationProfile& activeProfile) {
  TopBannerInputs in;
  in.zuziSyncOffer = model.zuziSyncOffer();
  in.effectiveZUziSyncMode = effectiveZUziSyncMode(state.storedZUziSyncMode());
  in.zuziPromptDismissedThisLaunch = state.zuziPromptDismissedThisLaunch();
  in.zuziSyncedForActiveProfile = model.isZUziSynced(activeProfile);
  in.zuziSyncProblem = model.zuziSyncProblem();
  in.zuziSyncNotice = model.zuziSyncNotice();
  in.permissionsBannerDismissedThisLaunch = state.permissionsBannerDismissedThisLaunch();
  in.notificationError = state.notificationError();
  return in;
}

std::string zuziOfferText(const workspace::ZUziSyncOffer& offer) {
  if (offer.kind == workspace::ZUziSyncOffer::Kind::appIsOpen) return "zuzi is open. Bring its workspaces into Velinto?";
  auto count = [](int n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); };
  return "zuzi has " + count(offer.workspaces, "workspace") + " with " + count(offer.surfaces, "tab") +
         ". Bring them into Velinto?";
}

ZUziBannerActions::ZUziBannerActions(workspace::WorkspaceModel& model, WindowState& state,
                                     std::function<settings::OrganizationProfile()> activeProfile,
                                     std::function<int()> profileEpoch)
    : model_(model), state_(state), activeProfile_(std::move(activeProfile)), profileEpoch_(std::move(profileEpoch)) {}

void ZUziBannerActions::syncZUzi(const settings::OrganizationProfile& profile, bool includeSaved, bool persistAuto,
                                 std::function<void(bool)> done) {
  const int epoch = profileEpoch_();
  model_.syncFromZUzi(profile, true, includeSaved, [this, profile, persistAuto, epoch, done](bool ok) {
    bool shown = false;
    // A result that arrives after the profile changed applies to nothing.
    if (profileEpoch_() == epoch && ok && profile == activeProfile_()) {
      if (persistAuto) state_.setStoredZUziSyncMode("auto");
      state_.dismissZUziPromptThisLaunch();
      state_.setPane(CenterPane::chat);
      shown = true;
    }
    if (done) done(shown);
  });
}

void ZUziBannerActions::onSync() { syncZUzi(activeProfile_(), false, state_.zuziPromptDoNotShowAgain()); }

void ZUziBannerActions::onSkip() {
  if (state_.zuziPromptDoNotShowAgain()) state_.setStoredZUziSyncMode("manual");
  state_.dismissZUziPromptThisLaunch();
}

void ZUziBannerActions::onRetry() { syncZUzi(activeProfile_(), true, true); }

void ZUziBannerActions::onDismiss() { model_.setZUziSyncProblem(std::nullopt); }

}  // namespace velinto::window
