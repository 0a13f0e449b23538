#include "keys/keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "base/atomic_file.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "crypto/rsa_evp.h"
#include "crypto/secret_bytes.h"
#include "protocol/buffer.h"

namespace trel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBeginArmour = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
constexpr std::string_view kEndArmour = "-----END OPENSSH PRIVATE KEY-----\n";
constexpr std::size_t kArmourLineLength = 70;

/// A check value in 0 .. 2^32 - 2 from the secure random generator.
std::uint32_t randomCheckValue() {
  for (;;) {
    Bytes raw = secureRandomBytes(4);
    std::uint32_t value =
        (std::uint32_t{raw[0]} << 24) | (std::uint32_t{raw[1]} << 16) | (std::uint32_t{raw[2]} << 8) | raw[3];
    if (value != 0xFFFFFFFFu) return value;
  }
}

/// The OpenSSH private key text for one unencrypted key. `keyFields` are the type-specific
/// fields of the private section that follow the key type string.
std::string encodeOpenSSHPrivateKey(ByteView publicBlob, std::string_view keyType, ByteView keyFields,
                                    const std::optional<std::string>& comment) {
  SecretBytes section;
  {
    SSHWriter writer;
    std::uint32_t check = randomCheckValue();
    writer.writeUint32(check).writeUint32(check);
    writer.writeUtf8String(keyType);
    writer.writeRawBytes(keyFields);
    writer.writeUtf8String(comment.value_or(""));
    std::size_t padding = 8 - writer.size() % 8;
    for (std::size_t i = 1; i <= padding; ++i) writer.writeByte(static_cast<std::uint32_t>(i));
    section = SecretBytes(std::move(writer).toBytes());
  }
  SecretBytes body;
  {
    SSHWriter writer;
    writer.writeRawBytes(asBytes(kOpenSSHKeyMagic));
    writer.writeUtf8String("none").writeUtf8String("none").writeString({});
    writer.writeUint32(1);
    writer.writeString(publicBlob);
    writer.writeString(section);
    body = SecretBytes(std::move(writer).toBytes());
  }
  std::string encoded = base64Encode(body);
  std::string text(kBeginArmour);
  for (std::size_t i = 0; i < encoded.size(); i += kArmourLineLength) {
    text.append(encoded, i, kArmourLineLength);
    text += '\n';
  }
  text += kEndArmour;
  OPENSSL_cleanse(encoded.data(), encoded.size());
  return text;
}

std::optional<std::string> nonEmpty(std::optional<std::string> comment) {
  if (comment && comment->empty()) return std::nullopt;
  return comment;
}

[[noreturn]] void failWrite(const fs::filesystem_error& error) {
  throw SSHKeyException("Failed to write key file " + error.path1().string() + ": " + error.code().message());
}

void createDirectory(const fs::path& directory, bool recursive) {
  if (directory.empty() || fs::exists(directory)) return;
  if (recursive) createDirectory(directory.parent_path(), true);
  std::error_code ec;
  if (!fs::create_directory(directory, ec) && ec) {
    throw SSHKeyException("Failed to create directory " + directory.string() + ": " + ec.message());
  }
  try {
    changeFileMode(directory, 0700);
  } catch (const fs::filesystem_error& error) {
    throw SSHKeyException("Failed to set permissions of " + directory.string() + ": " +
                          error.code().message());
  }
}

void writeKeyFiles(const SSHKeyPair& pair, const fs::path& privateFile, const fs::path& publicFile) {
  std::string privateText = pair.toOpenSSHPrivateKey();
  try {
    writeFileAtomically(privateFile, asBytes(privateText), 0600);
    OPENSSL_cleanse(privateText.data(), privateText.size());
    writeFileAtomically(publicFile, asBytes(pair.toOpenSSHPublicKey()), 0644);
  } catch (const fs::filesystem_error& error) {
    OPENSSL_cleanse(privateText.data(), privateText.size());
    failWrite(error);
  }
}

BigInt product(const BigInt& a, const BigInt& b, BN_CTX* ctx) {
  BigInt result;
  if (BN_mul(result.get(), a.get(), b.get(), ctx) != 1) throw std::bad_alloc();
  return result;
}

BigInt remainder(const BigInt& a, const BigInt& m, BN_CTX* ctx) {
  BigInt result;
  if (BN_nnmod(result.get(), a.get(), m.get(), ctx) != 1) throw std::bad_alloc();
  return result;
}

BigInt minusOne(const BigInt& a) {
  BigInt result(a);
  if (BN_sub_word(result.get(), 1) != 1) throw std::bad_alloc();
  return result;
}

[[noreturn]] void invalidRsa(const std::string& reason) {
  throw SSHKeyException("Invalid RSA private key: " + reason);
}

}  // namespace

// ---- SSHKeyPair ----

SSHKeyPair::SSHKeyPair(std::optional<std::string> comment) : comment_(nonEmpty(std::move(comment))) {}

std::string SSHKeyPair::toOpenSSHPublicKey() const {
  std::optional<std::string_view> comment;
  if (comment_) comment = *comment_;
  return OpenSSHPublicKeyFormat::format(*publicKey(), comment);
}

void SSHKeyPair::saveSync(const fs::path& privateFile, const fs::path& publicFile) const {
  createDirectory(privateFile.parent_path(), false);
  writeKeyFiles(*this, privateFile, publicFile);
}

