// Key files: keys made by ssh-keygen load, keys written here satisfy ssh-keygen,
// refusal messages for encrypted, unsupported, malformed and inconsistent keys,
// and the permission check.
#include "keys/key_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <filesystem>
#include <functional>

#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "keys/keys.h"
#include "protocol/buffer.h"
#include "support/process.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::runProcess;
using testing::TempDir;
using testing::writeFile;

const std::string kEncryptedPem =
    "Encrypted PEM private keys require passphrase decryption (not yet supported) — re-save without a "
    "passphrase or convert with: ssh-keygen -p -o -f <key>";

/// Runs ssh-keygen to make a key at `path`; `extra` are more options (-m, -b, ...).
void keygen(const fs::path& path, const std::string& type, std::vector<std::string> extra = {},
            const std::string& passphrase = "") {
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-t",          type, "-N",
                                   passphrase,   "-C", "made@keygen", "-f", path.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto result = runProcess(argv);
  ASSERT_EQ(result.exitCode, 0) << result.errors;
}

/// The type and Base64 fields of a public key line.
std::string typeAndBlob(const std::string& line) {
  std::size_t first = line.find(' ');
  std::size_t second = line.find_first_of(" \n", first + 1);
  return line.substr(0, second);
}

/// The SHA256 fingerprint that `ssh-keygen -lf` prints for a file.
std::string keygenFingerprint(const fs::path& file) {
  auto result = runProcess({"ssh-keygen", "-l", "-E", "sha256", "-f", file.string()});
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  std::size_t start = result.output.find("SHA256:");
  return result.output.substr(start, result.output.find(' ', start) - start);
}

std::string messageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const SSHKeyException& error) {
    return error.message();
  }
  return "(no exception)";
}

/// An OpenSSH private key text around the given parts.
std::string openSSHText(std::string_view cipher, std::uint32_t keyCount, ByteView publicBlob,
                        ByteView section) {
  SSHWriter writer;
  writer.writeRawBytes(asBytes(std::string_view("openssh-key-v1\0", 15)));
  writer.writeUtf8String(cipher).writeUtf8String("none").writeString({}).writeUint32(keyCount);
  writer.writeString(publicBlob).writeString(section);
  return "-----BEGIN OPENSSH PRIVATE KEY-----\n" + base64Encode(writer.toBytes()) +
         "\n-----END OPENSSH PRIVATE KEY-----\n";
}

Bytes ed25519Blob(ByteView publicKey) {
  SSHWriter writer;
  writer.writeUtf8String("ssh-ed25519").writeString(publicKey);
  return std::move(writer).toBytes();
}

/// An Ed25519 private section with the given stored public key and 64-byte private part.
Bytes ed25519Section(ByteView publicKey, ByteView privatePart, std::uint32_t check2 = 7) {
  SSHWriter writer;
  writer.writeUint32(7).writeUint32(check2).writeUtf8String("ssh-ed25519");
  writer.writeString(publicKey).writeString(privatePart).writeUtf8String("c");
  return std::move(writer).toBytes();
}

