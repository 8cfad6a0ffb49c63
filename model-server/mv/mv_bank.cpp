#include "model-server/mv/mv_bank.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qx11_mv {
namespace {

constexpr char kMagic[8] = {'Q', 'X', '1', '1', 'M', 'V', '0', '2'};
constexpr size_t kHeader = 64;

template <typename T>
T readLe(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

bool sectionInside(uint64_t offset, uint64_t n, uint64_t per, uint64_t size) {
  if (offset > size) return false;
  if (per != 0 && n > (size - offset) / per) return false;
  return true;
}

bool writeAll(int fd, const void* data, size_t bytes, uint64_t offset) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (bytes > 0) {
    const ssize_t w = ::pwrite(fd, p, bytes, static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    bytes -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return true;
}

}  // namespace

Qx11MvBank::~Qx11MvBank() { release(); }

Qx11MvBank::Qx11MvBank(Qx11MvBank&& other) noexcept { *this = std::move(other); }

Qx11MvBank& Qx11MvBank::operator=(Qx11MvBank&& other) noexcept {
  if (this == &other) return *this;
  release();
  name = std::move(other.name);
  keys = std::move(other.keys);
  mapping = other.mapping;
  mappingBytes = other.mappingBytes;
  ownPooled = std::move(other.ownPooled);
  ownSigns = std::move(other.ownSigns);
  ownCodes = std::move(other.ownCodes);
  ownTokenCounts = std::move(other.ownTokenCounts);
  if (mapping != nullptr) {
    pooled = other.pooled, signs = other.signs, codes = other.codes, tokenCounts = other.tokenCounts;
    count = other.count;
  } else {
    pointAtOwned();
  }
  other.mapping = nullptr;
  other.mappingBytes = 0;
  other.pooled = nullptr, other.signs = nullptr, other.codes = nullptr, other.tokenCounts = nullptr;
  other.count = 0;
  other.keys.clear();
  other.name.clear();
  return *this;
}

void Qx11MvBank::release() {
  if (mapping != nullptr) ::munmap(const_cast<uint8_t*>(mapping), mappingBytes);
  mapping = nullptr;
  mappingBytes = 0;
  pooled = nullptr, signs = nullptr, codes = nullptr, tokenCounts = nullptr;
  count = 0;
}

void Qx11MvBank::pointAtOwned() {
  count = static_cast<uint32_t>(ownTokenCounts.size());
  pooled = count ? ownPooled.data() : nullptr;
  signs = count ? ownSigns.data() : nullptr;
  codes = count ? ownCodes.data() : nullptr;
  tokenCounts = count ? ownTokenCounts.data() : nullptr;
}

bool Qx11MvBank::loadMmap(const std::string& path, std::string& error) {
  release();
  ownPooled.clear(), ownSigns.clear(), ownCodes.clear(), ownTokenCounts.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open mv bank " + path;
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kHeader)) {
    ::close(fd);
    error = "invalid mv bank size: " + path;
    return false;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  void* addr = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (addr == MAP_FAILED) {
    error = "mmap failed: " + path;
    return false;
  }
  const auto* base = static_cast<const uint8_t*>(addr);
  if (std::memcmp(base, kMagic, 8) != 0 || readLe<uint32_t>(base + 12) != kMvDim ||
      readLe<uint32_t>(base + 16) != kMvSlots) {
    ::munmap(addr, size);
    error = "bad mv bank header: " + path;
    return false;
  }
  const uint64_t n = readLe<uint32_t>(base + 20);
  const uint64_t offPooled = readLe<uint64_t>(base + 24), offSigns = readLe<uint64_t>(base + 32),
                 offCodes = readLe<uint64_t>(base + 40), offCounts = readLe<uint64_t>(base + 48);
  if (!sectionInside(offPooled, n, 256, size) || !sectionInside(offSigns, n, 1024, size) ||
      !sectionInside(offCodes, n, 8192, size) || !sectionInside(offCounts, n, 2, size)) {
    ::munmap(addr, size);
    error = "truncated mv bank: " + path;
    return false;
  }
  mapping = base;
  mappingBytes = size;
  pooled = reinterpret_cast<const float*>(base + offPooled);
  signs = reinterpret_cast<const uint64_t*>(base + offSigns);
  codes = reinterpret_cast<const int8_t*>(base + offCodes);
  tokenCounts = reinterpret_cast<const uint16_t*>(base + offCounts);
  count = static_cast<uint32_t>(n);
  return true;
}

void Qx11MvBank::appendOwned(const std::string& key, const Qx11MvRecord& record, uint16_t tokenCount) {
  if (mapping != nullptr) {
    const uint32_t n = count;
    ownPooled.assign(pooled, pooled + size_t{n} * kMvDim);
    ownSigns.assign(signs, signs + size_t{n} * kMvSlots);
    ownCodes.assign(codes, codes + size_t{n} * kMvSlots * kMvDim);
    ownTokenCounts.assign(tokenCounts, tokenCounts + n);
    release();
  }
  const size_t index = ownTokenCounts.size();
  if (keys.size() <= index) keys.resize(index + 1);
  keys[index] = key;
  ownPooled.insert(ownPooled.end(), record.pooled, record.pooled + kMvDim);
  ownSigns.insert(ownSigns.end(), record.signs, record.signs + kMvSlots);
  ownCodes.insert(ownCodes.end(), record.codes, record.codes + size_t{kMvSlots} * kMvDim);
  ownTokenCounts.push_back(tokenCount);
  pointAtOwned();
}

bool Qx11MvBank::saveFile(const std::string& path, std::string& error) const {
  const std::string temp = path + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = "cannot create mv bank " + path;
    return false;
  }
  const uint64_t n = count;
  uint8_t header[kHeader] = {};
  std::memcpy(header, kMagic, 8);
  const uint32_t words[4] = {2, kMvDim, kMvSlots, count};
  std::memcpy(header + 8, words, sizeof words);
  const uint64_t offsets[4] = {64, 64 + 256 * n, 64 + 1280 * n, 64 + 9472 * n};
  std::memcpy(header + 24, offsets, sizeof offsets);
  bool ok = writeAll(fd, header, kHeader, 0);
  if (ok && n) {
    ok = writeAll(fd, pooled, n * 256, offsets[0]) && writeAll(fd, signs, n * 1024, offsets[1]) &&
         writeAll(fd, codes, n * 8192, offsets[2]) && writeAll(fd, tokenCounts, n * 2, offsets[3]);
  }
  if (ok) ok = ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    error = "write failed: " + path;
    return false;
  }
  return true;
}

}  // namespace qx11_mv
