#include "engine/vector/primitives.hpp"

#include "base/digest.hpp"
#include "base/utf8.hpp"

#include <cblas.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <limits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>

namespace brisel::vector {

uint16_t f32_to_f16(float value) {
  const uint32_t x = std::bit_cast<uint32_t>(value);
  const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
  const uint32_t exp = (x >> 23) & 0xFFu;
  uint32_t mant = x & 0x7FFFFFu;
  if (exp == 0xFF) return mant ? static_cast<uint16_t>(sign | 0x7E00u) : static_cast<uint16_t>(sign | 0x7C00u);
  const int e = static_cast<int>(exp) - 127 + 15;
  if (e >= 0x1F) return static_cast<uint16_t>(sign | 0x7C00u);
  if (e <= 0) {
    // Subnormal half (or zero): shift the full mantissa, rounding to nearest even.
    if (e < -10) return sign;
    mant |= 0x800000u;
    const int shift = 14 - e;
    uint32_t half = mant >> shift;
    const uint32_t rest = mant & ((1u << shift) - 1);
    const uint32_t halfway = 1u << (shift - 1);
    if (rest > halfway || (rest == halfway && (half & 1u))) ++half;
    return static_cast<uint16_t>(sign | half);
  }
  uint32_t half = (static_cast<uint32_t>(e) << 10) | (mant >> 13);
  const uint32_t rest = mant & 0x1FFFu;
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;  // may carry into infinity
  return static_cast<uint16_t>(sign | half);
}

float f16_to_f32(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1Fu;
  const uint32_t mant = h & 0x3FFu;
  uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {
      float f = std::ldexp(static_cast<float>(mant), -24);
      return (h & 0x8000u) ? -f : f;
    }
  } else if (exp == 0x1F) {
    bits = sign | 0x7F800000u | (mant << 13);
  } else {
    bits = sign | ((exp - 15 + 127) << 23) | (mant << 13);
  }
  return std::bit_cast<float>(bits);
}

std::string encode_f16_le(std::span<const float> values) {
  std::string out(values.size() * 2, '\0');
  for (size_t i = 0; i < values.size(); ++i) {
    const uint16_t h = f32_to_f16(values[i]);
    out[2 * i] = static_cast<char>(h & 0xFF);
    out[2 * i + 1] = static_cast<char>(h >> 8);
  }
  return out;
}

bool decode_f16_le(std::span<const uint8_t> blob, std::span<float> out) {
  if (blob.size() != out.size() * 2) return false;
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = f16_to_f32(static_cast<uint16_t>(blob[2 * i] | (blob[2 * i + 1] << 8)));
  return true;
}

void normalize_prescaled(std::span<float> v) {
  float m = 0;
  for (auto& x : v) {
    if (!std::isfinite(x)) x = 0;
    m = std::max(m, std::fabs(x));
  }
  if (m == 0) {
    for (auto& x : v) x = 0;
    return;
  }
  const float inv = 1.0f / m;
  double sum = 0;
  for (auto& x : v) {
    x *= inv;
    sum += static_cast<double>(x) * x;
  }
  const double norm = std::sqrt(sum);
  if (norm > std::ldexp(1.0, -150)) {
    const float s = static_cast<float>(1.0 / norm);
    for (auto& x : v) x *= s;
  }
}

std::vector<float> mrl_project_unit(std::span<const float> embedding, size_t d) {
  std::vector<float> out(d, 0.0f);
  std::memcpy(out.data(), embedding.data(), std::min(d, embedding.size()) * sizeof(float));
  normalize_prescaled(out);
  return out;
}

