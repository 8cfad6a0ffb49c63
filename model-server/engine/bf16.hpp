// bf16 and fp16 conversions shared by the reference operations, the kernels and the
// pack writer. bf16 is the upper half of an IEEE single: widening is a 16-bit shift.
#pragma once

#include <cstdint>
#include <cstring>

namespace qx11 {

inline float bf16ToF32(uint16_t h) {
  uint32_t bits = static_cast<uint32_t>(h) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

inline uint32_t f32Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

inline float bitsF32(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// Round to nearest, ties to even; subnormals flush to a signed zero. Any NaN stays a
// quiet NaN of its sign (its top seven mantissa bits kept, the quiet bit set), even
// when only low mantissa bits were set: truncating those would turn a NaN into an
// infinity and hide the fault downstream.
inline uint16_t f32ToBf16(float f) {
  const uint32_t b = f32Bits(f);
  const uint32_t e = (b >> 23) & 0xFFu;
  const uint16_t sign = static_cast<uint16_t>((b >> 16) & 0x8000u);
  if (e == 0xFFu) {
    if ((b & 0x7FFFFFu) == 0) return static_cast<uint16_t>(sign | 0x7F80u);
    const uint16_t m7 = static_cast<uint16_t>((b >> 16) & 0x7Fu);
    return static_cast<uint16_t>(sign | 0x7F80u | m7 | 0x40u);
  }
  if (e == 0) return sign;
  return static_cast<uint16_t>((b + 0x7FFFu + ((b >> 16) & 1u)) >> 16);
}

// Rounds an f32 through bf16 and back.
inline float roundBf16(float f) { return bf16ToF32(f32ToBf16(f)); }

// IEEE half to single, exact for every half value.
inline float f16ToF32(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1Fu;
  uint32_t mant = h & 0x3FFu;
  uint32_t bits;
  if (exp == 0x1F) {
    bits = sign | 0x7F800000u | (mant << 13);
  } else if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {
      // Subnormal half: normalise.
      int shift = 0;
      while ((mant & 0x400u) == 0) {
        mant <<= 1;
        ++shift;
      }
      mant &= 0x3FFu;
      bits = sign | ((127 - 15 - shift + 1) << 23) | (mant << 13);
    }
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  return bitsF32(bits);
}

// Single to IEEE half, round to nearest even (used by the pack writer for scales).
inline uint16_t f32ToF16(float f) {
  const uint32_t b = f32Bits(f);
  const uint16_t sign = static_cast<uint16_t>((b >> 16) & 0x8000u);
  const int32_t exp = static_cast<int32_t>((b >> 23) & 0xFFu);
  uint32_t mant = b & 0x7FFFFFu;
  if (exp == 0xFF) return static_cast<uint16_t>(sign | 0x7C00u | (mant ? 0x200u : 0u));
  int32_t e = exp - 127 + 15;
  if (e >= 0x1F) return static_cast<uint16_t>(sign | 0x7C00u);
  if (e <= 0) {
    if (e < -10) return sign;
    mant |= 0x800000u;
    const uint32_t shift = static_cast<uint32_t>(14 - e);
    uint32_t half = mant >> shift;
    const uint32_t rem = mant & ((1u << shift) - 1);
    const uint32_t mid = 1u << (shift - 1);
    if (rem > mid || (rem == mid && (half & 1u))) ++half;
    return static_cast<uint16_t>(sign | half);
  }
  uint32_t half = (static_cast<uint32_t>(e) << 10) | (mant >> 13);
  const uint32_t rem = mant & 0x1FFFu;
  if (rem > 0x1000u || (rem == 0x1000u && (half & 1u))) ++half;
  return static_cast<uint16_t>(sign | half);
}

}  // namespace qx11
