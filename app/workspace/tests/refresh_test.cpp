#include <gtest/gtest.h>

#include <condition_variable>
#include <random>

#include "app/command/saved_workspaces.hpp"
#include "app/workspace/session_inventory.hpp"
#include "app/workspace/tests/model_fixture.hpp"

using namespace velinto::workspace;
using namespace velinto::workspace::testing;
namespace fs = std::filesystem;
namespace zuzi = velinto::command::zuzi;

// ---- The session inventory ----

TEST(SessionInventory, TheNewestEntryOfATabGivesItsFolder) {
  const std::string tab = "00000000-0000-4000-8000-0000000000AA";
  const struct {
    const char* name;
    std::string json;
    std::map<base::Uuid, std::string> want;
  } kCases[] = {
      {"later stamp wins, listed first",
       R"({"sessions":{"a":{"cwd":"/new","surfaceId":")" + tab + R"(","updated_at":"2026-01-02T00:00:00Z"},
                       "b":{"cwd":"/old","surfaceId":")" + tab + R"(","updated_at":"2026-01-01T00:00:00Z"}}})",
       {{U("AA"), "/new"}}},
      {"later stamp wins, listed last",
       R"({"sessions":{"b":{"cwd":"/old","surfaceId":")" + tab + R"(","updated_at":"2026-01-01T00:00:00Z"},
                       "a":{"cwd":"/new","surfaceId":")" + tab + R"(","updated_at":"2026-01-02T00:00:00Z"}}})",
       {{U("AA"), "/new"}}},
      {"equal stamps: the later entry", R"({"sessions":{"a":{"cwd":"/one","surfaceId":")" + tab +
                                            R"("},"b":{"cwd":"/two","surfaceId":")" + tab + R"("}}})",
       {{U("AA"), "/two"}}},
      {"zuzi surface id before surfaceId, bound_at as stamp",
       R"({"sessions":{"a":{"cwd":" /z \n","surfaceId":"00000000-0000-4000-8000-0000000000BB","zuzi":{"surface_id":")" +
           tab + R"(","bound_at":"2"}}}})",
       {{U("AA"), "/z"}}},
      {"blank folder ignored", R"({"sessions":{"a":{"cwd":"   ","surfaceId":")" + tab + R"("}}})", {}},
      {"no tab id: derived from the session id", R"({"sessions":{"k":{"cwd":"/d","sessionId":"s-1"}}})",
       {{zuzi::deterministicUUID("surface:s-1"), "/d"}}},
      {"no session id: the key", R"({"sessions":{"k2":{"cwd":"/d","surfaceId":"not-a-uuid"}}})",
       {{zuzi::deterministicUUID("surface:k2"), "/d"}}},
      {"wrong types count as absent", R"({"sessions":{"k":{"cwd":7},"m":{"cwd":"/m","sessionId":5,"surfaceId":[]}}})",
       {{zuzi::deterministicUUID("surface:m"), "/m"}}},
      {"sessions not an object of objects", R"({"sessions":{"k":{"cwd":"/d"},"x":1}})", {}},
      {"not an object", R"([1,2])", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseSessionInventory(c.json), c.want);
  }
}

TEST(SessionInventory, RandomAndTruncatedInputNeverThrows) {
  const std::string valid =
      R"({"sessions":{"a":{"cwd":"/x","sessionId":"s","zuzi":{"surface_id":"00000000-0000-4000-8000-0000000000AA","bound_at":"1"},"updated_at":"2"}}})";
  std::mt19937 rng(18);
  for (size_t cut = 0; cut <= valid.size(); ++cut) EXPECT_NO_THROW(parseSessionInventory(valid.substr(0, cut)));
  for (int i = 0; i < 2000; ++i) {
    std::string s = valid;
    for (int k = 0; k < 4; ++k) s[rng() % s.size()] = static_cast<char>(rng() % 256);
    EXPECT_NO_THROW(parseSessionInventory(s));
  }
}

// ---- Refresh and synchronisation against the fake zuzi tool ----

