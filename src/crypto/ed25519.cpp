// Ed25519 (RFC 8032, pure variant) on fixed-width field and scalar arithmetic.
//
// Points of -x^2 + y^2 = 1 + d x^2 y^2 are kept in extended coordinates
// (X:Y:Z:T) with x = X/Z, y = Y/Z, x y = T/Z; the addition and doubling
// formulas used are complete on this curve, so no input needs a special case.
// Work on secret scalars (key derivation, the nonce and the signature scalar)
// runs without branches or memory indices that depend on them: the fixed-base
// multiplication reads every entry of a table row and keeps the wanted one by
// masking. Verification handles public data only and is variable-time.
#include "crypto/ed25519.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <vector>

#include "crypto/field25519.h"
#include "crypto/openssl_handles.h"
#include "crypto/secret_bytes.h"

namespace trel::ed25519 {
namespace {

using field25519::Fe;
namespace fe = field25519;

// ---------------------------------------------------------------------------
// Constants.

/// d = -121665 / 121666 mod p.
const Fe kD{{0x34dca135978a3, 0x1a8283b156ebd, 0x5e7a26001c029, 0x739c663a03cbb, 0x52036cee2b6ff}};
/// 2 d.
const Fe kD2{{0x69b9426b2f159, 0x35050762add7a, 0x3cf44c0038052, 0x6738cc7407977, 0x2406d9dc56dff}};
/// sqrt(-1) = 2^((p-1)/4) mod p.
const Fe kSqrtMinusOne{{0x61b274a0ea0b0, 0xd5a5fc8f189d, 0x7ef5e9cbd0c60, 0x78595a6804c9e, 0x2b8324804fc1d}};
/// The base point: y = 4/5, x even.
const Fe kBaseX{{0x62d608f25d51a, 0x412a4b4f6592a, 0x75b7171a4b31d, 0x1ff60527118fe, 0x216936d3cd6e5}};
const Fe kBaseY{{0x6666666666658, 0x4cccccccccccc, 0x1999999999999, 0x3333333333333, 0x6666666666666}};

// ---------------------------------------------------------------------------
// Point representations.

/// Extended coordinates.
struct P3 {
  Fe X, Y, Z, T;
};
/// Projective coordinates (enough for doubling).
struct P2 {
  Fe X, Y, Z;
};
/// The result of an addition or doubling before the last multiplications:
/// X = E F, Y = G H, Z = F G, T = E H.
struct Completed {
  Fe E, F, G, H;
};
/// An affine point prepared for mixed addition: y + x, y - x, 2 d x y.
struct Precomp {
  Fe yPlusX, yMinusX, xy2d;
};
/// An extended point prepared for addition: Y + X, Y - X, Z, 2 d T.
struct Cached {
  Fe yPlusX, yMinusX, Z, t2d;
};

P3 identity() {
  return P3{fe::zero(), fe::one(), fe::one(), fe::zero()};
}

P3 toP3(const Completed& c) {
  return P3{fe::mul(c.E, c.F), fe::mul(c.G, c.H), fe::mul(c.F, c.G), fe::mul(c.E, c.H)};
}

P2 toP2(const Completed& c) {
  return P2{fe::mul(c.E, c.F), fe::mul(c.G, c.H), fe::mul(c.F, c.G)};
}

P2 toP2(const P3& p) {
  return P2{p.X, p.Y, p.Z};
}

Cached toCached(const P3& p) {
  return Cached{fe::reduce(fe::add(p.Y, p.X)), fe::sub(p.Y, p.X), p.Z, fe::mul(p.T, kD2)};
}

/// p + q (or p - q when `subtract`), with q in cached form.
Completed addCached(const P3& p, const Cached& q, bool subtract) {
  const Fe& qPlus = subtract ? q.yMinusX : q.yPlusX;
  const Fe& qMinus = subtract ? q.yPlusX : q.yMinusX;
  Fe a = fe::mul(fe::sub(p.Y, p.X), qMinus);
  Fe b = fe::mul(fe::add(p.Y, p.X), qPlus);
  Fe c = fe::mul(p.T, q.t2d);
  Fe zz = fe::mul(p.Z, q.Z);
  Fe d = fe::add(zz, zz);
  Completed r;
  r.E = fe::sub(b, a);
  r.H = fe::add(b, a);
  r.F = subtract ? fe::add(d, c) : fe::sub(d, c);
  r.G = subtract ? fe::sub(d, c) : fe::add(d, c);
  return r;
}

/// p + q (or p - q when `subtract`), with q affine and prepared. The choice
/// between sum and difference is public wherever it is used.
Completed addPrecomp(const P3& p, const Precomp& q, bool subtract) {
  const Fe& qPlus = subtract ? q.yMinusX : q.yPlusX;
  const Fe& qMinus = subtract ? q.yPlusX : q.yMinusX;
  Fe a = fe::mul(fe::sub(p.Y, p.X), qMinus);
  Fe b = fe::mul(fe::add(p.Y, p.X), qPlus);
  Fe c = fe::mul(p.T, q.xy2d);
  Fe d = fe::add(p.Z, p.Z);
  Completed r;
  r.E = fe::sub(b, a);
  r.H = fe::add(b, a);
  r.F = subtract ? fe::add(d, c) : fe::sub(d, c);
  r.G = subtract ? fe::sub(d, c) : fe::add(d, c);
  return r;
}

/// 2 p.
Completed doublePoint(const P2& p) {
  Fe a = fe::square(p.X);
  Fe b = fe::square(p.Y);
  Fe zz = fe::square(p.Z);
  Fe c = fe::add(zz, zz);
  Fe ab = fe::add(a, b);
  Completed r;
  r.E = fe::sub(fe::square(fe::add(p.X, p.Y)), ab);
  r.G = fe::sub(b, a);
  r.F = fe::sub(r.G, c);
  r.H = fe::neg(ab);
  return r;
}

std::array<std::uint8_t, 32> encodePoint(const Fe& X, const Fe& Y, const Fe& Z) {
  Fe zInv = fe::invert(Z);
  Fe x = fe::mul(X, zInv);
  Fe y = fe::mul(Y, zInv);
  std::array<std::uint8_t, 32> out;
  fe::toBytes(out, y);
  out[31] ^= static_cast<std::uint8_t>(fe::isOdd(x) << 7);
  return out;
}

/// Decodes an encoded point as RFC 8032 section 5.1.3 prescribes; false when
/// the bytes are no point (non-canonical y, no square root, or x = 0 with the
/// sign bit set). Variable-time: only public points are decoded.
bool decodePoint(std::span<const std::uint8_t, 32> s, P3& out) {
  const std::uint64_t xSign = s[31] >> 7;
  Fe y = fe::fromBytes(s);
  std::uint8_t canonical[32];
  fe::toBytes(canonical, y);
  if (std::memcmp(canonical, s.data(), 31) != 0 || canonical[31] != (s[31] & 0x7F)) return false;  // y >= p
  Fe yy = fe::square(y);
  Fe u = fe::sub(yy, fe::one());
  Fe v = fe::reduce(fe::add(fe::mul(kD, yy), fe::one()));
  if (fe::isZero(v)) return false;
  Fe v3 = fe::mul(fe::square(v), v);
  Fe v7 = fe::mul(fe::square(v3), v);
  Fe x = fe::mul(fe::mul(u, v3), fe::powPMinus5Div8(fe::mul(u, v7)));
  Fe vxx = fe::mul(v, fe::square(x));
  if (!fe::equal(vxx, u)) {
    if (!fe::equal(vxx, fe::neg(u))) return false;
    x = fe::mul(x, kSqrtMinusOne);
  }
  if (fe::isZero(x) && xSign == 1) return false;
  if (fe::isOdd(x) != xSign) x = fe::neg(x);
  out = P3{x, y, fe::one(), fe::mul(x, y)};
  return true;
}

/// Affine, prepared forms of a batch of points (one inversion for all).
void normalizeBatch(std::span<const P3> points, std::span<Precomp> out) {
  const std::size_t n = points.size();
  std::vector<Fe> prefix(n);
  Fe acc = fe::one();
  for (std::size_t i = 0; i < n; ++i) {
    prefix[i] = acc;
    acc = fe::mul(acc, points[i].Z);
  }
  Fe inv = fe::invert(acc);
  for (std::size_t i = n; i-- > 0;) {
    Fe zInv = fe::mul(inv, prefix[i]);
    inv = fe::mul(inv, points[i].Z);
    Fe x = fe::mul(points[i].X, zInv);
    Fe y = fe::mul(points[i].Y, zInv);
    out[i] = Precomp{fe::reduce(fe::add(y, x)), fe::sub(y, x), fe::mul(fe::mul(x, y), kD2)};
  }
}

P3 basePoint() {
  return P3{kBaseX, kBaseY, fe::one(), fe::mul(kBaseX, kBaseY)};
}

// ---------------------------------------------------------------------------
// Fixed-base multiplication in constant time.

/// 2^n p.
P3 doubleTimes(const P3& p, int n) {
  P2 q = toP2(p);
  for (int i = 1; i < n; ++i) q = toP2(doublePoint(q));
  return toP3(doublePoint(q));
}

/// Row i holds j * 256^i * B for j = 1..8, computed once on first use.
struct BaseTable {
  Precomp rows[32][8];