float dot_product_f32(std::span<const float> a, std::span<const float> b) {
  float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  const size_t n = a.size(), blocks = n / 4 * 4;
  for (size_t i = 0; i < blocks; i += 4) {
    s0 += a[i] * b[i];
    s1 += a[i + 1] * b[i + 1];
    s2 += a[i + 2] * b[i + 2];
    s3 += a[i + 3] * b[i + 3];
  }
  float sum = (s0 + s1) + (s2 + s3);
  for (size_t i = blocks; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

namespace {

float finish_f16(float s0, float s1, float s2, float s3, std::span<const float> a, const uint16_t* b) {
  float sum = (s0 + s1) + (s2 + s3);
  for (size_t i = a.size() / 4 * 4; i < a.size(); ++i) sum += a[i] * f16_to_f32(b[i]);
  return sum;
}

float dot_f16_plain(std::span<const float> a, const uint16_t* b) {
  float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  const size_t blocks = a.size() / 4 * 4;
  for (size_t i = 0; i < blocks; i += 4) {
    s0 += a[i] * f16_to_f32(b[i]);
    s1 += a[i + 1] * f16_to_f32(b[i + 1]);
    s2 += a[i + 2] * f16_to_f32(b[i + 2]);
    s3 += a[i + 3] * f16_to_f32(b[i + 3]);
  }
  return finish_f16(s0, s1, s2, s3, a, b);
}

#if defined(__x86_64__)
// One 4-lane accumulator per row: lane j sums the products at 4q + j in order, exactly
// the four partial sums of dot_product_f32, with a separate multiply and add (no fused
// multiply-add, which would round differently). Four rows at once hide the add latency.
__attribute__((target("avx,f16c"))) float finish_lanes(__m128 s, std::span<const float> a, const uint16_t* b) {
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, s);
  return finish_f16(lanes[0], lanes[1], lanes[2], lanes[3], a, b);
}

__attribute__((target("avx,f16c"))) __m128 load_halves(const uint16_t* p) {
  return _mm_cvtph_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

__attribute__((target("avx,f16c"))) void dots_f16c(std::span<const float> a, const uint16_t* const* rows,
                                                    size_t count, float* out) {
  const size_t blocks = a.size() / 4 * 4;
  size_t r = 0;
  for (; r + 4 <= count; r += 4) {
    const uint16_t *b0 = rows[r], *b1 = rows[r + 1], *b2 = rows[r + 2], *b3 = rows[r + 3];
    __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps(), s2 = _mm_setzero_ps(), s3 = _mm_setzero_ps();
    for (size_t i = 0; i < blocks; i += 4) {
      const __m128 q = _mm_loadu_ps(a.data() + i);
      s0 = _mm_add_ps(s0, _mm_mul_ps(q, load_halves(b0 + i)));
      s1 = _mm_add_ps(s1, _mm_mul_ps(q, load_halves(b1 + i)));
      s2 = _mm_add_ps(s2, _mm_mul_ps(q, load_halves(b2 + i)));
      s3 = _mm_add_ps(s3, _mm_mul_ps(q, load_halves(b3 + i)));
    }
    out[r] = finish_lanes(s0, a, b0);
    out[r + 1] = finish_lanes(s1, a, b1);
    out[r + 2] = finish_lanes(s2, a, b2);
    out[r + 3] = finish_lanes(s3, a, b3);
  }
  for (; r < count; ++r) {
    __m128 s = _mm_setzero_ps();
    for (size_t i = 0; i < blocks; i += 4) s = _mm_add_ps(s, _mm_mul_ps(_mm_loadu_ps(a.data() + i), load_halves(rows[r] + i)));
    out[r] = finish_lanes(s, a, rows[r]);
  }
}

bool has_f16c() {
  static const bool yes = __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c");
  return yes;
}
#endif

}  // namespace

namespace {
// The codes of values from `from` on, for a scale already known.
void quantize_from(const uint16_t* halves, size_t from, size_t dim, float scale, int8_t* codes) {
  for (size_t i = from; i < dim; ++i)
    codes[i] = static_cast<int8_t>(std::clamp(std::lround(f16_to_f32(halves[i]) / scale), -127L, 127L));
}

// The scale for the largest magnitude, or the sentinels: 0 for a zero vector (codes
// zero), infinity when a value is not finite (never screened out).
std::optional<float> scale_for(float largest, size_t dim, int8_t* codes) {
  if (largest > 0 && std::isfinite(largest)) return largest / 127.0f;
  std::memset(codes, 0, dim);
  return std::nullopt;
}

float special_scale(float largest) { return largest > 0 ? std::numeric_limits<float>::infinity() : 0.0f; }

#if defined(__x86_64__)
// Eight values at a time. Converting rounds to nearest with ties to even where the
// plain loop rounds ties away from zero: either code is within half a step.
__attribute__((target("avx2,f16c"))) float quantize_i8_avx2(const uint16_t* halves, size_t dim, int8_t* codes) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  __m256 most = _mm256_setzero_ps();
  const size_t blocks = dim / 8 * 8;
  for (size_t i = 0; i < blocks; i += 8)
    most = _mm256_max_ps(most, _mm256_and_ps(magnitude, _mm256_cvtph_ps(_mm_loadu_si128(
                                                            reinterpret_cast<const __m128i*>(halves + i)))));
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, most);
  float largest = 0;
  for (float x : lanes) largest = std::max(largest, x);
  for (size_t i = blocks; i < dim; ++i) largest = std::max(largest, std::abs(f16_to_f32(halves[i])));
  auto scale = scale_for(largest, dim, codes);
  if (!scale) return special_scale(largest);
  const __m256 step = _mm256_set1_ps(*scale);
  for (size_t i = 0; i < blocks; i += 8) {
    const __m256 x = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(halves + i)));
    const __m256i k = _mm256_cvtps_epi32(_mm256_div_ps(x, step));
    const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(k), _mm256_extracti128_si256(k, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(codes + i), _mm_packs_epi16(words, words));
  }
  quantize_from(halves, blocks, dim, *scale, codes);
  return *scale;
}