namespace {

std::string surfaceJson(const base::Uuid& id) {
  return R"({"id":")" + id.str() + R"(","title":"t","type":"terminal","selected":false})";
}

// zuzi's tree with the given workspaces (id → tab ids); the first one is zuzi's selected.
std::string treeJson(const std::vector<std::pair<base::Uuid, std::vector<base::Uuid>>>& workspaces) {
  std::string out = R"({"windows":[{"workspaces":[)";
  for (size_t i = 0; i < workspaces.size(); ++i) {
    if (i) out += ",";
    out += R"({"id":")" + workspaces[i].first.str() + R"(","title":"zuzi )" + std::to_string(i) +
           R"(","selected":)" + (i == 0 ? "true" : "false") + R"(,"panes":[{"surfaces":[)";
    for (size_t k = 0; k < workspaces[i].second.size(); ++k)
      out += (k ? "," : "") + surfaceJson(workspaces[i].second[k]);
    out += "]}]}";
  }
  return out + "]}]}";
}

struct ZUziFixture : ModelFixture {
  fs::path tree = dir / "tree.json";
  std::vector<std::string> launchedIn;
  ZUziFixture() {
    const fs::path bundle = dir / "zuzi.app";
    fs::create_directories(bundle / "Contents/Resources/bin");
    fs::copy_file(fs::path(VELINTO_SOURCE_DIR) / "testing/fake-zuzi/zuzi", bundle / "Contents/Resources/bin/zuzi");
    ::setenv("ZUZI_SOCKET_PATH", tree.c_str(), 1);
    zuzi::setRunningApplicationsSource([bundle] {
      return std::vector<zuzi::RunningApplication>{{"com.zuziterm.app", bundle, false}};
    });
    base::testing::write_file(tree, treeJson({}));
    services.launchNativeSession = [this](const std::string& workspaceId, const std::string& cwd,
                                          const std::optional<std::string>& agentDir, const std::optional<std::string>&,
                                          const std::optional<std::string>&) {
      launchedIn.push_back(cwd);
      OwnedSurface s = tab(base::Uuid::v4(), *base::Uuid::parse(workspaceId), "velinto");
      s.agentDir = agentDir;
      model->host().reopen(s);
      return s.id;
    };
  }
  ~ZUziFixture() {
    zuzi::setRunningApplicationsSource({});
    ::unsetenv("ZUZI_SOCKET_PATH");
  }
  void refresh(bool autoSync, bool probe, const OrganizationProfile* p = nullptr) {
    bool done = false;
    model->refresh(p ? *p : profile, autoSync, probe, [&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }));
  }
  bool sync(bool selectSynced, bool includeSaved) {
    std::optional<bool> result;
    model->syncFromZUzi(profile, selectSynced, includeSaved, [&](bool r) { result = r; });
    EXPECT_TRUE(runUntil([&] { return result.has_value(); }));
    return result.value_or(false);
  }
};

}  // namespace

TEST(WorkspaceRefresh, AutoSyncMirrorsZUziWithTheInventorysFolders) {
  ZUziFixture f;
  f.records = {f.tab(U("01"), U("A0"))};
  base::testing::write_file(f.tree, treeJson({{U("C0"), {U("11"), U("01")}}, {U("D0"), {U("12")}}}));
  fs::create_directories(f.dir / "agent" / "state");
  base::testing::write_file(f.dir / "agent" / "state" / "pi-sessions.json",
                            R"({"sessions":{"s":{"cwd":"/work/api","surfaceId":")" + U("11").str() + R"("}}})");
  auto& m = f.make(false);
  f.refresh(true, false);
  EXPECT_EQ(titles(m.workspaces()), (std::vector<std::string>{"Workspace 2", "zuzi 0", "zuzi 1"}));
  EXPECT_EQ(tabIds(m.workspaces()[1]), std::vector<base::Uuid>{U("11")});  // the owned tab is not mirrored
  EXPECT_EQ(m.surfaceCwd(U("11")), "/work/api");
  EXPECT_EQ(m.executorBindingsRevision(), 1);
  EXPECT_FALSE(m.loading());
  EXPECT_FALSE(m.zuziSyncProblem());
  EXPECT_TRUE(f.launchedIn.empty());

  // Neither synchronised nor asked: zuzi is not read and the mirror goes away.
  fs::remove(f.tree.string() + ".args");
  f.refresh(false, false);
  EXPECT_FALSE(fs::exists(f.tree.string() + ".args"));
  EXPECT_EQ(titles(m.workspaces()), std::vector<std::string>{"Workspace 2"});
}

