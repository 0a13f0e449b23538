// Time per operation of the library's X25519 and Ed25519 against OpenSSL's
// EVP implementations of the same operations, in the same run.
//
//   curve_ops [seconds per operation and side]      (default 1)
//
// Operations: X25519 shared secret (scalar times a peer point), Ed25519 public
// key from a seed, Ed25519 signing of a 64-byte message and Ed25519
// verification. OpenSSL's figures include its per-call EVP set-up (key object
// from raw bytes for key derivation, the digest context initialisation for
// signing and verifying), which is how a caller would use it. Each side runs
// in five interleaved rounds and its fastest round counts, so that a busy
// machine disturbs the ratio less. Printed: µs per operation for each side and
// the ratio library/OpenSSL (goal: at most 1, OpenSSL's own time).
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>

#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "crypto/x25519.h"
#include "goal.h"

namespace {

using Clock = std::chrono::steady_clock;
using Key = std::array<std::uint8_t, 32>;

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

/// Microseconds per call of `op`, run for about `seconds` after a warm-up.
double timePerOp(double seconds, const std::function<void()>& op) {
  for (int i = 0; i < 20; ++i) op();
  long iterations = 0;
  const auto start = Clock::now();
  auto elapsed = std::chrono::duration<double>::zero();
  while (elapsed.count() < seconds) {
    for (int i = 0; i < 50; ++i) op();
    iterations += 50;
    elapsed = Clock::now() - start;
  }
  return elapsed.count() * 1e6 / static_cast<double>(iterations);
}

volatile std::uint8_t sink;

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  try {
    Key scalar, peerScalar, seed;
    trel::secureRandomFill(scalar);
    trel::secureRandomFill(peerScalar);
    trel::secureRandomFill(seed);
    std::array<std::uint8_t, 64> message;
    trel::secureRandomFill(message);
    const Key peer = trel::X25519::generatePublicKey(peerScalar);
    const Key publicKey = trel::ed25519::derivePublicKey(seed);
    const auto signature = trel::ed25519::sign(seed, publicKey, message);

    PkeyPtr xPrivate(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
    PkeyPtr xPeer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
    PkeyPtr edKey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    PkeyPtr edPublic(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    check(xPrivate && xPeer && edKey && edPublic, "OpenSSL key set-up failed");
    PkeyCtxPtr deriveCtx(EVP_PKEY_CTX_new(xPrivate.get(), nullptr));
    check(deriveCtx && EVP_PKEY_derive_init(deriveCtx.get()) == 1 &&
              EVP_PKEY_derive_set_peer(deriveCtx.get(), xPeer.get()) == 1,
          "OpenSSL derive set-up failed");
    MdCtxPtr md(EVP_MD_CTX_new());

    struct Row {
      const char* name;
      std::function<void()> ours;
      std::function<void()> openssl;
    };
    const Row rows[] = {
        {"X25519 shared secret", [&] { sink = trel::X25519::scalarMult(scalar, peer)[0]; },
         [&] {
           Key out;
           std::size_t length = out.size();
           check(EVP_PKEY_derive(deriveCtx.get(), out.data(), &length) == 1, "derive");
           sink = out[0];
         }},
        {"Ed25519 public key from seed", [&] { sink = trel::ed25519::derivePublicKey(seed)[0]; },
         [&] {
           PkeyPtr k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
           Key out;
           std::size_t length = out.size();
           check(k && EVP_PKEY_get_raw_public_key(k.get(), out.data(), &length) == 1, "keygen");
           sink = out[0];
         }},
        {"Ed25519 sign (64-byte message)", [&] { sink = trel::ed25519::sign(seed, publicKey, message)[0]; },
         [&] {
           std::array<std::uint8_t, 64> out;
           std::size_t length = out.size();
           check(EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, edKey.get()) == 1 &&
                     EVP_DigestSign(md.get(), out.data(), &length, message.data(), message.size()) == 1,
                 "sign");
           sink = out[0];
         }},
        {"Ed25519 verify", [&] { sink = trel::ed25519::verify(publicKey, message, signature); },
         [&] {
           check(EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, edPublic.get()) == 1 &&
                     EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(),
                                      message.size()) == 1,
                 "verify");
         }},
    };

    std::printf("%-32s %12s %12s %8s\n", "operation", "trel us/op", "OpenSSL us/op", "ratio");
    constexpr int kRounds = 5;
    double worst = 0;
    for (const Row& row : rows) {
      double ours = 1e30, theirs = 1e30;
      for (int round = 0; round < kRounds; ++round) {
        ours = std::min(ours, timePerOp(seconds / kRounds, row.ours));
        theirs = std::min(theirs, timePerOp(seconds / kRounds, row.openssl));
      }
      const double ratio = ours / theirs;
      worst = std::max(worst, ratio);
      std::printf("%-32s %12.2f %12.2f %8.2f\n", row.name, ours, theirs, ratio);
    }
    trel::bench::printGoal("every curve operation at most OpenSSL's time", worst <= 1.0,
                           "worst ratio " + trel::bench::figure(worst));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "curve_ops: %s\n", e.what());
    return 1;
  }
}
