// Arbitrary-precision integers on OpenSSL's BIGNUM, with the conversions the
// SSH wire format needs (two's-complement mpint bodies, unsigned big-endian).
#pragma once

#include <openssl/bn.h>

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace trel {

/// Owning handle of an OpenSSL BIGNUM.
struct BignumDeleter {
  void operator()(BIGNUM* bn) const noexcept { BN_clear_free(bn); }
};
using BignumPtr = std::unique_ptr<BIGNUM, BignumDeleter>;

/// Owning handle of an OpenSSL BN_CTX.
struct BnCtxDeleter {
  void operator()(BN_CTX* ctx) const noexcept { BN_CTX_free(ctx); }
};
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxDeleter>;

/// A signed arbitrary-precision integer (a value type).
class BigInt {
 public:
  /// Zero.
  BigInt();
  /// The given machine integer.
  explicit BigInt(std::int64_t value);
  /// Takes ownership of a BIGNUM (must not be null).
  explicit BigInt(BignumPtr bn);

  BigInt(const BigInt& other);
  BigInt& operator=(const BigInt& other);
  BigInt(BigInt&&) noexcept = default;
  BigInt& operator=(BigInt&&) noexcept = default;

  /// Reads bytes as an unsigned big-endian number (empty is 0).
  static BigInt fromUnsignedBytes(ByteView bigEndian);
  /// Reads bytes as a two's-complement big-endian number (empty is 0).
  static BigInt fromTwosComplement(ByteView bigEndian);
  /// Parses decimal text with an optional leading "-".
  static BigInt fromDecimal(std::string_view text);
  /// Parses hexadecimal text with an optional leading "-".
  static BigInt fromHex(std::string_view text);

  /// Minimal big-endian bytes of the magnitude (empty for 0).
  Bytes toUnsignedBytes() const;
  /// The magnitude as exactly `width` big-endian bytes; throws if it does not fit.
  Bytes toUnsignedBytes(std::size_t width) const;
  /// Shortest two's-complement big-endian bytes (empty for 0), the body of an mpint.
  Bytes toTwosComplement() const;
  /// Decimal text.
  std::string toDecimal() const;

  bool isZero() const;
  bool isNegative() const;
  /// Number of significant bits of the magnitude.
  int bitLength() const;

  BigInt operator-() const;
  friend bool operator==(const BigInt& a, const BigInt& b);
  friend std::strong_ordering operator<=>(const BigInt& a, const BigInt& b);

  /// The underlying BIGNUM, for OpenSSL calls.
  BIGNUM* get() { return bn_.get(); }
  const BIGNUM* get() const { return bn_.get(); }

 private:
  BignumPtr bn_;
};

/// Allocates a BIGNUM or throws std::bad_alloc.
BignumPtr newBignum();

}  // namespace trel
