#include <gtest/gtest.h>

#include "app/workspace/tests/model_fixture.hpp"

using namespace velinto::workspace;
using namespace velinto::workspace::testing;

namespace {

// Counts the notifications of each field.
struct Notes {
  std::map<Field, int> count;
  base::Subscription sub;
  explicit Notes(WorkspaceModel& m) : sub(m.onChanged([this](Field f) { ++count[f]; })) {}
  int operator[](Field f) const { return count.contains(f) ? count.at(f) : 0; }
};

}  // namespace

TEST(WorkspaceModelState, NewModelIsEmptyAndStampsItsTelemetry) {
  ModelFixture f;
  const auto before = std::chrono::system_clock::now();
  auto& m = f.make(false);
  EXPECT_TRUE(m.workspaces().empty());
  EXPECT_FALSE(m.selected());
  EXPECT_FALSE(m.selectedSurface());
  EXPECT_FALSE(m.loading());
  EXPECT_FALSE(m.visibleProfile());
  EXPECT_GE(m.telemetry().sampledAt, before);
  EXPECT_LE(m.telemetry().sampledAt, std::chrono::system_clock::now());
  EXPECT_TRUE(m.telemetry().surfaces.empty());
}

TEST(WorkspaceModelState, SurfaceCwdPrefersTheHostThenTheObservedThenTheInventory) {
  ModelFixture f;
  auto withCwd = f.tab(U("01"), U("A0"));
  withCwd.cwd = "/host";
  f.records = {withCwd, f.tab(U("02"), U("A0"))};
  auto& m = f.make();
  m.setDiscoveredWorkspaces({mirrored(U("B0"), "zuzi", {U("03"), U("04")})});
  m.setDiscoveredSurfaceCwds({{U("01"), "/found"}, {U("02"), "/found"}, {U("03"), "/found"}, {U("04"), "/found"}});
  m.noteObservedSurfaceCwd(U("01"), "/seen");
  m.noteObservedSurfaceCwd(U("02"), "/seen");
  m.noteObservedSurfaceCwd(U("03"), "/seen");
  const struct {
    const char* name;
    std::optional<base::Uuid> id;
    std::optional<std::string> want;
  } kCases[] = {
      {"no id", std::nullopt, std::nullopt},
      {"host record with a folder", U("01"), "/host"},
      {"host record without a folder", U("02"), "/seen"},
      {"observed over discovered", U("03"), "/seen"},
      {"discovered only", U("04"), "/found"},
      {"unknown", U("05"), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m.surfaceCwd(c.id), c.want);
  }
}

TEST(WorkspaceModelObservation, GuardedFieldsStaySilentOnEqualWritesAndTheListAlwaysNotifies) {
  ModelFixture f;
  f.records = {f.tab(U("01"), U("A0"))};
  auto& m = f.make();
  Notes notes(m);
  m.setSelected(m.selected());
  m.setSelectedSurface(m.selectedSurface());
  m.setError(std::nullopt);
  m.setZUziSyncNotice(std::nullopt);
  m.setVisibleProfile(f.profile);
  m.setExecutorBindingsRevision(0);
  m.leaseMoves()[U("01")] = LeaseMove{"t", "s", 1, std::nullopt};
  EXPECT_TRUE(notes.count.empty());

  m.publishWorkspaces();  // same sources, same list: still announced
  EXPECT_EQ(notes[Field::workspaces], 1);
  EXPECT_EQ(notes[Field::selected], 0);

  m.setError("x");
  m.setError("x");
  EXPECT_EQ(notes[Field::error], 1);
  auto renamed = f.profile;
  renamed.name = "Renamed";
  m.setVisibleProfile(renamed);
  EXPECT_EQ(notes[Field::visibleProfile], 1);
}

