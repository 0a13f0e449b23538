/*
 * Fills buffers from OpenSSL's generator and throws if any part fails.
 */
#include "crypto/random.h"

#include <openssl/rand.h>

#include <climits>
#include <stdexcept>

namespace trel {

void secureRandomFill(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes an int length, so larger requests are split into pieces of at most INT_MAX
    // bytes.
    std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      throw std::runtime_error("secure random generator failed");
    }
    out = out.subspan(chunk);
  }
}

Bytes secureRandomBytes(std::size_t count) {
  Bytes out(count);
  secureRandomFill(out);
  return out;
}

}  // namespace trel
