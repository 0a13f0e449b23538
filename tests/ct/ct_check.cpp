// Runs X25519 and Ed25519 key derivation and signing with the private scalar
// and the seed marked undefined for valgrind's memcheck: any branch, conditional
// move or memory index that depends on them is then reported as an error. The
// results are marked defined before they are compared with the RFC vectors.
// Exits with 77 (skipped) when not running under valgrind.
#include <cstdio>
#include <cstring>

#include "base/bytes.h"
#include "crypto/ed25519.h"
#include "crypto/x25519.h"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define TREL_HAVE_MEMCHECK 1
#else
#define TREL_HAVE_MEMCHECK 0
#endif

namespace {

constexpr int kSkipped = 77;

/// 32 or 64 bytes from hexadecimal text (no dependency on the library's parser).
template <std::size_t N>
std::array<std::uint8_t, N> hex(const char* text) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) std::sscanf(text + 2 * i, "%2hhx", &out[i]);
  return out;
}

int failures = 0;

template <std::size_t N>
void expectEqual(const char* what, std::array<std::uint8_t, N> actual,
                 const std::array<std::uint8_t, N>& expected) {
#if TREL_HAVE_MEMCHECK
  VALGRIND_MAKE_MEM_DEFINED(actual.data(), actual.size());
#endif
  if (actual != expected) {
    std::printf("FAILED: %s\n", what);
    ++failures;
  }
}

template <typename T>
void markSecret([[maybe_unused]] T& secret) {
#if TREL_HAVE_MEMCHECK
  VALGRIND_MAKE_MEM_UNDEFINED(secret.data(), secret.size());
#endif
}

}  // namespace

int main() {
#if !TREL_HAVE_MEMCHECK
  std::puts("valgrind/memcheck.h is not available: constant-time check skipped");
  return kSkipped;
#else
  if (!RUNNING_ON_VALGRIND) {
    std::puts("not running under valgrind: constant-time check skipped");
    return kSkipped;
  }
  using trel::X25519;
  namespace ed25519 = trel::ed25519;

  // RFC 7748 section 5.2, first vector, and section 6.1 (Alice's public key).
  auto scalar = hex<32>("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  const auto u = hex<32>("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  markSecret(scalar);
  expectEqual("X25519 scalarMult", X25519::scalarMult(scalar, u),
              hex<32>("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"));
  auto alice = hex<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  markSecret(alice);
  expectEqual("X25519 generatePublicKey", X25519::generatePublicKey(alice),
              hex<32>("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));

  // RFC 8032 section 7.1, TEST 2 (a one-byte message).
  auto seed = hex<32>("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  const auto publicKey = hex<32>("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const auto signature = hex<64>(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  const std::uint8_t message[] = {0x72};
  markSecret(seed);
  expectEqual("Ed25519 derivePublicKey", ed25519::derivePublicKey(seed), publicKey);
  expectEqual("Ed25519 sign", ed25519::sign(seed, publicKey, message), signature);
  if (!ed25519::verify(publicKey, message, signature)) {
    std::puts("FAILED: Ed25519 verify");
    ++failures;
  }

  std::printf("%s\n",
              failures == 0 ? "constant-time check: results as expected" : "constant-time check FAILED");
  return failures == 0 ? 0 : 1;
#endif
}
