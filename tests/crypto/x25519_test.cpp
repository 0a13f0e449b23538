// X25519: RFC 7748 vectors and agreement with OpenSSL's implementation.
#include "crypto/x25519.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "base/bytes.h"
#include "crypto/openssl_handles.h"
#include "crypto/random.h"

namespace trel {
namespace {

using Key = std::array<std::uint8_t, 32>;

Key key(std::string_view hex) {
  Bytes bytes = fromHex(hex);
  Key out{};
  // A wrong length is reported here, but the copy that follows is not bounded, so the text must
  // not decode to more than 32 bytes.
  EXPECT_EQ(bytes.size(), 32u);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

Key randomKey() {
  Key out;
  secureRandomFill(out);
  return out;
}

using PkeyPtr = EvpPkeyPtr;
using PkeyCtxPtr = EvpPkeyCtxPtr;

/// OpenSSL's X25519(k, u); nullopt when OpenSSL refuses (an all-zero result).
std::optional<Key> opensslX25519(const Key& k, const Key& u) {
  PkeyPtr priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.data(), k.size()));
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), u.size()));
  // Setup failure throws, which keeps it apart from nullopt: that result is reserved for a
  // derivation OpenSSL declines, as it does when the shared secret would be all zeros.
  if (!priv || !peer) throw std::runtime_error("OpenSSL X25519 key setup failed");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  Key out{};
  std::size_t length = out.size();
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1)
    return std::nullopt;
  return out;
}

// Reference value for generatePublicKey. OpenSSL computes the public half while loading the raw
// private key, so reading it back is enough.
Key opensslPublic(const Key& k) {
  PkeyPtr priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.data(), k.size()));
  Key out{};
  std::size_t length = out.size();
  if (!priv || EVP_PKEY_get_raw_public_key(priv.get(), out.data(), &length) != 1)
    throw std::runtime_error("OpenSSL X25519 public key failed");
  return out;
}

TEST(X25519Test, Rfc7748Section52Vectors) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* expected;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  // The scalars are given unclamped: the first starts with a5, whose low three bits are not clear.
  // Matching the vector therefore requires scalarMult to clamp by itself.
  for (const Case& c : cases) {
    EXPECT_EQ(toHex(X25519::scalarMult(key(c.scalar), key(c.u))), c.expected);
  }
}

// Each round feeds its output in as the next scalar and the old scalar as the next u. An error in
// any round spreads to the later ones, so the values after 1 and 1000 rounds cover the whole
// chain.
TEST(X25519Test, Rfc7748Section52Iterations) {
  Key k = key("0900000000000000000000000000000000000000000000000000000000000000");
  Key u = k;
  for (int i = 1; i <= 1000; ++i) {
    Key next = X25519::scalarMult(k, u);
    // u must take the old k before k is overwritten; swapping these two lines would make both
    // equal to the new result.
    u = k;
    k = next;
    if (i == 1) {
      EXPECT_EQ(toHex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(toHex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519Test, Rfc7748Section61DiffieHellman) {
  Key alicePrivate = key("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key bobPrivate = key("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  Key alicePublic = X25519::generatePublicKey(alicePrivate);
  Key bobPublic = X25519::generatePublicKey(bobPrivate);
  EXPECT_EQ(toHex(alicePublic), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(toHex(bobPublic), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Both sides reach the same secret because multiplying by the two scalars gives the same point
  // in either order.
  EXPECT_EQ(toHex(X25519::scalarMult(alicePrivate, bobPublic)), shared);
  EXPECT_EQ(toHex(X25519::scalarMult(bobPrivate, alicePublic)), shared);
}

// All ones show which bits are cleared: ff becomes f8 in byte 0 and 7f in byte 31. All zeros show
// which bit is set: byte 31 becomes 40.
TEST(X25519Test, ClampScalarFixesTheRfcBits) {
  Key all;
  all.fill(0xFF);
  Key clamped = X25519::clampScalar(all);
  EXPECT_EQ(clamped[0], 0xF8);
  EXPECT_EQ(clamped[31], 0x7F);
  Key none{};
  EXPECT_EQ(X25519::clampScalar(none)[31], 0x40);
  EXPECT_EQ(X25519::clampScalar(none)[0], 0x00);
}

TEST(X25519Test, TopBitAndNonCanonicalUAreReduced) {
  Key k = randomKey();
  Key u = randomKey();
  // Clears bit 255 so that u and withTopBit differ in exactly that bit, which X25519 has to
  // ignore.
  u[31] &= 0x7F;
  Key withTopBit = u;
  withTopBit[31] |= 0x80;
  EXPECT_EQ(X25519::scalarMult(k, withTopBit), X25519::scalarMult(k, u));

  // u = p + 9 acts as 9; u = p acts as 0 (a result of all zeros).
  Key pPlus9 = key("f6ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  EXPECT_EQ(X25519::scalarMult(k, pPlus9), X25519::generatePublicKey(k));
  Key p = key("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // An all-zero result is returned as an ordinary value here, whereas opensslX25519 above reports
  // it as nullopt.
  EXPECT_EQ(X25519::scalarMult(k, p), Key{});
  EXPECT_EQ(X25519::scalarMult(k, Key{}), Key{});
}

TEST(X25519Test, AgreesWithOpenSslOnRandomInputs) {
  for (int i = 0; i < 1000; ++i) {
    Key k = randomKey();
    // The top bit of u is left random, so about half the rounds also check that both
    // implementations mask it.
    Key u = randomKey();
    std::optional<Key> expected = opensslX25519(k, u);
    // Stops before the dereference below. Only a handful of u values lead to an all-zero result,
    // so a random one practically never does.
    ASSERT_TRUE(expected.has_value()) << "scalar " << toHex(k) << " u " << toHex(u);
    ASSERT_EQ(X25519::scalarMult(k, u), *expected) << "scalar " << toHex(k) << " u " << toHex(u);
    ASSERT_EQ(X25519::generatePublicKey(k), opensslPublic(k)) << "scalar " << toHex(k);
  }
}

}  // namespace
}  // namespace trel
