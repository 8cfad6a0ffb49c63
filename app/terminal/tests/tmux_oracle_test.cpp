// tmux as an oracle: the same byte streams are rendered by tmux (a real terminal
// multiplexer, in a detached session of the same size) and by MiniTerm, and compared
// cell by cell with `tmux capture-pane -p`, cursor included.
//
// MiniTerm is narrower than tmux by design, so the streams stay inside what both define
// alike: no erase-above (CSI 1 J erases below in
// MiniTerm), no CSI 2 J without a cursor home (MiniTerm homes the cursor, xterm does not),
// no character-set escapes, scrolling regions, alternate screens or wide
// characters.
#include "app/terminal/mini_term.hpp"
#include "app/terminal/pty_spawn.hpp"
#include "base/process.hpp"
#include "base/tests/test_support.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include <unistd.h>

using namespace velinto::terminal;
namespace fs = std::filesystem;

namespace {

struct Screen {
  std::vector<std::string> rows;
  int cursorRow = 0, cursorCol = 0;
};

std::string run(const std::vector<std::string>& argv) {
  auto r = base::process::run({.argv = argv}, std::chrono::seconds(20));
  if (!r) throw std::runtime_error("could not run " + argv[0] + ": " + r.error().message);
  return r->out;
}

std::string rtrim(std::string s) {
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

// Renders `bytes` in a fresh tmux server of its own; the test fails with a hint when tmux
// is missing.
Screen tmuxScreen(const std::string& bytes, int rows, int cols) {
  base::testing::ScopedTempDir dir("tmux-oracle");
  base::testing::write_file(dir.path() / "stream", bytes);
  base::testing::write_file(dir.path() / "tmux.conf", "set -g status off\nset -g default-terminal xterm-256color\n");
  // A server of its own per stream, on a socket in the temporary folder.
  const std::string socket = (dir.path() / "tmux.sock").string();
  const std::string script = "stty raw -echo -opost; cat '" + (dir.path() / "stream").string() +
                             "'; sleep 0.3; tmux wait-for -S streamed; sleep 60";
  run({"tmux", "-S", socket, "-f", (dir.path() / "tmux.conf").string(), "new-session", "-d", "-x", std::to_string(cols),
       "-y", std::to_string(rows), "sh", "-c", script});
  run({"tmux", "-S", socket, "wait-for", "streamed"});
  // The signal can overtake the pane's output: wait until two captures agree.
  auto capture = [&] {
    return run({"tmux", "-S", socket, "capture-pane", "-p"}) +
           run({"tmux", "-S", socket, "display-message", "-p", "#{cursor_y} #{cursor_x}"});
  };
  std::string text = capture();
  for (int same = 0, i = 0; same < 2 && i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::string next = capture();
    same = next == text ? same + 1 : 0;
    text = std::move(next);
  }
  Screen screen;
  std::string cursor = text.substr(text.rfind('\n', text.size() - 2) + 1);
  text.resize(text.size() - cursor.size());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    screen.rows.push_back(rtrim(text.substr(start, end - start)));
    start = end + 1;
  }
  std::sscanf(cursor.c_str(), "%d %d", &screen.cursorRow, &screen.cursorCol);
  run({"tmux", "-S", socket, "kill-server"});
  while (static_cast<int>(screen.rows.size()) < rows) screen.rows.push_back("");
  return screen;
}

Screen miniTermScreen(const std::string& bytes, int rows, int cols) {
  MiniTerm term(rows, cols);
  term.feed(bytes);
  Screen screen;
  for (int r = 0; r < rows; ++r) screen.rows.push_back(rtrim(term.rowText(r)));
  screen.cursorRow = term.cursorRow();
  screen.cursorCol = term.cursorCol();
  return screen;
}

void expectSameScreen(const std::string& bytes, int rows = 24, int cols = 80) {
  Screen want = tmuxScreen(bytes, rows, cols);
  Screen got = miniTermScreen(bytes, rows, cols);
  for (int r = 0; r < rows; ++r) EXPECT_EQ(got.rows[r], want.rows[r]) << "row " << r;
  EXPECT_EQ(got.cursorRow, want.cursorRow);
  EXPECT_EQ(got.cursorCol, want.cursorCol);
}

class TmuxOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run({"sh", "-c", "command -v tmux || true"}).empty())
      FAIL() << "tmux is missing: run scripts/bootstrap (it installs tmux from scripts/deps/debian-app.txt)";
  }
};

}  // namespace

