#include "app/agents/line_framer.hpp"

#include <cstring>

namespace velinto::agents {

bool LineFramer::append(std::string_view chunk) {
  // Drop taken lines once they are the larger part, so appends stay amortised O(n).
  if (readPos_ > 0 && readPos_ >= buffer_.size() / 2) {
    buffer_.erase(0, readPos_);
    scanPos_ -= readPos_;
    readPos_ = 0;
  }
  buffer_.append(chunk.data(), chunk.size());
  return pendingBytes() <= maxPending_;
}

std::optional<std::string_view> LineFramer::nextLine() {
  if (scanPos_ < readPos_) scanPos_ = readPos_;
  const char* base = buffer_.data();
  const void* found = std::memchr(base + scanPos_, '\n', buffer_.size() - scanPos_);
  if (!found) {
    scanPos_ = buffer_.size();
    return std::nullopt;
  }
  const size_t end = static_cast<size_t>(static_cast<const char*>(found) - base);
  std::string_view line(base + readPos_, end - readPos_);
  readPos_ = end + 1;
  scanPos_ = readPos_;
  return line;
}

}  // namespace velinto::agents