TEST(WorkspaceRefresh, AProbeOffersWhatZUziHoldsBeyondTheAppsOwnTabs) {
  ZUziFixture f;
  f.records = {f.tab(U("01"), U("A0"))};
  base::testing::write_file(f.tree, treeJson({{U("C0"), {U("11"), U("12")}}, {U("D0"), {U("13"), U("01")}}}));
  auto& m = f.make(false);
  f.refresh(false, true);
  ASSERT_TRUE(m.zuziSyncOffer());
  EXPECT_EQ(*m.zuziSyncOffer(), (ZUziSyncOffer{ZUziSyncOffer::Kind::sessions, 2, 3}));
  EXPECT_EQ(titles(m.workspaces()), std::vector<std::string>{"Workspace 2"});  // nothing mirrored yet

  base::testing::write_file(f.tree, treeJson({{U("C0"), {U("01")}}}));  // only the app's own tab
  f.refresh(false, true);
  EXPECT_FALSE(m.zuziSyncOffer());

  base::testing::write_file(f.tree.string() + ".fail", "");
  f.refresh(true, false);
  EXPECT_TRUE(m.zuziSyncProblem());
  EXPECT_EQ(titles(m.workspaces()), std::vector<std::string>{"Workspace 2"});
}

TEST(WorkspaceRefresh, ConsentNeededBecomesTheAppIsOpenOffer) {
  ZUziFixture f;
  f.services.syncableWorkspaces = [](const std::optional<std::string>&, const std::set<base::Uuid>&, bool,
                                     bool askForAutomation) -> zuzi::SyncableWorkspaces {
    EXPECT_FALSE(askForAutomation);  // a background refresh never asks
    throw zuzi::NeedsAutomationConsent();
  };
  auto& m = f.make(false);
  f.refresh(false, true);
  EXPECT_EQ(m.zuziSyncOffer(), (ZUziSyncOffer{ZUziSyncOffer::Kind::appIsOpen, 0, 0}));
  EXPECT_FALSE(m.zuziSyncProblem());
}

TEST(WorkspaceRefresh, EachProfileGetsItsSelectionBackAndAnEmptyOneAStarterSession) {
  ZUziFixture f;
  f.records = {f.tab(U("01"), U("A0")), f.tab(U("02"), U("A0"))};
  auto& m = f.make(false);
  f.refresh(false, false);
  m.setSelectedSurface(U("02"));

  OrganizationProfile work;
  work.id = U("F2");
  work.name = "Work";
  work.agentDir = (f.dir / "work-agent").string();
  fs::create_directories(*work.agentDir);
  ::setenv("HOME", f.dir.path().c_str(), 1);
  f.refresh(false, false, &work);
  EXPECT_EQ(f.launchedIn, std::vector<std::string>{f.dir.path().string()});  // its starter session
  ASSERT_EQ(m.workspaces().size(), 1u);
  EXPECT_EQ(m.workspaces()[0].title, "Workspace");

  f.refresh(false, false);  // back to the first profile
  EXPECT_EQ(m.selected(), U("A0"));
  EXPECT_EQ(m.selectedSurface(), U("02"));
  EXPECT_EQ(f.launchedIn.size(), 1u);  // it has tabs: no starter

  // The user closed the work profile's workspaces: it stays empty.
  f.refresh(false, false, &work);
  m.closeWorkspace(m.workspaces()[0].id, work, nullptr);
  f.refresh(false, false);
  f.refresh(false, false, &work);
  EXPECT_TRUE(m.workspaces().empty());
  EXPECT_EQ(f.launchedIn.size(), 1u);
}

