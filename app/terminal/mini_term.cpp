#include "mini_term.hpp"

#include "base/utf8.hpp"

#include <unicode/uchar.h>

#include <algorithm>

namespace velinto::terminal {
namespace {

constexpr size_t kMaxParams = 256;  // longer CSI parameter runs are not collected further

int clampInt(int v, int lo, int hi) { return std::min(std::max(v, lo), hi); }

bool isRegional(char32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

// Whether `cp` continues the cluster whose last code point is `prev` (extended grapheme
// clusters: combining marks, joiners, spacing marks, emoji after a joiner, Hangul syllable
// parts, the second regional indicator of a flag).
bool joinsCluster(char32_t prev, char32_t cp, int regionalCount) {
  if (cp < 0x300) return false;
  auto gcb = [](char32_t c) { return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_GRAPHEME_CLUSTER_BREAK); };
  int b = gcb(cp);
  if (b == U_GCB_EXTEND || b == U_GCB_ZWJ || b == U_GCB_SPACING_MARK) return true;
  if (prev == 0x200D && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_EXTENDED_PICTOGRAPHIC)) return true;
  if (isRegional(cp) && isRegional(prev) && regionalCount % 2 == 1) return true;
  int a = gcb(prev);
  if (a == U_GCB_L && (b == U_GCB_L || b == U_GCB_V || b == U_GCB_LV || b == U_GCB_LVT)) return true;
  if ((a == U_GCB_LV || a == U_GCB_V) && (b == U_GCB_V || b == U_GCB_T)) return true;
  if ((a == U_GCB_LVT || a == U_GCB_T) && b == U_GCB_T) return true;
  return false;
}

}  // namespace

MiniTerm::MiniTerm(int rows, int cols) : rows_(clampInt(rows, 4, 200)), cols_(clampInt(cols, 20, 300)) {
  cells_.assign(static_cast<size_t>(rows_) * cols_, U' ');
}

void MiniTerm::feed(std::string_view text) {
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    char32_t cp;
    if (byte < 0x80) {
      cp = byte;
      ++i;
    } else {
      auto decoded = base::utf8::decode(text, i);
      if (decoded) {
        cp = *decoded;
      } else {
        cp = 0xFFFD;
        ++i;
      }
    }

    switch (escape_) {
      case 0:
        if (cp >= 0x20) {
          if (cp >= 0x300 && lastCell_ >= 0 && joinsCluster(lastCp_, cp, lastRegionalCount_)) {
            joinToLastCell(cp);
          } else {
            put(cp);
          }
          continue;
        }
        lastCell_ = -1;
        if (cp != 0x1b) wrapPending_ = false;
        switch (cp) {
          case '\n':
            col_ = 0;
            newline();
            break;
          case '\r':
            col_ = 0;
            break;
          case '\t':
            col_ = std::min((col_ / 8) * 8 + 8, cols_ - 1);
            break;
          case 0x08:
            col_ = std::max(col_ - 1, 0);
            break;
          case 0x1b:
            escape_ = 1;
            break;
          default:
            break;  // other C0 controls are dropped
        }
        break;
      case 1:
        if (cp == '[') {
          escape_ = 2;
          params_.clear();
        } else if (cp == ']') {
          escape_ = 3;
        } else {
          escape_ = 0;  // the character after ESC is consumed
        }
        break;
      case 2:
        if (cp >= 0x40 && cp <= 0x7e) {
          handle(static_cast<char>(cp));
          escape_ = 0;
        } else if (params_.size() < kMaxParams) {
          base::utf8::append(params_, cp);
        }
        break;
      case 3:
        if (cp == 0x07) {
          escape_ = 0;
        } else if (cp == 0x1b) {
          escape_ = 1;
        }
        break;
    }
  }
}

void MiniTerm::put(char32_t cp) {
  if (wrapPending_) {
    wrapPending_ = false;
    col_ = 0;
    newline();
  }
  const size_t index = static_cast<size_t>(row_) * cols_ + col_;
  cells_[index] = cp;
  lastCell_ = static_cast<int64_t>(index);
  lastCp_ = cp;
  lastRegionalCount_ = isRegional(cp) ? 1 : 0;
  if (col_ + 1 == cols_) wrapPending_ = true;
  else ++col_;
}

void MiniTerm::joinToLastCell(char32_t cp) {
  uint32_t& cell = cells_[static_cast<size_t>(lastCell_)];
  std::u32string cluster = (cell & kCluster) ? clusters_[cell & ~kCluster] : std::u32string(1, static_cast<char32_t>(cell));
  cluster.push_back(cp);
  auto [it, added] = clusterIds_.try_emplace(cluster, static_cast<uint32_t>(clusters_.size()));
  if (added) clusters_.push_back(cluster);
  cell = kCluster | it->second;
  if (isRegional(cp)) ++lastRegionalCount_;
  lastCp_ = cp;
}