#if defined(ASIO_HAS_CO_AWAIT)
asio::awaitable<void> SSHKeyPair::save(fs::path privateFile, fs::path publicFile) const {
  createDirectory(privateFile.parent_path(), true);
  createDirectory(publicFile.parent_path(), true);
  writeKeyFiles(*this, privateFile, publicFile);
  co_return;
}
#endif

// ---- Ed25519KeyPair ----

Ed25519KeyPair::Ed25519KeyPair(const Seed& seed, const PublicKeyBytes& publicKey,
                               std::optional<std::string> comment)
    : SSHKeyPair(std::move(comment)), seed_(seed), publicKey_(publicKey) {}

Ed25519KeyPair::~Ed25519KeyPair() {
  OPENSSL_cleanse(seed_.data(), seed_.size());
}

Ed25519KeyPair Ed25519KeyPair::generate(std::optional<std::string> comment) {
  SecretArray<ed25519::kSeedSize> seed;
  secureRandomFill(seed);
  return fromSeed(seed, std::move(comment));
}

Ed25519KeyPair Ed25519KeyPair::fromSeed(ByteView seed, std::optional<std::string> comment) {
  if (seed.size() != ed25519::kSeedSize) throw std::invalid_argument("Ed25519 seed must be exactly 32 bytes");
  SecretArray<ed25519::kSeedSize> copy;
  std::copy(seed.begin(), seed.end(), copy.begin());
  return Ed25519KeyPair(copy, ed25519::derivePublicKey(copy), std::move(comment));
}

Ed25519KeyPair::Signature Ed25519KeyPair::signRaw(ByteView message) const {
  return ed25519::sign(seed_, publicKey_, message);
}

Bytes Ed25519KeyPair::sign(ByteView data) const {
  Signature signature = signRaw(data);
  SSHWriter writer;
  writer.writeUtf8String("ssh-ed25519").writeString(signature);
  return std::move(writer).toBytes();
}

SSHPublicKeyPtr Ed25519KeyPair::publicKey() const {
  SSHWriter writer;
  writer.writeUtf8String("ssh-ed25519").writeString(publicKey_);
  return SSHPublicKey::parse(writer.toBytes());
}

std::string Ed25519KeyPair::toOpenSSHPrivateKey() const {
  SecretBytes fields;
  {
    SecretBytes privatePart(seed_);
    privatePart.append(publicKey_);
    SSHWriter writer;
    writer.writeString(publicKey_).writeString(privatePart);
    fields = SecretBytes(std::move(writer).toBytes());
  }
  return encodeOpenSSHPrivateKey(publicKey()->blob(), "ssh-ed25519", fields, comment());
}

// ---- RsaKeyPair ----

RsaKeyPair::RsaKeyPair(BigInt n, BigInt e, BigInt d, BigInt p, BigInt q, std::optional<std::string> comment)
    : SSHKeyPair(std::move(comment)),
      n_(std::move(n)),
      e_(std::move(e)),
      d_(std::move(d)),
      p_(std::move(p)),
      q_(std::move(q)) {
  const BigInt one(1);
  if (n_ <= one || e_ <= one || d_ <= one || p_ <= one || q_ <= one) invalidRsa("non-positive parameter");
  if (std::optional<std::string> weakness = rsaSizeWeakness(n_.bitLength())) throw SSHKeyException(*weakness);
  BnCtxPtr ctx(BN_CTX_new());
  if (!ctx) throw std::bad_alloc();
  if (product(p_, q_, ctx.get()) != n_) invalidRsa("modulus is not the product of its primes");
  BigInt pMinusOne = minusOne(p_);
  BigInt qMinusOne = minusOne(q_);
  BigInt ed = product(e_, d_, ctx.get());
  if (remainder(ed, pMinusOne, ctx.get()) != one || remainder(ed, qMinusOne, ctx.get()) != one) {
    invalidRsa("private exponent does not match the public exponent");
  }
  BignumPtr inverse(BN_mod_inverse(nullptr, q_.get(), p_.get(), ctx.get()));
  if (!inverse) invalidRsa("primes are not coprime");
  iqmp_ = BigInt(std::move(inverse));
  try {
    rsa::PrivateNumbers numbers{
        n_, e_, d_, p_, q_, remainder(d_, pMinusOne, ctx.get()), remainder(d_, qMinusOne, ctx.get()), iqmp_};
    key_ = std::shared_ptr<EVP_PKEY>(rsa::makePrivateKey(numbers).release(), EVP_PKEY_free);
  } catch (const rsa::RsaError& error) {
    invalidRsa(error.what());
  }
}

Bytes RsaKeyPair::sign(ByteView data) const {
  Bytes signature;
  try {
    signature = rsa::signPkcs1(key_.get(), EVP_sha256(), data);
  } catch (const rsa::RsaError& error) {
    throw SSHKeyException(std::string("RSA signing failed: ") + error.what());
  }
  SSHWriter writer;
  writer.writeUtf8String("rsa-sha2-256").writeString(signature);
  return std::move(writer).toBytes();
}

SSHPublicKeyPtr RsaKeyPair::publicKey() const {
  return SSHPublicKey::parse(SSHRsaPublicKey::encodeBlob(n_, e_));
}

std::string RsaKeyPair::toOpenSSHPrivateKey() const {
  SSHWriter writer;
  writer.writeMpint(n_).writeMpint(e_).writeMpint(d_).writeMpint(iqmp_).writeMpint(p_).writeMpint(q_);
  const SecretBytes fields(std::move(writer).toBytes());
  return encodeOpenSSHPrivateKey(publicKey()->blob(), "ssh-rsa", fields, comment());
}

}  // namespace trel