  BaseTable() {
    std::vector<P3> points(32 * 8);
    P3 rowBase = basePoint();
    for (int i = 0; i < 32; ++i) {
      Cached c = toCached(rowBase);
      P3 multiple = rowBase;
      for (int j = 0; j < 8; ++j) {
        points[i * 8 + j] = multiple;
        if (j < 7) multiple = toP3(addCached(multiple, c, false));
      }
      rowBase = doubleTimes(rowBase, 8);
    }
    normalizeBatch(points, std::span<Precomp>(&rows[0][0], 32 * 8));
  }

  static const BaseTable& instance() {
    static const BaseTable table;
    return table;
  }
};

/// 1 when a == b, else 0, without branching.
std::uint64_t equalMask(std::uint8_t a, std::uint8_t b) {
  std::uint64_t x = static_cast<std::uint64_t>(a ^ b);
  return (x - 1) >> 63;
}

void conditionalMove(Precomp& a, const Precomp& b, std::uint64_t bit) {
  fe::conditionalMove(a.yPlusX, b.yPlusX, bit);
  fe::conditionalMove(a.yMinusX, b.yMinusX, bit);
  fe::conditionalMove(a.xy2d, b.xy2d, bit);
}

/// digit * 256^row * B for a digit in -8..8, reading every entry of the row.
Precomp selectBase(const BaseTable& table, int row, std::int8_t digit) {
  const std::uint8_t negative = static_cast<std::uint8_t>(digit) >> 7;
  const std::uint8_t magnitude = static_cast<std::uint8_t>(digit - ((-negative & digit) * 2));
  Precomp t{fe::one(), fe::one(), fe::zero()};
  for (int j = 0; j < 8; ++j)
    conditionalMove(t, table.rows[row][j], equalMask(magnitude, static_cast<std::uint8_t>(j + 1)));
  Precomp minus{t.yMinusX, t.yPlusX, fe::neg(t.xy2d)};
  conditionalMove(t, minus, negative);
  return t;
}

/// [a]B for a 32-byte little-endian scalar below 2^255, in constant time.
P3 scalarMultBase(std::span<const std::uint8_t, 32> a) {
  // Signed radix-16 digits: a = sum e[i] 16^i with e[i] in -8..7 (e[63] in 0..8).
  std::int8_t e[64];
  for (int i = 0; i < 32; ++i) {
    e[2 * i] = static_cast<std::int8_t>(a[i] & 15);
    e[2 * i + 1] = static_cast<std::int8_t>(a[i] >> 4);
  }
  std::int8_t carry = 0;
  for (int i = 0; i < 63; ++i) {
    e[i] = static_cast<std::int8_t>(e[i] + carry);
    carry = static_cast<std::int8_t>((e[i] + 8) >> 4);
    e[i] = static_cast<std::int8_t>(e[i] - carry * 16);
  }
  e[63] = static_cast<std::int8_t>(e[63] + carry);

  const BaseTable& table = BaseTable::instance();
  P3 h = identity();
  for (int i = 1; i < 64; i += 2) h = toP3(addPrecomp(h, selectBase(table, i / 2, e[i]), false));
  h = doubleTimes(h, 4);
  for (int i = 0; i < 64; i += 2) h = toP3(addPrecomp(h, selectBase(table, i / 2, e[i]), false));
  OPENSSL_cleanse(e, sizeof e);
  return h;
}

// ---------------------------------------------------------------------------
// Variable-time double-scalar multiplication for verification.

/// Odd multiples B, 3B, ..., 15B, computed once on first use.
struct BaseOddMultiples {
  Precomp points[8];

