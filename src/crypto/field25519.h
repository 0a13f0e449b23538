// Arithmetic in GF(2^255 - 19), shared by X25519 and Ed25519.
//
// An element is five unsigned 51-bit limbs (value = sum limb[i] * 2^(51 i)),
// multiplied with 128-bit products. Nothing here branches on or indexes by the
// value of an element, so every operation runs in time independent of secrets.
//
// Limb bounds: the results of mul, square, sub, mulSmall and reduce have limbs
// below 2^51 + 2^18; add and subNoCarry do not carry, so their results have
// limbs below 2^53 and 2^54 for such inputs. mul, square and mulSmall accept
// limbs below 2^54; the subtrahend of sub and subNoCarry must have limbs below
// 2^53 - 76.
#pragma once

#include <cstdint>
#include <span>

namespace trel::field25519 {

/// One field element in five 51-bit limbs (not necessarily fully reduced).
struct Fe {
  std::uint64_t v[5];
};

namespace detail {
inline constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;
using u128 = unsigned __int128;

/// Propagates carries of 128-bit limb sums into a weakly reduced element.
/// The carries run in two interleaved chains (from limbs 0 and 3), which
/// halves the length of the dependent sequence. For products of limbs below
/// 2^54, t4 stays below 5 * 2^108 + 2^64 (so 19 times its carry fits 64 bits) and t2
/// below 2^114 (its carry added to limb 3 too).
inline Fe carry128(u128 t0, u128 t1, u128 t2, u128 t3, u128 t4) {
  Fe r;
  t1 += static_cast<std::uint64_t>(t0 >> 51);
  t4 += static_cast<std::uint64_t>(t3 >> 51);
  r.v[0] = static_cast<std::uint64_t>(t0) & kMask51;
  r.v[3] = static_cast<std::uint64_t>(t3) & kMask51;
  t2 += static_cast<std::uint64_t>(t1 >> 51);
  const std::uint64_t c4 = static_cast<std::uint64_t>(t4 >> 51);
  r.v[1] = static_cast<std::uint64_t>(t1) & kMask51;
  r.v[4] = static_cast<std::uint64_t>(t4) & kMask51;
  r.v[0] += c4 * 19;
  const std::uint64_t c2 = static_cast<std::uint64_t>(t2 >> 51);
  r.v[2] = static_cast<std::uint64_t>(t2) & kMask51;
  r.v[3] += c2;
  r.v[1] += r.v[0] >> 51;
  r.v[0] &= kMask51;
  r.v[4] += r.v[3] >> 51;
  r.v[3] &= kMask51;
  return r;
}
}  // namespace detail

/// The element 0.
inline Fe zero() {
  return Fe{{0, 0, 0, 0, 0}};
}
/// The element 1.
inline Fe one() {
  return Fe{{1, 0, 0, 0, 0}};
}

/// a + b without carrying.
inline Fe add(const Fe& a, const Fe& b) {
  return Fe{{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3], a.v[4] + b.v[4]}};
}

/// Carries the limbs of `a` (each below 2^64) back below 2^51 + 2^18.
inline Fe reduce(const Fe& a) {
  using detail::kMask51;
  Fe r = a;
  std::uint64_t c0 = r.v[0] >> 51, c1 = r.v[1] >> 51, c2 = r.v[2] >> 51, c3 = r.v[3] >> 51, c4 = r.v[4] >> 51;
  r.v[0] = (r.v[0] & kMask51) + c4 * 19;
  r.v[1] = (r.v[1] & kMask51) + c0;
  r.v[2] = (r.v[2] & kMask51) + c1;
  r.v[3] = (r.v[3] & kMask51) + c2;
  r.v[4] = (r.v[4] & kMask51) + c3;
  return r;
}

/// a - b as a + 4p - b, without carrying: for a with limbs below 2^51 + 2^18
/// the result has limbs below 2^54, which mul, square and mulSmall accept.
inline Fe subNoCarry(const Fe& a, const Fe& b) {
  constexpr std::uint64_t k0 = 0x1FFFFFFFFFFFB4;  // 4 * (2^51 - 19)
  constexpr std::uint64_t k1 = 0x1FFFFFFFFFFFFC;  // 4 * (2^51 - 1)
  return Fe{{a.v[0] + k0 - b.v[0], a.v[1] + k1 - b.v[1], a.v[2] + k1 - b.v[2], a.v[3] + k1 - b.v[3],
             a.v[4] + k1 - b.v[4]}};
}

/// a - b, computed as a + 4p - b and carried.
inline Fe sub(const Fe& a, const Fe& b) {
  return reduce(subNoCarry(a, b));
}