TEST(WorkspaceModelDerived, CurrentWorkspaceSurfaceAndProfileTests) {
  ModelFixture f;
  f.records = {f.tab(U("01"), U("A0")), f.tab(U("02"), U("B0"))};
  auto& m = f.make();
  ASSERT_EQ(m.workspaces().size(), 2u);
  ASSERT_NE(m.workspace(), nullptr);
  EXPECT_EQ(m.workspace()->id, U("A0"));
  ASSERT_NE(m.surface(), nullptr);
  EXPECT_EQ(m.surface()->id, U("01"));

  m.setSelectedSurface(U("02"));  // a tab of the other workspace
  EXPECT_EQ(m.surface(), nullptr);
  m.setSelected(U("C0"));  // a workspace that is not listed
  EXPECT_EQ(m.workspace(), nullptr);
  EXPECT_EQ(m.surface(), nullptr);

  auto other = f.profile;
  other.name = "Work";
  EXPECT_TRUE(m.showsProfile(f.profile));
  EXPECT_FALSE(m.showsProfile(other));
  other = f.profile;
  other.agentDir = "/elsewhere";
  EXPECT_FALSE(m.showsProfile(other));
  EXPECT_FALSE(m.isZUziSynced(f.profile));
  m.setDiscoveredWorkspaces({mirrored(U("D0"), "zuzi", {U("09")})});
  EXPECT_TRUE(m.isZUziSynced(f.profile));

  ModelFixture empty;
  EXPECT_FALSE(empty.make(false).showsProfile(empty.profile));
}

// ---- Selection and navigation ----

namespace {

// One owned workspace A0 with `n` tabs 01..; the first tab selected after publishing.
WorkspaceModel& tabsModel(ModelFixture& f, int n) {
  for (int i = 1; i <= n; ++i) {
        f.records.push_back(f.tab(N(i), U("A0")));
  }
  return f.make();
}

int selectedPosition(const WorkspaceModel& m) {
  auto ids = tabIds(*m.workspace());
  for (size_t i = 0; i < ids.size(); ++i)
    if (m.selectedSurface() == ids[i]) return static_cast<int>(i);
  return -1;
}

}  // namespace

