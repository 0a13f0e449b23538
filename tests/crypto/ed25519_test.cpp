// Ed25519 math: RFC 8032 vectors, the verification rules, scalar reduction,
// and agreement with OpenSSL's implementation.
#include "crypto/ed25519.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>

#include "base/bytes.h"
#include "crypto/bigint.h"
#include "crypto/openssl_handles.h"
#include "crypto/random.h"

namespace trel {
namespace {

using Seed = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// A wrong length is recorded as a failure but does not stop the test. The copy is bounded by the
// shorter of the two sizes, so short input leaves trailing zeros and long input is cut off at N
// bytes.
template <std::size_t N>
std::array<std::uint8_t, N> fixed(std::string_view hex) {
  Bytes bytes = fromHex(hex);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

using PkeyPtr = EvpPkeyPtr;
using MdCtxPtr = EvpMdCtxPtr;

// Reference value for derivePublicKey. It throws on failure, so a broken OpenSSL setup cannot pass
// as an all-zero key that merely differs.
Seed opensslPublicKey(const Seed& seed) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  Seed out{};
  // In and out parameter: OpenSSL reads the buffer's capacity from it and writes back the length
  // it used.
  std::size_t length = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1)
    throw std::runtime_error("OpenSSL Ed25519 key failed");
  return out;
}

Signature opensslSign(const Seed& seed, ByteView message) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  Signature out{};
  std::size_t length = out.size();
  // The digest argument is null because Ed25519 does its own SHA-512 hashing. The scheme reads the
  // message twice, so OpenSSL offers it only through the one-shot EVP_DigestSign, not through
  // update calls.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), out.data(), &length, message.data(), message.size()) != 1)
    throw std::runtime_error("OpenSSL Ed25519 signing failed");
  return out;
}

// A key that cannot be set up and a signature that does not match both give false, so the caller
// can compare the answer directly with that of ed25519::verify.
bool opensslVerify(ByteView publicKey, ByteView message, ByteView signature) {
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  // Compared with 1 because OpenSSL reports a mismatch as 0 and other errors possibly as a
  // negative number, which would convert to true.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// The prime order l of the base point B, a little above 2^252. [l]B is the neutral point, so
// scalars that differ by a multiple of l act alike on B. The static is built on first use and
// shared by the tests.
const BigInt& groupOrder() {
  static const BigInt l =
      BigInt::fromDecimal("7237005577332262213973186563042994240857116359379907606001950938285454250989");
  return l;
}

/// Little-endian bytes of a non-negative number, padded to `width`.
Bytes littleEndian(const BigInt& value, std::size_t width) {
  // BigInt gives big-endian bytes while Ed25519 scalars are little-endian, hence the reversal. The
  // number 1 at width 32 becomes 01 followed by 31 zero bytes.
  Bytes big = value.toUnsignedBytes(width);
  return Bytes(big.rbegin(), big.rend());
}

BigInt fromLittleEndian(ByteView bytes) {
  return BigInt::fromUnsignedBytes(Bytes(bytes.rbegin(), bytes.rend()));
}

// Plain integer sum with no reduction, so S + l really stays above l. Callers that want a residue
// pass the result through mod.
BigInt operator+(const BigInt& a, const BigInt& b) {
  BigInt r;
  BN_add(r.get(), a.get(), b.get());
  return r;
}

BigInt operator-(const BigInt& a, const BigInt& b) {
  BigInt r;
  BN_sub(r.get(), a.get(), b.get());
  return r;
}

// BN_nnmod gives a result in 0..m-1 even for a negative a, where BN_mod would keep the sign: -1
// modulo l becomes l - 1.
BigInt mod(const BigInt& a, const BigInt& m) {
  BigInt r;
  BnCtxPtr ctx(BN_CTX_new());
  BN_nnmod(r.get(), a.get(), m.get(), ctx.get());
  return r;
}

struct Rfc8032Case {
  const char* seed;
  const char* publicKey;
  const char* message;
  const char* signature;
};

// Adjacent literals join into one string, so each signature is 128 hex digits however it is split.
// The messages are 0, 1, 2 and 64 bytes long.
const Rfc8032Case kRfc8032Cases[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f"
     "0595"
     "bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2ea"
     "eb43"
     "02aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e"
     "9716"
     "ed28dc027beceea1ec40a"},
    {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d442"
     "3643"
     "ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179"
     "c138"
     "ac17ad9bef1177331a704"},
};

