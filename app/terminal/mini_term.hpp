// MiniTerm: the app's small terminal interpreter. A fixed grid of characters (grapheme
// clusters, one cell each) and a cursor, fed with UTF-8 output and rendered as text. It
// understands line feed, carriage return, tab, backspace, cursor movement (CSI H f A B e
// C a D G `) and erasing (CSI J, K); it skips OSC sequences, ignores attributes and every
// other sequence, keeps no scrollback and never answers the program.
//
//   MiniTerm term(24, 80);
//   term.feed("hello\r\n\x1b[1;31mred\x1b[0m");
//   std::string text = term.render();   // rows trimmed at both ends, joined by "\n"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velinto::terminal {

class MiniTerm {
 public:
  MiniTerm(int rows = 24, int cols = 80);

  // Feeds complete UTF-8 (the renderer never splits a character between calls; invalid
  // bytes should already be U+FFFD). Escape sequences may be split between calls.
  void feed(std::string_view text);
  std::string render() const;
  void resize(int rows, int cols);

  int rows() const { return rows_; }
  int cols() const { return cols_; }
  int cursorRow() const { return row_; }
  int cursorCol() const { return col_; }
  // One row's cells as UTF-8, untrimmed (a blank cell is a space).
  std::string rowText(int row) const;
  // The cell's text (a grapheme cluster), a space when blank.
  std::string cellText(int row, int col) const;

 private:
  void put(char32_t cp);
  void joinToLastCell(char32_t cp);
  void newline();
  void handle(char final);
  void blank(size_t from, size_t to);
  void appendCell(std::string& out, uint32_t cell) const;

  int rows_, cols_;
  // A cell is a code point, or kCluster | index into clusters_ for a multi-code-point cell.
  static constexpr uint32_t kCluster = 0x8000'0000u;
  std::vector<uint32_t> cells_;
  int row_ = 0, col_ = 0;
  // The last column was written: the next printed character wraps first (as xterm does),
  // so a line exactly as wide as the grid followed by CR LF leaves no blank line.
  bool wrapPending_ = false;
  int escape_ = 0;  // 0 ground, 1 after ESC, 2 CSI, 3 OSC
  std::string params_;
  // The last printed cell, while further code points may still join its cluster.
  int64_t lastCell_ = -1;
  char32_t lastCp_ = 0;
  int lastRegionalCount_ = 0;
  std::vector<std::u32string> clusters_;
  std::unordered_map<std::u32string, uint32_t> clusterIds_;
};

}  // namespace velinto::terminal
