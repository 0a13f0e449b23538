/*
 * Wraps OpenSSL big numbers in a value type and converts them to and from bytes and text. Each
 * object owns its number through a smart pointer: copying duplicates it, and moving leaves the
 * source holding null, fit only for assignment or destruction. OpenSSL stores a sign and a
 * magnitude, so the two's-complement conversions work on an inverted magnitude. Failed allocations
 * surface as std::bad_alloc.
 */
#include "crypto/bigint.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <new>
#include <stdexcept>

namespace trel {

BignumPtr newBignum() {
  BignumPtr bn(BN_new());
  if (!bn) throw std::bad_alloc();
  return bn;
}

namespace {

BignumPtr dup(const BIGNUM* bn) {
  BignumPtr copy(BN_dup(bn));
  if (!copy) throw std::bad_alloc();
  return copy;
}

BignumPtr unsignedFrom(ByteView bytes) {
  BignumPtr bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!bn) throw std::bad_alloc();
  return bn;
}

// Frees OpenSSL's text on scope exit, even when copying it into a std::string throws.
struct OpensslString {
  char* text;
  ~OpensslString() { OPENSSL_free(text); }
};

}  // namespace

BigInt::BigInt() : bn_(newBignum()) {}

BigInt::BigInt(std::int64_t value) : bn_(newBignum()) {
  // Negating in unsigned arithmetic keeps the smallest int64_t defined: its magnitude, 2^63, does
  // not fit the signed type.
  std::uint64_t magnitude =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  std::uint8_t be[8];
  for (int i = 7; i >= 0; --i) {
    be[i] = static_cast<std::uint8_t>(magnitude);
    magnitude >>= 8;
  }
  bn_ = unsignedFrom(be);
  BN_set_negative(bn_.get(), value < 0 ? 1 : 0);
}

BigInt::BigInt(BignumPtr bn) : bn_(std::move(bn)) {
  if (!bn_) throw std::invalid_argument("null BIGNUM");
}

BigInt::BigInt(const BigInt& other) : bn_(dup(other.bn_.get())) {}

BigInt& BigInt::operator=(const BigInt& other) {
  // The duplicate is made before the old number is released, so a failed allocation leaves this
  // object unchanged.
  if (this != &other) bn_ = dup(other.bn_.get());
  return *this;
}

BigInt BigInt::fromUnsignedBytes(ByteView bigEndian) {
  return BigInt(unsignedFrom(bigEndian));
}

BigInt BigInt::fromTwosComplement(ByteView bigEndian) {
  if (bigEndian.empty() || (bigEndian[0] & 0x80) == 0) return fromUnsignedBytes(bigEndian);
  // Negative: value = -(~bytes + 1).
  Bytes inverted(bigEndian.begin(), bigEndian.end());
  // For ff 7f the inverted bytes are 00 80, or 128; adding 1 and setting the sign gives -129.
  for (auto& b : inverted) b = static_cast<std::uint8_t>(~b);
  BignumPtr m = unsignedFrom(inverted);
  if (BN_add_word(m.get(), 1) != 1) throw std::bad_alloc();
  BN_set_negative(m.get(), 1);
  return BigInt(std::move(m));
}

BigInt BigInt::fromDecimal(std::string_view text) {
  std::string copy(text);
  BIGNUM* bn = nullptr;
  // The parser stops at the first non-digit and returns the characters used, sign included; "12x"
  // gives 2 instead of 3 and is rejected.
  if (copy.empty() || BN_dec2bn(&bn, copy.c_str()) != static_cast<int>(copy.size())) {
    // A partial parse has already allocated a number; freeing null is harmless.
    BN_free(bn);
    throw std::invalid_argument("invalid decimal integer");
  }
  return BigInt(BignumPtr(bn));
}

BigInt BigInt::fromHex(std::string_view text) {
  std::string copy(text);
  BIGNUM* bn = nullptr;
  if (copy.empty() || BN_hex2bn(&bn, copy.c_str()) != static_cast<int>(copy.size())) {
    BN_free(bn);
    throw std::invalid_argument("invalid hexadecimal integer");
  }
  return BigInt(BignumPtr(bn));
}

Bytes BigInt::toUnsignedBytes() const {
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn_.get())));
  BN_bn2bin(bn_.get(), out.data());
  return out;
}

Bytes BigInt::toUnsignedBytes(std::size_t width) const {
  Bytes out(width);
  // Shorter values are padded with zeros on the left: 1 at width 4 becomes 00 00 00 01.
  if (BN_bn2binpad(bn_.get(), out.data(), static_cast<int>(width)) < 0) {
    throw std::length_error("integer does not fit in " + std::to_string(width) + " bytes");
  }
  return out;
}

Bytes BigInt::toTwosComplement() const {
  if (BN_is_zero(bn_.get())) return {};
  if (!BN_is_negative(bn_.get())) {
    Bytes out = toUnsignedBytes();
    // 128 is the byte 80, which would read back as -128, so it becomes 00 80.
    if (out[0] & 0x80) out.insert(out.begin(), 0x00);
    return out;
  }
  // Negative v: m = -v - 1, written as its minimal bytes each inverted.
  BignumPtr m = dup(bn_.get());
  BN_set_negative(m.get(), 0);
  if (BN_sub_word(m.get(), 1) != 1) throw std::bad_alloc();
  Bytes out(static_cast<std::size_t>(BN_num_bytes(m.get())));
  BN_bn2bin(m.get(), out.data());
  for (auto& b : out) b = static_cast<std::uint8_t>(~b);
  // -1 gives m = 0 and no bytes, so ff alone is written; -129 gives 80, inverted to 7f, and needs
  // ff in front to stay negative.
  if (out.empty() || (out[0] & 0x80) == 0) out.insert(out.begin(), 0xff);
  return out;
}

std::string BigInt::toDecimal() const {
  OpensslString s{BN_bn2dec(bn_.get())};
  if (!s.text) throw std::bad_alloc();
  return s.text;
}

bool BigInt::isZero() const {
  return BN_is_zero(bn_.get());
}
bool BigInt::isNegative() const {
  return BN_is_negative(bn_.get()) != 0;
}
int BigInt::bitLength() const {
  return BN_num_bits(bn_.get());
}

BigInt BigInt::operator-() const {
  BigInt out(*this);
  if (!out.isZero()) BN_set_negative(out.bn_.get(), isNegative() ? 0 : 1);
  return out;
}

bool operator==(const BigInt& a, const BigInt& b) {
  return BN_cmp(a.get(), b.get()) == 0;
}

std::strong_ordering operator<=>(const BigInt& a, const BigInt& b) {
  int c = BN_cmp(a.get(), b.get());
  return c < 0   ? std::strong_ordering::less
         : c > 0 ? std::strong_ordering::greater
                 : std::strong_ordering::equal;
}

}  // namespace trel
