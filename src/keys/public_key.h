// SSH public keys (host keys and user keys): the public key blob, its SHA-256
// fingerprint, signature verification and the one-line OpenSSH text form.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "crypto/bigint.h"

namespace trel {

class SSHPublicKey;

/// Shared, immutable handle of a parsed public key.
using SSHPublicKeyPtr = std::shared_ptr<const SSHPublicKey>;

/// A public key as carried in SSH public key blobs (RFC 4253 section 6.6, RFC 8709).
/// Keys are immutable; two keys are equal exactly when their blobs are equal.
class SSHPublicKey {
 public:
  virtual ~SSHPublicKey() = default;

  /// The key type name: "ssh-rsa" for every RSA key, otherwise the name read from the blob
  /// (for example "ssh-ed25519").
  virtual const std::string& type() const = 0;

  /// The SSH public key blob, exactly as parsed.
  virtual const Bytes& blob() const = 0;

  /// Whether `signatureBlob` (string algorithm name, string signature) is a valid signature
  /// of `data` by this key. When `expectedAlgorithm` is not empty, the blob must name exactly
  /// that algorithm. Either way the name must be one this key type signs with ("rsa-sha2-256",
  /// "rsa-sha2-512" or "ssh-rsa" for RSA keys, "ssh-ed25519" for Ed25519 keys); anything else,
  /// including a malformed blob, answers false. Never throws for bad input.
  virtual bool verifySignature(ByteView data, ByteView signatureBlob,
                               std::string_view expectedAlgorithm = {}) const = 0;

  /// "SHA256:" followed by the standard Base64 of SHA-256(blob) without "=" padding.
  std::string fingerprint() const;

  /// The one-line public key text "<type> <base64 blob>[ <comment>]\n".
  std::string toOpenSSHPublicKey(std::string_view comment = {}) const;

  /// Parses a public key blob. The RSA names "ssh-rsa", "rsa-sha2-256" and "rsa-sha2-512"
  /// give an `SSHRsaPublicKey` (reading e then n); any other type name gives a key that keeps
  /// only its name and blob. A truncated blob throws SSHBufferException, a name that is not
  /// UTF-8 throws FormatException.
  static SSHPublicKeyPtr parse(ByteView blob);

  /// Equal when the blobs are equal.
  friend bool operator==(const SSHPublicKey& a, const SSHPublicKey& b) { return a.blob() == b.blob(); }
};

/// An RSA public key (modulus n, public exponent e); its type name is always "ssh-rsa".
class SSHRsaPublicKey final : public SSHPublicKey {
 public:
  /// A key with the given blob and numbers (the blob is kept as given).
  SSHRsaPublicKey(Bytes blob, BigInt n, BigInt e);

  /// The blob "ssh-rsa", mpint e, mpint n for the given numbers.
  static Bytes encodeBlob(const BigInt& n, const BigInt& e);

  const std::string& type() const override;
  const Bytes& blob() const override { return blob_; }
  /// RSASSA-PKCS1-v1_5 (RFC 8017) with SHA-256 for "rsa-sha2-256", SHA-512 for
  /// "rsa-sha2-512" and SHA-1 for "ssh-rsa". A signature shorter than the modulus is
  /// left-padded with zeros first; a longer one answers false.
  bool verifySignature(ByteView data, ByteView signatureBlob,
                       std::string_view expectedAlgorithm = {}) const override;

  /// The modulus.
  const BigInt& n() const { return n_; }
  /// The public exponent.
  const BigInt& e() const { return e_; }
  /// The size of the modulus in bits.
  int bits() const;

 private:
  Bytes blob_;
  BigInt n_;
  BigInt e_;
};

/// The smallest RSA modulus taken, as host key or as user key (OpenSSH's floor).
inline constexpr int kMinimumRsaBits = 1024;

/// Why an RSA key of `bits` bits is too weak to use, or nothing when it is strong enough.
std::optional<std::string> rsaSizeWeakness(int bits);

/// Why `key` is too weak to use ("RSA key of 768 bits is too small (at least 1024 bits are
/// required)"), or nothing when it is strong enough.
std::optional<std::string> keyWeakness(const SSHPublicKey& key);

/// The one-line OpenSSH public key format (as in "id_ed25519.pub" and authorized_keys).
class OpenSSHPublicKeyFormat {
 public:
  /// The key's type name, a blank, the standard Base64 of the blob, then a blank and the
  /// comment when it is present and not empty, then "\n".
  static std::string format(const SSHPublicKey& publicKey, std::optional<std::string_view> comment = {});
};

}  // namespace trel
