// TerminalRenderer follows one PtyRing, feeds the new bytes to its own MiniTerm and
// publishes the rendered grid. It starts over when the ring dropped bytes it had not read
// yet, and never splits a UTF-8 character between two updates. Main thread only.
//
//   TerminalRenderer renderer(ring);
//   auto sub = renderer.onChanged([&] { view.update(); });   // only when the text changed
//   renderer.pump();                                          // take in what arrived
#pragma once

#include "base/observer.hpp"
#include "mini_term.hpp"
#include "pty_ring.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velinto::terminal {

class TerminalRenderer {
 public:
  explicit TerminalRenderer(std::shared_ptr<PtyRing> ring);

  const std::string& text() const { return text_; }
  const MiniTerm& term() const { return term_; }
  const std::shared_ptr<PtyRing>& ring() const { return ring_; }

  // Takes in whatever the ring received since the last call. True when text changed.
  bool pump();
  void resize(int rows, int cols);

  [[nodiscard]] base::Subscription onChanged(std::function<void()> f) { return changed_.subscribe(std::move(f)); }

  // The end index (within `bytes`) up to which the bytes form complete UTF-8 sequences:
  // an incomplete last character is held back, a byte that cannot start one is not.
  static size_t completeUTF8End(std::string_view bytes);

 private:
  void setText(std::string text);

  std::shared_ptr<PtyRing> ring_;
  std::string text_ = " ";
  int rows_ = 24, cols_ = 80;
  MiniTerm term_{24, 80};
  int64_t consumed_ = 0;
  base::Signal<> changed_;
};

// The bytes a key press sends to the child, or none when the press is not the terminal's
// (a Command key, or nothing to send).
struct KeyPress {
  enum class Key { other, returnKey, backspace, forwardDelete, tab, escape, up, down, right, left, home, end, pageUp, pageDown };
  Key key = Key::other;
  std::string characters;  // what the press types, UTF-8
  bool command = false, control = false, shift = false;
};
std::optional<std::string> keyBytes(const KeyPress& press);

}  // namespace velinto::terminal