/// -a.
inline Fe neg(const Fe& a) {
  return sub(zero(), a);
}

/// a * b.
inline Fe mul(const Fe& a, const Fe& b) {
  using detail::u128;
  const std::uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  const std::uint64_t b0 = b.v[0], b1 = b.v[1], b2 = b.v[2], b3 = b.v[3], b4 = b.v[4];
  const std::uint64_t b1_19 = b1 * 19, b2_19 = b2 * 19, b3_19 = b3 * 19, b4_19 = b4 * 19;
  u128 t0 = (u128)a0 * b0 + (u128)a1 * b4_19 + (u128)a2 * b3_19 + (u128)a3 * b2_19 + (u128)a4 * b1_19;
  u128 t1 = (u128)a0 * b1 + (u128)a1 * b0 + (u128)a2 * b4_19 + (u128)a3 * b3_19 + (u128)a4 * b2_19;
  u128 t2 = (u128)a0 * b2 + (u128)a1 * b1 + (u128)a2 * b0 + (u128)a3 * b4_19 + (u128)a4 * b3_19;
  u128 t3 = (u128)a0 * b3 + (u128)a1 * b2 + (u128)a2 * b1 + (u128)a3 * b0 + (u128)a4 * b4_19;
  u128 t4 = (u128)a0 * b4 + (u128)a1 * b3 + (u128)a2 * b2 + (u128)a3 * b1 + (u128)a4 * b0;
  return detail::carry128(t0, t1, t2, t3, t4);
}

/// a^2.
inline Fe square(const Fe& a) {
  using detail::u128;
  const std::uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  const std::uint64_t d0 = a0 * 2, d1 = a1 * 2, d3_19 = a3 * 38, a3_19 = a3 * 19, a4_19 = a4 * 19,
                      d4_19 = a4 * 38;
  u128 t0 = (u128)a0 * a0 + (u128)d1 * a4_19 + (u128)a2 * d3_19;
  u128 t1 = (u128)d0 * a1 + (u128)a2 * d4_19 + (u128)a3 * a3_19;
  u128 t2 = (u128)d0 * a2 + (u128)a1 * a1 + (u128)a3 * d4_19;
  u128 t3 = (u128)d0 * a3 + (u128)d1 * a2 + (u128)a4 * a4_19;
  u128 t4 = (u128)d0 * a4 + (u128)d1 * a3 + (u128)a2 * a2;
  return detail::carry128(t0, t1, t2, t3, t4);
}

/// a^(2^n) for n >= 1.
inline Fe squareTimes(const Fe& a, int n) {
  Fe r = square(a);
  for (int i = 1; i < n; ++i) r = square(r);
  return r;
}

/// a * k for a constant k below 2^20 (and limbs of a below 2^54).
inline Fe mulSmall(const Fe& a, std::uint32_t k) {
  using detail::u128;
  return detail::carry128((u128)a.v[0] * k, (u128)a.v[1] * k, (u128)a.v[2] * k, (u128)a.v[3] * k,
                          (u128)a.v[4] * k);
}

/// Returns `value` unchanged, but hides it from the optimiser. Masks built from
/// secret bits pass through it: an optimiser that can tell a mask is all zeros
/// or all ones may otherwise turn the masked arithmetic back into branches,
/// conditional moves or shifts by a secret amount.
inline std::uint64_t valueBarrier(std::uint64_t value) {
#if defined(__GNUC__) || defined(__clang__)
  __asm__("" : "+r"(value));
#else
  volatile std::uint64_t hidden = value;
  value = hidden;
#endif
  return value;
}

/// All ones when `bit` is 1, zero when it is 0 (`bit` must be 0 or 1).
inline std::uint64_t maskOf(std::uint64_t bit) {
  return valueBarrier(0 - bit);
}

/// Swaps a and b when `bit` is 1, leaves them when it is 0, without branching.
inline void conditionalSwap(Fe& a, Fe& b, std::uint64_t bit) {
  const std::uint64_t mask = maskOf(bit);
  for (int i = 0; i < 5; ++i) {
    std::uint64_t x = (a.v[i] ^ b.v[i]) & mask;
    a.v[i] ^= x;
    b.v[i] ^= x;
  }
}

/// Sets a to b when `bit` is 1, without branching.
inline void conditionalMove(Fe& a, const Fe& b, std::uint64_t bit) {
  const std::uint64_t mask = maskOf(bit);
  for (int i = 0; i < 5; ++i) a.v[i] ^= (a.v[i] ^ b.v[i]) & mask;
}