// Each vector passes through derivation, signing and verification in turn. The derived key is fed
// to sign, so a wrong derivation also shows up as a wrong signature.
TEST(Ed25519Test, Rfc8032Section71Vectors) {
  for (const Rfc8032Case& c : kRfc8032Cases) {
    Seed seed = fixed<32>(c.seed);
    Bytes message = fromHex(c.message);
    Seed publicKey = ed25519::derivePublicKey(seed);
    EXPECT_EQ(toHex(publicKey), c.publicKey);
    Signature signature = ed25519::sign(seed, publicKey, message);
    EXPECT_EQ(toHex(signature), c.signature);
    EXPECT_TRUE(ed25519::verify(publicKey, message, signature));
  }
}

// The nonce comes from hashing part of the expanded seed with the message, not from a random
// source, so equal input has to give equal bytes.
TEST(Ed25519Test, SigningIsDeterministic) {
  Seed seed = fixed<32>(kRfc8032Cases[2].seed);
  Seed publicKey = ed25519::derivePublicKey(seed);
  Bytes message = toBytes("the same message twice");
  EXPECT_EQ(ed25519::sign(seed, publicKey, message), ed25519::sign(seed, publicKey, message));
}

TEST(Ed25519Test, SigningUsesTheStoredPublicKey) {
  Seed seed = fixed<32>(kRfc8032Cases[0].seed);
  Seed otherKey = fixed<32>(kRfc8032Cases[1].publicKey);
  Bytes message = toBytes("m");
  // The stored key enters k = H(R || A || M), so a different key gives a different S and the same R.
  Signature withStored = ed25519::sign(seed, otherKey, message);
  Signature withOwn = ed25519::sign(seed, ed25519::derivePublicKey(seed), message);
  // The first 32 bytes are R, which depends on the seed and message alone. The last 32 are S,
  // which also depends on k and therefore on the key passed in.
  EXPECT_TRUE(std::equal(withStored.begin(), withStored.begin() + 32, withOwn.begin()));
  EXPECT_FALSE(std::equal(withStored.begin() + 32, withStored.end(), withOwn.begin() + 32));
}

TEST(Ed25519Test, VerifyRejectsMalformedAndAlteredInput) {
  // This vector's message is the two bytes af82, so bits 0 to 15 exist and both message flips
  // below stay in range.
  const Rfc8032Case& c = kRfc8032Cases[2];
  const Bytes publicKey = fromHex(c.publicKey);
  const Bytes message = fromHex(c.message);
  const Bytes signature = fromHex(c.signature);
  // The unaltered triple has to verify first; otherwise the rejections below would prove nothing
  // about the alterations.
  ASSERT_TRUE(ed25519::verify(publicKey, message, signature));

  // Takes the bytes by value, so the shared original stays intact. Bits count from the lowest bit
  // of byte 0: bit 13 is byte 1 with mask 0x20, which turns af82 into afa2.
  auto flipped = [](Bytes bytes, std::size_t bit) {
    bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    return bytes;
  };
  // S replaced by l, and by S + l (the same residue, not reduced).
  Bytes sEqualL = signature;
  Bytes lBytes = littleEndian(groupOrder(), 32);
  std::copy(lBytes.begin(), lBytes.end(), sEqualL.begin() + 32);
  Bytes sPlusL = signature;
  // S + l satisfies the curve equation just as S does, because [l]B is neutral, so only a range
  // check on S can refuse it. With S below l the sum stays under 2^254 and fits in 32 bytes.
  Bytes sumBytes = littleEndian(fromLittleEndian(ByteView(signature).subspan(32)) + groupOrder(), 32);
  std::copy(sumBytes.begin(), sumBytes.end(), sPlusL.begin() + 32);

  struct Case {
    const char* name;
    Bytes publicKey, message, signature;
  };
  // Each row spoils one input and keeps the others valid, except the last, where all three are
  // empty. Signature bit 5 lies in R (byte 0) and bit 300 in S (byte 37, since S starts at byte
  // 32).
  const Case cases[] = {
      {"31-byte public key", Bytes(publicKey.begin(), publicKey.end() - 1), message, signature},
      {"33-byte public key",
       [&] {
         Bytes b = publicKey;
         b.push_back(0);
         return b;
       }(),
       message, signature},
      {"63-byte signature", publicKey, message, Bytes(signature.begin(), signature.end() - 1)},
      {"65-byte signature", publicKey, message,
       [&] {
         Bytes b = signature;
         b.push_back(0);
         return b;
       }()},
      {"S equal to l", publicKey, message, sEqualL},
      {"S plus l", publicKey, message, sPlusL},
      {"message bit 0 flipped", publicKey, flipped(message, 0), signature},
      {"message bit 13 flipped", publicKey, flipped(message, 13), signature},
      {"message extended", publicKey,
       [&] {
         Bytes b = message;
         b.push_back(0);
         return b;
       }(),
       signature},
      {"R bit flipped", publicKey, message, flipped(signature, 5)},
      {"S bit flipped", publicKey, message, flipped(signature, 300)},
      {"public key bit flipped", flipped(publicKey, 9), message, signature},
      {"empty everything", Bytes{}, Bytes{}, Bytes{}},
  };
  for (const Case& bad : cases) {
    EXPECT_FALSE(ed25519::verify(bad.publicKey, bad.message, bad.signature)) << bad.name;
  }
}

