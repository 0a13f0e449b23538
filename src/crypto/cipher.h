// Packet ciphers of the SSH binary packet protocol: the none cipher and AES in
// counter and CBC modes. A cipher object keeps its mode state (the counter or
// the last cipher block) from one call to the next for the life of the
// connection, as RFC 4253 and RFC 4344 require.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/bytes.h"

namespace trel {

/// A packet cipher for one direction of a connection.
class SSHCipher {
 public:
  virtual ~SSHCipher() = default;
  SSHCipher() = default;
  SSHCipher(const SSHCipher&) = delete;
  SSHCipher& operator=(const SSHCipher&) = delete;

  /// The cipher's block size in bytes (8 for the none cipher, 16 for AES).
  virtual std::size_t blockSize() const = 0;

  /// Whether every input must be a whole number of blocks (true for CBC).
  virtual bool requiresWholeBlocks() const { return false; }

  /// Whether this is the none cipher, which leaves data unchanged.
  virtual bool isNone() const { return false; }

  /// Encrypts `input` into `output`, which has the same size and may be the
  /// same memory (in-place) but must not otherwise overlap it.
  virtual void encryptTo(ByteView input, std::span<std::uint8_t> output) = 0;

  /// Decrypts `input` into `output`, under the same rules as encryptTo.
  virtual void decryptTo(ByteView input, std::span<std::uint8_t> output) = 0;

  /// Encrypts bytes and returns the result.
  Bytes encrypt(ByteView input);

  /// Decrypts bytes and returns the result.
  Bytes decrypt(ByteView input);

  /// Creates the cipher named by the negotiated algorithm: "aes128-ctr",
  /// "aes192-ctr", "aes256-ctr", "aes128-cbc", "aes256-cbc" or "none". The
  /// first key-length bytes of `key` and the first 16 bytes of `iv` are used;
  /// `forEncryption` selects the direction of the CBC modes. Other names throw
  /// UnsupportedOperationException "Unsupported cipher algorithm: <name>".
  static std::unique_ptr<SSHCipher> create(std::string_view algorithm, bool forEncryption, ByteView iv,
                                           ByteView key);

  /// Key length in bytes of a cipher algorithm (0 for "none"); other names fail as in create.
  static std::size_t getKeyLength(std::string_view algorithm);

  /// IV length in bytes of a cipher algorithm (0 for "none"); other names fail as in create.
  static std::size_t getIvLength(std::string_view algorithm);
};

/// The cipher in force before the first key exchange: data passes unchanged.
class NoneCipher final : public SSHCipher {
 public:
  std::size_t blockSize() const override { return 8; }
  bool isNone() const override { return true; }
  void encryptTo(ByteView input, std::span<std::uint8_t> output) override;
  void decryptTo(ByteView input, std::span<std::uint8_t> output) override;
};

}  // namespace trel
