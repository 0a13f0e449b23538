// The Montgomery ladder of RFC 7748 section 5 on GF(2^255 - 19).
#include "crypto/x25519.h"

#include <openssl/crypto.h>

#include "crypto/field25519.h"
#include "crypto/secret_bytes.h"

namespace trel {

namespace fe = field25519;

std::array<std::uint8_t, X25519::kSize> X25519::clampScalar(std::span<const std::uint8_t, kSize> scalar) {
  std::array<std::uint8_t, kSize> k;
  std::copy(scalar.begin(), scalar.end(), k.begin());
  k[0] &= 0xF8;
  k[31] &= 0x7F;
  k[31] |= 0x40;
  return k;
}

namespace {

/// The doubling half of a ladder step: (x, z) = 2 (x0, z0) from aa = (x0 + z0)^2
/// and bb = (x0 - z0)^2.
[[gnu::always_inline]] inline void doubleFromSquares(const fe::Fe& aa, const fe::Fe& bb, std::uint32_t a24,
                                                     fe::Fe& x, fe::Fe& z) {
  const fe::Fe e = fe::subNoCarry(aa, bb);
  x = fe::mul(aa, bb);
  z = fe::mul(e, fe::add(aa, fe::mulSmall(e, a24)));
}

}  // namespace

std::array<std::uint8_t, X25519::kSize> X25519::scalarMult(std::span<const std::uint8_t, kSize> scalar,
                                                           std::span<const std::uint8_t, kSize> u) {
  const SecretArray<kSize> k{clampScalar(scalar)};
  const fe::Fe x1 = fe::fromBytes(u);
  fe::Fe x2 = fe::one(), z2 = fe::zero(), x3 = x1, z3 = fe::one();
  std::uint64_t swap = 0;
  // Clamping clears the three lowest bits, so the ladder ends in three plain
  // doublings of (x2, z2) after the loop over the bits above them.
  for (int t = 254; t >= 3; --t) {
    const std::uint64_t bit = (k[t >> 3] >> (t & 7)) & 1;
    swap ^= bit;
    fe::conditionalSwap(x2, x3, swap);
    fe::conditionalSwap(z2, z3, swap);
    swap = bit;

    // Every difference feeds a multiplication, which takes uncarried limbs.
    // The products come first so that the squares of their sum and difference
    // do not wait on the operation just before them.
    const fe::Fe a = fe::add(x2, z2);
    const fe::Fe b = fe::subNoCarry(x2, z2);
    const fe::Fe c = fe::add(x3, z3);
    const fe::Fe d = fe::subNoCarry(x3, z3);
    const fe::Fe da = fe::mul(d, a);
    const fe::Fe cb = fe::mul(c, b);
    const fe::Fe aa = fe::square(a);
    const fe::Fe bb = fe::square(b);
    x3 = fe::square(fe::add(da, cb));
    const fe::Fe f = fe::square(fe::subNoCarry(da, cb));
    doubleFromSquares(aa, bb, a24_, x2, z2);
    z3 = fe::mul(x1, f);
  }
  fe::conditionalSwap(x2, x3, swap);
  fe::conditionalSwap(z2, z3, swap);
  for (int t = 2; t >= 0; --t) {
    doubleFromSquares(fe::square(fe::add(x2, z2)), fe::square(fe::subNoCarry(x2, z2)), a24_, x2, z2);
  }
  std::array<std::uint8_t, kSize> out;
  fe::toBytes(out, fe::mul(x2, fe::invert(z2)));
  // The ladder's final state holds the result (a shared secret) in projective form.
  for (fe::Fe* state : {&x2, &z2, &x3, &z3}) OPENSSL_cleanse(state, sizeof *state);
  return out;
}

std::array<std::uint8_t, X25519::kSize> X25519::generatePublicKey(
    std::span<const std::uint8_t, kSize> scalar) {
  std::array<std::uint8_t, kSize> nine{};
  nine[0] = 9;
  return scalarMult(scalar, nine);
}

}  // namespace trel
