/*
 * Fixes the byte form of the shared secret and expands it into session keys. The encoding from
 * encodeSharedSecret goes into the exchange hash through kexDigest, and the derivation hashes it
 * again together with that exchange hash, a letter and the session id. Each digest takes its own
 * Digest object, fed by update and ended by a single finish. A failing OpenSSL call surfaces as an
 * exception, so no partial key is returned.
 */
#include "transport/key_derivation.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "crypto/openssl_handles.h"

namespace trel {
namespace {

/// Incremental hashing of several parts.
class Digest {
 public:
  explicit Digest(SSHKexHash hash) : ctx_(EVP_MD_CTX_new()) {
    // Anything other than sha1 takes the SHA-256 branch, so a new SSHKexHash value needs its own
    // case here.
    const EVP_MD* md = hash == SSHKexHash::sha1 ? EVP_sha1() : EVP_sha256();
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1)
      throw std::runtime_error("Hash not available");
  }
  Digest& update(ByteView data) {
    if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1)
      throw std::runtime_error("Hashing failed");
    return *this;
  }
  /// Writes the digest to the front of `out` and returns its length.
  std::size_t finish(std::span<std::uint8_t, EVP_MAX_MD_SIZE> out) {
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &length) != 1) throw std::runtime_error("Hashing failed");
    return length;
  }

 private:
  EvpMdCtxPtr ctx_;  // freeing the context wipes the hash state
};

/// deriveKey with K already encoded as an mpint.
SecretBytes deriveFromEncoded(ByteView encodedK, ByteView exchangeHash, SSHKexHash hash, std::size_t length,
                              char letter, ByteView sessionId) {
  if (length == 0) return {};
  const std::uint8_t letterByte = static_cast<std::uint8_t>(letter);
  SecretArray<EVP_MAX_MD_SIZE> block;
  SecretBytes collected;
  std::size_t n = Digest(hash)
                      .update(encodedK)
                      .update(exchangeHash)
                      .update(ByteView(&letterByte, 1))
                      .update(sessionId)
                      .finish(block);
  collected.append(ByteView(block.data(), n));
  // Each further block hashes everything collected so far, not just the block before it. For 32
  // bytes under SHA-1, the first block gives 20, one round makes 40 and the return cuts that to
  // 32; under SHA-256 the loop does not run.
  while (collected.size() < length) {
    n = Digest(hash).update(encodedK).update(exchangeHash).update(collected).finish(block);
    collected.append(ByteView(block.data(), n));
  }
  return SecretBytes(ByteView(collected).first(length));
}

}  // namespace

Bytes kexDigest(SSHKexHash hash, std::initializer_list<ByteView> parts) {
  Digest digest(hash);
  for (ByteView part : parts) digest.update(part);
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> out;
  // finish runs while the arguments are evaluated, so the array is filled before the range is
  // copied.
  return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(digest.finish(out)));
}

SecretBytes encodeSharedSecret(const BigInt& sharedSecret) {
  if (sharedSecret.isNegative()) throw std::invalid_argument("The shared secret must not be negative");
  const BIGNUM* k = sharedSecret.get();
  // A leading zero byte keeps the sign bit of a positive mpint clear.
  const int bodyLength = BN_num_bytes(k) + (BN_num_bits(k) % 8 == 0 && !BN_is_zero(k) ? 1 : 0);
  // K = 0x7F has 7 bits and becomes 00 00 00 01 7F; K = 0x80 has 8, so its body grows to 2 bytes:
  // 00 00 00 02 00 80. Zero has an empty body, which leaves just four zero bytes.
  SecretBytes out(4 + static_cast<std::size_t>(bodyLength));
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(bodyLength >> (24 - 8 * i));
  // BN_bn2binpad pads on the left, which supplies the leading zero byte counted in bodyLength.
  if (BN_bn2binpad(k, out.data() + 4, bodyLength) != bodyLength)
    throw std::runtime_error("Encoding the shared secret failed");
  return out;
}

SecretBytes SSHKeyDerivation::deriveKey(ByteView exchangeHash, SSHKexHash hash, std::size_t length,
                                        char letter, ByteView sessionId, const BigInt& sharedSecret) {
  if (length == 0) return {};
  return deriveFromEncoded(encodeSharedSecret(sharedSecret), exchangeHash, hash, length, letter, sessionId);
}

SSHDerivedKeys SSHKeyDerivation::deriveAll(ByteView exchangeHash, SSHKexHash hash, std::size_t ivLengthC2S,
                                           std::size_t ivLengthS2C, std::size_t keyLengthC2S,
                                           std::size_t keyLengthS2C, std::size_t macKeyLengthC2S,
                                           std::size_t macKeyLengthS2C, ByteView sessionId,
                                           const BigInt& sharedSecret) {
  // Encoded once and shared by all six derivations.
  const SecretBytes encodedK = encodeSharedSecret(sharedSecret);
  auto derive = [&](std::size_t length, char letter) {
    return deriveFromEncoded(encodedK, exchangeHash, hash, length, letter, sessionId);
  };
  // The members are filled by position, so letters and lengths must follow the declaration order
  // of SSHDerivedKeys.
  return SSHDerivedKeys{derive(ivLengthC2S, 'A'),     derive(ivLengthS2C, 'B'),
                        derive(keyLengthC2S, 'C'),    derive(keyLengthS2C, 'D'),
                        derive(macKeyLengthC2S, 'E'), derive(macKeyLengthS2C, 'F')};
}

}  // namespace trel
