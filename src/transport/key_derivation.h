// Derivation of the session keys from an exchange's shared secret and exchange
// hash (RFC 4253 section 7.2).
#pragma once

#include <cstddef>

#include "crypto/bigint.h"
#include "protocol/bytes.h"

namespace trel {

/// The hash function of a key exchange.
enum class SSHKexHash { sha1, sha256 };

/// The digest of `data` under `hash` (20 bytes for SHA-1, 32 for SHA-256).
Bytes kexDigest(SSHKexHash hash, ByteView data);

/// The six keys of one key exchange, in the order of the letters "A" to "F".
struct SSHDerivedKeys {
  Bytes ivClientToServer;
  Bytes ivServerToClient;
  Bytes encryptionKeyClientToServer;
  Bytes encryptionKeyServerToClient;
  Bytes macKeyClientToServer;
  Bytes macKeyServerToClient;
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
  static Bytes deriveKey(ByteView exchangeHash, SSHKexHash hash, std::size_t length, char letter,
                         ByteView sessionId, const BigInt& sharedSecret);
};

}  // namespace trel