  BaseOddMultiples() {
    P3 b = basePoint();
    Cached twoB = toCached(doubleTimes(b, 1));
    P3 all[8];
    all[0] = b;
    for (int i = 1; i < 8; ++i) all[i] = toP3(addCached(all[i - 1], twoB, false));
    normalizeBatch(all, points);
  }

  static const BaseOddMultiples& instance() {
    static const BaseOddMultiples table;
    return table;
  }
};

/// Width-5 non-adjacent form of a scalar below 2^253: digits odd in -15..15 or 0.
void wNaf(std::span<const std::uint8_t, 32> scalar, std::int8_t (&digits)[256]) {
  std::uint64_t k[5] = {0, 0, 0, 0, 0};
  for (int i = 0; i < 32; ++i) k[i / 8] |= static_cast<std::uint64_t>(scalar[i]) << (8 * (i % 8));
  std::fill(std::begin(digits), std::end(digits), 0);
  for (int i = 0; i < 256; ++i) {
    if (k[0] & 1) {
      int d = static_cast<int>(k[0] & 31);
      if (d > 16) d -= 32;
      digits[i] = static_cast<std::int8_t>(d);
      // k -= d (as a 320-bit number; d may be negative).
      std::uint64_t sub = static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
      std::uint64_t fill = d < 0 ? ~std::uint64_t{0} : 0;
      unsigned __int128 borrow = 0;
      for (int w = 0; w < 5; ++w) {
        unsigned __int128 t = (unsigned __int128)k[w] - (w == 0 ? sub : fill) - borrow;
        k[w] = static_cast<std::uint64_t>(t);
        borrow = (t >> 64) & 1;
      }
    }
    for (int w = 0; w < 4; ++w) k[w] = (k[w] >> 1) | (k[w + 1] << 63);
    k[4] >>= 1;
  }
}

/// [s]B - [k]A in projective coordinates.
P2 doubleScalarMultVartime(std::span<const std::uint8_t, 32> s, std::span<const std::uint8_t, 32> k,
                           const P3& a) {
  std::int8_t sDigits[256], kDigits[256];
  wNaf(s, sDigits);
  wNaf(k, kDigits);
  Cached aOdd[8];
  P3 multiple = a;
  Cached twoA = toCached(doubleTimes(a, 1));
  for (int i = 0; i < 8; ++i) {
    aOdd[i] = toCached(multiple);
    if (i < 7) multiple = toP3(addCached(multiple, twoA, false));
  }
  const BaseOddMultiples& bOdd = BaseOddMultiples::instance();

  int top = 255;
  while (top >= 0 && sDigits[top] == 0 && kDigits[top] == 0) --top;
  P2 r{fe::zero(), fe::one(), fe::one()};
  for (int i = top; i >= 0; --i) {
    Completed t = doublePoint(r);
    if (sDigits[i] != 0) {
      int d = sDigits[i];
      t = addPrecomp(toP3(t), bOdd.points[(d < 0 ? -d : d) / 2], d < 0);
    }
    if (kDigits[i] != 0) {
      int d = kDigits[i];
      t = addCached(toP3(t), aOdd[(d < 0 ? -d : d) / 2], d > 0);  // subtracts [k]A
    }
    r = toP2(t);
  }
  return r;
}

// ---------------------------------------------------------------------------
// Scalars modulo l = 2^252 + 27742317777372353535851937790883648493, in
// 64-bit limbs, reduced with Barrett's method at fixed width and in constant time.

using u128 = unsigned __int128;

constexpr std::uint64_t kL[4] = {0x5812631a5cf5d3ed, 0x14def9dea2f79cd6, 0, 0x1000000000000000};
/// floor(2^512 / l).
constexpr std::uint64_t kMu[5] = {0xed9ce5a30a2c131b, 0x2106215d086329a7, 0xffffffffffffffeb,
                                  0xffffffffffffffff, 0xf};

/// x mod l for x < 2^512 in eight limbs; the result is written as 32 bytes.
void barrettReduce(const std::uint64_t (&x)[8], std::span<std::uint8_t, 32> out) {
  // q3 = floor(floor(x / 2^192) * mu / 2^320).
  std::uint64_t q2[10] = {};
  for (int i = 0; i < 5; ++i) {
    u128 carry = 0;
    for (int j = 0; j < 5; ++j) {
      u128 t = (u128)x[3 + i] * kMu[j] + q2[i + j] + carry;
      q2[i + j] = static_cast<std::uint64_t>(t);
      carry = t >> 64;
    }
    q2[i + 5] = static_cast<std::uint64_t>(carry);
  }
  const std::uint64_t* q3 = q2 + 5;
  // r2 = q3 * l mod 2^320.
  std::uint64_t r2[5] = {};
  for (int i = 0; i < 5; ++i) {
    u128 carry = 0;
    for (int j = 0; j < 4 && i + j < 5; ++j) {
      u128 t = (u128)q3[i] * kL[j] + r2[i + j] + carry;
      r2[i + j] = static_cast<std::uint64_t>(t);
      carry = t >> 64;
    }
    if (i + 4 < 5) r2[i + 4] += static_cast<std::uint64_t>(carry);
  }
  // r = x mod 2^320 - r2 mod 2^320, now below 3l.
  std::uint64_t r[5];
  std::uint64_t borrow = 0;
  for (int i = 0; i < 5; ++i) {
    u128 t = (u128)x[i] - r2[i] - borrow;
    r[i] = static_cast<std::uint64_t>(t);
    borrow = static_cast<std::uint64_t>(t >> 64) & 1;
  }
  std::uint64_t t[5];
  for (int round = 0; round < 2; ++round) {
    borrow = 0;
    for (int i = 0; i < 5; ++i) {
      u128 d = (u128)r[i] - (i < 4 ? kL[i] : 0) - borrow;
      t[i] = static_cast<std::uint64_t>(d);
      borrow = static_cast<std::uint64_t>(d >> 64) & 1;
    }
    const std::uint64_t keep = fe::maskOf(borrow);  // all ones when r < l
    for (int i = 0; i < 5; ++i) r[i] = (r[i] & keep) | (t[i] & ~keep);
  }
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j) out[8 * i + j] = static_cast<std::uint8_t>(r[i] >> (8 * j));
  OPENSSL_cleanse(q2, sizeof q2);
  OPENSSL_cleanse(r2, sizeof r2);
  OPENSSL_cleanse(r, sizeof r);
  OPENSSL_cleanse(t, sizeof t);
}

void loadLimbs(std::span<const std::uint8_t> bytes, std::uint64_t* limbs) {
  for (std::size_t i = 0; i < bytes.size() / 8; ++i) {
    limbs[i] = 0;
    for (int j = 7; j >= 0; --j) limbs[i] = (limbs[i] << 8) | bytes[8 * i + j];
  }
}

/// A 64-byte little-endian number mod l.
void reduceScalarImpl(std::span<const std::uint8_t, 64> in, std::span<std::uint8_t, 32> out) {
  std::uint64_t x[8];
  loadLimbs(in, x);
  barrettReduce(x, out);
  OPENSSL_cleanse(x, sizeof x);
}

/// (k a + r) mod l for 32-byte little-endian numbers.
void mulAddScalarImpl(std::span<const std::uint8_t, 32> k, std::span<const std::uint8_t, 32> a,
                      std::span<const std::uint8_t, 32> r, std::span<std::uint8_t, 32> out) {
  std::uint64_t kl[4], al[4], rl[4];
  loadLimbs(k, kl);
  loadLimbs(a, al);
  loadLimbs(r, rl);
  std::uint64_t x[8] = {rl[0], rl[1], rl[2], rl[3], 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    u128 carry = 0;
    for (int j = 0; j < 4; ++j) {
      u128 t = (u128)kl[i] * al[j] + x[i + j] + carry;
      x[i + j] = static_cast<std::uint64_t>(t);
      carry = t >> 64;
    }
    for (int j = i + 4; j < 8; ++j) {  // k a + r < 2^512, so the carry never leaves x
      u128 t = (u128)x[j] + carry;
      x[j] = static_cast<std::uint64_t>(t);
      carry = t >> 64;
    }
  }
  barrettReduce(x, out);
  OPENSSL_cleanse(al, sizeof al);
  OPENSSL_cleanse(rl, sizeof rl);
  OPENSSL_cleanse(x, sizeof x);
}

/// Whether a 32-byte little-endian number is below l (public data only).
bool isBelowL(std::span<const std::uint8_t, 32> s) {
  std::uint64_t limbs[4];
  loadLimbs(s, limbs);
  for (int i = 3; i >= 0; --i) {
    if (limbs[i] != kL[i]) return limbs[i] < kL[i];
  }
  return false;
}

// ---------------------------------------------------------------------------
// SHA-512.

std::array<std::uint8_t, 64> sha512(std::initializer_list<ByteView> parts) {
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1)
    throw std::runtime_error("SHA-512 is not available");
  for (ByteView part : parts) {
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1)
      throw std::runtime_error("SHA-512 failed");
  }
  std::array<std::uint8_t, 64> out;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &length) != 1) throw std::runtime_error("SHA-512 failed");
  return out;
}

