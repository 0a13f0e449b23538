// SSHPublicKey: blob parsing, fingerprints against ssh-keygen, the one-line text,
// and signature verification bound to the expected algorithm.
#include "keys/public_key.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

#include "crypto/base64.h"
#include "crypto/openssl_handles.h"
#include "keys/keys.h"
#include "protocol/buffer.h"
#include "support/process.h"

namespace trel {
namespace {

using testing::runProcess;
using testing::TempDir;

using Pkey = EvpPkeyPtr;

Bytes signatureBlob(std::string_view algorithm, ByteView signature) {
  SSHWriter writer;
  writer.writeUtf8String(algorithm).writeString(signature);
  return std::move(writer).toBytes();
}

/// An RSA key made by OpenSSL, and its SSH public key.
struct OpenSslRsa {
  Pkey key;
  SSHPublicKeyPtr publicKey;

  explicit OpenSslRsa(unsigned bits) : key(EVP_RSA_gen(bits)) {
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e);
    publicKey = SSHPublicKey::parse(SSHRsaPublicKey::encodeBlob(BigInt(BignumPtr(n)), BigInt(BignumPtr(e))));
  }

  Bytes sign(const EVP_MD* md, ByteView data) const {
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key.get());
    std::size_t length = 0;
    EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size());
    Bytes out(length);
    EVP_DigestSign(ctx.get(), out.data(), &length, data.data(), data.size());
    out.resize(length);
    return out;
  }
};

const OpenSslRsa& rsa1024() {
  static const OpenSslRsa key(1024);
  return key;
}

TEST(SSHPublicKeyTest, ParsesEd25519BlobAndMatchesSshKeygenFingerprint) {
  TempDir dir;
  std::string path = (dir / "id_ed25519").string();
  ASSERT_EQ(runProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "me@host", "-f", path}).exitCode,
            0);
  std::string line = testing::readFile(path + ".pub");
  std::string base64 = line.substr(line.find(' ') + 1);
  base64 = base64.substr(0, base64.find(' '));
  SSHPublicKeyPtr key = SSHPublicKey::parse(base64Decode(base64));

  EXPECT_EQ(key->type(), "ssh-ed25519");
  EXPECT_EQ(key->toOpenSSHPublicKey("me@host"), line);
  std::string listed = runProcess({"ssh-keygen", "-l", "-E", "sha256", "-f", path + ".pub"}).output;
  EXPECT_NE(listed.find(" " + key->fingerprint() + " "), std::string::npos) << listed;
  EXPECT_EQ(key->fingerprint().find('='), std::string::npos);
  EXPECT_TRUE(key->fingerprint().starts_with("SHA256:"));
}

TEST(SSHPublicKeyTest, RsaAliasesParseAsSshRsa) {
  const SSHRsaPublicKey& original = static_cast<const SSHRsaPublicKey&>(*rsa1024().publicKey);
  for (std::string name : {"ssh-rsa", "rsa-sha2-256", "rsa-sha2-512"}) {
    SSHWriter writer;
    writer.writeUtf8String(name).writeMpint(original.e()).writeMpint(original.n());
    SSHPublicKeyPtr key = SSHPublicKey::parse(writer.toBytes());
    auto* rsa = dynamic_cast<const SSHRsaPublicKey*>(key.get());
    ASSERT_NE(rsa, nullptr) << name;
    EXPECT_EQ(key->type(), "ssh-rsa");
    EXPECT_EQ(rsa->n(), original.n());
    EXPECT_EQ(rsa->e(), original.e());
    EXPECT_EQ(key->blob(), writer.toBytes()) << "the blob is kept as received";
  }
}

TEST(SSHPublicKeyTest, OtherTypesKeepNameAndBlobAndCompareByBlob) {
  SSHWriter writer;
  writer.writeUtf8String("ecdsa-sha2-nistp256").writeUtf8String("nistp256").writeString(Bytes(65, 4));
  SSHPublicKeyPtr key = SSHPublicKey::parse(writer.toBytes());
  EXPECT_EQ(key->type(), "ecdsa-sha2-nistp256");
  EXPECT_EQ(*key, *SSHPublicKey::parse(writer.toBytes()));
  EXPECT_FALSE(*key == *rsa1024().publicKey);
  EXPECT_FALSE(key->verifySignature(toBytes("data"), signatureBlob("ecdsa-sha2-nistp256", Bytes(64, 1))));
}

TEST(SSHPublicKeyTest, TruncatedBlobsThrowBufferException) {
  EXPECT_THROW(SSHPublicKey::parse(Bytes{0, 0, 0}), SSHBufferException);
  SSHWriter writer;
  writer.writeUtf8String("ssh-rsa").writeMpint(BigInt(65537));
  EXPECT_THROW(SSHPublicKey::parse(writer.toBytes()), SSHBufferException);
}

TEST(SSHPublicKeyTest, PublicKeyLine) {
  const SSHPublicKey& key = *rsa1024().publicKey;
  std::string expected = "ssh-rsa " + base64Encode(key.blob());
  EXPECT_EQ(OpenSSHPublicKeyFormat::format(key, "a comment"), expected + " a comment\n");
  EXPECT_EQ(OpenSSHPublicKeyFormat::format(key, ""), expected + "\n");
  EXPECT_EQ(OpenSSHPublicKeyFormat::format(key, std::nullopt), expected + "\n");
}