bool has_avx2_f16c() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
  return yes;
}
#endif
}  // namespace

float quantize_i8(const uint16_t* halves, size_t dim, int8_t* codes) {
#if defined(__x86_64__)
  if (has_avx2_f16c()) return quantize_i8_avx2(halves, dim, codes);
#endif
  float largest = 0;
  for (size_t i = 0; i < dim; ++i) largest = std::max(largest, std::abs(f16_to_f32(halves[i])));
  auto scale = scale_for(largest, dim, codes);
  if (!scale) return special_scale(largest);
  quantize_from(halves, 0, dim, *scale, codes);
  return *scale;
}

bool may_reach(float coarse, float scale, float a_l1, float floor) {
  if (!std::isfinite(coarse) || !std::isfinite(scale)) return true;
  // Each value is off by at most half a step (a hair more for the rounded division);
  // both dot products round their sums, which a fixed margin far above that covers.
  const double off = static_cast<double>(scale) * 0.5001 * static_cast<double>(a_l1) + 1e-3;
  return static_cast<double>(coarse) + off >= static_cast<double>(floor);
}

namespace {
float dot_i8_plain(std::span<const float> a, const int8_t* b) {
  float s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * static_cast<float>(b[i]);
  return s;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) float sum_lanes(__m256 v) {
  const __m128 x = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 y = _mm_add_ps(x, _mm_movehl_ps(x, x));
  return _mm_cvtss_f32(_mm_add_ss(y, _mm_shuffle_ps(y, y, 1)));
}

__attribute__((target("avx2"))) __m256 load_codes(const int8_t* p) {
  return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

__attribute__((target("avx2"))) void dots_i8_avx2(std::span<const float> a, const int8_t* const* rows,
                                                  const float* scales, size_t count, float* out) {
  const size_t blocks = a.size() / 8 * 8;
  auto tail = [&](const int8_t* b) {
    float s = 0;
    for (size_t i = blocks; i < a.size(); ++i) s += a[i] * static_cast<float>(b[i]);
    return s;
  };
  size_t r = 0;
  for (; r + 4 <= count; r += 4) {
    const int8_t *b0 = rows[r], *b1 = rows[r + 1], *b2 = rows[r + 2], *b3 = rows[r + 3];
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
    for (size_t i = 0; i < blocks; i += 8) {
      const __m256 q = _mm256_loadu_ps(a.data() + i);
      s0 = _mm256_add_ps(s0, _mm256_mul_ps(q, load_codes(b0 + i)));
      s1 = _mm256_add_ps(s1, _mm256_mul_ps(q, load_codes(b1 + i)));
      s2 = _mm256_add_ps(s2, _mm256_mul_ps(q, load_codes(b2 + i)));
      s3 = _mm256_add_ps(s3, _mm256_mul_ps(q, load_codes(b3 + i)));
    }
    out[r] = scales[r] * (sum_lanes(s0) + tail(b0));
    out[r + 1] = scales[r + 1] * (sum_lanes(s1) + tail(b1));
    out[r + 2] = scales[r + 2] * (sum_lanes(s2) + tail(b2));
    out[r + 3] = scales[r + 3] * (sum_lanes(s3) + tail(b3));
  }
  for (; r < count; ++r) out[r] = scales[r] * dot_i8_plain(a, rows[r]);
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif
}  // namespace

void dot_products_i8(std::span<const float> a, const int8_t* const* rows, const float* scales, size_t count,
                     float* out) {
#if defined(__x86_64__)
  if (has_avx2()) return dots_i8_avx2(a, rows, scales, count, out);
#endif
  for (size_t r = 0; r < count; ++r) out[r] = scales[r] * dot_i8_plain(a, rows[r]);
}

float dot_product_f16(std::span<const float> a, const uint16_t* b) {
  float out;
  dot_products_f16(a, &b, 1, &out);
  return out;
}

void dot_products_f16(std::span<const float> a, const uint16_t* const* rows, size_t count, float* out) {
#if defined(__x86_64__)
  if (has_f16c()) return dots_f16c(a, rows, count, out);
#endif
  for (size_t r = 0; r < count; ++r) out[r] = dot_f16_plain(a, rows[r]);
}

void matmul_at_b(std::span<const float> a, size_t m, size_t k, std::span<const float> b, size_t n,
                 std::span<float> c) {
  if (m == 0 || n == 0 || k == 0) {
    std::fill(c.begin(), c.end(), 0.0f);
    return;
  }
  // One thread: the clustering that uses this must give the same topics on every run.
  static std::once_flag single;
  std::call_once(single, [] { openblas_set_num_threads(1); });
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m), static_cast<int>(n), static_cast<int>(k),
              1.0f, a.data(), static_cast<int>(k), b.data(), static_cast<int>(k), 0.0f, c.data(), static_cast<int>(n));
}

