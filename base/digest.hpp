// Content digests, written "sha256:<hex>" or "blake3:<hex>" (lowercase hex), plus the
// raw 32 bytes and incremental hashers for data that arrives in pieces.
//
//   std::string id = base::digest::blake3(bytes);          // "blake3:af13..."
//   base::digest::Sha256 h; h.update(part1); h.update(part2);
//   std::string hex = base::digest::to_hex(h.finish());
//
// SHA-256 comes from OpenSSL; BLAKE3 is our own portable implementation (hash mode,
// any input length, any output length). Hashers are single-use: after finish() they
// must not be updated again. Neither hasher is thread-safe; the free functions are.
#pragma once

#include "base/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base::digest {

using Bytes32 = std::array<uint8_t, 32>;

std::string to_hex(std::span<const uint8_t> bytes);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::string_view data);
  void update(std::span<const uint8_t> data);
  Bytes32 finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Blake3 {
 public:
  Blake3();
  void update(std::string_view data);
  void update(std::span<const uint8_t> data);
  Bytes32 finish() const;
  // Extended output: fills `out` with the first out.size() bytes of the output stream
  // (the first 32 equal finish()). Does not change the hasher.
  void finish(std::span<uint8_t> out) const;

 private:
  struct ChunkState {
    std::array<uint32_t, 8> cv;
    uint64_t counter = 0;
    std::array<uint8_t, 64> block{};
    uint8_t block_len = 0;
    uint8_t blocks_compressed = 0;
    size_t length() const { return 64u * blocks_compressed + block_len; }
  };
  void push_chunk_cv(std::array<uint32_t, 8> cv, uint64_t total_chunks);

  ChunkState chunk_;
  std::array<std::array<uint32_t, 8>, 54> cv_stack_{};  // one per level of a 2^64-byte tree
  uint8_t cv_stack_len_ = 0;
};

Bytes32 sha256_bytes(std::string_view data);
Bytes32 blake3_bytes(std::string_view data);
std::string sha256(std::string_view data);  // "sha256:<hex>"
std::string blake3(std::string_view data);  // "blake3:<hex>"

// Digest of a file's content, streamed. Errors: "not_found", "io_error".
Result<std::string> sha256_file(const std::filesystem::path& path);
Result<std::string> blake3_file(const std::filesystem::path& path);

// A parsed "<algorithm>:<64 lowercase hex>" string. Error "invalid_digest" otherwise.
struct Digest {
  std::string algorithm;  // "sha256" or "blake3"
  Bytes32 bytes;
  std::string str() const { return algorithm + ":" + to_hex(bytes); }
};
Result<Digest> parse(std::string_view text);

}  // namespace base::digest
