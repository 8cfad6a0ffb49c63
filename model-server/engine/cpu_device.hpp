// The CPU compute layer that stands in for the GPU device: a fixed pool of worker
// threads, 64-byte aligned zero-filled buffers, and the rule that work is split only by
// output rows, never inside a reduction, so results do not depend on the thread count.
//
//   CpuDevice device(4);
//   device.parallelFor(rows, [&](size_t begin, size_t end) { ... rows [begin, end) ... });
//   CpuBuffer buf(bytes);   // zero-filled, 64-byte aligned
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qx11 {

// An owned host allocation: 64-byte aligned, zero-filled ("shared storage").
class CpuBuffer {
 public:
  CpuBuffer() = default;
  explicit CpuBuffer(size_t bytes);
  CpuBuffer(CpuBuffer&&) noexcept = default;
  CpuBuffer& operator=(CpuBuffer&&) noexcept = default;
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  template <typename T>
  T* as() { return reinterpret_cast<T*>(data_.get()); }
  template <typename T>
  const T* as() const { return reinterpret_cast<const T*>(data_.get()); }
  size_t size() const { return size_; }
  explicit operator bool() const { return size_ != 0; }

 private:
  struct Free {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t, Free> data_;
  size_t size_ = 0;
};

class CpuDevice {
 public:
  // threads 0: the hardware concurrency (at least 1).
  explicit CpuDevice(unsigned threads = 0);
  ~CpuDevice();
  CpuDevice(const CpuDevice&) = delete;
  CpuDevice& operator=(const CpuDevice&) = delete;

  unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }
  const std::string& name() const { return name_; }

  // Runs fn over [0, n) cut into contiguous ranges, one per thread, and waits.
  // Ranges never split a row, so each output is computed by the same code path
  // whatever the thread count. fn must not throw: check inputs before the call.
  void parallelFor(size_t n, const std::function<void(size_t, size_t)>& fn);

 private:
  void workerLoop(unsigned index);

  std::string name_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable wake_, done_;
  const std::function<void(size_t, size_t)>* job_ = nullptr;
  size_t jobN_ = 0;
  uint64_t generation_ = 0;
  unsigned pending_ = 0;
  bool stop_ = false;
  std::mutex submit_;  // one parallelFor at a time
};

// Nanoseconds of the steady clock, for wall times ("GPU seconds" on the CPU).
uint64_t qx11NowNs();

}  // namespace qx11
