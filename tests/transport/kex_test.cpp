// Key exchange and key derivation, checked against a server side and hash
// computations built directly on OpenSSL.
#include "transport/kex.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <initializer_list>
#include <memory>

#include "base/bytes.h"
#include "crypto/random.h"
#include "crypto/x25519.h"
#include "protocol/messages.h"
#include "support/expect_throws.h"
#include "transport/key_derivation.h"

namespace trel {
namespace {

// OpenSSL objects must go back through their own free functions, not delete. Holding them in these
// pointers releases them even when a failed ASSERT leaves the test early.
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

// ---- Independent encoders and hashes (no SSHWriter, no key derivation code).

void putUint32(Bytes& out, std::uint32_t v) {
  // The most significant byte goes first: shifts 24, 16, 8 and 0 turn 0x00000102 into 00 00 01 02.
  // The counter is signed so that it can drop to -8 and end the loop.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// An SSH string is a four-byte length and then the raw bytes, so even an empty one adds four zero
// bytes to a hash.
void putString(Bytes& out, ByteView data) {
  putUint32(out, static_cast<std::uint32_t>(data.size()));
  append(out, data);
}

/// A non-negative BIGNUM as an SSH mpint (OpenSSL's MPI format is the same for it).
Bytes mpint(const BIGNUM* bn) {
  // With a null buffer the first call only returns the size. That size includes the four-byte
  // length, so the result can be appended to a hash input without putString. The value 0x80 gives
  // 00 00 00 02 00 80, and zero gives the length 0 alone.
  Bytes out(static_cast<std::size_t>(BN_bn2mpi(bn, nullptr)));
  BN_bn2mpi(bn, out.data());
  return out;
}

// Hashes the parts as one continuous input with nothing between them, so a caller that needs
// length prefixes must have written them already.
Bytes digest(const EVP_MD* md, std::initializer_list<ByteView> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), md, nullptr);
  for (ByteView part : parts) EVP_DigestUpdate(ctx.get(), part.data(), part.size());
  Bytes out(EVP_MD_size(md));
  EVP_DigestFinal_ex(ctx.get(), out.data(), nullptr);
  return out;
}

/// RFC 4253 section 7.2, written out for the test.
Bytes expectedKey(const EVP_MD* md, const BIGNUM* k, ByteView h, char letter, ByteView sessionId,
                  std::size_t length) {
  Bytes km = mpint(k);
  const std::uint8_t letterByte = static_cast<std::uint8_t>(letter);
  // Only the first block contains the letter and the session id; each later one hashes K, H and
  // all the key bytes so far. For 64 bytes with SHA-256 this block gives 32 and one loop round the
  // rest. K carries its mpint length, the other parts are raw.
  Bytes key = digest(md, {km, h, ByteView(&letterByte, 1), sessionId});
  while (key.size() < length) append(key, digest(md, {km, h, key}));
  // Blocks come in whole digests, so the surplus is cut off: 12 bytes from SHA-256 are the first
  // 12 of 32.
  key.resize(length);
  return key;
}

/// A server KEXINIT payload whose boolean is 2 and which carries bytes after the
/// reserved field: re-serialising the parsed message would not reproduce it.
Bytes unusualServerKexInit() {
  // The braces make one byte of value 20, the KEXINIT message number, not twenty bytes.
  Bytes payload{20};
  Bytes cookie = secureRandomBytes(16);
  append(payload, cookie);
  // Name-lists have no labels and are read by position: key exchange, host key, then ciphers,
  // MACs, compression and languages, each of the last four as client-to-server followed by
  // server-to-client.
  const char* lists[] = {
      "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group14-sha256,"
      "diffie-hellman-group14-sha1",
      "ssh-ed25519",
      "aes128-ctr",
      "aes128-ctr",
      "hmac-sha2-256",
      "hmac-sha2-256",
      "none",
      "none",
      "",
      ""};
  for (const char* list : lists) putString(payload, asBytes(list));
  // SSH reads a nonzero boolean as true, so the message still parses, but the exchange hash must
  // cover the 2 that was received.
  payload.push_back(2);
  putUint32(payload, 0);
  append(payload, Bytes{0xde, 0xad});
  return payload;
}

// The reference is good only while the caller's message lives, which is why the tests keep
// serverInit in a local variable.
const KexInitMessage& asKexInit(const SSHMessagePtr& message) {
  const KexInitMessage* kexInit = message->as<KexInitMessage>();
  if (!kexInit) throw std::runtime_error("not a KEXINIT");
  return *kexInit;
}

// The hash takes both identification strings without the line ending that follows them on the
// wire.
constexpr std::string_view kClientVersion = "SSH-2.0-TREL_0.1.0";
constexpr std::string_view kServerVersion = "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3";

/// The exchange hash input up to (not including) the public values.
Bytes hashPrefix(const KexInitMessage& client, ByteView serverPayload, ByteView hostKey) {
  // The order is fixed and each field has its own length prefix. The client message is serialised
  // from the object, while the server's goes in as the received bytes, which its parsed form could
  // not give back.
  Bytes input;
  putString(input, asBytes(kClientVersion));
  putString(input, asBytes(kServerVersion));
  putString(input, client.toBytes());
  putString(input, serverPayload);
  putString(input, hostKey);
  return input;
}

// Checks the six keys, letters A to F. The six lengths all differ, so swapped length arguments
// show up as a wrong size, and 64 bytes need several rounds: two with SHA-256, four with SHA-1.
void expectDerivedKeys(const SSHKex& kex, const EVP_MD* md, const BIGNUM* k, const Bytes& h) {
  // In the first exchange of a connection the session id equals H. A separate random value here
  // exposes code that uses one in place of the other.
  Bytes sessionId = secureRandomBytes(md == EVP_sha1() ? 20 : 32);
  // The BigInt takes ownership of the number it is given, and the caller still frees k, so it gets
  // a duplicate.
  BigInt kValue(BignumPtr(BN_dup(k)));
  SSHDerivedKeys keys = SSHKeyDerivation::deriveAll(h, kex.hash(), 16, 12, 32, 24, 64, 20, sessionId, kValue);
  EXPECT_EQ(toHex(keys.ivClientToServer), toHex(expectedKey(md, k, h, 'A', sessionId, 16)));
  EXPECT_EQ(toHex(keys.ivServerToClient), toHex(expectedKey(md, k, h, 'B', sessionId, 12)));
  EXPECT_EQ(toHex(keys.encryptionKeyClientToServer), toHex(expectedKey(md, k, h, 'C', sessionId, 32)));
  EXPECT_EQ(toHex(keys.encryptionKeyServerToClient), toHex(expectedKey(md, k, h, 'D', sessionId, 24)));
  EXPECT_EQ(toHex(keys.macKeyClientToServer), toHex(expectedKey(md, k, h, 'E', sessionId, 64)));
  EXPECT_EQ(toHex(keys.macKeyServerToClient), toHex(expectedKey(md, k, h, 'F', sessionId, 20)));
}

// ---- Method selection.

TEST(SSHKexTest, FromAlgorithmPicksTheMethod) {
  struct Case {
    const char* name;
    SSHKexHash hash;
    // Decides two expectations at once: the concrete class, and whether the public value is held
    // as Bytes (curve) or as BigInt (Diffie-Hellman).
    bool curve;
  };
  const Case cases[] = {{"curve25519-sha256", SSHKexHash::sha256, true},
                        {"curve25519-sha256@libssh.org", SSHKexHash::sha256, true},
                        {"diffie-hellman-group14-sha256", SSHKexHash::sha256, false},
                        {"diffie-hellman-group14-sha1", SSHKexHash::sha1, false}};
  for (const Case& c : cases) {
    std::unique_ptr<SSHKex> kex = SSHKex::fromAlgorithm(c.name);
    EXPECT_EQ(kex->name(), c.name);
    EXPECT_EQ(kex->hash(), c.hash) << c.name;
    EXPECT_EQ(dynamic_cast<Curve25519Sha256Kex*>(kex.get()) != nullptr, c.curve) << c.name;
    SSHKexValue value = kex->startExchange();
    EXPECT_EQ(std::holds_alternative<Bytes>(value), c.curve) << c.name;
    // The Diffie-Hellman and the curve init messages share number 30; the negotiated method tells
    // them apart.
    EXPECT_EQ(kex->initMessage(value)->id(), 30);
  }
  testing::expectThrowsWithMessage<UnsupportedOperationException>(
      [] { return SSHKex::fromAlgorithm("diffie-hellman-group1-sha1"); },
      "Unsupported operation: Unsupported KEX algorithm: diffie-hellman-group1-sha1");
}

TEST(SSHKexTest, Group14IsTheRfc3526Prime) {
  // Given null, OpenSSL allocates a new number, which the pointer then owns.
  BignumPtr expected(BN_get_rfc3526_prime_2048(nullptr));
  EXPECT_EQ(BN_cmp(BaseDhKex::prime().get(), expected.get()), 0);
  EXPECT_EQ(BaseDhKex::generator(), BigInt(2));
}

// ---- Diffie-Hellman.

TEST(SSHKexTest, DhExchangeMatchesAnIndependentServer) {
  for (const char* name : {"diffie-hellman-group14-sha256", "diffie-hellman-group14-sha1"}) {
    SCOPED_TRACE(name);
    const EVP_MD* md = std::string_view(name).ends_with("sha1") ? EVP_sha1() : EVP_sha256();
    std::unique_ptr<SSHKex> kex = SSHKex::fromAlgorithm(name);
    KexInitMessage clientInit = KexInitMessage::createClient();
    Bytes serverPayload = unusualServerKexInit();
    SSHMessagePtr serverInit = parseSSHMessage(serverPayload);
    Bytes hostKey = secureRandomBytes(51);

    BigInt e = std::get<BigInt>(kex->startExchange());
    // The server: y random, f = 2^y mod p, K = e^y mod p.
    BnCtxPtr ctx(BN_CTX_new());
    BignumPtr p(BN_get_rfc3526_prime_2048(nullptr));
    BignumPtr y(BN_new()), two(BN_new()), f(BN_new()), k(BN_new());
    // Both sides reach the same K because (2^x)^y = (2^y)^x mod p. In small numbers, with p = 23,
    // x = 3 and y = 5: e = 8, f = 9, and 8^5 and 9^3 both leave 16.
    BN_rand(y.get(), 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_set_word(two.get(), 2);
    BN_mod_exp(f.get(), two.get(), y.get(), p.get(), ctx.get());
    BN_mod_exp(k.get(), e.get(), y.get(), p.get(), ctx.get());
    // An e of 0 or 1 would give the same K for nearly every y, and the comparison below would
    // prove little.
    ASSERT_GT(BN_cmp(e.get(), BN_value_one()), 0);

    KexReplyMessage reply;
    reply.hostKey = hostKey;
    reply.serverPublic = mpint(f.get());
    // The reply field holds the mpint contents without their length, so the four header bytes go.
    // A leading zero that keeps f positive stays.
    reply.serverPublic.erase(reply.serverPublic.begin(), reply.serverPublic.begin() + 4);
    SSHKexValue serverPublic = kex->serverPublicOf(reply);
    BigInt shared = kex->computeSharedSecret(serverPublic);
    // The hash and the keys depend on K, so a mismatch stops the test here instead of causing a
    // string of later failures.
    ASSERT_EQ(BN_cmp(shared.get(), k.get()), 0);

    Bytes h = kex->computeExchangeHash(clientInit, e, kClientVersion, hostKey, asKexInit(serverInit),
                                       serverPublic, kServerVersion, shared);
    Bytes input = hashPrefix(clientInit, serverPayload, hostKey);
    // The public values and K follow the prefix as mpints, each already carrying its length.
    append(input, mpint(e.get()));
    append(input, mpint(f.get()));
    append(input, mpint(k.get()));
    EXPECT_EQ(h, digest(md, {input}));
    EXPECT_EQ(h.size(), md == EVP_sha1() ? 20u : 32u);
    expectDerivedKeys(*kex, md, k.get(), h);
  }
}

TEST(SSHKexTest, DhRefusesServerValuesOutsideTwoToPMinusTwo) {
  const BigInt& p = BaseDhKex::prime();
  // Gives p + delta for a delta of zero or less: offset(-1) is p - 1.
  auto offset = [&](long delta) {
    BigInt r = p;
    if (delta < 0) BN_sub_word(r.get(), static_cast<BN_ULONG>(-delta));
    return r;
  };
  DhGroup14Sha256Kex notStarted;
  // The value 2 is in range, so the missing startExchange() is the only reason to refuse it.
  testing::expectThrowsWithMessage<SSHKexException>([&] { return notStarted.computeSharedSecret(BigInt(2)); },
                                                    "SSHKexException: Exchange has not been started");
  // The wrong kind of value is reported as such even before the start, so the type check comes
  // ahead of the state check.
  EXPECT_THROW(notStarted.computeSharedSecret(Bytes(32)), std::invalid_argument);

  DhGroup14Sha256Kex kex;
  kex.startExchange();
  // These values force a predictable secret: 0 and p give 0, 1 gives 1, and p - 1 gives 1 or p -
  // 1, whatever the private exponent is.
  const BigInt invalid[] = {BigInt(-5), BigInt(0), BigInt(1), offset(-1), offset(0)};
  for (const BigInt& f : invalid) {
    SCOPED_TRACE("f = " + f.toDecimal());
    testing::expectThrowsWithMessage<SSHKexException>([&] { return kex.computeSharedSecret(f); },
                                                      "SSHKexException: Invalid server DH public value f");
  }
  // Both ends of the accepted range work on the same object that has just refused five values, so
  // a refusal does not use up the started exchange.
  EXPECT_NO_THROW(kex.computeSharedSecret(BigInt(2)));
  EXPECT_NO_THROW(kex.computeSharedSecret(offset(-2)));
}

// ---- curve25519.

TEST(SSHKexTest, CurveExchangeMatchesAnOpenSslServer) {
  for (const char* name : {"curve25519-sha256", "curve25519-sha256@libssh.org"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<SSHKex> kex = SSHKex::fromAlgorithm(name);
    KexInitMessage clientInit = KexInitMessage::createClient();
    Bytes serverPayload = unusualServerKexInit();
    SSHMessagePtr serverInit = parseSSHMessage(serverPayload);
    Bytes hostKey = secureRandomBytes(51);

    Bytes qc = std::get<Bytes>(kex->startExchange());
    ASSERT_EQ(qc.size(), 32u);
    // The server: an X25519 key of OpenSSL's, and its shared secret with Q_C.
    PkeyCtxPtr genCtx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
    // A null pointer makes the key generation allocate the key; serverKey takes it over below.
    EVP_PKEY* raw = nullptr;
    ASSERT_EQ(EVP_PKEY_keygen_init(genCtx.get()), 1);
    ASSERT_EQ(EVP_PKEY_keygen(genCtx.get(), &raw), 1);
    PkeyPtr serverKey(raw);
    Bytes qs(32);
    std::size_t length = qs.size();
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(serverKey.get(), qs.data(), &length), 1);
    PkeyPtr clientKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, qc.data(), qc.size()));
    PkeyCtxPtr deriveCtx(EVP_PKEY_CTX_new(serverKey.get(), nullptr));
    Bytes secret(32);
    // The length is the buffer's capacity going in and the bytes written coming out, so it is set
    // again before the next call.
    length = secret.size();
    ASSERT_EQ(EVP_PKEY_derive_init(deriveCtx.get()), 1);
    ASSERT_EQ(EVP_PKEY_derive_set_peer(deriveCtx.get(), clientKey.get()), 1);
    ASSERT_EQ(EVP_PKEY_derive(deriveCtx.get(), secret.data(), &length), 1);
    // K is treated as a number from here on: leading zero bytes of the secret vanish and a set top
    // bit gains a zero byte in the mpint.
    BignumPtr k(BN_bin2bn(secret.data(), static_cast<int>(secret.size()), nullptr));  // big-endian, RFC 8731

    KexReplyMessage reply;
    reply.hostKey = hostKey;
    reply.serverPublic = qs;
    SSHKexValue serverPublic = kex->serverPublicOf(reply);
    BigInt shared = kex->computeSharedSecret(serverPublic);
    ASSERT_EQ(BN_cmp(shared.get(), k.get()), 0);

    Bytes h = kex->computeExchangeHash(clientInit, qc, kClientVersion, hostKey, asKexInit(serverInit),
                                       serverPublic, kServerVersion, shared);
    Bytes input = hashPrefix(clientInit, serverPayload, hostKey);
    // Unlike e and f, the curve's public keys are hashed as plain strings, always 32 bytes, with
    // no sign byte added or zero removed. K is still an mpint.
    putString(input, qc);
    putString(input, qs);
    append(input, mpint(k.get()));
    EXPECT_EQ(h, digest(EVP_sha256(), {input}));
    expectDerivedKeys(*kex, EVP_sha256(), k.get(), h);
  }
}

