/*
 * Hashes a whole buffer in one OpenSSL call and throws unless it succeeds with exactly 32 bytes.
 */
#include "crypto/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace trel {

Bytes sha256(ByteView data) {
  Bytes digest(32);
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != 32) {
    throw std::runtime_error("SHA-256 failed");
  }
  return digest;
}

}  // namespace trel
