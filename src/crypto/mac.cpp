/*
 * Computes and checks packet MACs, with one table of names and key lengths behind both the factory
 * and the key length query. compute, computeTo and verify all end in the virtual computePiecesTo,
 * which NoneMac answers with no bytes and BaseHmac with OpenSSL. BaseHmac loads its key into one
 * OpenSSL context at construction and reuses that context for each packet, so calls on the same
 * object change shared state and must not overlap.
 */
#include "crypto/mac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <stdexcept>
#include <string>

#include "base/exception.h"
#include "crypto/openssl_handles.h"

namespace trel {
namespace {

/// One entry of the MAC table.
struct MacInfo {
  std::string_view name;
  std::size_t keyLength;
};

constexpr MacInfo kMacs[] = {
    {"hmac-sha2-256", 32},
    {"hmac-sha2-512", 64},
    {"hmac-sha1", 20},
    {"none", 0},
};

// Matches the name exactly, including case. The reference points into the static table, so it
// stays valid after the call.
const MacInfo& lookup(std::string_view algorithm) {
  for (const auto& info : kMacs) {
    if (info.name == algorithm) return info;
  }
  throw UnsupportedOperationException("Unsupported MAC algorithm: " + std::string(algorithm));
}

// Size of the stack buffer in verify. It must be at least the longest digestLength();
// hmac-sha2-512 fills all 64 bytes.
constexpr std::size_t kMaxDigest = 64;

}  // namespace

Bytes SSHMac::compute(std::uint32_t sequenceNumber, ByteView packet) {
  Bytes out(digestLength());
  computeTo(sequenceNumber, packet, out);
  return out;
}

bool SSHMac::verify(std::uint32_t sequenceNumber, std::span<const ByteView> pieces, ByteView received) {
  std::size_t length = digestLength();
  if (received.size() != length) return false;
  // For the none MAC only an empty `received` gets this far, so there is nothing to compare.
  if (length == 0) return true;
  std::array<std::uint8_t, kMaxDigest> expected{};
  computePiecesTo(sequenceNumber, pieces, std::span(expected.data(), length));
  // Constant time: every byte pair is looked at, whatever differs first.
  return CRYPTO_memcmp(expected.data(), received.data(), length) == 0;
}

std::unique_ptr<SSHMac> SSHMac::fromAlgorithm(std::string_view algorithm, ByteView key) {
  const MacInfo& info = lookup(algorithm);
  if (info.name == "hmac-sha2-256") return std::make_unique<HmacSha256Mac>(key);
  if (info.name == "hmac-sha2-512") return std::make_unique<HmacSha512Mac>(key);
  if (info.name == "hmac-sha1") return std::make_unique<HmacSha1Mac>(key);
  // lookup has already thrown for unknown names, so only "none" is left here. A new row in kMacs
  // needs its own branch above, or it would get a MAC of no bytes.
  return std::make_unique<NoneMac>();
}

std::size_t SSHMac::getKeyLength(std::string_view algorithm) {
  return lookup(algorithm).keyLength;
}

void NoneMac::computePiecesTo(std::uint32_t, std::span<const ByteView>, std::span<std::uint8_t> out) {
  if (!out.empty()) throw std::invalid_argument("The none MAC has no bytes");
}

namespace detail {

struct BaseHmac::State {
  EvpMacCtxPtr ctx;
};

BaseHmac::BaseHmac(const char* digestName, std::size_t digestLength, std::size_t keyLength, ByteView key)
    : state_(std::make_unique<State>()), digestLength_(digestLength) {
  if (key.size() < keyLength) {
    throw std::invalid_argument("MAC key too short: " + std::to_string(key.size()) + " bytes, need " +
                                std::to_string(keyLength));
  }
  EvpMacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) throw std::runtime_error("HMAC is not available");
  // The context holds its own reference to the algorithm, so `mac` may be freed when the
  // constructor ends.
  state_->ctx.reset(EVP_MAC_CTX_new(mac.get()));
  if (!state_->ctx) throw std::runtime_error("EVP_MAC_CTX_new failed");
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digestName), 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(state_->ctx.get(), key.data(), keyLength, params) != 1 ||
      EVP_MAC_CTX_get_mac_size(state_->ctx.get()) != digestLength) {
    throw std::runtime_error(std::string("HMAC-") + digestName + " initialisation failed");
  }
}

// Defined here because destroying state_ needs the complete State type, which the header only
// declares.
BaseHmac::~BaseHmac() = default;

void BaseHmac::computePiecesTo(std::uint32_t sequenceNumber, std::span<const ByteView> pieces,
                               std::span<std::uint8_t> out) {
  if (out.size() != digestLength_) throw std::invalid_argument("MAC output size differs from digest length");
  EVP_MAC_CTX* ctx = state_->ctx.get();
  // Most significant byte first, whatever the host order: 0x01020304 is fed as 01 02 03 04.
  const std::uint8_t sequence[4] = {
      static_cast<std::uint8_t>(sequenceNumber >> 24), static_cast<std::uint8_t>(sequenceNumber >> 16),
      static_cast<std::uint8_t>(sequenceNumber >> 8), static_cast<std::uint8_t>(sequenceNumber)};
  std::size_t written = 0;
  // Init without a key restarts from the keyed inner and outer states.
  bool ok =
      EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1 && EVP_MAC_update(ctx, sequence, sizeof sequence) == 1;
  // After a failed step the && skips the remaining updates, and the check below throws.
  for (ByteView piece : pieces) ok = ok && EVP_MAC_update(ctx, piece.data(), piece.size()) == 1;
  if (!ok || EVP_MAC_final(ctx, out.data(), &written, out.size()) != 1 || written != digestLength_) {
    throw std::runtime_error("HMAC computation failed");
  }
}

}  // namespace detail

}  // namespace trel