std::string content_sha256(std::string_view text) { return base::digest::to_hex(base::digest::sha256_bytes(text)); }

bool display_safe(char32_t c) {
  return !(c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF);
}

namespace {
// Decodes one UTF-8 character; invalid bytes read as U+FFFD, one byte at a time.
char32_t next_char(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (b0 < 0x80) { i += 1; return b0; }
  if ((b0 & 0xE0) == 0xC0 && cont(1)) {
    char32_t c = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
    i += 2;
    return c;
  }
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    char32_t c = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                 (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
    i += 3;
    return c;
  }
  if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    char32_t c = ((b0 & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
                 ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
    i += 4;
    return c;
  }
  i += 1;
  return 0xFFFD;
}

bool is_white(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
}  // namespace

std::string plain_line(std::string_view text, size_t max_chars) {
  std::vector<char32_t> chars;
  bool pending_space = false;
  for (size_t i = 0; i < text.size();) {
    char32_t c = next_char(text, i);
    if (!display_safe(c)) c = ' ';
    if (is_white(c)) {
      pending_space = !chars.empty();
      continue;
    }
    if (pending_space) chars.push_back(' ');
    pending_space = false;
    chars.push_back(c);
  }
  if (chars.size() > max_chars) chars.resize(max_chars);
  while (!chars.empty() && chars.back() == ' ') chars.pop_back();
  std::string out;
  for (char32_t c : chars) base::utf8::append(out, c);
  return out;
}

}  // namespace brisel::vector
