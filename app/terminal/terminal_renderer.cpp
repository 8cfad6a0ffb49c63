#include "terminal_renderer.hpp"

#include "base/utf8.hpp"

#include <optional>

namespace velinto::terminal {

TerminalRenderer::TerminalRenderer(std::shared_ptr<PtyRing> ring) : ring_(std::move(ring)) {}

size_t TerminalRenderer::completeUTF8End(std::string_view bytes) {
  const size_t e = bytes.size();
  if (e == 0) return e;
  size_t p = e - 1;
  int continuation = 0;
  while ((static_cast<unsigned char>(bytes[p]) & 0xC0) == 0x80) {
    if (p == 0 || ++continuation > 3) return e;  // no lead byte inside the slice
    --p;
  }
  const unsigned char lead = static_cast<unsigned char>(bytes[p]);
  size_t want;
  if (lead < 0x80) want = 1;
  else if (lead >= 0xC0 && lead <= 0xDF) want = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) want = 3;
  else if (lead >= 0xF0 && lead <= 0xF7) want = 4;
  else return e;
  return e - p < want ? p : e;
}

bool TerminalRenderer::pump() {
  auto snap = ring_->snapshot();
  if (consumed_ < snap.base) {
    term_ = MiniTerm(rows_, cols_);
    consumed_ = snap.base;
  }
  const size_t start = static_cast<size_t>(consumed_ - snap.base);
  if (start >= snap.bytes.size()) return false;
  std::string_view fresh = std::string_view(snap.bytes).substr(start);
  const size_t end = completeUTF8End(fresh);
  if (end == 0) return false;
  term_.feed(base::utf8::lossy(fresh.substr(0, end)));
  consumed_ += static_cast<int64_t>(end);
  std::string rendered = term_.render();
  if (rendered == text_) return false;
  setText(std::move(rendered));
  return true;
}

void TerminalRenderer::resize(int rows, int cols) {
  rows_ = std::min(std::max(rows, 4), 200);
  cols_ = std::min(std::max(cols, 20), 300);
  term_.resize(rows_, cols_);
  std::string rendered = term_.render();
  if (rendered != text_) setText(std::move(rendered));
}

void TerminalRenderer::setText(std::string text) {
  text_ = std::move(text);
  changed_.emit();
}

std::optional<std::string> keyBytes(const KeyPress& press) {
  using K = KeyPress::Key;
  if (press.command) return std::nullopt;  // menu shortcuts keep working
  if (press.control && !press.characters.empty()) {
    char c = press.characters[0];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(c - 0x60));
  }
  switch (press.key) {
    case K::returnKey: return std::string("\r");
    case K::backspace: return std::string("\x7f");
    case K::forwardDelete: return std::string("\x1b[3~");
    case K::tab: return std::string(press.shift ? "\x1b[Z" : "\t");
    case K::escape: return std::string("\x1b");
    case K::up: return std::string("\x1b[A");
    case K::down: return std::string("\x1b[B");
    case K::right: return std::string("\x1b[C");
    case K::left: return std::string("\x1b[D");
    case K::home: return std::string("\x1b[H");
    case K::end: return std::string("\x1b[F");
    case K::pageUp: return std::string("\x1b[5~");
    case K::pageDown: return std::string("\x1b[6~");
    case K::other: break;
  }
  if (press.characters.empty()) return std::nullopt;
  return press.characters;
}

}  // namespace velinto::terminal
