/*
 * Computes the client's side of the curve25519 and group 14 exchanges behind one interface.
 * startExchange draws the private value and keeps it in the object, and computeSharedSecret
 * combines it with the server's public value, throwing if nothing was started. Public values
 * travel as a variant, so each class checks that it was handed its own kind before using one. The
 * exchange hash is assembled in the base class, which leaves only the encoding of the two public
 * values to writePublicValues.
 */
#include "transport/kex.h"

#include <openssl/bn.h>

#include <stdexcept>

#include "crypto/random.h"
#include "crypto/x25519.h"
#include "protocol/buffer.h"

namespace trel {
namespace {

/// The 2048-bit MODP prime of RFC 3526 section 3.
constexpr std::string_view kGroup14Prime =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF";

// The reference points into the caller's variant, so it must not outlive that variant or a change
// of its value.
const BigInt& asInteger(const SSHKexValue& value) {
  if (const BigInt* integer = std::get_if<BigInt>(&value)) return *integer;
  throw std::invalid_argument("Diffie-Hellman public value must be an integer");
}

const Bytes& asByteArray(const SSHKexValue& value) {
  if (const Bytes* bytes = std::get_if<Bytes>(&value)) return *bytes;
  throw std::invalid_argument("Curve25519 public value must be a byte array");
}

/// base^exponent mod p, in time independent of the exponent.
BigInt modExpConstTime(const BigInt& base, const BigInt& exponent, const BigInt& modulus) {
  BnCtxPtr ctx(BN_CTX_new());
  if (!ctx) throw std::bad_alloc();
  BigInt result;
  if (BN_mod_exp_mont_consttime(result.get(), base.get(), exponent.get(), modulus.get(), ctx.get(),
                                nullptr) != 1)
    throw SSHKexException("Modular exponentiation failed");
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------

std::unique_ptr<SSHKex> SSHKex::fromAlgorithm(std::string_view name) {
  // Both names select the same computation; the name is passed on so that name() gives back the
  // one negotiated.
  if (name == "curve25519-sha256" || name == "curve25519-sha256@libssh.org")
    return std::make_unique<Curve25519Sha256Kex>(std::string(name));
  if (name == "diffie-hellman-group14-sha256") return std::make_unique<DhGroup14Sha256Kex>();
  if (name == "diffie-hellman-group14-sha1") return std::make_unique<DhGroup14Sha1Kex>();
  throw UnsupportedOperationException("Unsupported KEX algorithm: " + std::string(name));
}

Bytes SSHKex::computeExchangeHash(const KexInitMessage& clientKexInit, const SSHKexValue& clientPublic,
                                  std::string_view clientVersion, ByteView hostKey,
                                  const KexInitMessage& serverKexInit, const SSHKexValue& serverPublic,
                                  std::string_view serverVersion, const BigInt& sharedSecret) const {
  SSHWriter writer;
  // The server signs a hash over the same fields in the same order, so a swapped or altered field
  // makes its signature check fail.
  writer.writeUtf8String(clientVersion);
  writer.writeUtf8String(serverVersion);
  writer.writeString(clientKexInit.payloadForHash());
  writer.writeString(serverKexInit.payloadForHash());
  writer.writeString(hostKey);
  writePublicValues(writer, clientPublic, serverPublic);
  // K goes straight from wiped storage into the hash, never into the writer's buffer.
  return kexDigest(hash(), {writer.toBytes(), encodeSharedSecret(sharedSecret)});
}

// ---------------------------------------------------------------------------

BaseDhKex::BaseDhKex(std::string name) : SSHKex(std::move(name)) {}

BaseDhKex::~BaseDhKex() = default;  // BigInt clears its BIGNUM on release

const BigInt& BaseDhKex::prime() {
  static const BigInt p = BigInt::fromHex(kGroup14Prime);
  return p;
}

const BigInt& BaseDhKex::generator() {
  static const BigInt g(2);
  return g;
}

SSHKexValue BaseDhKex::startExchange() {
  SecretArray<32> random;
  secureRandomFill(random);
  BigInt x = BigInt::fromUnsignedBytes(random);
  // Zero would give e = 1, which lies outside [2, p - 2], the range required of the server's value
  // too; an exponent of 1 gives e = 2.
  if (x.isZero()) x = BigInt(1);
  // Set before the exponentiation, so that BIGNUM operations that honour the flag take their
  // constant-time path for the secret exponent.
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);
  e_ = modExpConstTime(generator(), x, prime());
  x_ = std::move(x);
  return e_;
}

SSHMessagePtr BaseDhKex::initMessage(const SSHKexValue& clientPublic) const {
  return std::make_shared<KexDhInitMessage>(asInteger(clientPublic));
}

SSHKexValue BaseDhKex::serverPublicOf(const KexReplyMessage& reply) const {
  return reply.f();
}

BigInt BaseDhKex::computeSharedSecret(const SSHKexValue& serverPublic) {
  const BigInt& f = asInteger(serverPublic);
  if (!x_) throw SSHKexException("Exchange has not been started");
  // A copy, because BN_sub_word changes its operand and prime() is shared by all exchanges.
  BigInt pMinusOne = prime();
  BN_sub_word(pMinusOne.get(), 1);
  // With f equal to 0, 1 or p - 1, K could only be 0, 1 or p - 1 and would hardly depend on x.
  if (f <= BigInt(1) || f >= pMinusOne) throw SSHKexException("Invalid server DH public value f");
  return modExpConstTime(f, *x_, prime());
}

void BaseDhKex::writePublicValues(SSHWriter& writer, const SSHKexValue& clientPublic,
                                  const SSHKexValue& serverPublic) const {
  writer.writeMpint(asInteger(clientPublic));
  writer.writeMpint(asInteger(serverPublic));
}

// ---------------------------------------------------------------------------

Curve25519Sha256Kex::~Curve25519Sha256Kex() = default;  // the private key wipes itself

SSHKexValue Curve25519Sha256Kex::startExchange() {
  // emplace returns the new array inside the member, so the random bytes are written in place,
  // without a temporary copy. Calling this again replaces the key.
  secureRandomFill(privateKey_.emplace());
  publicKey_ = X25519::generatePublicKey(*privateKey_);
  return Bytes(publicKey_.begin(), publicKey_.end());
}

SSHMessagePtr Curve25519Sha256Kex::initMessage(const SSHKexValue& clientPublic) const {
  return std::make_shared<KexEcdhInitMessage>(asByteArray(clientPublic));
}

SSHKexValue Curve25519Sha256Kex::serverPublicOf(const KexReplyMessage& reply) const {
  return reply.serverPublic;
}

BigInt Curve25519Sha256Kex::computeSharedSecret(const SSHKexValue& serverPublic) {
  const Bytes& qs = asByteArray(serverPublic);
  if (!privateKey_) throw SSHKexException("Exchange has not been started");
  // Must come before the fixed-size span below, whose construction from these bytes is only valid
  // when exactly this many are present.
  if (qs.size() != X25519::kSize) {
    throw SSHKexException("Invalid server Curve25519 public key length: " + std::to_string(qs.size()) +
                          " (expected 32)");
  }
  const SecretArray<X25519::kSize> shared{X25519::scalarMult(
      *privateKey_, std::span<const std::uint8_t, X25519::kSize>(qs.data(), X25519::kSize))};
  // ORs the bytes together without an early exit, so the loop's length does not depend on the
  // secret; the result is 0 only if every byte is 0.
  std::uint8_t any = 0;
  for (std::uint8_t b : shared) any |= b;
  if (any == 0)
    throw SSHKexException("Curve25519 shared secret is all zeros (server public key of low order)");
  // As a number K loses its leading zero bytes, so encodeSharedSecret may write a body shorter
  // than 32 bytes, or one of 33 when the top bit is set.
  return BigInt::fromUnsignedBytes(shared);
}

void Curve25519Sha256Kex::writePublicValues(SSHWriter& writer, const SSHKexValue& clientPublic,
                                            const SSHKexValue& serverPublic) const {
  // Strings keep the leading zero bytes of a key and add no sign byte, which an mpint would not
  // do.
  writer.writeString(asByteArray(clientPublic));
  writer.writeString(asByteArray(serverPublic));
}

}  // namespace trel