/// Encodings of the neutral point (0, 1): canonical, with y = p + 1, and with the sign bit of x = 0 set.
const char* kIdentity = "0100000000000000000000000000000000000000000000000000000000000000";
// The prime p = 2^255 - 19 is ed ff .. ff 7f in little-endian order, so p + 1 begins with ee. It
// equals 1 modulo p and would decode to the neutral point if y were reduced instead of refused.
const char* kIdentityYPlusP = "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
const char* kIdentityNegativeZero = "0100000000000000000000000000000000000000000000000000000000000080";

TEST(Ed25519Test, PointDecodingRules) {
  // With A the neutral point, [S]B = R + [k]A holds for R = [S]B whatever the message.
  // S = 0 with R the neutral point, and S = a mod l with R = [a]B for a key's scalar a.
  Seed seed = fixed<32>(kRfc8032Cases[1].seed);
  // Repeats the key expansion of RFC 8032 to get the scalar a: the first 32 bytes of
  // SHA-512(seed), clamped. The lowest three bits are cleared to make a multiple of 8, bit 255 is
  // cleared and bit 254 is set.
  unsigned char h[64];
  SHA512(seed.data(), seed.size(), h);
  h[0] &= 0xF8;
  h[31] = static_cast<unsigned char>((h[31] & 0x7F) | 0x40);
  // With bit 254 set, a is above l, and verify refuses such an S. Reducing modulo l leaves [a]B
  // unchanged.
  Bytes s = littleEndian(mod(fromLittleEndian(ByteView(h, 32)), groupOrder()), 32);
  // The public key is the encoding of [a]B, which is exactly the R that fits this S when A is
  // neutral.
  Seed rOfS = ed25519::derivePublicKey(seed);
  Bytes validWithS(rOfS.begin(), rOfS.end());
  append(validWithS, s);

  // Resizing appends 32 zero bytes, giving R = neutral point and S = 0.
  Bytes zeroS = fromHex(kIdentity);
  zeroS.resize(64, 0);
  Bytes message = toBytes("any message at all");

  // These acceptances show that the equation holds for both signatures, so the refusals that
  // follow come from how A or R is encoded and not from the arithmetic.
  EXPECT_TRUE(ed25519::verify(fromHex(kIdentity), message, validWithS));
  EXPECT_TRUE(ed25519::verify(fromHex(kIdentity), message, zeroS));
  // y >= p is refused for A and for R, as is x = 0 with the sign bit set.
  EXPECT_FALSE(ed25519::verify(fromHex(kIdentityYPlusP), message, validWithS));
  EXPECT_FALSE(ed25519::verify(fromHex(kIdentityNegativeZero), message, validWithS));
  Bytes rYPlusP = fromHex(kIdentityYPlusP);
  rYPlusP.resize(64, 0);
  Bytes rNegativeZero = fromHex(kIdentityNegativeZero);
  rNegativeZero.resize(64, 0);
  EXPECT_FALSE(ed25519::verify(fromHex(kIdentity), message, rYPlusP));
  EXPECT_FALSE(ed25519::verify(fromHex(kIdentity), message, rNegativeZero));
  // y = 2 is on no point of the curve (x^2 = 3 / (4d + 1) has no root).
  Bytes notOnCurve = fromHex("0200000000000000000000000000000000000000000000000000000000000000");
  EXPECT_FALSE(ed25519::verify(notOnCurve, message, validWithS));
}

