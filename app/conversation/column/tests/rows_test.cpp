// The transcript's rows list and rows without Qt: the trailing window, the reading anchor,
// jump targets, the controls above the rows, run times, and each row's layout and footer.
#include <gtest/gtest.h>

#include "app/conversation/column/row_layout.hpp"
#include "app/conversation/column/rows_window.hpp"

namespace velinto::conversation::column {
namespace {

ConversationItem user(const std::string& id, const std::string& text, std::optional<std::int64_t> at = {}) {
  ConversationItem item;
  item.id = id;
  item.role = ConversationItem::User{text};
  item.timestampMs = at;
  return item;
}
ConversationItem reply(const std::string& id, const std::string& text, std::optional<std::int64_t> at = {}) {
  ConversationItem item;
  item.id = id;
  ConversationItem::Assistant a;
  a.text = text;
  item.role = a;
  item.timestampMs = at;
  return item;
}
ConversationItem group(const std::string& id, std::vector<std::string> folded = {}) {
  ConversationItem item;
  item.id = id;
  item.role = ConversationItem::ActivityGroup{};
  item.foldedIds = std::move(folded);
  return item;
}

Items itemsOf(std::vector<ConversationItem> list) {
  Items items;
  items.committed = std::make_shared<const std::vector<ConversationItem>>(std::move(list));
  return items;
}
// n items alternating user and reply: u0 r1 u2 r3 ...
Items conversation(int n) {
  std::vector<ConversationItem> list;
  for (int i = 0; i < n; ++i)
    list.push_back(i % 2 ? reply("i" + std::to_string(i), "answer") : user("i" + std::to_string(i), "question"));
  return itemsOf(std::move(list));
}

TEST(EffectiveVisibleLimit, Cases) {
  std::vector<ConversationItem> toolTail = {user("u", "hi"), reply("r", "ok")};
  for (int i = 0; i < 40; ++i) toolTail.push_back(group("g" + std::to_string(i)));
  std::vector<ConversationItem> blankReplies = {user("u", "hi")};
  for (int i = 0; i < 40; ++i) blankReplies.push_back(reply("r" + std::to_string(i), "  \n"));
  const struct {
    const char* name;
    Items items;
    int base, min, want;
  } kCases[] = {
      {"base covers all", conversation(10), 30, 2, 30},
      {"enough real messages in the window", conversation(100), 30, 2, 30},
      {"grows back to the second real message", itemsOf(toolTail), 30, 2, 42},
      {"blank replies are not real", itemsOf(blankReplies), 30, 2, 41},
      {"zero base, zero minimum", conversation(10), 0, 0, 0},
      {"zero base grows to two", conversation(10), 0, 2, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(effectiveVisibleLimit(c.items, c.base, c.min), c.want);
  }
}

TEST(RowsWindowTop, ControlsAboveTheRows) {
  HistoryState none;
  HistoryState canLoad{.hasEarlier = true, .loadingEarlier = false, .canLoadEarlier = true, .error = {}, .notice = {}};
  HistoryState noCallback = canLoad;
  noCallback.canLoadEarlier = false;
  HistoryState loading = noCallback;
  loading.loadingEarlier = true;
  HistoryState failed = canLoad;
  failed.error = "The history could not be read.";
  failed.notice = "ignored while an error shows";
  HistoryState noticed = canLoad;
  noticed.notice = "No earlier messages on this branch.";
  HistoryState errorWithoutButton = none;
  errorWithoutButton.error = "x";

  using K = TopControl::Kind;
  const struct {
    const char* name;
    Items items;
    HistoryState history;
    K kind;
    std::string label;
    std::optional<std::string> message;
  } kCases[] = {
      {"nothing at all", conversation(0), none, K::none, "", std::nullopt},
      {"empty with earlier history", conversation(0), canLoad, K::loadEarlier, "Load earlier messages", std::nullopt},
      {"earlier history without a callback", conversation(4), noCallback, K::none, "", std::nullopt},
      {"load in flight without a callback", conversation(4), loading, K::loadEarlier, "Loading earlier messages\u2026",
       std::nullopt},
      {"error wins over notice", conversation(4), failed, K::loadEarlier, "Load earlier messages",
       "The history could not be read."},
      {"notice", conversation(4), noticed, K::loadEarlier, "Load earlier messages",
       "No earlier messages on this branch."},
      {"error without a button is not shown", conversation(4), errorWithoutButton, K::none, "", std::nullopt},
      {"hidden items win over history", conversation(75), failed, K::showEarlier, "Show 30 earlier messages",
       std::nullopt},
      {"45 hidden offers 30", conversation(75), none, K::showEarlier, "Show 30 earlier messages", std::nullopt},
      {"one hidden", conversation(31), none, K::showEarlier, "Show 1 earlier message", std::nullopt},
      {"twelve hidden", conversation(42), none, K::showEarlier, "Show 12 earlier messages", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RowsWindow rows;
    const Window w = rows.window(c.items, c.history);
    EXPECT_EQ(w.top.kind, c.kind);
    EXPECT_EQ(w.top.label, c.label);
    EXPECT_EQ(w.top.message, c.message);
    if (c.kind == K::loadEarlier) {
      EXPECT_EQ(w.top.enabled, !c.history.loadingEarlier);
    }
  }
}

TEST(RowsWindowButtons, ShowEarlierGrowsByThirtyAndNamesTheOldFirstRow) {
  Items items = conversation(100);
  RowsWindow rows;
  EXPECT_EQ(rows.window(items, {}).hidden, 70u);
  EXPECT_EQ(rows.showEarlierPressed(items, {}), "i70");
  EXPECT_EQ(rows.window(items, {}).hidden, 40u);
  rows.loadEarlierPressed();
  EXPECT_EQ(rows.visibleLimit(), 90);
}

TEST(RowsWindowReading, FirstShownRowStaysWhileNotFollowing) {
  std::vector<ConversationItem> list;
  for (int i = 0; i < 40; ++i) list.push_back(i % 2 ? reply("i" + std::to_string(i), "a") : user("i" + std::to_string(i), "q"));
  RowsWindow rows;
  Items items = itemsOf(list);
  ASSERT_EQ(rows.window(items, {}).hidden, 10u);
  rows.followsTailChanged(false, items, {});
  EXPECT_EQ(rows.readingStartId(), "i10");

  for (int i = 40; i < 70; ++i) list.push_back(reply("i" + std::to_string(i), "more"));
  items = itemsOf(list);
  EXPECT_EQ(rows.window(items, {}).hidden, 10u);  // i10 still first

  // History arrived above: the anchor is found at its new place.
  std::vector<ConversationItem> older;
  for (int i = 0; i < 5; ++i) older.push_back(user("old" + std::to_string(i), "q"));
  older.insert(older.end(), list.begin(), list.end());
  items = itemsOf(older);
  EXPECT_EQ(items.turn(rows.window(items, {}).hidden).id, "i10");

  // The anchor is gone: the plain limit again.
  std::vector<ConversationItem> without(older.begin(), older.end());
  without.erase(without.begin() + 15);
  items = itemsOf(without);
  EXPECT_EQ(rows.window(items, {}).hidden, without.size() - 30);

  rows.followsTailChanged(true, items, {});
  EXPECT_FALSE(rows.readingStartId());
}

TEST(RowsWindowJump, TargetWidensTheWindowToTwoHundredBeforeIt) {
  std::vector<ConversationItem> list;
  for (int i = 0; i < 1000; ++i) list.push_back(i % 2 ? reply("i" + std::to_string(i), "a") : user("i" + std::to_string(i), "q"));
  list[300] = group("g300", {"folded-entry"});
  const Items items = itemsOf(list);
  const struct {
    const char* name;
    std::optional<std::string> id;
    int want;
  } kCases[] = {
      {"plain id", "i500", 700},
      {"folded id reaches its group", "folded-entry", 900},
      {"near the start clamps to all", "i100", 1000},
      {"inside the window keeps it", "i990", 210},
      {"unknown id", "nope", 30},
      {"absent", std::nullopt, 30},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RowsWindow rows;
    rows.ensure(c.id, items);
    EXPECT_EQ(rows.visibleLimit(), c.want);
  }
}

TEST(RowsWindowFacts, LastRowCarriesLiveStatusWhateverItsRole) {
  const Items items = itemsOf({user("u", "q"), reply("r", "a"), group("g", {"f1"})});
  RowsWindow::LiveInputs live;
  live.highlightedId = "f1";
  live.liveActivityForLastTurn = LiveActivityStatus{"model", "Running bash\u2026", false};
  live.streamingAssistantRowId = "r";
  const Window w = RowsWindow().window(items, {});
  const RowFacts last = RowsWindow::facts(items, w, 2, live, {});
  EXPECT_TRUE(last.isLastInTranscript);
  EXPECT_TRUE(last.highlighted);
  ASSERT_TRUE(last.liveStatus);
  EXPECT_EQ(last.liveStatus->statusText, "Running bash\u2026");
  const RowFacts middle = RowsWindow::facts(items, w, 1, live, {});
  EXPECT_FALSE(middle.liveStatus);
  EXPECT_TRUE(middle.isStreamingProse);
  EXPECT_FALSE(middle.highlighted);
}

TEST(RunTimes, RunsCloseAtTheNextPromptOnTheirLastReply) {
  ConversationItem tools = group("g1");
  ToolEntry call;
  call.id = "c1";
  call.call.startedAtMs = 1'000'000 + 9'000;
  call.call.durationMs = 4'000;  // ends at +13 s, after every item's own time
  std::get<ConversationItem::ActivityGroup>(tools.role).events.push_back(call);
  ConversationItem sprint;
  sprint.id = "sp";
  sprint.role = SprintBoundary{};
  sprint.timestampMs = 1'000'000 + 90'000;  // sprint boundaries never end a run
  const Items items = itemsOf({
      reply("before", "no run yet", 999'000),
      user("u1", "go", 1'000'000),
      reply("r1", "working", 1'002'000),
      tools,
      reply("r1b", "  ", 1'005'000),  // blank: not the target
      sprint,
      user("u2", "again", 1'100'000),
      reply("r2", "done", 1'103'500),
  });
  auto settled = runTimes(items, 0, false);
  EXPECT_EQ(settled, (std::map<std::string, std::int64_t>{{"r1", 13'000}, {"r2", 3'500}}));
  EXPECT_EQ(runTimes(items, 0, true), (std::map<std::string, std::int64_t>{{"r1", 13'000}}));
  // From inside the first run: the walk starts at its prompt and gives the same answer.
  EXPECT_EQ(runTimes(items, 4, false), settled);
  EXPECT_EQ(runTimes(items, 7, false), (std::map<std::string, std::int64_t>{{"r2", 3'500}}));
  // Bounded to a range: the walk stops once the runs reaching it are closed.
  EXPECT_EQ(runTimes(items, 2, false, 3), (std::map<std::string, std::int64_t>{{"r1", 13'000}}));
}

TEST(RunTimes, NoEntryWithoutStartOrWhenTheEndIsNotLater) {
  const Items noStart = itemsOf({user("u", "go"), reply("r", "x", 5'000)});
  EXPECT_TRUE(runTimes(noStart, 0, false).empty());
  const Items same = itemsOf({user("u", "go", 5'000), reply("r", "x", 5'000)});
  EXPECT_TRUE(runTimes(same, 0, false).empty());
}

// ---- rows ----

ConversationItem assistantWith(std::optional<std::string> model, std::string text, bool tools) {
  ConversationItem item = reply("r", text);
  auto& a = std::get<ConversationItem::Assistant>(item.role);
  a.model = std::move(model);
  if (tools) a.tools.push_back(ToolEntry{"t1", ToolCall{}});
  item.timestamp = "14:02";
  UsageValue usage;
  usage.total = 1200;
  usage.cost = 0.0042;
  usage.currency = "USD";
  item.usage = usage;
  return item;
}

TEST(RowLayoutFooter, ModelLabelUsageAndTime) {
  const struct {
    const char* name;
    ConversationItem item;
    bool knownAuthor, earlier;
    std::string parts;
  } kCases[] = {
      {"model, usage and time", assistantWith("gpt-5", "hi", false), true, false,
       "gpt-5   1.2k tok \u00b7 $0.0042   14:02"},
      {"default model name when the reply has none", assistantWith(std::nullopt, "hi", false), true, false,
       "kestrum-max   1.2k tok \u00b7 $0.0042   14:02"},
      {"same name as the agent, any case", assistantWith("CLAUDE", "hi", false), true, false,
       "1.2k tok \u00b7 $0.0042   14:02"},
      {"earlier agent of the lineage", assistantWith("gpt-5", "hi", false), true, true,
       "1.2k tok \u00b7 $0.0042   14:02"},
      {"no author known", assistantWith("gpt-5", "hi", false), false, false, "1.2k tok \u00b7 $0.0042   14:02"},
      {"tools move the usage into the roll-up", assistantWith("gpt-5", "hi", true), true, false, "gpt-5   14:02"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RowAuthor author;
    if (c.knownAuthor) author.author = AgentIdentity{"Claude"};
    author.authorIsEarlier = c.earlier;
    const RowLayout row = rowLayout(c.item, {}, author, {});
    ASSERT_TRUE(row.footer);
    EXPECT_EQ(row.footer->parts, c.parts);
  }
}

TEST(RowLayoutFooter, CostWithoutTokenTotalShowsNoUsage) {
  ConversationItem item = assistantWith(std::nullopt, "hi", false);
  item.usage->total.reset();
  const RowLayout row = rowLayout(item, {}, {}, {});
  EXPECT_EQ(row.footer->parts, "14:02");
  EXPECT_FALSE(row.footer->usageId);
}

TEST(RowLayoutFooter, RunDurationAndStreamingDot) {
  RowFacts facts;
  facts.runMs = 12'300;
  facts.isStreamingProse = true;
  const RowLayout row = rowLayout(assistantWith(std::nullopt, "hi", false), facts, {}, {});
  EXPECT_EQ(row.footer->run, "12.3s");
  EXPECT_EQ(row.footer->runHelp.rfind("This run took ", 0), 0u);
  EXPECT_TRUE(row.footer->streamingDot);
}

TEST(RowLayoutRoles, ToolsOnlyReplyErrorsAndHeadings) {
  RowFacts last;
  last.isLastInTranscript = true;
  ConversationItem toolsOnly = assistantWith(std::nullopt, " \n", true);
  std::get<ConversationItem::Assistant>(toolsOnly.role).error = "The model stopped: overloaded.";
  RowLayout row = rowLayout(toolsOnly, last, {}, {});
  EXPECT_FALSE(row.showsProse);
  EXPECT_TRUE(row.showsInlineRollup);
  EXPECT_EQ(row.inlineRollupId, "inline:r");
  EXPECT_TRUE(row.inlineRollupIsLast);
  EXPECT_TRUE(row.noteIsTerminal);
  last.liveStatus = LiveActivityStatus{};
  EXPECT_FALSE(rowLayout(toolsOnly, last, {}, {}).noteIsTerminal);

  ConversationItem checkpoint;
  checkpoint.id = "cp";
  checkpoint.role = Checkpoint{12, 3 * 1024, ""};
  checkpoint.timestamp = "09:15";
  row = rowLayout(checkpoint, {}, {}, {});
  EXPECT_EQ(row.heading, "Context checkpoint");
  EXPECT_EQ(row.checkpointText, "12 messages \u00b7 3 KB");
  EXPECT_EQ(row.avatar.symbol, "arrow.triangle.2.circlepath");
  EXPECT_FALSE(row.footer);

  EXPECT_EQ(rowLayout(group("g"), {}, {}, {}).kind, RowLayout::Kind::rollup);
  ConversationItem u = user("u", "hello");
  row = rowLayout(u, {}, {}, {});
  EXPECT_TRUE(row.isUser);
  EXPECT_EQ(row.avatar.symbol, "person.fill");
  EXPECT_EQ(row.targetId.rfind("turn.target.", 0), 0u);
  EXPECT_EQ(row.targetId.size(), std::string("turn.target.").size() + 12);
}

TEST(RowLayoutDirector, OfferedOnlyForSettledProseWithinTheLimit) {
  RowEnvironment env;
  env.directorInstalled = true;
  RowFacts streaming;
  streaming.isStreamingProse = true;
  const struct {
    const char* name;
    std::string text;
    RowFacts facts;
    bool installed;
    bool want;
  } kCases[] = {
      {"plain reply", "Draw a lighthouse", {}, true, true},
      {"8192 bytes", std::string(8192, 'x'), {}, true, true},
      {"8193 bytes", std::string(8193, 'x'), {}, true, false},
      {"streaming", "Draw", streaming, true, false},
      {"blank", "  \n ", {}, true, false},
      {"no handler installed", "Draw", {}, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    env.directorInstalled = c.installed;
    EXPECT_EQ(rowLayout(reply("r", c.text), c.facts, {}, env).offersDirector, c.want);
  }
  EXPECT_EQ(directorUrl("a b&c=ü/"), "zantheric-talk://director/draft?text=a%20b%26c%3D%C3%BC%2F");
}

TEST(ByteCount, Cases) {
  const struct { std::int64_t in; const char* want; } kCases[] = {
      {0, "0 bytes"}, {1, "1 byte"}, {1023, "1023 bytes"}, {1024, "1 KB"}, {1536 * 1024, "1.5 MB"}};
  for (const auto& c : kCases) EXPECT_EQ(byteCount(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace velinto::conversation::column