TEST(ZUziSync, NoticesCountWhatWasSyncedAndDisconnectDropsIt) {
  ZUziFixture f;
  f.records = {f.tab(U("01"), U("A0"))};
  base::testing::write_file(f.tree, treeJson({{U("C0"), {U("11"), U("12")}}, {U("D0"), {U("13")}}}));
  auto& m = f.make(false);
  EXPECT_TRUE(f.sync(true, false));  // before any refresh: makes the profile visible
  EXPECT_EQ(m.zuziSyncNotice(), "Synced 2 workspaces (3 tabs) from zuzi.");
  EXPECT_EQ(m.selected(), U("C0"));  // zuzi's selected workspace
  EXPECT_TRUE(m.isZUziSynced(f.profile));

  // Synchronised: a plain refresh reads zuzi again.
  base::testing::write_file(f.tree, treeJson({{U("D0"), {U("13")}}}));
  f.refresh(false, false);
  EXPECT_EQ(titles(m.workspaces()), (std::vector<std::string>{"Workspace 2", "zuzi 0"}));
  EXPECT_TRUE(f.sync(false, false));
  EXPECT_EQ(m.zuziSyncNotice(), "Synced 1 workspace (1 tab) from zuzi.");

  bool done = false;
  m.disconnectZUziSync(f.profile, [&] { done = true; });
  ASSERT_TRUE(f.runUntil([&] { return done; }));
  EXPECT_EQ(titles(m.workspaces()), std::vector<std::string>{"Workspace 2"});
  EXPECT_FALSE(m.zuziSyncNotice());

  base::testing::write_file(f.tree, treeJson({}));
  EXPECT_TRUE(f.sync(false, false));
  EXPECT_EQ(m.zuziSyncNotice(), "No live zuzi workspaces.");
  EXPECT_FALSE(m.isZUziSynced(f.profile));
  EXPECT_TRUE(f.sync(false, true));
  EXPECT_EQ(m.zuziSyncNotice(), "No live zuzi workspaces or saved sessions for this profile.");

  auto other = f.profile;
  other.name = "Other";
  std::optional<bool> refused;
  m.syncFromZUzi(other, true, true, [&](bool r) { refused = r; });
  EXPECT_EQ(refused, false);
}

TEST(ZUziSync, ASecondSyncOrARefreshOfTheSameProfileWaitsForTheRunningOne) {
  ZUziFixture f;
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  f.services.syncableWorkspaces = [&](const std::optional<std::string>&, const std::set<base::Uuid>&, bool,
                                      bool) -> zuzi::SyncableWorkspaces {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return release; });
    return {{mirrored(U("C0"), "zuzi", {U("11")})}, true};
  };
  auto& m = f.make(false);
  std::optional<bool> first, second;
  m.syncFromZUzi(f.profile, false, false, [&](bool r) { first = r; });
  const int generation = m.refreshGeneration();
  m.syncFromZUzi(f.profile, false, false, [&](bool r) { second = r; });
  EXPECT_EQ(second, false);
  bool refreshed = false;
  m.refresh(f.profile, true, true, [&] { refreshed = true; });
  EXPECT_TRUE(refreshed);  // returned at once
  EXPECT_EQ(m.refreshGeneration(), generation);
  EXPECT_TRUE(m.loading());
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(f.runUntil([&] { return first.has_value(); }));
  EXPECT_EQ(first, true);
  EXPECT_FALSE(m.loading());
  EXPECT_EQ(m.zuziSyncNotice(), "Synced 1 workspace (1 tab) from zuzi.");
}

TEST(ZUziSync, ARefreshOfAnotherProfileDropsTheRunningSyncsResult) {
  ZUziFixture f;
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  f.services.syncableWorkspaces = [&](const std::optional<std::string>&, const std::set<base::Uuid>&, bool,
                                      bool) -> zuzi::SyncableWorkspaces {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return release; });
    return {{mirrored(U("C0"), "zuzi", {U("11")})}, true};
  };
  auto& m = f.make(false);
  std::optional<bool> synced;
  m.syncFromZUzi(f.profile, false, false, [&](bool r) { synced = r; });
  OrganizationProfile work = f.profile;
  work.id = U("F2");
  bool refreshed = false;
  m.refresh(work, false, false, [&] { refreshed = true; });
  ASSERT_TRUE(f.runUntil([&] { return refreshed; }));
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(f.runUntil([&] { return synced.has_value(); }));
  EXPECT_EQ(synced, false);
  EXPECT_FALSE(m.zuziSyncNotice());
  EXPECT_FALSE(m.isZUziSynced(work));
  EXPECT_FALSE(m.loading());
}