TEST(KeyFilesTest, LoadsKeysMadeBySshKeygen) {
  TempDir dir;
  struct Case {
    std::string name, type;
    std::vector<std::string> options;
    std::optional<std::string> comment;
  } cases[] = {
      {"ed25519", "ed25519", {}, "made@keygen"},
      {"rsa", "rsa", {"-b", "2048"}, "made@keygen"},
      {"rsa_pem", "rsa", {"-b", "2048", "-m", "PEM"}, std::nullopt},
      {"rsa_pkcs8", "rsa", {"-b", "2048", "-m", "PKCS8"}, std::nullopt},
      {"rsa_3072", "rsa", {"-b", "3072"}, "made@keygen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = dir / c.name;
    keygen(path, c.type, c.options);
    auto pair = SSHKeyPair::fromFileSync(path);
    std::string pubLine = readFile(path.string() + ".pub");
    EXPECT_EQ(typeAndBlob(pair->toOpenSSHPublicKey()), typeAndBlob(pubLine));
    EXPECT_EQ(pair->publicKey()->fingerprint(), keygenFingerprint(path.string() + ".pub"));
    EXPECT_EQ(pair->comment(), c.comment);
    Bytes data = toBytes("to be signed");
    EXPECT_TRUE(pair->publicKey()->verifySignature(data, pair->sign(data)));
  }
}

TEST(KeyFilesTest, KeysWrittenHereSatisfySshKeygen) {
  TempDir dir;
  TempDir rsaSource;
  keygen(rsaSource / "rsa", "rsa", {"-b", "2048"});
  std::vector<std::pair<std::string, std::unique_ptr<SSHKeyPair>>> pairs;
  pairs.emplace_back("ed25519", std::make_unique<Ed25519KeyPair>(Ed25519KeyPair::generate("ed@here")));
  pairs.emplace_back("rsa", SSHKeyPair::fromFileSync(rsaSource / "rsa"));
  for (const auto& [name, pair] : pairs) {
    SCOPED_TRACE(name);
    fs::path privateFile = dir / "new" / ("id_" + name);
    fs::path publicFile = dir / "new" / ("id_" + name + ".pub");
    pair->saveSync(privateFile, publicFile);

    EXPECT_EQ(fs::status(dir / "new").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(privateFile).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(publicFile).permissions(), static_cast<fs::perms>(0644));
    EXPECT_EQ(readFile(publicFile), pair->toOpenSSHPublicKey());

    auto derived = runProcess({"ssh-keygen", "-y", "-f", privateFile.string()});
    ASSERT_EQ(derived.exitCode, 0) << derived.errors;
    EXPECT_EQ(typeAndBlob(derived.output), typeAndBlob(pair->toOpenSSHPublicKey()));
    EXPECT_EQ(keygenFingerprint(publicFile), pair->publicKey()->fingerprint());
    EXPECT_EQ(keygenFingerprint(privateFile), pair->publicKey()->fingerprint());

    auto reread = SSHKeyPair::fromFileSync(privateFile);
    EXPECT_EQ(reread->toOpenSSHPublicKey(), pair->toOpenSSHPublicKey());
  }
  // Saving over existing files keeps them private and leaves no temporary files behind.
  pairs[0].second->saveSync(dir / "new" / "id_ed25519", dir / "new" / "id_ed25519.pub");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir / "new")) ++files;
  EXPECT_EQ(files, 4u);
  EXPECT_EQ(fs::status(dir / "new" / "id_ed25519").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(KeyFilesTest, AsyncSaveCreatesDirectoriesRecursively) {
  TempDir dir;
  Ed25519KeyPair pair = Ed25519KeyPair::generate();
  fs::path privateFile = dir / "a" / "b" / "key";
  auto task = pair.save(privateFile, dir / "c" / "key.pub");
  // The awaitable runs to completion on the first resumption.
  asio::io_context io;
  asio::co_spawn(io, std::move(task), asio::detached);
  io.run();
  EXPECT_EQ(SSHKeyPair::fromFileSync(privateFile)->toOpenSSHPublicKey(), readFile(dir / "c" / "key.pub"));
}

TEST(KeyFilesTest, PassphraseProtectedKeysAreRefused) {
  TempDir dir;
  keygen(dir / "openssh", "ed25519", {}, "secret phrase");
  keygen(dir / "pem", "rsa", {"-b", "2048", "-m", "PEM"}, "secret phrase");
  keygen(dir / "pkcs8", "rsa", {"-b", "2048", "-m", "PKCS8"}, "secret phrase");
  EXPECT_EQ(messageOf([&] { SSHKeyPair::fromFileSync(dir / "openssh"); }),
            "Encrypted private keys (cipher: aes256-ctr) require passphrase decryption");
  EXPECT_EQ(messageOf([&] { SSHKeyPair::fromFileSync(dir / "pem"); }), kEncryptedPem);
  EXPECT_EQ(messageOf([&] { SSHKeyPair::fromFileSync(dir / "pkcs8"); }), kEncryptedPem);
  // Headers alone are refused before any decoding.
  EXPECT_EQ(messageOf([] {
              SSHKeyPair::fromPrivateKey(
                  "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n!!!not base64\n"
                  "-----END RSA PRIVATE KEY-----\n");
            }),
            kEncryptedPem);
}

TEST(KeyFilesTest, UnsupportedKeyTypesAreRefused) {
  TempDir dir;
  keygen(dir / "ecdsa_pem", "ecdsa", {"-m", "PEM"});
  keygen(dir / "ecdsa", "ecdsa");
  auto ed = runProcess({"openssl", "genpkey", "-algorithm", "ed25519", "-out", (dir / "ed_pkcs8").string()});
  ASSERT_EQ(ed.exitCode, 0) << ed.errors;
  fs::permissions(dir / "ed_pkcs8", fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_EQ(messageOf([&] { SSHKeyPair::fromFileSync(dir / "ecdsa_pem"); }),
            "Unsupported private key type — only RSA and Ed25519 keys are supported");
  EXPECT_EQ(messageOf([&] { SSHKeyPair::fromFileSync(dir / "ecdsa"); }),
            "Unsupported key type in OpenSSH private key: ecdsa-sha2-nistp256");
  EXPECT_EQ(messageOf([&] { SSHKeyPair::fromFileSync(dir / "ed_pkcs8"); }),
            "Unsupported PKCS#8 key algorithm (OID 1.3.101.112); only RSA is supported");
}

TEST(KeyFilesTest, RsaKeysBelow1024BitsAreRefused) {
  TempDir dir;
  // ssh-keygen will not make such keys; OpenSSL writes them as PKCS#8 and, with -traditional, PKCS#1.
  for (const char* format : {"-traditional", ""}) {
    fs::path file = dir / (std::string("rsa768") + format);
    std::vector<std::string> argv = {"openssl", "genrsa", "-out", file.string()};
    if (*format != 0) argv.push_back(format);
    argv.push_back("768");
    auto made = runProcess(argv);
    ASSERT_EQ(made.exitCode, 0) << made.errors;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(messageOf([&] { SSHKeyPair::fromFileSync(file); }),
              "RSA key of 768 bits is too small (at least 1024 bits are required)")
        << format;
  }
}

TEST(KeyFilesTest, MalformedFilesGiveTheirMessages) {
  Bytes edPublic(32, 1);
  struct Case {
    std::string name, text, message;
  } cases[] = {
      {"bad base64", "-----BEGIN OPENSSH PRIVATE KEY-----\nab$d\n-----END OPENSSH PRIVATE KEY-----\n",
       "Failed to base64 decode OpenSSH private key: Invalid character (at character 3)"},
      {"bad magic",
       "-----BEGIN OPENSSH PRIVATE KEY-----\n" + base64Encode(toBytes("openssh-key-v2 and more")) + "\n",
       "Invalid OpenSSH private key header magic"},
      {"plain text", "helloooo", "Invalid OpenSSH private key header magic"},
      {"no keys", openSSHText("none", 0, {}, {}), "OpenSSH key contains no keys"},
      {"checkint", openSSHText("none", 1, ed25519Blob(edPublic), ed25519Section(edPublic, Bytes(64, 1), 8)),
       "OpenSSH private key integrity check failed (checkint mismatch)"},
      {"pem base64", "-----BEGIN RSA PRIVATE KEY-----\nMII*\n-----END RSA PRIVATE KEY-----\n",
       "Failed to base64-decode RSA PRIVATE KEY PEM body: Invalid character (at character 4)"},
      {"pkcs1 not der", "-----BEGIN RSA PRIVATE KEY-----\nMIIBCg==\n-----END RSA PRIVATE KEY-----\n",
       "Invalid PKCS#1 RSA private key DER: element length 266 exceeds the 0 bytes available"},
      {"pkcs1 too few",
       "-----BEGIN RSA PRIVATE KEY-----\n" + base64Encode(fromHex("3009020100020101020101")) +
           "\n-----END RSA PRIVATE KEY-----\n",
       "Malformed PKCS#1 RSA private key (too few fields)"},
      {"pkcs1 not integer",
       "-----BEGIN RSA PRIVATE KEY-----\n" +
           base64Encode(fromHex("3012020100020101020101020101020101040100")) +
           "\n-----END RSA PRIVATE KEY-----\n",
       "Malformed PKCS#1 RSA private key (null integer)"},
      {"pkcs8 short", "-----BEGIN PRIVATE KEY-----\n" + base64Encode(fromHex("3003020100")) + "\n",
       "Malformed PKCS#8 private key"},
      {"pkcs8 octets",
       "-----BEGIN PRIVATE KEY-----\n" +
           base64Encode(fromHex("300a020100300205000201"
                                "00")) +
           "\n",
       "Malformed PKCS#8 private key (missing key octets)"},
      {"dsa", "-----BEGIN DSA PRIVATE KEY-----\nAAAA\n",
       "Unsupported private key type — only RSA and Ed25519 keys are supported"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(messageOf([&] { SSHKeyPair::fromPrivateKey(c.text); }), c.message) << c.name;
  }
  // A truncated body fails in the wire reader.
  std::string whole = openSSHText("none", 1, ed25519Blob(edPublic), ed25519Section(edPublic, Bytes(64, 1)));
  Bytes body = base64Decode(whole.substr(36, whole.find("\n-----END") - 36));
  body.resize(body.size() - 20);
  EXPECT_THROW(SSHKeyPair::fromOpenSSHPrivateKey(base64Encode(body)), SSHBufferException);
}

TEST(KeyFilesTest, InconsistentEd25519KeysAreRefused) {
  Ed25519KeyPair pair = Ed25519KeyPair::generate();
  Bytes publicKey(pair.publicKeyBytes().begin(), pair.publicKeyBytes().end());
  Bytes privatePart(pair.seed().begin(), pair.seed().end());
  append(privatePart, publicKey);
  Bytes otherPublic = publicKey;
  otherPublic[0] ^= 1;
  Bytes otherPrivateTail = privatePart;
  otherPrivateTail[40] ^= 1;
  Bytes otherSeedPrivate = privatePart;
  otherSeedPrivate[3] ^= 1;
  Bytes blob = ed25519Blob(publicKey);

  EXPECT_NO_THROW(
      SSHKeyPair::fromPrivateKey(openSSHText("none", 1, blob, ed25519Section(publicKey, privatePart))));
  struct Case {
    std::string name;
    std::string text;
    std::string messageStart;
  } cases[] = {
      {"stored public key differs",
       openSSHText("none", 1, ed25519Blob(otherPublic),
                   ed25519Section(otherPublic,
                                  [&] {
                                    Bytes p(pair.seed().begin(), pair.seed().end());
                                    append(p, otherPublic);
                                    return p;
                                  }())),
       "Inconsistent Ed25519 key in OpenSSH private key: the public key does not belong"},
      {"private part tail differs", openSSHText("none", 1, blob, ed25519Section(publicKey, otherPrivateTail)),
       "Inconsistent Ed25519 key in OpenSSH private key: the private part"},
      {"seed differs", openSSHText("none", 1, blob, ed25519Section(publicKey, otherSeedPrivate)),
       "Inconsistent Ed25519 key in OpenSSH private key: the public key does not belong"},
      {"short private part", openSSHText("none", 1, blob, ed25519Section(publicKey, pair.seed())),
       "Invalid Ed25519 private key in OpenSSH private key (32 bytes, expected 64)"},
      {"short public key",
       openSSHText("none", 1, blob, ed25519Section(ByteView(publicKey).first(31), privatePart)),
       "Invalid Ed25519 public key in OpenSSH private key (31 bytes, expected 32)"},
      {"outer public blob differs",
       openSSHText("none", 1, ed25519Blob(otherPublic), ed25519Section(publicKey, privatePart)),
       "Inconsistent OpenSSH private key: the public key does not match the private key"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(messageOf([&] { SSHKeyPair::fromPrivateKey(c.text); }).starts_with(c.messageStart))
        << c.name << ": " << messageOf([&] { SSHKeyPair::fromPrivateKey(c.text); });
  }
}

TEST(KeyPermissionCheckTest, RefusesFilesOthersMayAccess) {
  TempDir dir;
  fs::path key = dir / "id_ed25519";
  writeFile(key, Ed25519KeyPair::generate().toOpenSSHPrivateKey(), 0600);
  for (unsigned mode : {0640u, 0644u, 0604u, 0700u | 0010u, 0666u}) {
    ASSERT_EQ(::chmod(key.c_str(), mode), 0);
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode);
    std::string expected =
        "Unprotected private key file: permissions " + std::string(text) + " on '" + key.string() +
        "' are too open — it must not be readable by group or others. Fix it with:  chmod 600 " +
        key.string();
    EXPECT_EQ(KeyPermissionCheck::insecureMode(key), text);
    EXPECT_EQ(KeyPermissionCheck::checkPermissions(key), expected);
    try {
      SSHKeyPair::fromFileSync(key);
      ADD_FAILURE() << text;
    } catch (const SSHKeyPermissionException& error) {
      EXPECT_EQ(error.message(), expected);
      EXPECT_EQ(std::string(error.what()), "SSHKeyException: " + expected);
      EXPECT_EQ(error.path(), key);
      EXPECT_EQ(error.mode(), text);
    }
  }
  for (unsigned mode : {0600u, 0400u, 0700u}) {
    ASSERT_EQ(::chmod(key.c_str(), mode), 0);
    EXPECT_EQ(KeyPermissionCheck::insecureMode(key), std::nullopt);
    EXPECT_NO_THROW(SSHKeyPair::fromFileSync(key));
  }
  EXPECT_EQ(KeyPermissionCheck::insecureMode(dir / "missing"), std::nullopt);
  EXPECT_EQ(messageOf([&] { SSHKeyPair::fromFileSync(dir / "missing"); }),
            "Key file does not exist: " + (dir / "missing").string());
}

TEST(KeyPermissionCheckTest, FixPermissionsMakesTheFilePrivate) {
  TempDir dir;
  fs::path key = dir / "key";
  writeFile(key, "x", 0644);
  KeyPermissionCheck::fixPermissions(key);
  EXPECT_EQ(fs::status(key).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NO_THROW(KeyPermissionCheck::fixPermissions(dir / "missing"));
}

}  // namespace
}  // namespace trel
