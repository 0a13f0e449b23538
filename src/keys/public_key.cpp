#include "keys/public_key.h"

#include <openssl/evp.h>

#include <array>

#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "crypto/rsa_evp.h"
#include "protocol/buffer.h"

namespace trel {
namespace {

const std::string kSshRsa = "ssh-rsa";
const std::string kRsaSha256 = "rsa-sha2-256";
const std::string kRsaSha512 = "rsa-sha2-512";
const std::string kSshEd25519 = "ssh-ed25519";

/// Algorithm name and signature bytes of a signature blob, or nothing when it is malformed.
struct SignatureParts {
  std::string algorithm;
  Bytes signature;
};

std::optional<SignatureParts> readSignatureBlob(ByteView signatureBlob) {
  try {
    SSHReader reader(signatureBlob);
    SignatureParts parts;
    parts.algorithm = reader.readUtf8String();
    parts.signature = reader.readString();
    return parts;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

/// A key of a type this library does not take apart: it keeps its name and blob. Only
/// "ssh-ed25519" keys can verify signatures.
class GenericPublicKey final : public SSHPublicKey {
 public:
  GenericPublicKey(std::string type, Bytes blob) : type_(std::move(type)), blob_(std::move(blob)) {}

  const std::string& type() const override { return type_; }
  const Bytes& blob() const override { return blob_; }

  bool verifySignature(ByteView data, ByteView signatureBlob,
                       std::string_view expectedAlgorithm) const override {
    if (type_ != kSshEd25519) return false;
    if (!expectedAlgorithm.empty() && expectedAlgorithm != kSshEd25519) return false;
    Bytes publicKey;
    try {
      SSHReader reader(blob_);
      reader.readString();  // the type name
      publicKey = reader.readString();
    } catch (const std::exception&) {
      return false;
    }
    std::optional<SignatureParts> parts = readSignatureBlob(signatureBlob);
    if (!parts || parts->algorithm != kSshEd25519) return false;
    try {
      return ed25519::verify(publicKey, data, parts->signature);
    } catch (const std::exception&) {
      return false;
    }
  }

 private:
  std::string type_;
  Bytes blob_;
};

}  // namespace

std::string SSHPublicKey::fingerprint() const {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(blob().data(), blob().size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  std::string text = base64Encode(ByteView(digest.data(), length));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

std::string SSHPublicKey::toOpenSSHPublicKey(std::string_view comment) const {
  return OpenSSHPublicKeyFormat::format(*this, comment);
}

SSHPublicKeyPtr SSHPublicKey::parse(ByteView blob) {
  SSHReader reader(blob);
  std::string type = reader.readUtf8String();
  if (type == kSshRsa || type == kRsaSha256 || type == kRsaSha512) {
    BigInt e = reader.readMpint();
    BigInt n = reader.readMpint();
    return std::make_shared<SSHRsaPublicKey>(Bytes(blob.begin(), blob.end()), std::move(n), std::move(e));
  }
  return std::make_shared<GenericPublicKey>(std::move(type), Bytes(blob.begin(), blob.end()));
}

SSHRsaPublicKey::SSHRsaPublicKey(Bytes blob, BigInt n, BigInt e)
    : blob_(std::move(blob)), n_(std::move(n)), e_(std::move(e)) {}

Bytes SSHRsaPublicKey::encodeBlob(const BigInt& n, const BigInt& e) {
  SSHWriter writer;
  writer.writeUtf8String(kSshRsa).writeMpint(e).writeMpint(n);
  return std::move(writer).toBytes();
}

const std::string& SSHRsaPublicKey::type() const {
  return kSshRsa;
}

int SSHRsaPublicKey::bits() const {
  return n_.bitLength();
}

std::optional<std::string> rsaSizeWeakness(int bits) {
  if (bits >= kMinimumRsaBits) return std::nullopt;
  return "RSA key of " + std::to_string(bits) + " bits is too small (at least " +
         std::to_string(kMinimumRsaBits) + " bits are required)";
}

std::optional<std::string> keyWeakness(const SSHPublicKey& key) {
  const auto* rsaKey = dynamic_cast<const SSHRsaPublicKey*>(&key);
  if (rsaKey == nullptr) return std::nullopt;
  return rsaSizeWeakness(rsaKey->bits());
}

bool SSHRsaPublicKey::verifySignature(ByteView data, ByteView signatureBlob,
                                      std::string_view expectedAlgorithm) const {
  std::optional<SignatureParts> parts = readSignatureBlob(signatureBlob);
  if (!parts) return false;
  if (!expectedAlgorithm.empty() && parts->algorithm != expectedAlgorithm) return false;
  const EVP_MD* digest = nullptr;
  if (parts->algorithm == kRsaSha256) {
    digest = EVP_sha256();
  } else if (parts->algorithm == kRsaSha512) {
    digest = EVP_sha512();
  } else if (parts->algorithm == kSshRsa) {
    digest = EVP_sha1();
  } else {
    return false;
  }
  if (n_.isNegative() || n_.isZero() || e_.isNegative() || e_.isZero()) return false;
  // Some signers drop leading zero octets; the signature must be as long as the modulus.
  std::size_t modulusLength = static_cast<std::size_t>((n_.bitLength() + 7) / 8);
  if (parts->signature.size() > modulusLength) return false;
  Bytes signature(modulusLength - parts->signature.size(), 0);
  append(signature, parts->signature);
  try {
    rsa::EvpPkeyPtr key = rsa::makePublicKey(n_, e_);
    return rsa::verifyPkcs1(key.get(), digest, data, signature);
  } catch (const std::exception&) {
    return false;
  }
}

std::string OpenSSHPublicKeyFormat::format(const SSHPublicKey& publicKey,
                                           std::optional<std::string_view> comment) {
  std::string line = publicKey.type() + " " + base64Encode(publicKey.blob());
  if (comment && !comment->empty()) {
    line += ' ';
    line += *comment;
  }
  line += '\n';
  return line;
}

}  // namespace trel