TEST(SSHKexTest, CurveRefusesBadServerKeys) {
  Curve25519Sha256Kex notStarted;
  testing::expectThrowsWithMessage<SSHKexException>(
      [&] { return notStarted.computeSharedSecret(Bytes(32, 9)); },
      "SSHKexException: Exchange has not been started");
  EXPECT_THROW(notStarted.computeSharedSecret(BigInt(9)), std::invalid_argument);

  Curve25519Sha256Kex kex;
  kex.startExchange();
  // The byte 9 repeated is only filler: the length alone decides, one below and one above 32 as
  // well as empty.
  for (std::size_t size : {0u, 31u, 33u}) {
    testing::expectThrowsWithMessage<SSHKexException>(
        [&] { return kex.computeSharedSecret(Bytes(size, 9)); },
        "SSHKexException: Invalid server Curve25519 public key length: " + std::to_string(size) +
            " (expected 32)");
  }
  // Points of low order give an all-zero secret: 0, 1, and p (= 0 after reduction).
  const char* lowOrder[] = {"0000000000000000000000000000000000000000000000000000000000000000",
                            "0100000000000000000000000000000000000000000000000000000000000000",
                            "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"};
  // The encoding is little-endian, so 01 00... is 1 and ed ff...7f is 2^255 - 19. X25519 scalars
  // are multiples of 8, which sends these points to zero for whatever private key startExchange()
  // made.
  for (const char* point : lowOrder) {
    EXPECT_THROW(kex.computeSharedSecret(fromHex(point)), SSHKexException) << point;
  }
}

