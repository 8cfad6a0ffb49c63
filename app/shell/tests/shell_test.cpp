#include "app/shell/launch.hpp"
#include "app/shell/menus.hpp"
#include "app/shell/quit_sequence.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace velinto::shell;
using Mode = LaunchChoice::Mode;

TEST(Launch, OnlyArgumentOneSelectsAMode) {
  const struct {
    const char* name;
    std::vector<std::string> argv;
    Mode want;
    size_t wantArgs;
  } kCases[] = {
      {"no arguments", {"velinto"}, Mode::window, 0},
      {"control without arguments", {"velinto", "--control"}, Mode::control, 0},
      {"control with tool", {"velinto", "--control", "list", "--all"}, Mode::control, 2},
      {"port converts", {"velinto", "--port", "pi", "/tmp/a.jsonl", "claude"}, Mode::port, 3},
      {"port opencode", {"velinto", "--port", "agy", "abc", "opencode"}, Mode::port, 3},
      {"port target case matters", {"velinto", "--port", "pi", "a", "Native"}, Mode::portUsage, 3},
      {"port two arguments", {"velinto", "--port", "pi", "a"}, Mode::portUsage, 2},
      {"port four arguments", {"velinto", "--port", "pi", "a", "pi", "x"}, Mode::portUsage, 4},
      {"control not first", {"velinto", "-x", "--control"}, Mode::window, 0},
      {"port not first", {"velinto", "foo", "--port", "pi", "a", "pi"}, Mode::window, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto choice = chooseLaunch(c.argv);
    EXPECT_EQ(choice.mode, c.want);
    EXPECT_EQ(choice.args.size(), c.wantArgs);
  }
}

TEST(Launch, SourceKindsAreExactAndAgyIsAntigravity) {
  EXPECT_EQ(unknownSourceKindMessage("pi"), std::nullopt);
  EXPECT_EQ(harnessKindOfSource("agy"), "antigravity");
  EXPECT_EQ(harnessKindOfSource("zeroclaw"), "zeroclaw");
  EXPECT_EQ(unknownSourceKindMessage("Claude"), "Unknown session kind: Claude.");
  EXPECT_EQ(harnessKindOfSource("pi"), std::nullopt);
}

TEST(Launch, NoDisplayIsOneSentenceThatSaysHowToRun) {
  std::map<std::string, std::string> vars;
  auto env = [&](const char* n) -> std::optional<std::string> {
    auto it = vars.find(n);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  auto message = missingDisplayMessage(env);
  ASSERT_TRUE(message);
  EXPECT_NE(message->find("xvfb-run"), std::string::npos);
  vars["DISPLAY"] = "";
  EXPECT_TRUE(missingDisplayMessage(env)) << "an empty DISPLAY is no display";
  vars["DISPLAY"] = ":99";
  EXPECT_FALSE(missingDisplayMessage(env));
  vars = {{"QT_QPA_PLATFORM", "offscreen"}};
  EXPECT_FALSE(missingDisplayMessage(env));
}

TEST(Menus, KeysAndCommandsOfTheMenuBar) {
  WorkspaceCreationActions actions{[] {}, [] {}};
  auto bar = buildMenuBar({.workspaceCreation = &actions});
  const struct {
    const char* label;
    const char* keys;
    AppCommand command;
  } kCases[] = {
      {"Close Tab", "Cmd+W", AppCommand::closeTab()},
      {"Reopen Closed Tab", "Shift+Cmd+T", AppCommand::of(AppCommand::Kind::reopenTab)},
      {"Tab 3", "Ctrl+3", AppCommand::tab(2)},
      {"Last Tab", "Ctrl+9", AppCommand::tab(8)},
      {"Last Workspace", "Cmd+9", AppCommand::workspace(8)},
      {"Toggle Terminal", "Ctrl+`", AppCommand::of(AppCommand::Kind::toggleTerminal)},
      {"Next Workspace", "Ctrl+Cmd+]", AppCommand::of(AppCommand::Kind::nextWorkspace)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const MenuItem* item = findItem(bar, c.label);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->keys, c.keys);
    ASSERT_EQ(item->action.kind, MenuAction::Kind::command);
    EXPECT_EQ(item->action.command, c.command) << item->action.command.describe();
  }
  EXPECT_EQ(findItem(bar, "Close Window")->keys, "Ctrl+Cmd+W");
  EXPECT_EQ(findItem(bar, "New conversation…")->keys, "Cmd+T");
}

TEST(Menus, NewTabItemsFollowTheFocusedWindowAndTheSandbox) {
  auto bar = buildMenuBar({});
  EXPECT_FALSE(findItem(bar, "New conversation…")->enabled);
  EXPECT_FALSE(findItem(bar, "New terminal")->enabled);
  EXPECT_TRUE(findItem(bar, "New Workspace")->enabled);
  EXPECT_NE(findItem(bar, "Browser and Permissions…"), nullptr);

  auto sandboxed = buildMenuBar({.sandboxed = true});
  EXPECT_EQ(findItem(sandboxed, "New terminal"), nullptr);
  EXPECT_NE(findItem(sandboxed, "Permissions…"), nullptr);
  EXPECT_EQ(findItem(sandboxed, "Browser and Permissions…"), nullptr);
}

TEST(Menus, PerformPostsCommandsAndSyncSourcesByRawName) {
  auto bar = buildMenuBar({.quickSyncSources = {{"vscode", "Visual Studio Code"}}});
  std::vector<std::string> seen;
  auto commands = NotificationCenter::shared().observe(names::kAppCommand, [&](const Notification& n) {
    seen.push_back(n.command->describe());
  });
  auto sync = NotificationCenter::shared().observe(names::kSyncFromIDE, [&](const Notification& n) {
    seen.push_back("sync:" + n.object);
  });
  perform(findItem(bar, "Tab 3")->action, {});
  perform(findItem(bar, "Visual Studio Code")->action, {});
  perform(findItem(bar, "New terminal")->action, {});  // no window: nothing happens
  EXPECT_EQ(seen, (std::vector<std::string>{"tab(2)", "sync:vscode"}));
  // With no sources the submenu holds only the separator and "More…".
  auto empty = buildMenuBar({});
  const MenuItem* submenu = findItem(empty, "Sync from IDE");
  ASSERT_EQ(submenu->submenu.size(), 2u);
  EXPECT_TRUE(submenu->submenu[0].isSeparator());
  EXPECT_EQ(submenu->submenu[1].label, "More…");
}

TEST(QuitSequence, RunsStepsOnceInOrderThenTerminates) {
  QuitSequence quit;
  std::function<void()> pendingDone;
  quit.addStep("downloads", [](auto done) { done(); });
  quit.addStep("servers", [&](auto done) { pendingDone = done; });  // finishes later
  quit.addStep("control file", [](auto done) { done(); });
  int terminated = 0;
  quit.request([&] { ++terminated; });
  quit.request([&] { terminated += 100; });  // a second request changes nothing
  EXPECT_TRUE(quit.quitting());
  EXPECT_EQ(terminated, 0);
  EXPECT_EQ(quit.finished(), (std::vector<std::string>{"downloads"}));
  pendingDone();
  EXPECT_EQ(terminated, 1);
  EXPECT_EQ(quit.finished(), (std::vector<std::string>{"downloads", "servers", "control file"}));
}
