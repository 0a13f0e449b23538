// X25519 (RFC 7748): the Diffie-Hellman function on Curve25519, computed on
// fixed-width field arithmetic with a constant-time Montgomery ladder.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace trel {

/// The X25519 function and its helpers (static operations only).
class X25519 {
 public:
  /// Size of scalars, u-coordinates and results.
  static constexpr std::size_t kSize = 32;

  /// X25519(k, u): the u-coordinate of [clamp(k)] times the point with
  /// u-coordinate `u` (top bit of its last byte ignored, value taken mod p),
  /// as 32 little-endian bytes. Runs in time independent of both inputs.
  static std::array<std::uint8_t, kSize> scalarMult(std::span<const std::uint8_t, kSize> scalar,
                                                    std::span<const std::uint8_t, kSize> u);

  /// scalarMult(scalar, 9): the public key of a private scalar.
  static std::array<std::uint8_t, kSize> generatePublicKey(std::span<const std::uint8_t, kSize> scalar);

  /// A copy of `scalar` with the bits RFC 7748 fixes cleared and set.
  static std::array<std::uint8_t, kSize> clampScalar(std::span<const std::uint8_t, kSize> scalar);

  X25519() = delete;

 private:
  /// (A - 2) / 4 for Curve25519's A = 486662.
  static constexpr std::uint32_t a24_ = 121665;
};

}  // namespace trel
