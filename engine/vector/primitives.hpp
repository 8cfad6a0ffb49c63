// Vector and text primitives of the engine's vector index: the binary16 blob codec,
// Matryoshka projection to the index dimension, the reproducible dot product, all-pairs
// similarities through OpenBLAS, the content hash that keys memory vectors, and a
// one-line plain-text cleaner.
//
//   auto unit = brisel::vector::mrl_project_unit(model_output, 256);
//   auto blob = brisel::vector::encode_f16_le(unit);
//   float cos = brisel::vector::dot_product_f32(unit, other);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::vector {

uint16_t f32_to_f16(float value);  // round to nearest, ties to even
float f16_to_f32(uint16_t half);

std::string encode_f16_le(std::span<const float> values);
// False when the blob is not exactly 2 * out.size() bytes.
bool decode_f16_le(std::span<const uint8_t> blob, std::span<float> out);

// Scales a vector to unit length (non-finite entries become 0; all-zero stays zero).
void normalize_prescaled(std::span<float> v);
// The first d values (zero-padded), made unit length.
std::vector<float> mrl_project_unit(std::span<const float> embedding, size_t d);

// Sum of a[i]*b[i] over a's length, in a fixed order (four partial sums), so scores
// are identical on every run. b must be at least as long as a.
float dot_product_f32(std::span<const float> a, std::span<const float> b);

// dot_product_f32 of a with the binary16 vector b (a.size() values, as stored in a blob
// on a little-endian host), bit for bit, without decoding b first. Uses F16C when the
// processor has it.
float dot_product_f16(std::span<const float> a, const uint16_t* b);
// out[r] = dot_product_f16(a, rows[r]) for r < count; several rows at a time.
void dot_products_f16(std::span<const float> a, const uint16_t* const* rows, size_t count, float* out);

// A coarse copy of a binary16 vector, one signed byte per value, for screening rows
// before the exact dot product: value[i] is within scale / 2 of codes[i] * scale.
// Writes dim codes and returns the scale (0 for a zero vector).
float quantize_i8(const uint16_t* halves, size_t dim, int8_t* codes);
// out[r] = scales[r] * sum of a[i] * rows[r][i]: the coarse dot product. Uses AVX2 when
// the processor has it; the order of the sums is not fixed.
void dot_products_i8(std::span<const float> a, const int8_t* const* rows, const float* scales, size_t count,
                     float* out);
// Whether a row whose coarse dot product with a is `coarse` (codes of that `scale`) may
// have dot_product_f16 at or above `floor`; `a_l1` is the sum of |a[i]|. False only
// when the exact value is certainly below the floor, rounding included.
bool may_reach(float coarse, float scale, float a_l1, float floor);

// c (m x n) = a (m x k) times b (n x k) transposed, single-threaded OpenBLAS.
void matmul_at_b(std::span<const float> a, size_t m, size_t k, std::span<const float> b, size_t n,
                 std::span<float> c);

// Lowercase hex SHA-256 of the text's bytes.
std::string content_sha256(std::string_view text);

bool display_safe(char32_t c);
// Control and invisible characters become spaces, runs of whitespace one space, at most
// max_chars characters, trimmed.
std::string plain_line(std::string_view text, size_t max_chars);

}  // namespace brisel::vector