/// The clamped secret scalar a and the nonce prefix of a seed.
struct ExpandedSeed {
  SecretArray<64> h;
  ExpandedSeed(std::span<const std::uint8_t, kSeedSize> seed) : h{sha512({seed})} {
    h[0] &= 0xF8;
    h[31] &= 0x7F;
    h[31] |= 0x40;
  }
  ExpandedSeed(const ExpandedSeed&) = delete;
  ExpandedSeed& operator=(const ExpandedSeed&) = delete;
  std::span<const std::uint8_t, 32> scalar() const {
    return std::span<const std::uint8_t, 64>(h).first<32>();
  }
  std::span<const std::uint8_t, 32> prefix() const { return std::span<const std::uint8_t, 64>(h).last<32>(); }
};

}  // namespace

namespace detail {
void reduceScalar(std::span<const std::uint8_t, 64> in, std::span<std::uint8_t, 32> out) {
  reduceScalarImpl(in, out);
}
void mulAddScalar(std::span<const std::uint8_t, 32> k, std::span<const std::uint8_t, 32> a,
                  std::span<const std::uint8_t, 32> r, std::span<std::uint8_t, 32> out) {
  mulAddScalarImpl(k, a, r, out);
}
}  // namespace detail

std::array<std::uint8_t, kPublicKeySize> derivePublicKey(std::span<const std::uint8_t, kSeedSize> seed) {
  ExpandedSeed expanded(seed);
  P3 a = scalarMultBase(expanded.scalar());
  std::array<std::uint8_t, kPublicKeySize> encoded = encodePoint(a.X, a.Y, a.Z);
  OPENSSL_cleanse(&a, sizeof a);
  return encoded;
}