TEST(WorkspaceSelection, SelectTabStepsAndNumbers) {
  const struct {
    const char* name;
    int tabs;
    std::optional<int> start;  // position selected first; none: no tab selected
    std::optional<int> offset, index;
    int want;  // position afterwards, -1 for none
  } kCases[] = {
      {"next wraps to the first", 3, 2, 1, std::nullopt, 0},
      {"previous wraps to the last", 3, 0, -1, std::nullopt, 2},
      {"next from no selection is the second", 3, std::nullopt, 1, std::nullopt, 1},
      {"next with one tab stays", 1, std::nullopt, 1, std::nullopt, 0},
      {"index 8 of three is the last", 3, 0, std::nullopt, 8, 2},
      {"index 5 of three does nothing", 3, 1, std::nullopt, 5, 1},
      {"index 8 of twelve is the ninth", 12, 0, std::nullopt, 8, 8},
      {"index 7 of twelve is the eighth", 12, 0, std::nullopt, 7, 7},
      {"index wins over offset", 3, 0, 1, 2, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ModelFixture f;
    auto& m = tabsModel(f, c.tabs);
    if (c.start) {
      m.setSelectedSurface(tabIds(*m.workspace())[static_cast<size_t>(*c.start)]);
    } else {
      m.setSelectedSurface(std::nullopt);
    }
    m.selectTab(c.offset, c.index);
    EXPECT_EQ(selectedPosition(m), c.want);
    EXPECT_EQ(m.selected(), U("A0"));
  }
}

TEST(WorkspaceSelection, SelectWorkspaceAndSelectPickTheFrontmostTab) {
  ModelFixture f;
  f.records = {f.tab(U("01"), U("A0")), f.tab(U("02"), U("B0")), f.tab(U("03"), U("B0"))};
  auto& m = f.make();
  auto flagged = mirrored(U("C0"), "zuzi", {U("11"), U("12")});
  flagged.panes.front().surfaces[1].selected = true;
  m.setDiscoveredWorkspaces({flagged, mirrored(U("D0"), "bare", {})});
  m.publishWorkspaces();
  ASSERT_EQ(titles(m.workspaces()), (std::vector<std::string>{"Workspace 2", "Workspace 3", "zuzi"}));

  m.setSelected(std::nullopt);
  m.selectWorkspace(1, std::nullopt);
  EXPECT_EQ(m.selected(), U("B0"));
  EXPECT_EQ(m.selectedSurface(), U("02"));
  m.selectWorkspace(1, std::nullopt);
  EXPECT_EQ(m.selectedSurface(), U("12"));  // the zuzi-frontmost tab
  m.selectWorkspace(std::nullopt, 8);
  EXPECT_EQ(m.selected(), U("C0"));
  m.select(Workspace{U("E0"), "empty", false, {}});
  EXPECT_EQ(m.selected(), U("E0"));
  EXPECT_FALSE(m.selectedSurface());
}

TEST(WorkspaceSelection, SelectSessionSurfaceFollowsMovedTabsAndRefusesOthers) {
  ModelFixture f;
  f.records = {f.tab(U("01"), U("A0")), f.tab(U("02"), U("B0"))};
  auto& m = f.make();
  m.setDiscoveredWorkspaces({mirrored(U("C0"), "zuzi", {U("11")}), mirrored(U("D0"), "zuzi 2", {U("11")})});
  m.publishWorkspaces();
  ASSERT_TRUE(m.host().moveSurface(U("01").str_upper(), U("A0").str_upper(), U("B0").str_upper()));
  m.publishWorkspaces();
  const auto selectedBefore = std::make_pair(m.selected(), m.selectedSurface());

  EXPECT_FALSE(m.selectSessionSurface("not a uuid", U("01").str()));
  EXPECT_FALSE(m.selectSessionSurface(U("B0").str(), std::nullopt));
  // Listed first in C0, asked for D0, and the app does not own it: refused.
  EXPECT_FALSE(m.selectSessionSurface(U("D0").str(), U("11").str()));
  EXPECT_EQ(std::make_pair(m.selected(), m.selectedSurface()), selectedBefore);

  // Moved from A0 to B0: asking for A0 finds it in B0.
  EXPECT_TRUE(m.selectSessionSurface(U("A0").str(), U("01").str_upper()));
  EXPECT_EQ(m.selected(), U("B0"));
  EXPECT_EQ(m.selectedSurface(), U("01"));
}

TEST(WorkspaceSelection, HomeIsTheWorkspaceTitledTavrelInAnyCase) {
  ModelFixture f;
  f.records = {f.tab(U("01"), U("A0"))};
  auto& m = f.make();
  m.setDiscoveredWorkspaces({mirrored(U("C0"), "Other", {U("11")})});
  m.publishWorkspaces();
  m.selectHome();
  EXPECT_EQ(m.selected(), U("A0"));
  m.setDiscoveredWorkspaces({mirrored(U("C0"), "Other", {U("11")}), mirrored(U("D0"), "tAVREL", {U("12")})});
  m.publishWorkspaces();
  m.selectHome();
  EXPECT_EQ(m.selected(), U("D0"));
  EXPECT_EQ(m.selectedSurface(), U("12"));
}

// ---- Publishing ----

TEST(WorkspacePublishing, OrderTitlesAndMerging) {
  const base::Uuid native = nativeWorkspaceId();
  struct Case {
    const char* name;
    std::vector<std::pair<base::Uuid, base::Uuid>> hostTabs;  // (tab, workspace), host order
    std::vector<Workspace> discovered;
    std::map<base::Uuid, std::string> storedTitles;
    std::set<base::Uuid> hidden;
    std::vector<std::string> wantTitles;
    std::vector<std::vector<base::Uuid>> wantTabs;
  };
  const Case kCases[] = {
      {"groups in order of first tab", {{U("01"), U("A0")}, {U("02"), U("B0")}, {U("03"), U("A0")}}, {}, {}, {},
       {"Workspace 2", "Workspace 3"}, {{U("01"), U("03")}, {U("02")}}},
      {"native first whatever the host order", {{U("01"), U("C0")}, {U("02"), native}}, {}, {}, {},
       {"Workspace", "Workspace 2"}, {{U("02")}, {U("01")}}},
      {"stored title still counts", {{U("01"), U("A0")}, {U("02"), U("B0")}}, {}, {{U("A0"), "Mine"}}, {},
       {"Mine", "Workspace 3"}, {{U("01")}, {U("02")}}},
      {"zuzi workspace of owned tabs only", {{U("01"), U("A0")}}, {mirrored(U("C0"), "zuzi", {U("01")})}, {}, {},
       {"Workspace 2"}, {{U("01")}}},
      {"owned tabs join their mirrored workspace", {{U("01"), U("C0")}, {U("02"), U("C0")}},
       {mirrored(U("C0"), "zuzi", {U("11")})}, {}, {}, {"zuzi"}, {{U("11"), U("01"), U("02")}}},
      {"hidden mirror tab left out", {}, {mirrored(U("C0"), "zuzi", {U("11"), U("12")}), mirrored(U("D0"), "z2", {U("13")})},
       {}, {U("11"), U("13")}, {"zuzi"}, {{U("12")}}},
      {"native workspace is never mirrored", {}, {mirrored(native, "zuzi native", {U("11")})}, {}, {}, {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ModelFixture f;
    for (const auto& [tab, ws] : c.hostTabs) f.records.push_back(f.tab(tab, ws));
    auto& m = f.make(false);
    for (const auto& [ws, title] : c.storedTitles) f.defaults->setString(WorkspaceModel::workspaceTitleKey(ws, f.profile), title);
    m.setVisibleProfile(f.profile);
    m.setDiscoveredWorkspaces(c.discovered);
    for (const auto& id : c.hidden) {
      m.publishWorkspaces();
      m.closeTab(id, nullptr);
    }
    m.publishWorkspaces();
    EXPECT_EQ(titles(m.workspaces()), c.wantTitles);
    std::vector<std::vector<base::Uuid>> tabs;
    for (const auto& w : m.workspaces()) tabs.push_back(tabIds(w));
    EXPECT_EQ(tabs, c.wantTabs);
    EXPECT_FALSE(m.error());
  }
}

TEST(WorkspacePublishing, TabsOfAnotherConfigurationAreReportedAndHidden) {
  ModelFixture f;
  auto otherBind = f.tab(U("02"), U("A0"));
  otherBind.briselBind = "127.0.0.1:7000";
  auto otherDir = f.tab(U("03"), U("B0"));
  otherDir.agentDir = (f.dir / "elsewhere").string();
  f.records = {f.tab(U("01"), U("A0")), otherBind, otherDir};
  auto& m = f.make();
  EXPECT_EQ(m.error(), std::string(WorkspaceModel::kMismatchError));
  ASSERT_EQ(m.workspaces().size(), 1u);
  EXPECT_EQ(tabIds(m.workspaces()[0]), std::vector<base::Uuid>{U("01")});
  // Another directory is simply another profile's: no error for it alone.
  ModelFixture g;
  auto elsewhere = g.tab(U("03"), U("B0"));
  elsewhere.agentDir = (g.dir / "elsewhere").string();
  g.records = {elsewhere};
  EXPECT_FALSE(g.make().error());
  EXPECT_TRUE(g.model->workspaces().empty());
  // No visible profile: only mirrored workspaces, minus every host tab.
  ModelFixture h;
  h.records = {h.tab(U("01"), U("A0"))};
  auto& n = h.make(false);
  n.setDiscoveredWorkspaces({mirrored(U("C0"), "zuzi", {U("01"), U("11")})});
  n.publishWorkspaces();
  ASSERT_EQ(titles(n.workspaces()), std::vector<std::string>{"zuzi"});
  EXPECT_EQ(tabIds(n.workspaces()[0]), std::vector<base::Uuid>{U("11")});
}

TEST(WorkspacePublishing, SelectionIsRepairedAgainstTheNewList) {
  ModelFixture f;
  f.records = {f.tab(U("01"), U("A0")), f.tab(U("02"), U("A0"))};
  auto& m = f.make();
  auto flagged = mirrored(U("D0"), "flagged", {U("21"), U("22")}, true);
  flagged.panes.front().surfaces[1].selected = true;
  m.setDiscoveredWorkspaces({mirrored(U("C0"), "zuzi", {U("11")}), flagged});

  m.setSelected(U("99"));  // vanished
  m.publishWorkspaces();
  EXPECT_EQ(m.selected(), U("D0"));
  EXPECT_EQ(m.selectedSurface(), U("22"));

  m.setSelected(U("A0"));
  m.setSelectedSurface(U("11"));  // a tab of another workspace
  m.publishWorkspaces();
  EXPECT_EQ(m.selected(), U("A0"));
  EXPECT_EQ(m.selectedSurface(), U("01"));

  m.setSelectedSurface(U("02"));  // valid: kept
  m.publishWorkspaces();
  EXPECT_EQ(m.selectedSurface(), U("02"));

  m.setDiscoveredSurfaceCwds({{U("11"), "/x"}});
  m.setDiscoveredWorkspaces({});
  m.closeTabs({U("01"), U("02")}, nullptr);
  EXPECT_TRUE(m.workspaces().empty());
  EXPECT_FALSE(m.selected());
  EXPECT_FALSE(m.selectedSurface());
  EXPECT_TRUE(m.discoveredSurfaceCwds().empty());
}

// ---- Workspace titles, creation and closing ----

TEST(WorkspaceTitles, StoredTrimmedAndAppliedOnlyWhereAllowed) {
  ModelFixture f;
  f.records = {f.tab(U("01"), U("A0")), f.tab(U("02"), nativeWorkspaceId())};
  auto& m = f.make();
  m.setDiscoveredWorkspaces({mirrored(U("C0"), "zuzi", {U("11")})});
  m.publishWorkspaces();
  const auto key = [&](const base::Uuid& w) { return WorkspaceModel::workspaceTitleKey(w, f.profile); };

  m.renameWorkspace(U("A0"), " \n\t ", f.profile);
  EXPECT_FALSE(f.defaults->string(key(U("A0"))));
  m.renameWorkspace(U("A0"), "  Build \n", f.profile);
  EXPECT_EQ(f.defaults->string(key(U("A0"))), "Build");
  EXPECT_EQ(m.workspaces()[1].title, "Build");

  m.setWorkspaceTitle(U("C0"), "Mirror", f.profile);  // stored, not shown
  EXPECT_EQ(f.defaults->string(key(U("C0"))), "Mirror");
  EXPECT_EQ(m.workspaces()[2].title, "zuzi");
  m.setWorkspaceTitle(U("E0"), "Later", f.profile);  // not listed: stored only
  EXPECT_EQ(f.defaults->string(key(U("E0"))), "Later");
  m.renameWorkspace(U("E1"), "Never", f.profile);
  EXPECT_FALSE(f.defaults->string(key(U("E1"))));

  // The native workspace keeps its titles under the legacy id.
  EXPECT_EQ(key(nativeWorkspaceId()), "velinto.workspaceTitle." + f.profile.id.str_upper() + "." +
                                          OwnedSurface::kLegacyNativeWorkspaceUUID);
  EXPECT_EQ(key(nativeWorkspaceId()), key(*base::Uuid::parse(OwnedSurface::kLegacyNativeWorkspaceUUID)));
  m.renameWorkspace(nativeWorkspaceId(), "Home", f.profile);
  // Stored on disk: a new model reads the title back.
  velinto::settings::DefaultsStore reread;
  EXPECT_EQ(reread.string(key(nativeWorkspaceId())), "Home");
}

TEST(WorkspaceTitles, DisplayTitlePrefersTheSessionNameThenJournalThenSlug) {
  ModelFixture f;
  f.services.sessionIdentity = [](const base::Uuid& id) -> std::optional<SessionIdentity> {
    if (id == U("01")) return SessionIdentity{"slug-1", "Named"};
    if (id == U("02") || id == U("03")) return SessionIdentity{"slug-" + id.str().substr(34), std::nullopt};
    return std::nullopt;
  };
  f.services.journalTitle = [](const base::Uuid& id) -> std::optional<std::string> {
    if (id == U("01") || id == U("02") || id == U("04")) return "Journal";
    return std::nullopt;
  };
  auto& m = f.make(false);
  const struct {
    const char* name;
    base::Uuid id;
    std::string want;
  } kCases[] = {{"name over journal", U("01"), "Named"},
                {"journal over slug", U("02"), "Journal"},
                {"slug", U("03"), "slug-03"},
                {"journal without identity", U("04"), "Journal"},
                {"own title", U("05"), "plain"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m.displayTitle(Surface{c.id, "plain", "terminal", false}), c.want);
  }
}

TEST(WorkspaceActions, ClosingTheLastOwnedWorkspaceKeepsTheProfileEmptyAndCreatingClearsIt) {
  ModelFixture f;
  std::vector<std::string> launchedIn;
  f.services.launchNativeSession = [&](const std::string& workspaceId, const std::string& cwd,
                                       const std::optional<std::string>& agentDir, const std::optional<std::string>&,
                                       const std::optional<std::string>&) {
    launchedIn.push_back(cwd);
    OwnedSurface s;
    s.id = base::Uuid::v4().str_upper();
    s.workspaceId = workspaceId;
    s.title = "velinto";
    s.agentDir = agentDir;
    f.model->host().reopen(s);
    return s.id;
  };
  f.records = {f.tab(U("01"), U("A0")), f.tab(U("02"), U("B0")), f.tab(U("03"), U("B0"))};
  auto& m = f.make();
  const auto flag = WorkspaceModel::keepWorkspacesEmptyKey(f.profile);
  m.renameWorkspace(U("B0"), "Named", f.profile);
  std::vector<base::Uuid> stopped;
  m.closeWorkspace(U("B0"), f.profile, [&](const base::Uuid& id) { stopped.push_back(id); });
  EXPECT_EQ(stopped, (std::vector<base::Uuid>{U("02"), U("03")}));
  EXPECT_EQ(m.host().surface(U("02").str_upper()), nullptr);
  EXPECT_FALSE(f.defaults->string(WorkspaceModel::workspaceTitleKey(U("B0"), f.profile)));
  EXPECT_FALSE(f.defaults->boolean(flag));
  EXPECT_TRUE(m.closedTabs().empty());  // a workspace close cannot be undone

  m.closeWorkspace(U("A0"), f.profile, nullptr);
  EXPECT_TRUE(m.workspaces().empty());
  EXPECT_EQ(f.defaults->boolean(flag), true);

  // Another profile on screen: nothing is launched.
  auto other = f.profile;
  other.briselBind = "127.0.0.1:9";
  EXPECT_FALSE(m.createWorkspace(std::nullopt, other));
  EXPECT_EQ(m.error(), "The selected profile changed. Try again in the current profile.");
  EXPECT_TRUE(launchedIn.empty());

  ::setenv("HOME", f.dir.path().c_str(), 1);
  auto created = m.createWorkspace(std::nullopt, f.profile);
  ASSERT_TRUE(created);
  EXPECT_EQ(launchedIn, std::vector<std::string>{f.dir.path().string()});
  EXPECT_EQ(m.selected(), created);
  EXPECT_FALSE(m.error());
  EXPECT_FALSE(f.defaults->boolean(flag));
  EXPECT_EQ(m.retainedSurfaceIds().size(), 1u);
}

TEST(WorkspaceActions, OnlyWorkspacesOfOwnedTabsOfTheShownProfileCanBeManaged) {
  ModelFixture f;
  f.records = {f.tab(U("01"), U("A0")), f.tab(U("02"), U("C0"))};
  auto& m = f.make();
  m.setDiscoveredWorkspaces({mirrored(U("C0"), "zuzi", {U("11")})});
  m.publishWorkspaces();
  auto other = f.profile;
  other.name = "Other";
  EXPECT_TRUE(m.canManageWorkspace(U("A0"), f.profile));
  EXPECT_FALSE(m.canManageWorkspace(U("A0"), other));
  EXPECT_FALSE(m.canManageWorkspace(U("C0"), f.profile));  // mirrored
  EXPECT_FALSE(m.canManageWorkspace(U("E0"), f.profile));  // not listed
}
