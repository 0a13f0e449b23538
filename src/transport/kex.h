// The client half of the key exchange methods: curve25519-sha256 (RFC 8731,
// also under its libssh.org name) and Diffie-Hellman group 14 with SHA-256 or
// SHA-1 (RFC 4253, RFC 8268), with the exchange hash of RFC 4253 section 8.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "base/exception.h"
#include "crypto/bigint.h"
#include "crypto/secret_bytes.h"
#include "protocol/messages.h"
#include "transport/key_derivation.h"

namespace trel {

/// A failed key exchange step; "SSHKexException: <message>".
TREL_DECLARE_EXCEPTION(SSHKexException, TrelException);

/// A public value of an exchange: the integer e or f of Diffie-Hellman, or the
/// raw 32 bytes Q_C or Q_S of curve25519.
using SSHKexValue = std::variant<BigInt, Bytes>;

/// One key exchange, used once: startExchange, computeSharedSecret, computeExchangeHash.
class SSHKex {
 public:
  virtual ~SSHKex() = default;

  /// The exchange for a negotiated method name. Throws UnsupportedOperationException
  /// "Unsupported KEX algorithm: <name>" for a name the client does not offer.
  static std::unique_ptr<SSHKex> fromAlgorithm(std::string_view name);

  /// The method name this exchange was created for.
  const std::string& name() const { return name_; }
  /// The method's hash function (for the exchange hash and the key derivation).
  virtual SSHKexHash hash() const = 0;

  /// Draws the private value and returns the client's public value: the integer
  /// e (Diffie-Hellman) or the 32 bytes Q_C (curve25519).
  virtual SSHKexValue startExchange() = 0;

  /// The message that carries the client's public value: KexDhInitMessage (e)
  /// or KexEcdhInitMessage (Q_C).
  virtual SSHMessagePtr initMessage(const SSHKexValue& clientPublic) const = 0;

  /// The server's public value in a reply: f (Diffie-Hellman) or the raw bytes Q_S.
  virtual SSHKexValue serverPublicOf(const KexReplyMessage& reply) const = 0;

  /// The shared secret K from the server's public value. Throws SSHKexException
  /// before startExchange and for invalid server values; std::invalid_argument
  /// when the value is of the other kind.
  virtual BigInt computeSharedSecret(const SSHKexValue& serverPublic) = 0;

  /// The exchange hash H over, in this order: V_C, V_S (identification lines
  /// without CR LF), I_C (the client KEXINIT payload as sent), I_S (the server
  /// KEXINIT payload exactly as received), K_S (the host key blob), the two
  /// public values (mpints for Diffie-Hellman, strings for curve25519) and K.
  Bytes computeExchangeHash(const KexInitMessage& clientKexInit, const SSHKexValue& clientPublic,
                            std::string_view clientVersion, ByteView hostKey,
                            const KexInitMessage& serverKexInit, const SSHKexValue& serverPublic,
                            std::string_view serverVersion, const BigInt& sharedSecret) const;

 protected:
  explicit SSHKex(std::string name) : name_(std::move(name)) {}
  /// Writes the client's and the server's public values into the hash input.
  virtual void writePublicValues(SSHWriter& writer, const SSHKexValue& clientPublic,
                                 const SSHKexValue& serverPublic) const = 0;

 private:
  std::string name_;
};

/// Diffie-Hellman over the 2048-bit MODP group 14 (RFC 3526) with generator 2.
class BaseDhKex : public SSHKex {
 public:
  ~BaseDhKex() override;
  SSHKexValue startExchange() override;
  SSHMessagePtr initMessage(const SSHKexValue& clientPublic) const override;
  SSHKexValue serverPublicOf(const KexReplyMessage& reply) const override;
  /// K = f^x mod p; f must lie in [2, p - 2] ("Invalid server DH public value f").
  BigInt computeSharedSecret(const SSHKexValue& serverPublic) override;

  /// The group's prime p.
  static const BigInt& prime();
  /// The group's generator g = 2.
  static const BigInt& generator();

 protected:
  explicit BaseDhKex(std::string name);
  void writePublicValues(SSHWriter& writer, const SSHKexValue& clientPublic,
                         const SSHKexValue& serverPublic) const override;

 private:
  std::optional<BigInt> x_;  // private exponent, absent until started
  BigInt e_;
};

/// "diffie-hellman-group14-sha1".
class DhGroup14Sha1Kex final : public BaseDhKex {
 public:
  DhGroup14Sha1Kex() : BaseDhKex("diffie-hellman-group14-sha1") {}
  SSHKexHash hash() const override { return SSHKexHash::sha1; }
};

/// "diffie-hellman-group14-sha256".
class DhGroup14Sha256Kex final : public BaseDhKex {
 public:
  DhGroup14Sha256Kex() : BaseDhKex("diffie-hellman-group14-sha256") {}
  SSHKexHash hash() const override { return SSHKexHash::sha256; }
};

/// "curve25519-sha256" and "curve25519-sha256@libssh.org" (RFC 8731).
class Curve25519Sha256Kex final : public SSHKex {
 public:
  explicit Curve25519Sha256Kex(std::string name = "curve25519-sha256") : SSHKex(std::move(name)) {}
  ~Curve25519Sha256Kex() override;
  SSHKexHash hash() const override { return SSHKexHash::sha256; }
  SSHKexValue startExchange() override;
  SSHMessagePtr initMessage(const SSHKexValue& clientPublic) const override;
  SSHKexValue serverPublicOf(const KexReplyMessage& reply) const override;
  /// K = X25519(private key, Q_S) read as a big-endian number. Q_S must be 32
  /// bytes; an all-zero result (a low-order server point) is refused.
  BigInt computeSharedSecret(const SSHKexValue& serverPublic) override;

 protected:
  void writePublicValues(SSHWriter& writer, const SSHKexValue& clientPublic,
                         const SSHKexValue& serverPublic) const override;

 private:
  std::optional<SecretArray<32>> privateKey_;  // absent until started
  std::array<std::uint8_t, 32> publicKey_{};
};

}  // namespace trel
