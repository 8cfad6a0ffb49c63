// Pack residency on the CPU: warm the page cache with parallel positioned reads in
// 64 MiB chunks (skipping chunks mincore reports resident), then advise the kernel that
// the whole mapping is needed. The "residency set" is that advice; queues stand for
// the command queues of the engine and only record the attachment.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "model-server/engine/cpu_device.hpp"
#include "model-server/engine/pack.hpp"
#include "model-server/engine/qx11_error.hpp"

namespace qx11 {
namespace {

constexpr uint64_t kChunk = 1ull << 26;  // 64 MiB
constexpr uint64_t kPiece = 8ull << 20;  // 8 MiB reads

bool chunkResident(const uint8_t* base, uint64_t offset, uint64_t length, long page) {
  const uint64_t pages = (length + page - 1) / page;
  std::vector<unsigned char> status(pages);
  if (::mincore(const_cast<uint8_t*>(base + offset), length, status.data()) != 0) return false;
  return std::all_of(status.begin(), status.end(), [](unsigned char s) { return (s & 1) != 0; });
}

void readChunk(int fd, const std::string& path, uint64_t offset, uint64_t length) {
  std::vector<uint8_t> scratch(std::min(length, kPiece));
  uint64_t done = 0;
  while (done < length) {
    const uint64_t piece = std::min(kPiece, length - done);
    uint64_t got = 0;
    while (got < piece) {
      const ssize_t n = ::pread(fd, scratch.data() + got, piece - got, static_cast<off_t>(offset + done + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = n < 0 ? errno : 0;
        std::fprintf(stderr, "qx11-pack: prefetch %s offset=%zu remaining=%zu: %s (errno=%d)\n", path.c_str(),
                     static_cast<size_t>(offset + done + got), static_cast<size_t>(piece - got),
                     n < 0 ? std::strerror(err) : "unexpected EOF", err);
        std::fflush(stderr);
        std::exit(1);
      }
      got += static_cast<uint64_t>(n);
    }
    done += piece;
  }
}

void makeResident(const uint8_t* base, uint64_t size, int fd, const std::string& path) {
  const auto t0 = std::chrono::steady_clock::now();
  const long page = ::sysconf(_SC_PAGESIZE);
  const uint64_t chunks = (size + kChunk - 1) / kChunk;
  std::atomic<uint64_t> next{0};
  const unsigned workers = static_cast<unsigned>(std::min<uint64_t>(chunks, std::max(1u, std::thread::hardware_concurrency())));
  auto work = [&] {
    for (uint64_t c = next++; c < chunks; c = next++) {
      const uint64_t off = c * kChunk;
      const uint64_t len = std::min(kChunk, size - off);
      if (chunkResident(base, off, len, page)) continue;
      readChunk(fd, path, off, len);
    }
  };
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < workers; ++i) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  const auto t1 = std::chrono::steady_clock::now();
  ::madvise(const_cast<uint8_t*>(base), size, MADV_WILLNEED);
  const auto t2 = std::chrono::steady_clock::now();
  std::fprintf(stderr, "qx11-pack: read %.3f s, residency requested for %zu bytes in %.3f s\n",
               std::chrono::duration<double>(t1 - t0).count(), static_cast<size_t>(size),
               std::chrono::duration<double>(t2 - t1).count());
}

}  // namespace

void qx11PackRequestResidency(Qx11Pack& pack, bool asyncResidency) {
  const uint8_t* base = pack.addr;
  const uint64_t size = pack.len;
  const int fd = pack.fd;
  const std::string path = pack.path;
  if (asyncResidency) {
    pack.residencyTask = new std::thread([=] { makeResident(base, size, fd, path); });
    pack.residencyPending = true;
  } else {
    makeResident(base, size, fd, path);
  }
}

void qx11PackWaitResident(Qx11Pack& pack) {
  if (!pack.residencyPending) return;
  auto* t = static_cast<std::thread*>(pack.residencyTask);
  t->join();
  delete t;
  pack.residencyTask = nullptr;
  pack.residencyPending = false;
}

void qx11PackAttachResidency(Qx11Pack& pack, const void* queue) {
  if (!pack.residency || !queue) qx11Fail("qx11-pack", "pack residency attach without set or queue");
  if (std::find(pack.queues.begin(), pack.queues.end(), queue) != pack.queues.end()) return;
  pack.queues.push_back(queue);
}

void qx11FreePack(Qx11Pack& pack) {
  qx11PackWaitResident(pack);
  pack.queues.clear();
  pack.residency = false;
  pack.buffer = nullptr;
  if (pack.addr) ::munmap(const_cast<uint8_t*>(pack.addr), pack.len);
  if (pack.fd >= 0) ::close(pack.fd);
  pack.addr = nullptr;
  pack.fd = -1;
}

uint64_t qx11PackResidentBytes(const Qx11Pack& pack) {
  if (!pack.addr) return 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  const uint64_t pages = (pack.len + page - 1) / page;
  std::vector<unsigned char> status(pages);
  if (::mincore(const_cast<uint8_t*>(pack.addr), pack.len, status.data()) != 0) return 0;
  uint64_t resident = 0;
  for (unsigned char s : status) resident += (s & 1) ? static_cast<uint64_t>(page) : 0;
  return std::min(resident, pack.len);
}

}  // namespace qx11
