// The banners above the centre column and the zuzi banner's actions on a real workspace
// model whose zuzi reading is a stand-in (zuzi does not run here).
#include "app/window/top_banners.hpp"
#include "base/asio_executor.hpp"
#include "base/tests/test_support.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace velinto::window;
using velinto::workspace::ZUziSyncOffer;

TEST(TopBanners, OrderAndRules) {
  TopBannerInputs offer;
  offer.zuziSyncOffer = ZUziSyncOffer{ZUziSyncOffer::Kind::sessions, 2, 5};
  offer.effectiveZUziSyncMode = "ask";
  offer.zuziSyncNotice = "Synced 2 workspaces (5 tabs) from zuzi.";
  using B = std::vector<TopBanner>;
  EXPECT_EQ(topBanners(offer), B{TopBanner::zuziPrompt});

  auto manual = offer;
  manual.effectiveZUziSyncMode = "manual";  // no prompt: the notice shows instead
  EXPECT_EQ(topBanners(manual), B{TopBanner::zuziNotice});
  auto synced = offer;
  synced.zuziSyncedForActiveProfile = true;
  synced.zuziSyncNotice.reset();
  EXPECT_EQ(topBanners(synced), B{});
  auto both = manual;
  both.zuziSyncProblem = "zuzi could not be read.";
  EXPECT_EQ(topBanners(both), B{TopBanner::zuziError});  // the problem before the notice

  TopBannerInputs all = offer;
  all.readinessChecked = true;
  all.missingPermissions = {"microphone"};
  all.automaticDownload = true;
  all.notificationError = "Notifications are off.";
  EXPECT_EQ(topBanners(all), (B{TopBanner::zuziPrompt, TopBanner::permissions, TopBanner::modelDownload,
                                TopBanner::notificationFailure}));
  all.readinessSheetShown = true;
  EXPECT_EQ(topBanners(all).size(), 3u);

  EXPECT_EQ(effectiveZUziSyncMode("manual"), "manual");
  EXPECT_EQ(effectiveZUziSyncMode(""), "ask");
  EXPECT_EQ(effectiveZUziSyncMode("always"), "ask");
  EXPECT_EQ(zuziOfferText(ZUziSyncOffer{ZUziSyncOffer::Kind::sessions, 1, 1}),
            "zuzi has 1 workspace with 1 tab. Bring them into Velinto?");
}

namespace {

struct Window {
  base::testing::ScopedTempDir dir{"top-banners"};
  boost::asio::io_context io;
  std::unique_ptr<base::Executor> main = base::make_io_context_executor(io);
  std::unique_ptr<velinto::settings::DefaultsStore> defaults;
  std::unique_ptr<velinto::workspace::WorkspaceModel> model;
  std::unique_ptr<WindowState> state;
  velinto::settings::OrganizationProfile profile;
  int epoch = 0;
  bool failRead = false;

  Window() {
    ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    profile.id = base::Uuid::v4();
    profile.name = "Personal";
    profile.agentDir = (dir.path() / "agent").string();
    defaults = std::make_unique<velinto::settings::DefaultsStore>();
    velinto::workspace::WorkspaceServices services;
    // zuzi's tree: one workspace with one tab, or a read that fails.
    services.syncableWorkspaces = [this](auto&&...) {
      if (failRead) throw std::runtime_error("zuzi's control socket did not answer.");
      velinto::command::zuzi::Workspace w{base::Uuid::v4(), "From zuzi", false, {{{{base::Uuid::v4(), "agent", "terminal", false}}}}};
      return velinto::command::zuzi::SyncableWorkspaces{{w}, true};
    };
    services.resolveLiveZUziCwds = [](auto&&...) { return std::map<base::Uuid, std::string>{}; };
    velinto::terminal::TerminalHostServices host;
    host.loadSurfaces = [] { return std::optional<std::string>(); };
    model = std::make_unique<velinto::workspace::WorkspaceModel>(*main, *defaults, host, services);
    model->setVisibleProfile(profile);
    state = std::make_unique<WindowState>(*defaults);
  }
  ZUziBannerActions actions() {
    return ZUziBannerActions(*model, *state, [this] { return profile; }, [this] { return epoch; });
  }
  bool sync(bool includeSaved, bool persistAuto, std::function<void()> during = {}) {
    std::optional<bool> result;
    auto a = actions();
    a.syncZUzi(profile, includeSaved, persistAuto, [&](bool shown) { result = shown; });
    if (during) during();
    auto guard = boost::asio::make_work_guard(io);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!result && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(result.has_value());
    return result.value_or(false);
  }
};

}  // namespace

TEST(ZUziBannerActions, SyncPersistsTheModeAndEndsThePromptForThisLaunch) {
  Window w;
  w.state->setPane(CenterPane::board);
  EXPECT_TRUE(w.sync(false, true));
  EXPECT_EQ(w.state->storedZUziSyncMode(), "auto");
  EXPECT_TRUE(w.state->zuziPromptDismissedThisLaunch());
  EXPECT_EQ(w.state->pane(), CenterPane::chat);
  ASSERT_FALSE(w.model->workspaces().empty());
  EXPECT_EQ(w.model->workspaces().front().title, "From zuzi");
  EXPECT_TRUE(w.model->zuziSyncNotice().has_value());
}

TEST(ZUziBannerActions, AProfileChangeDuringTheSyncChangesNothing) {
  Window w;
  EXPECT_FALSE(w.sync(false, true, [&] { ++w.epoch; }));
  EXPECT_EQ(w.state->storedZUziSyncMode(), "");
  EXPECT_FALSE(w.state->zuziPromptDismissedThisLaunch());
}

TEST(ZUziBannerActions, FailureShowsTheProblemAndSkipRemembersOnlyWhenAsked) {
  Window w;
  w.failRead = true;
  EXPECT_FALSE(w.sync(true, true));
  ASSERT_TRUE(w.model->zuziSyncProblem().has_value());
  EXPECT_NE(w.model->zuziSyncProblem()->find("did not answer"), std::string::npos) << *w.model->zuziSyncProblem();
  EXPECT_EQ(w.state->storedZUziSyncMode(), "");
  auto a = w.actions();
  a.onDismiss();
  EXPECT_FALSE(w.model->zuziSyncProblem().has_value());

  a.onSkip();  // unticked: gone for this launch only
  EXPECT_TRUE(w.state->zuziPromptDismissedThisLaunch());
  EXPECT_EQ(w.state->storedZUziSyncMode(), "");
  Window next;  // the next launch
  next.state->setZUziPromptDoNotShowAgain(true);
  auto b = next.actions();
  b.onSkip();
  EXPECT_EQ(next.state->storedZUziSyncMode(), "manual");
}
