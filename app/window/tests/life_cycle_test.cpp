// The selected tab's identity keys and the window's life cycle: keyed work, the periodic
// loops on timers the test fires by hand, and the notifications the window answers.
#include "app/terminal/terminal_host.hpp"
#include "app/window/surface_identity.hpp"
#include "app/window/window_life_cycle.hpp"
#include "app/window/window_reload.hpp"
#include "base/tests/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>

using namespace velinto::window;
namespace conversation = velinto::conversation;

namespace {

constexpr const char* W = "6A1D3C55-0F4B-4E7C-9D2A-1B2C3D4E5F60";
constexpr const char* S = "0B9E8F7A-6C5D-4E3F-8A1B-2C3D4E5F6A7B";

SurfaceFacts selected() {
  SurfaceFacts f;
  f.surfaceKey = std::string(W) + "/" + S;
  f.selectedSurface = S;
  f.readEpoch = 3;
  f.profileEpoch = 1;
  f.showsActiveProfile = true;
  return f;
}

TEST(SurfaceIdentity, ConversationKeysFollowTheSelection) {
  const std::string ws = std::string(W) + "/" + S;
  auto codex = selected();
  codex.binding = ExternalBindingFacts{"codex", "E", "/src/app", true, "/usr/bin/codex"};
  auto noHarness = codex;
  noHarness.binding->harnessPath.reset();
  auto noAdapter = codex;
  noAdapter.binding->hasAdapter = false;
  auto saved = codex;
  saved.savedSessionOpen = true;
  SurfaceFacts none;
  none.surfaceKey = "-/-";

  const struct {
    const char* name;
    SurfaceFacts facts;
    std::string conversation;
  } kCases[] = {
      {"no binding", selected(), ws + "/3/1/true/-"},
      {"a bound Codex session", codex, ws + "/3/1/true/codex:E:/usr/bin/codex"},
      {"its harness not connected", noHarness, ws + "/3/1/true/codex:E:-"},
      {"a kind no adapter drives", noAdapter, ws + "/3/1/true/-"},
      {"a saved session open", saved, ws + "/3/1/true/-"},
      {"nothing selected", none, "-/-/0/0/false/-"},
  };
  for (const auto& c : kCases) EXPECT_EQ(conversationId(c.facts), c.conversation) << c.name;

  // The native model key extends it; a reload (the read epoch) changes all three keys.
  auto native = selected();
  native.conversation = {true, "sess-1", "sess-1", "/src/app", true, "anthropic", "claude-x", 2};
  native.smartRoutingEnabled = true;
  native.nativeModelRefresh = 4;
  EXPECT_EQ(nativeModelReadId(native), ws + "/3/1/true/-/sess-1/true/anthropic/claude-x/2/local-plus-hosted/true/false/4");
  native.conversation.journalModel.reset();
  native.routingMode = NativeRoutingMode::localOnly;
  EXPECT_EQ(nativeModelReadId(native), ws + "/3/1/true/-/sess-1/true/-/-/2/local-only/true/false/4");
  EXPECT_EQ(codebaseId(native), ws + "/3/1/true/-/sess-1//src/app");
  auto reloaded = native;
  reloaded.readEpoch = 4;
  EXPECT_NE(conversationId(reloaded), conversationId(native));
  EXPECT_NE(codebaseId(reloaded), codebaseId(native));
}

TEST(SurfaceIdentity, VerifiedFolderScopeAndVisibility) {
  auto facts = selected();
  facts.conversation = {true, "sess-1", "sess-1", " /src/app ", false, std::nullopt, std::nullopt, 0};
  EXPECT_EQ(verifiedSurfaceCwd(facts), (SurfaceCwd{S, 1, "sess-1", " /src/app "}));
  // The session recorded for the tab differs: the folder comes from the binding, or none.
  facts.conversation.sessionOfSelected = "older";
  EXPECT_EQ(verifiedSurfaceCwd(facts), std::nullopt);
  facts.binding = ExternalBindingFacts{"claude", "ext-9", "/src/other", true, std::nullopt};
  EXPECT_EQ(verifiedSurfaceCwd(facts), (SurfaceCwd{S, 1, "ext-9", "/src/other"}));
  facts.binding->cwd.clear();
  EXPECT_EQ(verifiedSurfaceCwd(facts), std::nullopt);
  facts.showsActiveProfile = false;
  EXPECT_EQ(verifiedSurfaceCwd(facts), std::nullopt);
  EXPECT_FALSE(isLive(facts));

  const struct {
    const char* name;
    CenterPane pane;
    bool terminal, saved;
    std::optional<std::string> type;
    bool visible;
  } kVisible[] = {
      {"chat", CenterPane::chat, false, false, std::nullopt, true},
      {"terminal tab", CenterPane::chat, false, false, "terminal", true},
      {"browser tab", CenterPane::chat, false, false, "browser", false},
      {"live terminal shown", CenterPane::chat, true, false, std::nullopt, false},
      {"saved session", CenterPane::chat, false, true, std::nullopt, false},
      {"board", CenterPane::board, false, false, std::nullopt, false},
  };
  for (const auto& c : kVisible) {
    SurfaceFacts f = selected();
    f.pane = c.pane;
    f.showingTerminal = c.terminal;
    f.savedSessionOpen = c.saved;
    f.selectedSurfaceType = c.type;
    EXPECT_EQ(liveConversationVisible(f), c.visible) << c.name;
  }

  const SurfaceScope profile{"/p/agent", "127.0.0.1:7777", "/p/q"};
  velinto::terminal::OwnedSurface native;
  native.agentDir = "/tab/agent";
  native.briselBind = "127.0.0.1:9";
  velinto::terminal::OwnedSurface plain;
  plain.briselBind = "127.0.0.1:8";
  plain.quenchetDir = "/tab/q";
  EXPECT_EQ(resolvedSurfaceScope(true, true, &native, true, profile), (SurfaceScope{"/tab/agent", "127.0.0.1:9", std::nullopt}));
  EXPECT_EQ(resolvedSurfaceScope(true, true, &plain, true, profile), (SurfaceScope{std::nullopt, "127.0.0.1:8", "/tab/q"}));
  EXPECT_EQ(resolvedSurfaceScope(true, true, nullptr, true, profile), SurfaceScope{});
  EXPECT_EQ(resolvedSurfaceScope(true, true, nullptr, false, profile), profile);  // a tab the app does not own
  EXPECT_EQ(resolvedSurfaceScope(false, true, &native, true, profile), profile);  // another profile shown
  EXPECT_EQ(resolvedSurfaceScope(true, false, &native, true, profile), profile);
}

// Timers fired by the test: each `after` is queued with its delay until fired or cancelled.
class ManualTimers : public conversation::MainTimers {
 public:
  struct Pending {
    std::chrono::milliseconds delay;
    std::function<void(bool)> fire;
    conversation::TaskRef task;
  };
  conversation::TaskRef after(std::chrono::milliseconds delay, std::function<void(bool)> fire) override {
    auto task = std::make_shared<conversation::ModelTask>();
    pending.push_back({delay, std::move(fire), task});
    return task;
  }
  // Fires every pending timer once (a cancelled one with true), in the order queued.
  void fireAll() {
    auto now = std::move(pending);
    pending.clear();
    for (auto& p : now) p.fire(p.task->cancelled());
  }
  std::vector<std::chrono::milliseconds> delays() const {
    std::vector<std::chrono::milliseconds> out;
    for (const auto& p : pending)
      if (!p.task->cancelled()) out.push_back(p.delay);
    return out;
  }
  std::deque<Pending> pending;
};

class WindowLifeCycleTest : public ::testing::Test {
 protected:
  WindowLifeCycleTest() {
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    defaults_ = std::make_unique<velinto::settings::DefaultsStore>();
    state_ = std::make_unique<WindowState>(*defaults_);
    hooks_.syncSettings = [this](std::function<void()> done) {
      log_.push_back("settings");
      done();
    };
    hooks_.controlPass = [this](bool zuzi, std::function<void()> done) {
      log_.push_back(zuzi ? "control+zuzi" : "control");
      done();
    };
    hooks_.refreshTelemetry = [this](std::optional<int> pid, base::CancelToken, std::function<void()> done) {
      log_.push_back("telemetry " + (pid ? std::to_string(*pid) : std::string("-")));
      done();
    };
    hooks_.bindConversation = [this](const base::CancelToken& cancel) {
      bindings_.push_back(cancel);
      log_.push_back("bind");
    };
    hooks_.appIsActive = [this] { return active_; };
    hooks_.requestSettingsTab = [this](std::string_view tab) { log_.push_back("tab " + std::string(tab)); };
  }
  std::vector<std::string> takeLog() { return std::exchange(log_, {}); }

