// The last output of one pseudo terminal: at most `capacity` bytes (98,304 in the app),
// with the absolute stream offset of the first retained byte, so several readers can
// follow the stream incrementally and notice when they fell behind.
//
//   PtyRing ring(PtyRing::kCapacity);
//   ring.append(data, n);                       // on the child's reader thread
//   auto snap = ring.snapshot();                // anywhere: base and bytes, consistent
//   if (myOffset < snap.base) restartFrom(snap.base);
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace velinto::terminal {

class PtyRing {
 public:
  static constexpr int64_t kCapacity = 98'304;

  explicit PtyRing(int64_t capacity = kCapacity) : cap_(capacity) {}

  void append(const char* data, int64_t count);

  struct Snapshot {
    int64_t base = 0;   // absolute offset of bytes[0]
    std::string bytes;  // retained bytes, oldest first
    int64_t end() const { return base + static_cast<int64_t>(bytes.size()); }
  };
  Snapshot snapshot() const;
  // Absolute offset one past the newest byte (total bytes ever appended).
  int64_t end() const;

 private:
  mutable std::mutex mutex_;
  std::string bytes_;
  int64_t base_ = 0;
  int64_t cap_;
};

}  // namespace velinto::terminal
