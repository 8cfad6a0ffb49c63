// LineFramer: splits a byte stream into line-feed-ended lines, as the agent protocols
// frame their JSON. Bytes after the last line feed wait for the next chunk; a carriage
// return stays part of its line. The unconsumed bytes are capped.
//
//   LineFramer framer(64 << 20);
//   if (!framer.append(chunk)) fail("line too long");
//   while (auto line = framer.nextLine()) handle(*line);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velinto::agents {

class LineFramer {
 public:
  explicit LineFramer(size_t maxPendingBytes) : maxPending_(maxPendingBytes) {}

  // Adds a chunk. False when the bytes not yet taken as lines then exceed the cap.
  bool append(std::string_view chunk);
  // The next whole line without its line feed (possibly empty); the view lives until the
  // next call of append or nextLine.
  std::optional<std::string_view> nextLine();
  size_t pendingBytes() const { return buffer_.size() - readPos_; }

 private:
  std::string buffer_;
  size_t readPos_ = 0;  // start of the first line not yet taken
  size_t scanPos_ = 0;  // bytes before this hold no line feed (from readPos_ on)
  size_t maxPending_;
};

}  // namespace velinto::agents