std::array<std::uint8_t, kSignatureSize> sign(std::span<const std::uint8_t, kSeedSize> seed,
                                              std::span<const std::uint8_t, kPublicKeySize> publicKey,
                                              ByteView message) {
  ExpandedSeed expanded(seed);
  const SecretArray<64> rHash{sha512({expanded.prefix(), message})};
  SecretArray<32> r;  // the nonce
  reduceScalarImpl(rHash, r);
  P3 rPoint = scalarMultBase(r);
  std::array<std::uint8_t, kSignatureSize> signature;
  std::array<std::uint8_t, 32> rEncoded = encodePoint(rPoint.X, rPoint.Y, rPoint.Z);
  OPENSSL_cleanse(&rPoint, sizeof rPoint);  // its projective coordinates say more about r than R does
  std::copy(rEncoded.begin(), rEncoded.end(), signature.begin());
  std::array<std::uint8_t, 64> kHash = sha512({rEncoded, publicKey, message});
  std::uint8_t k[32];
  reduceScalarImpl(kHash, k);
  mulAddScalarImpl(k, expanded.scalar(), r, std::span<std::uint8_t, kSignatureSize>(signature).last<32>());
  return signature;
}

bool verify(ByteView publicKey, ByteView message, ByteView signature) {
  try {
    if (publicKey.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
    std::span<const std::uint8_t, 32> aBytes(publicKey.data(), 32);
    std::span<const std::uint8_t, 32> rBytes(signature.data(), 32);
    std::span<const std::uint8_t, 32> sBytes(signature.data() + 32, 32);
    P3 a, r;
    if (!decodePoint(aBytes, a) || !decodePoint(rBytes, r)) return false;
    if (!isBelowL(sBytes)) return false;
    std::array<std::uint8_t, 64> kHash = sha512({rBytes, aBytes, message});
    std::uint8_t k[32];
    reduceScalarImpl(kHash, k);
    // [S]B == R + [k]A exactly when [S]B - [k]A == R; compare as projective points.
    P2 check = doubleScalarMultVartime(sBytes, k, a);
    return fe::equal(check.X, fe::mul(r.X, check.Z)) && fe::equal(check.Y, fe::mul(r.Y, check.Z));
  } catch (...) {
    return false;
  }
}

}  // namespace trel::ed25519
