// Search hits over a real workspace model: newest titled turns first (6 at most), then
// workspaces in model order, 10 rows in all; case folded by Unicode's rules; and the tab
// placement preference with its first-run flag.
#include "app/workspace/chrome/chrome_rules.hpp"
#include "app/workspace/chrome/search_hits.hpp"
#include "app/workspace/chrome/tab_placement.hpp"
#include "app/workspace/tests/model_fixture.hpp"

#include <gtest/gtest.h>

namespace velinto::workspace::chrome {
namespace {

using testing::ModelFixture;
using testing::mirrored;
using testing::U;

std::vector<std::string> ids(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

struct SearchFixture : ModelFixture {
  WorkspaceModel& m;
  std::vector<SearchTurn> turns;
  SearchFixture() : m(make()) {
    std::vector<Workspace> list;
    for (int i = 0; i < 8; ++i) {
      char id[3];
      std::snprintf(id, sizeof id, "%X0", i + 1);
      list.push_back(mirrored(U(id), "Project " + std::to_string(i), {U(std::string(1, "0123456789ABCDEF"[i]).append("1").c_str())}));
    }
    m.setDiscoveredWorkspaces(list);
    m.publishWorkspaces();
    m.setSelected(std::nullopt);
    m.setSelectedSurface(std::nullopt);
    for (int i = 1; i <= 9; ++i) turns.push_back({"t" + std::to_string(i), "Fix the parser, step " + std::to_string(i)});
    turns.insert(turns.begin() + 3, {"untitled", ""});
  }
};

TEST(SearchHits, TurnsNewestFirstThenWorkspacesTenInAll) {
  SearchFixture f;
  const struct {
    const char* name;
    const char* query;
    std::vector<std::string> want;
  } kCases[] = {
      {"blank query is empty", "   \n",
       {"turn-t9", "turn-t8", "turn-t7", "turn-t6", "turn-t5", "turn-t4", "ws-" + U("10").str_upper(),
        "ws-" + U("20").str_upper(), "ws-" + U("30").str_upper(), "ws-" + U("40").str_upper()}},
      {"capitals find lower case", "STEP 2", {"turn-t2"}},
      {"workspaces only", "project 7", {"ws-" + U("80").str_upper()}},
      {"nothing", "zebra", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(searchHits(c.query, f.turns, f.m)), c.want);
  }
  auto hits = searchHits("step 2", f.turns, f.m);
  EXPECT_EQ(hits[0].title, "Fix the parser, step 2");
  EXPECT_EQ(hits[0].subtitle, "Conversation \u00B7 Conversation");  // no tab selected
  auto ws = searchHits("project 0", f.turns, f.m);
  EXPECT_EQ(ws[0].subtitle, "Workspace \u00B7 1 tabs");
}

TEST(SearchHits, CaseIsFoldedBeyondAscii) {
  SearchFixture f;
  f.turns = {{"a", "\xC3\x84rger mit dem Build"}, {"b", "\xCE\xA3\xCE\xA5\xCE\x9D\xCE\x9F\xCE\xA8\xCE\x97"}};
  EXPECT_EQ(ids(searchHits("\xC3\xA4rger", f.turns, f.m)), std::vector<std::string>{"turn-a"});
  EXPECT_EQ(ids(searchHits("\xCF\x83\xCF\x85\xCE\xBD", f.turns, f.m)), std::vector<std::string>{"turn-b"});
}

TEST(TabPlacement, StoredTextCardsAndFirstRunFlag) {
  ModelFixture f;
  settings::DefaultsStore defaults;
  EXPECT_EQ(selectedPlacement(defaults), TabPlacement::top);
  EXPECT_FALSE(placementChosen(defaults));
  defaults.setString(kTabPlacementKey, "Sidebar");  // not exactly one of the two
  EXPECT_EQ(selectedPlacement(defaults), std::nullopt);
  EXPECT_FALSE(prefersSidebarTabs(defaults));
  choosePlacement(defaults, TabPlacement::sidebar);
  EXPECT_EQ(defaults.string(kTabPlacementKey), std::optional<std::string>("sidebar"));
  EXPECT_EQ(selectedPlacement(defaults), TabPlacement::sidebar);
  markPlacementChosen(defaults);
  settings::DefaultsStore reread;  // stored, not only in memory
  EXPECT_TRUE(placementChosen(reread));
  EXPECT_EQ(selectedPlacement(reread), TabPlacement::sidebar);
}

}  // namespace
}  // namespace velinto::workspace::chrome