TEST_F(TmuxOracle, EscapeSequenceTable) {
  const struct {
    const char* name;
    std::string bytes;
  } kCases[] = {
      {"text and line breaks", "first line\r\nsecond\r\n\r\nfourth"},
      {"carriage return overwrites", "abcdef\rXY"},
      {"tabs", "a\tb\tc\r\n\tindented\r\n1234567\t8"},
      {"backspace", "abc\b\bX\b\b\b\bY"},
      {"cursor position", "\x1b[5;10Hhere\x1b[1;1Htop\x1b[24;70Hbottom"},
      {"cursor position f and defaults", "\x1b[3;4fA\x1b[HB\x1b[0;0HC"},
      {"relative moves", "\x1b[10;10H\x1b[3AU\x1b[2BD\x1b[5CR\x1b[8DL"},
      {"moves clamp at edges", "\x1b[99A\x1b[999CR\x1b[99D\x1b[99B\x1b[999D@"},
      {"column absolute", "abcdefgh\x1b[3GX\x1b[GY"},
      {"erase line right", "hello world\x1b[6G\x1b[K"},
      {"erase whole line", "keep\r\nhello world\x1b[6G\x1b[2K\r\nafter"},
      {"erase below", "one\r\ntwo\r\nthree\x1b[2;2H\x1b[J"},
      {"clear as the clear command does it", "one\r\ntwo\x1b[H\x1b[2Jnew"},
      {"attributes ignored", "\x1b[1;31mred\x1b[0m \x1b[38;5;208morange\x1b[m plain"},
      {"osc titles skipped", "a\x1b]0;title\x07" "b\x1b]2;other\x1b\\c"},
      {"scrolling", [] {
         std::string s;
         for (int i = 0; i < 40; ++i) s += "line " + std::to_string(i) + "\r\n";
         return s + "end";
       }()},
      {"private modes ignored", "\x1b[?25l\x1b[?2004hvisible\x1b[?25h"},
      {"progress bar redraw", "[#    ] 20%\r[###  ] 60%\r[#####] 100%\r\n"},
      {"lines as wide as the screen", std::string(80, '-') + "\r\n" + std::string(80, '=') + "\r\nafter"},
      {"a long line wraps", std::string(100, 'w') + "\r\nnext"},
      {"last column then a move", std::string(80, 'x') + "\x1b[1GY\x1b[3;80HZ\x1b[5;1H"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    expectSameScreen(c.bytes);
  }
}

// A real bash session recorded through our own pseudo terminal, replayed in both.
TEST_F(TmuxOracle, RecordedBashSession) {
  auto ring = std::make_shared<PtyRing>();
  auto child = spawnPty({.executable = "/bin/bash", .arguments = {"--norc", "--noprofile", "-i"},
                         .surfaceId = "11111111-2222-3333-4444-555555555555",
                         .workspaceId = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE",
                         .extraEnv = {{"PS1", "velinto$ "}, {"LANG", "C"}, {"LC_ALL", "C"}}},
                        {}, ring, nullptr);
  const char* commands[] = {"echo hello from bash", "printf 'a\\tb\\tc\\n'", "seq 1 30",
                            "printf '\\033[1;32mgreen\\033[0m\\n'", "echo done"};
  for (const char* command : commands) child->send(std::string(command) + "\r");
  ASSERT_TRUE(base::testing::eventually([&] {
    const auto bytes = ring->snapshot().bytes;
    return bytes.find("\rdone\r\n") != std::string::npos && bytes.rfind("velinto$ ") > bytes.find("\rdone\r\n");
  })) << ring->snapshot().bytes;
  child->close();
  expectSameScreen(ring->snapshot().bytes);
}
