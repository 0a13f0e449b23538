// Containers for secret bytes (keys, shared secrets, private scalars and seeds)
// that overwrite their contents before the memory is given back or reused.
#pragma once

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"

namespace trel {

/// An owned byte array for secrets. Its storage is wiped with OPENSSL_cleanse
/// whenever the contents are dropped: on destruction, on assignment, on clear
/// and when growing moves them to a larger block. Bytes between the size and
/// the capacity never hold secrets, because the array never shrinks in place.
/// Reads go through ByteView (it is a contiguous range).
template <typename Allocator = std::allocator<std::uint8_t>>
class BasicSecretBytes {
 public:
  using Storage = std::vector<std::uint8_t, Allocator>;

  BasicSecretBytes() = default;
  /// `size` zero bytes, to be filled through data().
  explicit BasicSecretBytes(std::size_t size) : bytes_(size) {}
  /// A copy of `bytes`.
  explicit BasicSecretBytes(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
  /// Takes over the storage of `bytes` without copying.
  explicit BasicSecretBytes(Storage&& bytes) noexcept : bytes_(std::move(bytes)) {}

  BasicSecretBytes(const BasicSecretBytes&) = default;
  BasicSecretBytes(BasicSecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_.clear();
  }
  BasicSecretBytes& operator=(const BasicSecretBytes& other) {
    if (this != &other) assign(other);
    return *this;
  }
  BasicSecretBytes& operator=(BasicSecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  ~BasicSecretBytes() { wipe(); }

  /// Replaces the contents with a copy of `bytes` (which may view this array).
  void assign(ByteView bytes) {
    Storage fresh(bytes.begin(), bytes.end(), bytes_.get_allocator());
    wipe();
    bytes_.swap(fresh);
  }

  /// Appends `more` (which may view this array).
  void append(ByteView more) {
    if (bytes_.capacity() - bytes_.size() >= more.size()) {
      bytes_.insert(bytes_.end(), more.begin(), more.end());
      return;
    }
    Storage grown(bytes_.get_allocator());
    grown.reserve(std::max(bytes_.size() + more.size(), 2 * bytes_.capacity()));
    grown.insert(grown.end(), bytes_.begin(), bytes_.end());
    grown.insert(grown.end(), more.begin(), more.end());
    wipe();
    bytes_.swap(grown);
  }

  /// Wipes the contents and gives the storage back.
  void clear() {
    wipe();
    Storage().swap(bytes_);
  }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  auto begin() { return bytes_.begin(); }
  auto end() { return bytes_.end(); }
  auto begin() const { return bytes_.begin(); }
  auto end() const { return bytes_.end(); }

 private:
  void wipe() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

  Storage bytes_;
};

/// Secret bytes in the library's usual storage.
using SecretBytes = BasicSecretBytes<>;

/// A fixed-size secret (a private scalar, a seed, a shared point), wiped when it
/// goes out of scope. Usable wherever a std::array of the same size is.
template <std::size_t N>
struct SecretArray : std::array<std::uint8_t, N> {
  ~SecretArray() { OPENSSL_cleanse(this->data(), N); }
};

}  // namespace trel