  base::testing::ScopedTempDir dir_{"window-life"};
  std::unique_ptr<velinto::settings::DefaultsStore> defaults_;
  std::unique_ptr<WindowState> state_;
  ManualTimers timers_;
  WindowLifeCycleHooks hooks_;
  std::vector<std::string> log_;
  std::vector<base::CancelToken> bindings_;
  bool active_ = true;
};

using Log = std::vector<std::string>;
using namespace std::chrono_literals;

TEST_F(WindowLifeCycleTest, LoopsRunInPassesWithTheirPeriods) {
  WindowLifeCycle life(*state_, timers_, hooks_);
  life.updateKeys(true, S, 42, "k1");  // before the window shows: nothing
  EXPECT_TRUE(takeLog().empty());
  life.start();
  EXPECT_EQ(takeLog(), (Log{"settings", "control+zuzi"}));  // both loops run a pass at once
  EXPECT_EQ(timers_.delays(), (std::vector{2000ms, 2000ms}));
  for (int pass = 1; pass <= 6; ++pass) timers_.fireAll();
  // zuzi activity on the first pass and every third after it.
  EXPECT_EQ(takeLog(), (Log{"settings", "control", "settings", "control", "settings", "control+zuzi", "settings",
                            "control", "settings", "control", "settings", "control+zuzi"}));
  EXPECT_EQ(life.controlPasses(), 7);

  // A pass whose work is still running holds the next wait back: passes never overlap.
  std::function<void()> slowDone;
  hooks_.controlPass = [&](bool, std::function<void()> done) { slowDone = std::move(done); };
  WindowLifeCycle slow(*state_, timers_, hooks_);
  timers_.pending.clear();
  slow.start();
  takeLog();
  EXPECT_EQ(timers_.delays(), (std::vector{2000ms}));  // only the settings loop waits
  slowDone();
  EXPECT_EQ(timers_.delays(), (std::vector{2000ms, 2000ms}));

  // Stopping cancels every wait; a late timer does nothing.
  slow.stop();
  life.stop();
  timers_.fireAll();
  EXPECT_TRUE(takeLog().empty());
  EXPECT_TRUE(timers_.delays().empty());
}

TEST_F(WindowLifeCycleTest, KeyedWorkRestartsOnlyWhenItsKeyChanges) {
  WindowLifeCycle life(*state_, timers_, hooks_, {.settings = 2000ms, .control = 2000ms, .telemetry = 3000ms});
  life.start();
  takeLog();
  timers_.pending.clear();

  // Meters needed: an immediate refresh, then one every 3 s while the app is active.
  life.updateKeys(true, S, 42, "k1");
  EXPECT_EQ(takeLog(), (Log{"telemetry 42", "bind"}));
  EXPECT_EQ(timers_.delays(), (std::vector{3000ms}));
  life.updateKeys(true, S, 42, "k1");  // equal keys: nothing restarts
  EXPECT_TRUE(takeLog().empty());
  EXPECT_EQ(timers_.delays().size(), 1u);
  timers_.fireAll();
  EXPECT_EQ(takeLog(), (Log{"telemetry 42"}));
  active_ = false;  // in the background the loop waits but does not refresh
  timers_.fireAll();
  timers_.fireAll();
  EXPECT_TRUE(takeLog().empty());
  EXPECT_EQ(timers_.delays(), (std::vector{3000ms}));

  // Another process: the old wait is cancelled and the new key refreshes once at once,
  // even in the background; the conversation key is unchanged.
  life.updateKeys(true, S, 43, "k1");
  EXPECT_EQ(takeLog(), (Log{"telemetry 43"}));
  EXPECT_EQ(timers_.delays(), (std::vector{3000ms}));
  // Meters no longer needed: no refresh at all, and no wait left.
  life.updateKeys(false, S, 43, "k1");
  EXPECT_TRUE(takeLog().empty());
  EXPECT_TRUE(timers_.delays().empty());

  // A new conversation key cancels the binding of the old one.
  ASSERT_EQ(bindings_.size(), 1u);
  life.updateKeys(false, S, 43, "k2");
  EXPECT_EQ(takeLog(), (Log{"bind"}));
  ASSERT_EQ(bindings_.size(), 2u);
  EXPECT_TRUE(bindings_[0].cancelled());
  EXPECT_FALSE(bindings_[1].cancelled());
  life.stop();
  EXPECT_TRUE(bindings_[1].cancelled());
}

TEST_F(WindowLifeCycleTest, NotificationsAndThePaneRules) {
  WindowLifeCycle life(*state_, timers_, hooks_);
  const struct {
    const char* name;
    CenterPane after;
  } kPosts[] = {
      {"velinto.toggleSettings", CenterPane::settings}, {"velinto.toggleSettings", CenterPane::chat},
      {"velinto.openGuide", CenterPane::guide},         {"velinto.openGuide", CenterPane::chat},
      {"velinto.openMonitor", CenterPane::monitor},     {"velinto.openMonitor", CenterPane::monitor},
      {"velinto.openSyncSettings", CenterPane::settings},
  };
  for (const auto& c : kPosts) {
    EXPECT_TRUE(life.receive(c.name));
    EXPECT_EQ(state_->pane(), c.after) << c.name;
  }
  EXPECT_EQ(takeLog(), (Log{"tab general"}));
  EXPECT_FALSE(life.receive("velinto.unknown"));

  // Back to chat raises the native model refresh; leaving it in a narrow window hides
  // the inspector, in a wide one it does not.
  const int refresh = life.nativeModelRefresh();
  state_->setPane(CenterPane::chat);
  EXPECT_EQ(life.nativeModelRefresh(), refresh + 1);
  life.setWindowWidth(1200);
  state_->setPane(CenterPane::board);
  EXPECT_EQ(state_->inspectorOverride(), std::nullopt);
  state_->setPane(CenterPane::chat);
  life.setWindowWidth(700);
  state_->setPane(CenterPane::skills);
  EXPECT_EQ(state_->inspectorOverride(), false);
  EXPECT_EQ(life.nativeModelRefresh(), refresh + 2);
}

TEST(WindowReload, ZUziOptions) {
  const struct {
    const char* mode;
    bool dismissed;
    ZUziReloadOptions want;
  } kCases[] = {
      {"auto", false, {true, true}},  {"auto", true, {true, false}},    {"ask", false, {false, true}},
      {"ask", true, {false, false}},  {"manual", false, {false, false}},
  };
  for (const auto& c : kCases) EXPECT_EQ(zuziReloadOptions(c.mode, c.dismissed), c.want) << c.mode << c.dismissed;
}

TEST_F(WindowLifeCycleTest, ReloadRunsItsStepsInOrderAndPrunesOnlyAfterAGoodRead) {
  struct Read {
    const char* name;
    bool failed;
    bool workspaces;
    bool pruned;
  } kReads[] = {{"a good read", false, true, true}, {"a read error", true, true, false}, {"no workspace", false, false, false}};
  for (const auto& r : kReads) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> steps;
    std::function<void()> pendingWorkspaces;
    ReloadSteps s;
    s.effectiveZUziMode = "auto";
    s.refreshWorkspaces = [&](ZUziReloadOptions o, std::function<void()> done) {
      steps.push_back(std::string("workspaces auto=") + (o.autoSync ? "1" : "0") + " probe=" + (o.probeOffer ? "1" : "0"));
      pendingWorkspaces = std::move(done);  // finishes later: nothing else may start meanwhile
    };
    s.refreshReadiness = [&](std::function<void()> done) { steps.push_back("readiness"); done(); };
    s.workspaceReadFailed = [&] { return r.failed; };
    s.hasWorkspaces = [&] { return r.workspaces; };
    s.retainedSurfaces = [] { return std::set<std::string>{"S1", "S2"}; };
    s.pruneSurfaces = [&](const std::set<std::string>& live) { steps.push_back("prune " + std::to_string(live.size())); };
    s.refreshTeam = [&](std::function<void()> done) { steps.push_back("team"); done(); };
    s.syncExternalSession = [&](std::function<void()> done) { steps.push_back("external"); done(); };
    const int epoch = state_->readEpoch();
    bool finished = false;
    reloadWindow(*state_, s, [&] { finished = true; });
    EXPECT_EQ(steps, (Log{"workspaces auto=1 probe=1"}));
    EXPECT_EQ(state_->readEpoch(), epoch);
    pendingWorkspaces();
    Log want{"workspaces auto=1 probe=1", "readiness"};
    if (r.pruned) want.push_back("prune 2");
    want.insert(want.end(), {"team", "external"});
    EXPECT_EQ(steps, want);
    EXPECT_TRUE(finished);
    EXPECT_EQ(state_->readEpoch(), epoch + 1);
  }
}

}  // namespace