TEST(SSHPublicKeyTest, RsaVerificationIsBoundToTheNamedAlgorithm) {
  const OpenSslRsa& rsa = rsa1024();
  Bytes data = toBytes("exchange hash");
  Bytes sha256 = rsa.sign(EVP_sha256(), data);
  Bytes sha512 = rsa.sign(EVP_sha512(), data);
  Bytes sha1 = rsa.sign(EVP_sha1(), data);
  struct Case {
    std::string name;
    Bytes blob;
    std::string expected;
    bool valid;
  } cases[] = {
      {"sha256", signatureBlob("rsa-sha2-256", sha256), "", true},
      {"sha256 expected", signatureBlob("rsa-sha2-256", sha256), "rsa-sha2-256", true},
      {"sha512", signatureBlob("rsa-sha2-512", sha512), "rsa-sha2-512", true},
      {"sha1", signatureBlob("ssh-rsa", sha1), "ssh-rsa", true},
      {"other algorithm than expected", signatureBlob("rsa-sha2-256", sha256), "rsa-sha2-512", false},
      {"sha1 where sha256 expected", signatureBlob("ssh-rsa", sha1), "rsa-sha2-256", false},
      {"digest not matching name", signatureBlob("rsa-sha2-512", sha256), "", false},
      {"unknown name does not fall back to SHA-1", signatureBlob("rsa-sha2-384", sha1), "", false},
      {"unknown name with its own expectation", signatureBlob("x-sha1", sha1), "x-sha1", false},
      {"ed25519 name for an RSA key", signatureBlob("ssh-ed25519", sha256), "ssh-ed25519", false},
      {"longer than the modulus",
       signatureBlob("rsa-sha2-256",
                     [&] {
                       Bytes longer{0};
                       append(longer, sha256);
                       return longer;
                     }()),
       "", false},
      {"truncated blob", Bytes{0, 0, 0, 12, 'r', 's', 'a'}, "", false},
      {"empty blob", Bytes{}, "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rsa.publicKey->verifySignature(data, c.blob, c.expected), c.valid) << c.name;
  }
  Bytes flipped = sha256;
  flipped[10] ^= 0x01;
  EXPECT_FALSE(rsa.publicKey->verifySignature(data, signatureBlob("rsa-sha2-256", flipped)));
  EXPECT_FALSE(
      rsa.publicKey->verifySignature(toBytes("exchange hasH"), signatureBlob("rsa-sha2-256", sha256)));
}

TEST(SSHPublicKeyTest, RsaSignatureShorterThanModulusIsLeftPadded) {
  const OpenSslRsa& rsa = rsa1024();
  // About one signature in 256 starts with a zero octet; some signers strip it.
  for (int i = 0; i < 5000; ++i) {
    Bytes data = toBytes("message " + std::to_string(i));
    Bytes signature = rsa.sign(EVP_sha256(), data);
    if (signature[0] != 0) continue;
    Bytes stripped(signature.begin() + 1, signature.end());
    EXPECT_TRUE(
        rsa.publicKey->verifySignature(data, signatureBlob("rsa-sha2-256", stripped), "rsa-sha2-256"));
    return;
  }
  FAIL() << "no signature with a leading zero octet found";
}

/// An Ed25519 key made by OpenSSL: an independent signer.
struct OpenSslEd25519 {
  Pkey key;
  SSHPublicKeyPtr publicKey;
  OpenSslEd25519() : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    Bytes raw(32);
    std::size_t length = raw.size();
    EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &length);
    SSHWriter writer;
    writer.writeUtf8String("ssh-ed25519").writeString(raw);
    publicKey = SSHPublicKey::parse(writer.toBytes());
  }
  Bytes sign(ByteView data) const {
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    Bytes out(64);
    std::size_t length = out.size();
    EVP_DigestSign(ctx.get(), out.data(), &length, data.data(), data.size());
    return out;
  }
};

TEST(SSHPublicKeyTest, Ed25519VerificationIsBoundToItsAlgorithm) {
  OpenSslEd25519 ed;
  Bytes data = toBytes("session id and request");
  Bytes signature = ed.sign(data);
  Bytes flipped = signature;
  flipped[40] ^= 0x04;
  struct Case {
    std::string name;
    Bytes blob;
    std::string expected;
    bool valid;
  } cases[] = {
      {"valid", signatureBlob("ssh-ed25519", signature), "", true},
      {"valid, expected", signatureBlob("ssh-ed25519", signature), "ssh-ed25519", true},
      {"another algorithm named", signatureBlob("ssh-rsa", signature), "", false},
      {"another algorithm expected", signatureBlob("ssh-ed25519", signature), "rsa-sha2-256", false},
      {"bit flipped", signatureBlob("ssh-ed25519", flipped), "", false},
      {"63 bytes", signatureBlob("ssh-ed25519", ByteView(signature).first(63)), "", false},
      {"truncated blob", Bytes{0, 0, 0, 11, 's'}, "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ed.publicKey->verifySignature(data, c.blob, c.expected), c.valid) << c.name;
  }
  EXPECT_FALSE(ed.publicKey->verifySignature(toBytes("session id and requesT"),
                                             signatureBlob("ssh-ed25519", signature)));

  SSHWriter shortKey;
  shortKey.writeUtf8String("ssh-ed25519").writeString(Bytes(31, 1));
  EXPECT_FALSE(SSHPublicKey::parse(shortKey.toBytes())
                   ->verifySignature(data, signatureBlob("ssh-ed25519", signature)));
  SSHWriter noKey;
  noKey.writeUtf8String("ssh-ed25519");
  EXPECT_FALSE(
      SSHPublicKey::parse(noKey.toBytes())->verifySignature(data, signatureBlob("ssh-ed25519", signature)));
}

}  // namespace
}  // namespace trel