/// Reads 32 little-endian bytes, ignoring the top bit of the last byte.
inline Fe fromBytes(std::span<const std::uint8_t, 32> s) {
  auto load64 = [&](int offset) {
    std::uint64_t r = 0;
    for (int i = 7; i >= 0; --i) r = (r << 8) | s[offset + i];
    return r;
  };
  const std::uint64_t w0 = load64(0), w1 = load64(8), w2 = load64(16), w3 = load64(24);
  using detail::kMask51;
  return Fe{{w0 & kMask51, ((w0 >> 51) | (w1 << 13)) & kMask51, ((w1 >> 38) | (w2 << 26)) & kMask51,
             ((w2 >> 25) | (w3 << 39)) & kMask51, (w3 >> 12) & kMask51}};
}

/// Writes the canonical value (0 .. p-1) as 32 little-endian bytes.
inline void toBytes(std::span<std::uint8_t, 32> out, const Fe& a) {
  using detail::kMask51;
  Fe t = reduce(reduce(a));
  // Now t < 2^255 + 2^15 < 2p. q = 1 exactly when t >= p, i.e. when t + 19 >= 2^255.
  std::uint64_t q = (t.v[0] + 19) >> 51;
  q = (t.v[1] + q) >> 51;
  q = (t.v[2] + q) >> 51;
  q = (t.v[3] + q) >> 51;
  q = (t.v[4] + q) >> 51;
  t.v[0] += 19 * q;
  t.v[1] += t.v[0] >> 51;
  t.v[0] &= kMask51;
  t.v[2] += t.v[1] >> 51;
  t.v[1] &= kMask51;
  t.v[3] += t.v[2] >> 51;
  t.v[2] &= kMask51;
  t.v[4] += t.v[3] >> 51;
  t.v[3] &= kMask51;
  t.v[4] &= kMask51;  // drops 2^255, completing the subtraction of p
  const std::uint64_t w[4] = {t.v[0] | (t.v[1] << 51), (t.v[1] >> 13) | (t.v[2] << 38),
                              (t.v[2] >> 26) | (t.v[3] << 25), (t.v[3] >> 39) | (t.v[4] << 12)};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j) out[8 * i + j] = static_cast<std::uint8_t>(w[i] >> (8 * j));
}

/// Whether the canonical value is 0 (1) or not (0), without branching.
inline std::uint64_t isZero(const Fe& a) {
  std::uint8_t s[32];
  toBytes(s, a);
  std::uint64_t acc = 0;
  for (std::uint8_t b : s) acc |= b;
  return ((acc | (0 - acc)) >> 63) ^ 1;
}

/// The low bit of the canonical value (the "sign" of RFC 8032).
inline std::uint64_t isOdd(const Fe& a) {
  std::uint8_t s[32];
  toBytes(s, a);
  return s[0] & 1;
}

/// Whether a and b are equal as field elements (1) or not (0).
inline std::uint64_t equal(const Fe& a, const Fe& b) {
  return isZero(sub(a, b));
}

namespace detail {
/// z^(2^250 - 1) and z^11, the common start of inversion and square roots.
inline void powChain(const Fe& z, Fe& z2_250_0, Fe& z11) {
  Fe z2 = square(z);
  Fe z9 = mul(squareTimes(z2, 2), z);
  z11 = mul(z9, z2);
  Fe z2_5_0 = mul(square(z11), z9);
  Fe z2_10_0 = mul(squareTimes(z2_5_0, 5), z2_5_0);
  Fe z2_20_0 = mul(squareTimes(z2_10_0, 10), z2_10_0);
  Fe z2_40_0 = mul(squareTimes(z2_20_0, 20), z2_20_0);
  Fe z2_50_0 = mul(squareTimes(z2_40_0, 10), z2_10_0);
  Fe z2_100_0 = mul(squareTimes(z2_50_0, 50), z2_50_0);
  Fe z2_200_0 = mul(squareTimes(z2_100_0, 100), z2_100_0);
  z2_250_0 = mul(squareTimes(z2_200_0, 50), z2_50_0);
}
}  // namespace detail

/// z^(p-2) = 1/z (0 for z = 0).
inline Fe invert(const Fe& z) {
  Fe z2_250_0, z11;
  detail::powChain(z, z2_250_0, z11);
  return mul(squareTimes(z2_250_0, 5), z11);
}

/// z^((p-5)/8) = z^(2^252 - 3), the exponent of the square-root formula.
inline Fe powPMinus5Div8(const Fe& z) {
  Fe z2_250_0, z11;
  detail::powChain(z, z2_250_0, z11);
  return mul(squareTimes(z2_250_0, 2), z);
}

}  // namespace trel::field25519
