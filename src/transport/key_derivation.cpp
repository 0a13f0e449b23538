#include "transport/key_derivation.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "crypto/openssl_handles.h"
#include "protocol/buffer.h"

namespace trel {
namespace {

/// Incremental hashing of several parts.
class Digest {
 public:
  explicit Digest(SSHKexHash hash) : ctx_(EVP_MD_CTX_new()) {
    const EVP_MD* md = hash == SSHKexHash::sha1 ? EVP_sha1() : EVP_sha256();
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1)
      throw std::runtime_error("Hash not available");
  }
  Digest& update(ByteView data) {
    if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1)
      throw std::runtime_error("Hashing failed");
    return *this;
  }
  Bytes finish() {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &length) != 1) throw std::runtime_error("Hashing failed");
    out.resize(length);
    return out;
  }

 private:
  EvpMdCtxPtr ctx_;
};

}  // namespace

Bytes kexDigest(SSHKexHash hash, ByteView data) {
  return Digest(hash).update(data).finish();
}

Bytes SSHKeyDerivation::deriveKey(ByteView exchangeHash, SSHKexHash hash, std::size_t length, char letter,
                                  ByteView sessionId, const BigInt& sharedSecret) {
  if (length == 0) return {};
  Bytes k = SSHWriter().writeMpint(sharedSecret).toBytes();
  const std::uint8_t letterByte = static_cast<std::uint8_t>(letter);
  Bytes key =
      Digest(hash).update(k).update(exchangeHash).update(ByteView(&letterByte, 1)).update(sessionId).finish();
  while (key.size() < length) {
    Bytes next = Digest(hash).update(k).update(exchangeHash).update(key).finish();
    append(key, next);
  }
  key.resize(length);
  OPENSSL_cleanse(k.data(), k.size());
  return key;
}

SSHDerivedKeys SSHKeyDerivation::deriveAll(ByteView exchangeHash, SSHKexHash hash, std::size_t ivLengthC2S,
                                           std::size_t ivLengthS2C, std::size_t keyLengthC2S,
                                           std::size_t keyLengthS2C, std::size_t macKeyLengthC2S,
                                           std::size_t macKeyLengthS2C, ByteView sessionId,
                                           const BigInt& sharedSecret) {
  auto derive = [&](std::size_t length, char letter) {
    return deriveKey(exchangeHash, hash, length, letter, sessionId, sharedSecret);
  };
  return SSHDerivedKeys{derive(ivLengthC2S, 'A'),     derive(ivLengthS2C, 'B'),
                        derive(keyLengthC2S, 'C'),    derive(keyLengthS2C, 'D'),
                        derive(macKeyLengthC2S, 'E'), derive(macKeyLengthS2C, 'F')};
}

}  // namespace trel
