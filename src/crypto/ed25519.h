// Ed25519 (RFC 8032, pure variant: SHA-512, no context) on fixed-width
// GF(2^255-19) arithmetic. Secret-dependent work runs in constant time.
#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.h"

namespace trel::ed25519 {

/// Size of a seed (the RFC 8032 private key), a public key and a signature.
inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;

/// The encoded public point A = [a]B for a 32-byte seed.
std::array<std::uint8_t, kPublicKeySize> derivePublicKey(std::span<const std::uint8_t, kSeedSize> seed);

/// The 64-byte signature R || S of `message`. `publicKey` is used as stored
/// (it is not recomputed from the seed).
std::array<std::uint8_t, kSignatureSize> sign(std::span<const std::uint8_t, kSeedSize> seed,
                                              std::span<const std::uint8_t, kPublicKeySize> publicKey,
                                              ByteView message);

/// Whether `signature` is a valid signature of `message` by `publicKey`.
/// Wrong sizes, undecodable points and S >= l answer false; nothing throws.
bool verify(ByteView publicKey, ByteView message, ByteView signature);

namespace detail {
/// A 64-byte little-endian number reduced mod l, as 32 little-endian bytes (constant time).
void reduceScalar(std::span<const std::uint8_t, 64> in, std::span<std::uint8_t, 32> out);
/// (k a + r) mod l for 32-byte little-endian numbers (constant time).
void mulAddScalar(std::span<const std::uint8_t, 32> k, std::span<const std::uint8_t, 32> a,
                  std::span<const std::uint8_t, 32> r, std::span<std::uint8_t, 32> out);
}  // namespace detail

}  // namespace trel::ed25519
