#include "base/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <stdexcept>

namespace base {
namespace {

void random_bytes(uint8_t* out, size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("The kernel's random source is unavailable.");
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
}

void set_version_and_variant(Uuid& u, int version) {
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | (version << 4));
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);
}

}  // namespace

Uuid Uuid::v4() {
  Uuid u;
  random_bytes(u.bytes.data(), u.bytes.size());
  set_version_and_variant(u, 4);
  return u;
}

Uuid Uuid::v7() {
  // 48-bit millisecond stamp, then a 12-bit counter that restarts at a random value
  // below 2048 each millisecond (leaving room to count up), then 62 random bits. When
  // the counter runs out, borrow the next millisecond so order still holds.
  static std::mutex mutex;
  static uint64_t last_ms = 0;
  static uint16_t counter = 0;

  Uuid u;
  random_bytes(u.bytes.data(), u.bytes.size());
  uint64_t ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  uint16_t sequence;
  {
    std::lock_guard lock(mutex);
    if (ms > last_ms) {
      last_ms = ms;
      counter = static_cast<uint16_t>(((u.bytes[6] << 8) | u.bytes[7]) & 0x07FF);
    } else if (counter < 0x0FFF) {
      ++counter;
    } else {
      ++last_ms;
      counter = 0;
    }
    ms = last_ms;
    sequence = counter;
  }
  for (int i = 0; i < 6; ++i) u.bytes[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
  u.bytes[6] = static_cast<uint8_t>(sequence >> 8);
  u.bytes[7] = static_cast<uint8_t>(sequence & 0xFF);
  set_version_and_variant(u, 7);
  return u;
}

std::string Uuid::str() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

std::string Uuid::str_upper() const {
  std::string out = str();
  for (char& c : out)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

Result<Uuid> Uuid::parse(std::string_view text) {
  auto bad = [&] { return Error{"invalid_uuid", "\"" + std::string(text.substr(0, 64)) + "\" is not a UUID."}; };
  if (text.size() != 36) return bad();
  Uuid u;
  size_t byte = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return bad();
      ++i;
      continue;
    }
    int v = 0;
    for (int k = 0; k < 2; ++k, ++i) {
      char c = text[i];
      int nibble = (c >= '0' && c <= '9')   ? c - '0'
                   : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                   : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                            : -1;
      if (nibble < 0) return bad();
      v = v * 16 + nibble;
    }
    u.bytes[byte++] = static_cast<uint8_t>(v);
  }
  return u;
}

}  // namespace base
