#include "pty_ring.hpp"

namespace velinto::terminal {

void PtyRing::append(const char* data, int64_t count) {
  if (count <= 0) return;
  std::lock_guard lock(mutex_);
  if (count >= cap_) {
    // Only the tail of a large chunk can survive: skip copying the rest.
    base_ += static_cast<int64_t>(bytes_.size()) + (count - cap_);
    bytes_.assign(data + (count - cap_), static_cast<size_t>(cap_));
    return;
  }
  bytes_.append(data, static_cast<size_t>(count));
  if (auto excess = static_cast<int64_t>(bytes_.size()) - cap_; excess > 0) {
    base_ += excess;
    bytes_.erase(0, static_cast<size_t>(excess));
  }
}

PtyRing::Snapshot PtyRing::snapshot() const {
  std::lock_guard lock(mutex_);
  return {base_, bytes_};
}

int64_t PtyRing::end() const {
  std::lock_guard lock(mutex_);
  return base_ + static_cast<int64_t>(bytes_.size());
}

}  // namespace velinto::terminal