TEST(SSHKexTest, CurveIgnoresTheTopBitOfTheServerKey) {
  Curve25519Sha256Kex kex;
  kex.startExchange();
  std::array<std::uint8_t, 32> serverPrivate;
  secureRandomFill(serverPrivate);
  std::array<std::uint8_t, 32> qs = X25519::generatePublicKey(serverPrivate);
  Bytes cleared(qs.begin(), qs.end());
  Bytes set = cleared;
  // Byte 31 is the most significant one in little-endian order. X25519 masks its top bit, so both
  // encodings mean the same point.
  set[31] |= 0x80;
  // One started exchange serves both calls; a second one would have another private key and
  // another secret.
  EXPECT_EQ(kex.computeSharedSecret(set), kex.computeSharedSecret(cleared));
}

// ---- Key derivation.

TEST(SSHKeyDerivationTest, SharedSecretIsWrittenAsMpint) {
  // A zero byte is put in front exactly when the top bit of the first byte is set.
  for (const char* hex : {"0", "1", "7f", "80", "ff00", "123456", "8000000000000000000001"}) {
    // For example, 7f stays a single byte, 80 becomes 00 80, and 0 has no content bytes at all.
    BigInt k = BigInt::fromHex(hex);
    EXPECT_EQ(toHex(encodeSharedSecret(k)), toHex(mpint(k.get()))) << hex;
  }
  EXPECT_THROW(encodeSharedSecret(BigInt(-1)), std::invalid_argument);
}

