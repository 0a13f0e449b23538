// Private key pairs: the abstract SSHKeyPair with its two kinds, Ed25519KeyPair
// and RsaKeyPair, their signatures, their OpenSSH private and public key texts,
// and the readers and savers of key files.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/bytes.h"
#include "base/exception.h"
#include "crypto/bigint.h"
#include "keys/public_key.h"

struct evp_pkey_st;

namespace trel {

/// The first bytes of the OpenSSH private key format's body ("openssh-key-v1" and a NUL).
inline constexpr std::string_view kOpenSSHKeyMagic{"openssh-key-v1\0", 15};

/// A key-file failure (missing, malformed, encrypted or unsupported key).
TREL_DECLARE_EXCEPTION(SSHKeyException, TrelException);

/// A private key file that group or others may access. Its text form is that of
/// SSHKeyException; it also carries the path and the mode as four octal digits.
class SSHKeyPermissionException : public SSHKeyException {
 public:
  SSHKeyPermissionException(std::string message, std::filesystem::path path, std::string mode)
      : SSHKeyException("SSHKeyException", std::move(message)),
        path_(std::move(path)),
        mode_(std::move(mode)) {}

  /// The key file.
  const std::filesystem::path& path() const noexcept { return path_; }
  /// The file's permission bits as four octal digits, for example "0644".
  const std::string& mode() const noexcept { return mode_; }

 private:
  std::filesystem::path path_;
  std::string mode_;
};

/// A private key with its public key and comment.
class SSHKeyPair {
 public:
  virtual ~SSHKeyPair() = default;

  /// The public half.
  virtual SSHPublicKeyPtr publicKey() const = 0;
  /// The SSH signature blob (string algorithm name, string signature) of `data`.
  virtual Bytes sign(ByteView data) const = 0;
  /// The private key in the unencrypted OpenSSH "openssh-key-v1" format, as file text.
  virtual std::string toOpenSSHPrivateKey() const = 0;

  /// The comment; absent when the key has none (an empty comment counts as none).
  const std::optional<std::string>& comment() const { return comment_; }

  /// The one-line public key text with the pair's comment.
  std::string toOpenSSHPublicKey() const;

  /// Writes the private key to `privateFile` (mode 0600) and the public key line to
  /// `publicFile` (mode 0644), creating the private file's parent directory (mode 0700)
  /// when missing. Each file is written to a temporary file and renamed into place, so the
  /// private key is never readable by others. Throws SSHKeyException on any failure.
  void saveSync(const std::filesystem::path& privateFile, const std::filesystem::path& publicFile) const;

#if defined(ASIO_HAS_CO_AWAIT)
  /// Like saveSync, creating missing parent directories of both files recursively. The
  /// pair must stay alive until the awaitable completes.
  asio::awaitable<void> save(std::filesystem::path privateFile, std::filesystem::path publicFile) const;
#endif

  /// Reads private key file text: the OpenSSH format, or PEM PKCS#1 / unencrypted PKCS#8
  /// RSA keys. Encrypted, EC and DSA keys fail with SSHKeyException; a truncated body fails
  /// with SSHBufferException.
  static std::unique_ptr<SSHKeyPair> fromPrivateKey(std::string_view text);

  /// Reads a private key file: a missing file fails with SSHKeyException "Key file does not
  /// exist: <path>", a file that group or others may access with SSHKeyPermissionException,
  /// then the text is read as by fromPrivateKey.
  static std::unique_ptr<SSHKeyPair> fromFileSync(const std::filesystem::path& file);

  /// Reads the unencrypted OpenSSH "openssh-key-v1" private key format.
  static std::unique_ptr<SSHKeyPair> fromOpenSSHPrivateKey(std::string_view text);

 protected:
  explicit SSHKeyPair(std::optional<std::string> comment);
  SSHKeyPair(const SSHKeyPair&) = default;
  SSHKeyPair& operator=(const SSHKeyPair&) = default;

 private:
  std::optional<std::string> comment_;
};

/// An Ed25519 key pair (RFC 8032): a 32-byte seed and the 32-byte public key.
class Ed25519KeyPair final : public SSHKeyPair {
 public:
  using Seed = std::array<std::uint8_t, 32>;
  using PublicKeyBytes = std::array<std::uint8_t, 32>;
  using Signature = std::array<std::uint8_t, 64>;

  /// A pair whose public key is given as stored (not recomputed from the seed).
  Ed25519KeyPair(const Seed& seed, const PublicKeyBytes& publicKey, std::optional<std::string> comment = {});
  Ed25519KeyPair(const Ed25519KeyPair&) = default;
  Ed25519KeyPair& operator=(const Ed25519KeyPair&) = default;
  ~Ed25519KeyPair() override;

  /// A new pair from 32 bytes of the secure random generator.
  static Ed25519KeyPair generate(std::optional<std::string> comment = {});
  /// The pair of `seed`; a seed of other than 32 bytes throws std::invalid_argument
  /// "Ed25519 seed must be exactly 32 bytes".
  static Ed25519KeyPair fromSeed(ByteView seed, std::optional<std::string> comment = {});

  /// The 64-byte signature R || S of `message`.
  Signature signRaw(ByteView message) const;
  /// String "ssh-ed25519" followed by a string holding signRaw(data).
  Bytes sign(ByteView data) const override;
  /// The key parsed from the blob "ssh-ed25519", string public key.
  SSHPublicKeyPtr publicKey() const override;
  std::string toOpenSSHPrivateKey() const override;

  /// The seed (the RFC 8032 private key).
  const Seed& seed() const { return seed_; }
  /// The encoded public point.
  const PublicKeyBytes& publicKeyBytes() const { return publicKey_; }

  friend bool operator==(const Ed25519KeyPair& a, const Ed25519KeyPair& b) {
    return a.seed_ == b.seed_ && a.publicKey_ == b.publicKey_ && a.comment() == b.comment();
  }

 private:
  Seed seed_;
  PublicKeyBytes publicKey_;
};

/// An RSA key pair; it signs with RSASSA-PKCS1-v1_5 and SHA-256 ("rsa-sha2-256").
class RsaKeyPair final : public SSHKeyPair {
 public:
  /// A pair from its numbers. Numbers that do not form an RSA key (n other than p q, or d
  /// not inverting e modulo p-1 and q-1) throw SSHKeyException.
  RsaKeyPair(BigInt n, BigInt e, BigInt d, BigInt p, BigInt q, std::optional<std::string> comment = {});
  RsaKeyPair(const RsaKeyPair&) = default;
  RsaKeyPair& operator=(const RsaKeyPair&) = default;

  /// String "rsa-sha2-256" followed by a string holding the signature of `data`.
  Bytes sign(ByteView data) const override;
  /// The key parsed from the blob "ssh-rsa", e, n.
  SSHPublicKeyPtr publicKey() const override;
  std::string toOpenSSHPrivateKey() const override;

  const BigInt& n() const { return n_; }
  const BigInt& e() const { return e_; }
  const BigInt& d() const { return d_; }
  const BigInt& p() const { return p_; }
  const BigInt& q() const { return q_; }

  friend bool operator==(const RsaKeyPair& a, const RsaKeyPair& b) {
    return a.n_ == b.n_ && a.e_ == b.e_ && a.d_ == b.d_ && a.p_ == b.p_ && a.q_ == b.q_ &&
           a.comment() == b.comment();
  }

 private:
  BigInt n_, e_, d_, p_, q_, iqmp_;
  std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace trel