TEST(Ed25519Test, ScalarReductionMatchesBignum) {
  const BigInt& l = groupOrder();
  // Setting bit 512 and subtracting 1 gives 2^512 - 1, the largest value that 64 bytes can hold.
  BigInt max512;
  BN_set_bit(max512.get(), 512);
  BN_sub_word(max512.get(), 1);
  BigInt twoL = l;
  BN_lshift1(twoL.get(), l.get());
  // Values on both sides of each multiple of l, where a missing or surplus final subtraction would
  // show: l gives 0, l + 1 gives 1, 2l - 1 gives l - 1 and 2l gives 0.
  std::vector<BigInt> values = {BigInt(0),     BigInt(1),        l - BigInt(1), l,
                                l + BigInt(1), twoL - BigInt(1), twoL,          max512};
  for (int i = 0; i < 200; ++i) values.push_back(fromLittleEndian(secureRandomBytes(64)));
  for (const BigInt& v : values) {
    Bytes in = littleEndian(v, 64);
    std::array<std::uint8_t, 32> out;
    ed25519::detail::reduceScalar(std::span<const std::uint8_t, 64>(in.data(), 64), out);
    EXPECT_EQ(fromLittleEndian(out), mod(v, l)) << v.toDecimal();
  }
  // k a + r at the extremes of its inputs.
  BigInt max256;
  BN_set_bit(max256.get(), 256);
  BN_sub_word(max256.get(), 1);
  // All 64 combinations are tried. The value 2^256 - 1 is far above l, so the inputs need not be
  // reduced beforehand.
  const BigInt extremes[] = {BigInt(0), BigInt(1), l - BigInt(1), max256};
  for (const BigInt& k : extremes) {
    for (const BigInt& a : extremes) {
      for (const BigInt& r : extremes) {
        Bytes kb = littleEndian(k, 32), ab = littleEndian(a, 32), rb = littleEndian(r, 32);
        std::array<std::uint8_t, 32> out;
        ed25519::detail::mulAddScalar(std::span<const std::uint8_t, 32>(kb.data(), 32),
                                      std::span<const std::uint8_t, 32>(ab.data(), 32),
                                      std::span<const std::uint8_t, 32>(rb.data(), 32), out);
        BigInt product;
        BnCtxPtr ctx(BN_CTX_new());
        BN_mul(product.get(), k.get(), a.get(), ctx.get());
        // Confirms that the sum fits in 512 bits. At the extreme, (2^256 - 1)^2 + (2^256 - 1) =
        // 2^512 - 2^256, which is still below 2^512.
        ASSERT_LT(product + r, max512 + BigInt(1));
        EXPECT_EQ(fromLittleEndian(out), mod(product + r, l));
      }
    }
  }
}

TEST(Ed25519Test, AgreesWithOpenSslOnRandomSeedsAndMessages) {
  for (int i = 0; i < 1000; ++i) {
    Seed seed;
    secureRandomFill(seed);
    // Lengths run from 0 to 288 bytes in steps of 3, so messages both within one 128-byte SHA-512
    // block and spanning several are hashed.
    Bytes message = secureRandomBytes(static_cast<std::size_t>(i % 97) * 3);
    Seed publicKey = ed25519::derivePublicKey(seed);
    ASSERT_EQ(publicKey, opensslPublicKey(seed)) << toHex(seed);
    Signature signature = ed25519::sign(seed, publicKey, message);
    ASSERT_EQ(signature, opensslSign(seed, message)) << toHex(seed);
    ASSERT_TRUE(ed25519::verify(publicKey, message, signature));
    // A random bit of the signature, key or message flipped: both implementations answer alike.
    Bytes sig(signature.begin(), signature.end());
    Bytes key(publicKey.begin(), publicKey.end());
    std::uint8_t pick[2];
    secureRandomFill(pick);
    switch (i % 3) {
      case 0:
        sig[pick[0] % 64] ^= static_cast<std::uint8_t>(1u << (pick[1] % 8));
        break;
      case 1:
        key[pick[0] % 32] ^= static_cast<std::uint8_t>(1u << (pick[1] % 8));
        break;
      default:
        // An empty message has no byte to flip and would make the modulo below divide by zero.
        // This happens at i = 194, where 194 % 97 is 0 and 194 % 3 is 2.
        if (message.empty()) message.push_back(0);
        message[pick[0] % message.size()] ^= static_cast<std::uint8_t>(1u << (pick[1] % 8));
    }
    // The test asks for the same answer rather than for false, so the two must also agree on keys
    // or R values that no longer decode to a point.
    ASSERT_EQ(ed25519::verify(key, message, sig), opensslVerify(key, message, sig))
        << toHex(key) << " " << toHex(sig) << " " << toHex(message);
  }
}

}  // namespace
}  // namespace trel