TEST(SSHKeyDerivationTest, LengthsAndRounds) {
  BigInt k = BigInt::fromUnsignedBytes(secureRandomBytes(32));
  Bytes h = secureRandomBytes(32);
  Bytes sessionId = secureRandomBytes(32);
  EXPECT_TRUE(SSHKeyDerivation::deriveKey(h, SSHKexHash::sha256, 0, 'A', sessionId, k).empty());

  Bytes km = mpint(k.get());
  const std::uint8_t e = 'E';
  Bytes k1 = digest(EVP_sha256(), {km, h, ByteView(&e, 1), sessionId});
  Bytes k2 = digest(EVP_sha256(), {km, h, k1});
  Bytes k1k2 = k1;
  append(k1k2, k2);
  // 64 bytes are exactly two SHA-256 blocks, and the 16 bytes below are a prefix of the first.
  EXPECT_EQ(toHex(SSHKeyDerivation::deriveKey(h, SSHKexHash::sha256, 64, 'E', sessionId, k)), toHex(k1k2));
  EXPECT_EQ(toHex(SSHKeyDerivation::deriveKey(h, SSHKexHash::sha256, 16, 'E', sessionId, k)),
            toHex(ByteView(k1).first(16)));

  // SHA-1: 40 bytes take two rounds; 41 take three.
  Bytes s1 = digest(EVP_sha1(), {km, h, ByteView(&e, 1), sessionId});
  Bytes s2 = digest(EVP_sha1(), {km, h, s1});
  Bytes s12 = s1;
  append(s12, s2);
  // The third round hashes both earlier blocks, not just the second. Only the 41-byte request
  // reaches it, and takes one byte from it.
  Bytes s3 = digest(EVP_sha1(), {km, h, s12});
  Bytes s123 = s12;
  append(s123, s3);
  EXPECT_EQ(toHex(SSHKeyDerivation::deriveKey(h, SSHKexHash::sha1, 40, 'E', sessionId, k)), toHex(s12));
  EXPECT_EQ(toHex(SSHKeyDerivation::deriveKey(h, SSHKexHash::sha1, 41, 'E', sessionId, k)),
            toHex(ByteView(s123).first(41)));
}

}  // namespace
}  // namespace trel
