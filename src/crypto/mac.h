// Packet MACs of the SSH binary packet protocol (RFC 4253 section 6.4): the
// MAC of a packet is HMAC(key, uint32 sequence number || unencrypted packet),
// sent in full (never truncated).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/bytes.h"

namespace trel {

/// A packet MAC for one direction of a connection.
class SSHMac {
 public:
  virtual ~SSHMac() = default;
  SSHMac() = default;
  SSHMac(const SSHMac&) = delete;
  SSHMac& operator=(const SSHMac&) = delete;

  /// Length of the MAC in bytes (0 for none).
  virtual std::size_t digestLength() const = 0;

  /// Writes the MAC of (sequence number, packet) into `out`, which holds
  /// exactly digestLength() bytes.
  void computeTo(std::uint32_t sequenceNumber, ByteView packet, std::span<std::uint8_t> out) {
    computeTo(sequenceNumber, std::span(&packet, 1), out);
  }

  /// Like computeTo for the packet made of `pieces` in order (lets a caller
  /// MAC a packet whose bytes are not in one place).
  void computeTo(std::uint32_t sequenceNumber, std::span<const ByteView> pieces,
                 std::span<std::uint8_t> out) {
    computePiecesTo(sequenceNumber, pieces, out);
  }

  /// The MAC of (sequence number, packet).
  Bytes compute(std::uint32_t sequenceNumber, ByteView packet);

  /// Whether `received` is the MAC of (sequence number, packet). A MAC of
  /// the wrong length is false without computing anything; otherwise the
  /// comparison takes the same time wherever the bytes differ.
  bool verify(std::uint32_t sequenceNumber, ByteView packet, ByteView received) {
    return verify(sequenceNumber, std::span(&packet, 1), received);
  }

  /// Like verify for the packet made of `pieces` in order.
  bool verify(std::uint32_t sequenceNumber, std::span<const ByteView> pieces, ByteView received);

  /// Creates the MAC named by the negotiated algorithm: "hmac-sha2-256",
  /// "hmac-sha2-512", "hmac-sha1" or "none", keyed with the first
  /// getKeyLength(algorithm) bytes of `key`. Other names throw
  /// UnsupportedOperationException "Unsupported MAC algorithm: <name>".
  static std::unique_ptr<SSHMac> fromAlgorithm(std::string_view algorithm, ByteView key);

  /// Key length in bytes of a MAC algorithm (0 for "none"); other names fail as in fromAlgorithm.
  static std::size_t getKeyLength(std::string_view algorithm);

 protected:
  /// The MAC of (sequence number, concatenation of `pieces`) into `out`.
  virtual void computePiecesTo(std::uint32_t sequenceNumber, std::span<const ByteView> pieces,
                               std::span<std::uint8_t> out) = 0;
};

/// The MAC in force before the first key exchange: no bytes.
class NoneMac final : public SSHMac {
 public:
  std::size_t digestLength() const override { return 0; }

 protected:
  void computePiecesTo(std::uint32_t sequenceNumber, std::span<const ByteView> pieces,
                       std::span<std::uint8_t> out) override;
};

namespace detail {

/// HMAC keyed once for the life of the object; each packet restarts from
/// the keyed state, so the key schedule is not redone per packet.
class BaseHmac : public SSHMac {
 public:
  ~BaseHmac() override;
  std::size_t digestLength() const override { return digestLength_; }

 protected:
  void computePiecesTo(std::uint32_t sequenceNumber, std::span<const ByteView> pieces,
                       std::span<std::uint8_t> out) override;

  /// `digestName` is the OpenSSL digest ("SHA256", ...); `key` must hold at
  /// least `keyLength` bytes, of which the first `keyLength` are used.
  BaseHmac(const char* digestName, std::size_t digestLength, std::size_t keyLength, ByteView key);

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::size_t digestLength_;
};

}  // namespace detail

/// "hmac-sha2-256": HMAC-SHA-256 with a 32-byte key and a 32-byte MAC.
class HmacSha256Mac final : public detail::BaseHmac {
 public:
  explicit HmacSha256Mac(ByteView key) : BaseHmac("SHA256", 32, 32, key) {}
};

/// "hmac-sha2-512": HMAC-SHA-512 with a 64-byte key and a 64-byte MAC.
class HmacSha512Mac final : public detail::BaseHmac {
 public:
  explicit HmacSha512Mac(ByteView key) : BaseHmac("SHA512", 64, 64, key) {}
};

/// "hmac-sha1": HMAC-SHA-1 with a 20-byte key and a 20-byte MAC.
class HmacSha1Mac final : public detail::BaseHmac {
 public:
  explicit HmacSha1Mac(ByteView key) : BaseHmac("SHA1", 20, 20, key) {}
};

}  // namespace trel
