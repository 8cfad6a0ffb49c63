// BLAKE3 in hash mode, portable C++, written from the published algorithm: 1 KiB chunks
// of 64-byte blocks, chained with a 7-round compression, joined in a binary tree whose
// pending left children wait on a stack of chaining values.
#include "base/digest.hpp"

#include <algorithm>
#include <cstring>

namespace base::digest {
namespace {

constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr size_t kChunkLen = 1024;
constexpr size_t kBlockLen = 64;

enum : uint32_t { kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8 };

using Words8 = std::array<uint32_t, 8>;
using Words16 = std::array<uint32_t, 16>;

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(Words16& s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

Words16 compress(const Words8& cv, const Words16& block, uint64_t counter, uint32_t block_len, uint32_t flags) {
  Words16 s = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
               kIv[0], kIv[1], kIv[2], kIv[3],
               static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32), block_len, flags};
  Words16 m = block;
  for (int round = 0; round < 7; ++round) {
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    if (round < 6) {
      Words16 permuted;
      for (int i = 0; i < 16; ++i) permuted[i] = m[kPermutation[i]];
      m = permuted;
    }
  }
  for (int i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

Words16 load_block(const uint8_t* bytes) {
  Words16 w;
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8 | uint32_t(bytes[4 * i + 2]) << 16 |
           uint32_t(bytes[4 * i + 3]) << 24;
  return w;
}

Words8 first8(const Words16& w) {
  Words8 out;
  std::copy_n(w.begin(), 8, out.begin());
  return out;
}

// The inputs of one compression whose result is not yet decided: it becomes a
// chaining value, or, at the root, the output stream.
struct Node {
  Words8 cv;
  Words16 block;
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;

  Words8 chaining_value() const { return first8(compress(cv, block, counter, block_len, flags)); }
};

Node parent_node(const Words8& left, const Words8& right) {
  Words16 block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  return Node{{kIv[0], kIv[1], kIv[2], kIv[3], kIv[4], kIv[5], kIv[6], kIv[7]}, block, 0, kBlockLen, kParent};
}

}  // namespace

Blake3::Blake3() { std::copy(std::begin(kIv), std::end(kIv), chunk_.cv.begin()); }

void Blake3::update(std::string_view data) {
  update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

void Blake3::push_chunk_cv(std::array<uint32_t, 8> cv, uint64_t total_chunks) {
  // Each trailing zero bit of the chunk count completes a subtree: merge it now.
  while ((total_chunks & 1) == 0) {
    cv = parent_node(cv_stack_[--cv_stack_len_], cv).chaining_value();
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_len_++] = cv;
}

void Blake3::update(std::span<const uint8_t> data) {
  while (!data.empty()) {
    // A full chunk is closed only when more input arrives: the last one may be the root.
    if (chunk_.length() == kChunkLen) {
      Node last{chunk_.cv, load_block(chunk_.block.data()), chunk_.counter, chunk_.block_len,
                (chunk_.blocks_compressed == 0 ? kChunkStart : 0u) | kChunkEnd};
      uint64_t total = chunk_.counter + 1;
      push_chunk_cv(last.chaining_value(), total);
      chunk_ = ChunkState{};
      std::copy(std::begin(kIv), std::end(kIv), chunk_.cv.begin());
      chunk_.counter = total;
    }
    // Likewise a full block is compressed only once more bytes follow it.
    if (chunk_.block_len == kBlockLen) {
      uint32_t flags = chunk_.blocks_compressed == 0 ? kChunkStart : 0u;
      chunk_.cv = first8(compress(chunk_.cv, load_block(chunk_.block.data()), chunk_.counter, kBlockLen, flags));
      ++chunk_.blocks_compressed;
      chunk_.block_len = 0;
      chunk_.block.fill(0);
    }
    size_t take = std::min(kBlockLen - chunk_.block_len, data.size());
    std::memcpy(chunk_.block.data() + chunk_.block_len, data.data(), take);
    chunk_.block_len = static_cast<uint8_t>(chunk_.block_len + take);
    data = data.subspan(take);
  }
}

void Blake3::finish(std::span<uint8_t> out) const {
  Node node{chunk_.cv, load_block(chunk_.block.data()), chunk_.counter, chunk_.block_len,
            (chunk_.blocks_compressed == 0 ? kChunkStart : 0u) | kChunkEnd};
  for (int i = cv_stack_len_ - 1; i >= 0; --i) node = parent_node(cv_stack_[i], node.chaining_value());

  // The root node, compressed with an increasing counter, yields 64 bytes per step.
  uint64_t counter = 0;
  while (!out.empty()) {
    Words16 words = compress(node.cv, node.block, counter++, node.block_len, node.flags | kRoot);
    uint8_t bytes[64];
    for (int i = 0; i < 16; ++i)
      for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<uint8_t>(words[i] >> (8 * b));
    size_t take = std::min<size_t>(64, out.size());
    std::memcpy(out.data(), bytes, take);
    out = out.subspan(take);
  }
}

Bytes32 Blake3::finish() const {
  Bytes32 out;
  finish(std::span<uint8_t>(out));
  return out;
}

}  // namespace base::digest
