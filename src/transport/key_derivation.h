// Derivation of the session keys from an exchange's shared secret and exchange
// hash (RFC 4253 section 7.2). The shared secret and every derived key are kept
// in SecretBytes, so no copy of them outlives its use unwiped.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "base/bytes.h"
#include "crypto/bigint.h"
#include "crypto/secret_bytes.h"

namespace trel {

/// The hash function of a key exchange.
enum class SSHKexHash { sha1, sha256 };

/// The digest under `hash` of the concatenated `parts` (20 bytes for SHA-1, 32 for SHA-256).
Bytes kexDigest(SSHKexHash hash, std::initializer_list<ByteView> parts);

/// The shared secret K written as an mpint (with its length prefix), the form in
/// which it enters the exchange hash and the key derivation. K must not be negative.
SecretBytes encodeSharedSecret(const BigInt& sharedSecret);

/// The six keys of one key exchange, in the order of the letters "A" to "F".
struct SSHDerivedKeys {
  SecretBytes ivClientToServer;
  SecretBytes ivServerToClient;
  SecretBytes encryptionKeyClientToServer;
  SecretBytes encryptionKeyServerToClient;
  SecretBytes macKeyClientToServer;
  SecretBytes macKeyServerToClient;
};

/// The key derivation of RFC 4253 section 7.2.
class SSHKeyDerivation {
 public:
  /// The six keys: deriveKey with the letters "A" to "F" and the given lengths.
  /// `sessionId` is the exchange hash of the connection's first key exchange.
  static SSHDerivedKeys deriveAll(ByteView exchangeHash, SSHKexHash hash, std::size_t ivLengthC2S,
                                  std::size_t ivLengthS2C, std::size_t keyLengthC2S, std::size_t keyLengthS2C,
                                  std::size_t macKeyLengthC2S, std::size_t macKeyLengthS2C,
                                  ByteView sessionId, const BigInt& sharedSecret);

  /// `length` bytes of HASH(K || H || letter || session_id) || HASH(K || H || K1) || ...,
  /// K written as an mpint; a length of 0 gives an empty array.
  static SecretBytes deriveKey(ByteView exchangeHash, SSHKexHash hash, std::size_t length, char letter,
                               ByteView sessionId, const BigInt& sharedSecret);
};

}  // namespace trel
