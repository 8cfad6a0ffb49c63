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

// A macro, not a function, so it works on uint32_t and on GCC vectors of uint32_t alike
// and never passes a vector across a call.
#define VELINTO_B3_ROTR(x, n) (((x) >> (n)) | ((x) << (32 - (n))))

// The message word order of each round: round r applies kPermutation r times.
struct Schedule {
  uint8_t order[7][16];
  constexpr Schedule() : order{} {
    for (int i = 0; i < 16; ++i) order[0][i] = static_cast<uint8_t>(i);
    for (int r = 1; r < 7; ++r)
      for (int i = 0; i < 16; ++i) order[r][i] = order[r - 1][kPermutation[i]];
  }
};
constexpr Schedule kSchedule;

#define VELINTO_B3_G(a, b, c, d, x, y) \
  a = a + b + (x);                     \
  d = VELINTO_B3_ROTR(d ^ a, 16);                 \
  c = c + d;                           \
  b = VELINTO_B3_ROTR(b ^ c, 12);                 \
  a = a + b + (y);                     \
  d = VELINTO_B3_ROTR(d ^ a, 8);                  \
  c = c + d;                           \
  b = VELINTO_B3_ROTR(b ^ c, 7)

// Full 16-word output of one compression; the state lives in locals so the compiler
// keeps it in registers.
Words16 compress(const Words8& cv, const Words16& m, uint64_t counter, uint32_t block_len, uint32_t flags) {
  uint32_t s0 = cv[0], s1 = cv[1], s2 = cv[2], s3 = cv[3], s4 = cv[4], s5 = cv[5], s6 = cv[6], s7 = cv[7];
  uint32_t s8 = kIv[0], s9 = kIv[1], s10 = kIv[2], s11 = kIv[3];
  uint32_t s12 = static_cast<uint32_t>(counter), s13 = static_cast<uint32_t>(counter >> 32), s14 = block_len,
           s15 = flags;
#pragma GCC unroll 7
  for (int r = 0; r < 7; ++r) {
    const uint8_t* o = kSchedule.order[r];
    VELINTO_B3_G(s0, s4, s8, s12, m[o[0]], m[o[1]]);
    VELINTO_B3_G(s1, s5, s9, s13, m[o[2]], m[o[3]]);
    VELINTO_B3_G(s2, s6, s10, s14, m[o[4]], m[o[5]]);
    VELINTO_B3_G(s3, s7, s11, s15, m[o[6]], m[o[7]]);
    VELINTO_B3_G(s0, s5, s10, s15, m[o[8]], m[o[9]]);
    VELINTO_B3_G(s1, s6, s11, s12, m[o[10]], m[o[11]]);
    VELINTO_B3_G(s2, s7, s8, s13, m[o[12]], m[o[13]]);
    VELINTO_B3_G(s3, s4, s9, s14, m[o[14]], m[o[15]]);
  }
  return {s0 ^ s8,      s1 ^ s9,      s2 ^ s10,     s3 ^ s11,     s4 ^ s12,     s5 ^ s13,     s6 ^ s14,     s7 ^ s15,
          s8 ^ cv[0],   s9 ^ cv[1],   s10 ^ cv[2],  s11 ^ cv[3],  s12 ^ cv[4],  s13 ^ cv[5],  s14 ^ cv[6],  s15 ^ cv[7]};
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

// Whole chunks several at a time, one per vector lane: the same rounds as compress(),
// on vectors. No chunk may be the last of the input (it could be the root).
typedef uint32_t Vec4 __attribute__((vector_size(16)));
typedef uint32_t Vec8 __attribute__((vector_size(32)));

template <typename V>
[[gnu::always_inline]] inline void hash_chunks(const uint8_t* input, uint64_t counter, Words8* out) {
  constexpr int N = sizeof(V) / sizeof(uint32_t);
  V h[8];
  for (int i = 0; i < 8; ++i) h[i] = V{} + kIv[i];
  V counter_lo, counter_hi;
  for (int l = 0; l < N; ++l) {
    counter_lo[l] = static_cast<uint32_t>(counter + l);
    counter_hi[l] = static_cast<uint32_t>((counter + l) >> 32);
  }
  for (size_t b = 0; b < kChunkLen / kBlockLen; ++b) {
    V m[16];
    for (int w = 0; w < 16; ++w)
      for (int l = 0; l < N; ++l) {
        const uint8_t* p = input + l * kChunkLen + b * kBlockLen + 4 * w;
        m[w][l] = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
      }
    uint32_t flags = (b == 0 ? kChunkStart : 0u) | (b + 1 == kChunkLen / kBlockLen ? kChunkEnd : 0u);
    V s0 = h[0], s1 = h[1], s2 = h[2], s3 = h[3], s4 = h[4], s5 = h[5], s6 = h[6], s7 = h[7];
    V s8 = V{} + kIv[0], s9 = V{} + kIv[1], s10 = V{} + kIv[2], s11 = V{} + kIv[3];
    V s12 = counter_lo, s13 = counter_hi, s14 = V{} + static_cast<uint32_t>(kBlockLen), s15 = V{} + flags;
#pragma GCC unroll 7
    for (int r = 0; r < 7; ++r) {
      const uint8_t* o = kSchedule.order[r];
      VELINTO_B3_G(s0, s4, s8, s12, m[o[0]], m[o[1]]);
      VELINTO_B3_G(s1, s5, s9, s13, m[o[2]], m[o[3]]);
      VELINTO_B3_G(s2, s6, s10, s14, m[o[4]], m[o[5]]);
      VELINTO_B3_G(s3, s7, s11, s15, m[o[6]], m[o[7]]);
      VELINTO_B3_G(s0, s5, s10, s15, m[o[8]], m[o[9]]);
      VELINTO_B3_G(s1, s6, s11, s12, m[o[10]], m[o[11]]);
      VELINTO_B3_G(s2, s7, s8, s13, m[o[12]], m[o[13]]);
      VELINTO_B3_G(s3, s4, s9, s14, m[o[14]], m[o[15]]);
    }
    h[0] = s0 ^ s8, h[1] = s1 ^ s9, h[2] = s2 ^ s10, h[3] = s3 ^ s11;
    h[4] = s4 ^ s12, h[5] = s5 ^ s13, h[6] = s6 ^ s14, h[7] = s7 ^ s15;
  }
  for (int l = 0; l < N; ++l)
    for (int i = 0; i < 8; ++i) out[l][i] = h[i][l];
}

#undef VELINTO_B3_G
#undef VELINTO_B3_ROTR

void hash_4_chunks(const uint8_t* input, uint64_t counter, Words8* out) { hash_chunks<Vec4>(input, counter, out); }

#if defined(__x86_64__)
__attribute__((target("avx2"))) void hash_8_chunks_avx2(const uint8_t* input, uint64_t counter, Words8* out) {
  hash_chunks<Vec8>(input, counter, out);
}
#endif

// How many chunks one batch hashes, and the function for it: the widest the CPU offers,
// picked once at run time, then 4 lanes (plain SSE2 on x86-64) for the rest.
struct Batch {
  size_t chunks;
  void (*hash)(const uint8_t*, uint64_t, Words8*);
};
Batch pick_batch() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return {8, &hash_8_chunks_avx2};
#endif
  return {4, &hash_4_chunks};
}
const Batch kBatch = pick_batch();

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
    // At a chunk boundary, with more input after them, hash whole chunks side by side.
    if (chunk_.length() == 0) {
      for (const Batch& batch : {kBatch, Batch{4, &hash_4_chunks}}) {
        while (data.size() > batch.chunks * kChunkLen) {
          Words8 cvs[8];
          batch.hash(data.data(), chunk_.counter, cvs);
          for (size_t l = 0; l < batch.chunks; ++l) push_chunk_cv(cvs[l], chunk_.counter + l + 1);
          chunk_.counter += batch.chunks;
          data = data.subspan(batch.chunks * kChunkLen);
        }
      }
    }
    // Likewise a full block is compressed only once more bytes follow it.
    if (chunk_.block_len == kBlockLen) {
      uint32_t flags = chunk_.blocks_compressed == 0 ? kChunkStart : 0u;
      chunk_.cv = first8(compress(chunk_.cv, load_block(chunk_.block.data()), chunk_.counter, kBlockLen, flags));
      ++chunk_.blocks_compressed;
      chunk_.block_len = 0;
      chunk_.block.fill(0);
    }
    // Whole blocks with more input after them go straight from the input, uncopied.
    if (chunk_.block_len == 0) {
      while (data.size() > kBlockLen && chunk_.blocks_compressed < kChunkLen / kBlockLen - 1) {
        uint32_t flags = chunk_.blocks_compressed == 0 ? kChunkStart : 0u;
        chunk_.cv = first8(compress(chunk_.cv, load_block(data.data()), chunk_.counter, kBlockLen, flags));
        ++chunk_.blocks_compressed;
        data = data.subspan(kBlockLen);
      }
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