void MiniTerm::newline() {
  if (row_ == rows_ - 1) {
    std::move(cells_.begin() + cols_, cells_.end(), cells_.begin());
    std::fill(cells_.end() - cols_, cells_.end(), U' ');
    if (lastCell_ >= 0) lastCell_ -= cols_;  // the cluster scrolled with its row
  } else {
    ++row_;
  }
}

void MiniTerm::blank(size_t from, size_t to) {
  std::fill(cells_.begin() + static_cast<ptrdiff_t>(from), cells_.begin() + static_cast<ptrdiff_t>(to), U' ');
  lastCell_ = -1;
}

void MiniTerm::handle(char final) {
  if (final != 'm') wrapPending_ = false;
  std::vector<int> p;
  size_t start = 0;
  while (start <= params_.size()) {
    size_t end = params_.find(';', start);
    if (end == std::string::npos) end = params_.size();
    if (end > start) {
      long long value = 0;
      bool any = false;
      for (size_t k = start; k < end; ++k) {
        char c = params_[k];
        if (c >= '0' && c <= '9') {
          any = true;
          value = std::min(value * 10 + (c - '0'), 1'000'000'000LL);
        }
      }
      p.push_back(any ? static_cast<int>(value) : 1);
    }
    start = end + 1;
  }
  auto has = [&](size_t k) { return p.size() > k; };
  const int count = has(0) && p[0] >= 1 ? p[0] : 1;
  lastCell_ = -1;
  switch (final) {
    case 'H':
    case 'f':
      row_ = has(0) ? std::min(std::max(p[0], 1) - 1, rows_ - 1) : 0;
      col_ = has(1) ? std::min(std::max(p[1], 1) - 1, cols_ - 1) : 0;
      break;
    case 'A':
      row_ = std::max(row_ - count, 0);
      break;
    case 'B':
    case 'e':
      row_ = std::min(row_ + count, rows_ - 1);
      break;
    case 'C':
    case 'a':
      col_ = std::min(col_ + count, cols_ - 1);
      break;
    case 'D':
      col_ = std::max(col_ - count, 0);
      break;
    case 'G':
    case '`':
      col_ = has(0) ? std::min(std::max(p[0], 1) - 1, cols_ - 1) : 0;
      break;
    case 'J':
      if (has(0) && (p[0] == 2 || p[0] == 3)) {
        blank(0, cells_.size());
        row_ = col_ = 0;
      } else {
        blank(static_cast<size_t>(row_) * cols_ + col_, cells_.size());
      }
      break;
    case 'K': {
      const size_t rowStart = static_cast<size_t>(row_) * cols_;
      if (has(0) && p[0] == 2) {
        blank(rowStart, rowStart + cols_);
      } else {
        blank(rowStart + col_, rowStart + cols_);
      }
      break;
    }
    default:
      break;  // attributes, modes, scrolling regions, queries: ignored
  }
}

void MiniTerm::appendCell(std::string& out, uint32_t cell) const {
  if (cell < 0x80) {
    out.push_back(static_cast<char>(cell));
  } else if (cell & kCluster) {
    for (char32_t cp : clusters_[cell & ~kCluster]) base::utf8::append(out, cp);
  } else {
    base::utf8::append(out, static_cast<char32_t>(cell));
  }
}

std::string MiniTerm::rowText(int row) const {
  std::string out;
  const size_t start = static_cast<size_t>(row) * cols_;
  for (int c = 0; c < cols_; ++c) appendCell(out, cells_[start + c]);
  return out;
}

std::string MiniTerm::cellText(int row, int col) const {
  std::string out;
  appendCell(out, cells_[static_cast<size_t>(row) * cols_ + col]);
  return out;
}

std::string MiniTerm::render() const {
  std::string out;
  out.reserve(cells_.size() + rows_);
  for (int r = 0; r < rows_; ++r) {
    if (r) out.push_back('\n');
    const size_t start = static_cast<size_t>(r) * cols_;
    int first = 0, last = cols_ - 1;
    while (first <= last && cells_[start + first] == U' ') ++first;
    while (last >= first && cells_[start + last] == U' ') --last;
    for (int c = first; c <= last; ++c) appendCell(out, cells_[start + c]);
  }
  return out;
}

void MiniTerm::resize(int rows, int cols) {
  rows = clampInt(rows, 4, 200);
  cols = clampInt(cols, 20, 300);
  if (rows == rows_ && cols == cols_) return;
  wrapPending_ = false;
  std::vector<uint32_t> grid(static_cast<size_t>(rows) * cols, U' ');
  const int keepRows = std::min(rows, rows_), keepCols = std::min(cols, cols_);
  for (int r = 0; r < keepRows; ++r)
    std::copy_n(cells_.begin() + static_cast<ptrdiff_t>(r) * cols_, keepCols, grid.begin() + static_cast<ptrdiff_t>(r) * cols);
  cells_ = std::move(grid);
  rows_ = rows;
  cols_ = cols;
  row_ = std::min(row_, rows_ - 1);
  col_ = std::min(col_, cols_ - 1);
  lastCell_ = -1;
}

}  // namespace velinto::terminal
