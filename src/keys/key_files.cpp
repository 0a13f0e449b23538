/*
 * Reads private key text, or a key file, into an SSHKeyPair holding either an Ed25519 or an RSA
 * key. A file must first pass the permission check; its text is then sorted by its PEM marker and
 * goes to the OpenSSH reader or, through a small DER parser, to the PKCS#1 and PKCS#8 readers.
 * PKCS#8 is a wrapper here: its inner octets are passed on to the PKCS#1 reader. The DER tree
 * holds views into the decoded bytes, so those bytes must outlive it.
 */
#include "keys/key_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/atomic_file.h"
#include "base/text.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "crypto/secret_bytes.h"
#include "protocol/buffer.h"

namespace trel {
namespace {

namespace fs = std::filesystem;

// Compared as text with the result of oidText, so it has to stay in dotted form.
constexpr std::string_view kRsaEncryptionOid = "1.2.840.113549.1.1.1";

constexpr std::string_view kEncryptedPemMessage =
    "Encrypted PEM private keys require passphrase decryption (not yet supported) — re-save without a "
    "passphrase or convert with: ssh-keygen -p -o -f <key>";
constexpr std::string_view kUnsupportedTypeMessage =
    "Unsupported private key type — only RSA and Ed25519 keys are supported";

// Splits at each '\n' and trims every piece. The loop runs while start <= size, so text ending in
// a newline yields a final empty line and empty text yields one empty line; callers skip empty
// lines. The results are views into the caller's text, not copies.
std::vector<std::string_view> trimmedLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(trimAsciiSpace(text.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

bool isWordChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

/// A PEM header line: one or more word characters or "-" followed by ":".
bool isHeaderLine(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (isWordChar(line[i]) || line[i] == '-')) ++i;
  return i > 0 && i < line.size() && line[i] == ':';
}

bool contains(std::string_view text, std::string_view what) {
  return text.find(what) != std::string_view::npos;
}

// ---- A small DER reader: enough for RSAPrivateKey and PrivateKeyInfo ----

class DerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whole identifier octets, compared as they stand: 0x30 and 0x31 already include the constructed
// bit 0x20.
constexpr std::uint8_t kTagInteger = 0x02;
constexpr std::uint8_t kTagOctetString = 0x04;
constexpr std::uint8_t kTagObjectIdentifier = 0x06;
constexpr std::uint8_t kTagSequence = 0x30;
constexpr std::uint8_t kTagSet = 0x31;
// Bounds the mutual recursion of readDerElement and readDerChildren, so that deeply nested input
// ends in a DerError instead of exhausting the stack.
constexpr int kMaxDerDepth = 16;

// One parsed element. The content is a view into the buffer given to parseDer, and for a SEQUENCE
// or SET it covers the same bytes that the children were read from.
struct DerElement {
  std::uint8_t tag = 0;
  ByteView content;
  std::vector<DerElement> children;  // for SEQUENCE and SET
};

// Declared ahead because it and readDerChildren call each other.
DerElement readDerElement(ByteView bytes, std::size_t& position, int depth);

std::vector<DerElement> readDerChildren(ByteView content, int depth) {
  if (depth > kMaxDerDepth) throw DerError("nesting too deep");
  std::vector<DerElement> children;
  std::size_t position = 0;
  while (position < content.size()) children.push_back(readDerElement(content, position, depth));
  return children;
}

// Reads the element at position and leaves position just past it, which is how readDerChildren
// walks along siblings. The bounds are those of the bytes passed in, so a child cannot reach
// beyond its parent's content.
DerElement readDerElement(ByteView bytes, std::size_t& position, int depth) {
  if (position + 2 > bytes.size())
    throw DerError("truncated element header at offset " + std::to_string(position));
  DerElement element;
  element.tag = bytes[position++];
  // Low five bits all set announce a tag number continued in further bytes, which this reader does
  // not handle.
  if ((element.tag & 0x1F) == 0x1F) throw DerError("unsupported multi-byte tag");
  std::size_t length = bytes[position++];
  if (length == 0x80) throw DerError("indefinite length is not allowed in DER");
  // Long form: the low seven bits count the length bytes that follow, highest first. For example
  // 82 01 0A has count 2 and gives (1 << 8) | 10 = 266.
  if (length > 0x80) {
    std::size_t count = length & 0x7F;
    if (count > 4) throw DerError("length field too long");
    if (position + count > bytes.size()) throw DerError("truncated length field");
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | bytes[position++];
  }
  // Position is at most bytes.size() here, so the subtraction cannot wrap, while position + length
  // could with a large length where size_t is 32 bits.
  if (length > bytes.size() - position) {
    throw DerError("element length " + std::to_string(length) + " exceeds the " +
                   std::to_string(bytes.size() - position) + " bytes available");
  }
  element.content = bytes.subspan(position, length);
  position += length;
  if (element.tag == kTagSequence || element.tag == kTagSet)
    element.children = readDerChildren(element.content, depth + 1);
  return element;
}

// Depth starts at 0 for the outermost element and grows by one for each SEQUENCE or SET entered.
DerElement parseDer(ByteView der) {
  std::size_t position = 0;
  return readDerElement(der, position, 0);
}

/// The dotted text of an OBJECT IDENTIFIER's content.
std::string oidText(ByteView content) {
  if (content.empty()) throw DerError("empty OBJECT IDENTIFIER");
  // Each arc is written in base 128, seven bits per byte, with the high bit set on all but its
  // last byte. For example 86 48 becomes (6 << 7) | 72 = 840.
  std::vector<std::uint64_t> arcs;
  std::uint64_t value = 0;
  bool pending = false;
  for (std::uint8_t byte : content) {
    // Tested before the shift, which would otherwise push set bits off the top and turn an
    // oversized arc into a wrong small one.
    if (value > (UINT64_MAX >> 7)) throw DerError("OBJECT IDENTIFIER arc too large");
    value = (value << 7) | (byte & 0x7F);
    pending = true;
    if ((byte & 0x80) == 0) {
      arcs.push_back(value);
      value = 0;
      pending = false;
    }
  }
  if (pending) throw DerError("truncated OBJECT IDENTIFIER");
  std::string text;
  // The first encoded value packs two arcs as 40 * first + second, so 42 becomes "1.2". From 80
  // upwards the first arc is always 2, since its second arc may exceed 39. Content that is not
  // empty and not truncated has at least one arc, so arcs[0] exists.
  std::uint64_t first = arcs[0];
  if (first < 40) {
    text = "0." + std::to_string(first);
  } else if (first < 80) {
    text = "1." + std::to_string(first - 40);
  } else {
    text = "2." + std::to_string(first - 80);
  }
  for (std::size_t i = 1; i < arcs.size(); ++i) text += "." + std::to_string(arcs[i]);
  return text;
}

// ---- OpenSSH format ----

std::unique_ptr<SSHKeyPair> readEd25519(SSHReader& section) {
  // Fields must be read in their stored order: public key, private part, comment. The private part
  // is the 32-byte seed followed by a second copy of the public key.
  Bytes publicKey = section.readString();
  const SecretBytes privatePart(section.readString());
  std::string comment = section.readUtf8String();
  if (publicKey.size() != ed25519::kPublicKeySize) {
    throw SSHKeyException("Invalid Ed25519 public key in OpenSSH private key (" +
                          std::to_string(publicKey.size()) + " bytes, expected 32)");
  }
  if (privatePart.size() != ed25519::kSeedSize + ed25519::kPublicKeySize) {
    throw SSHKeyException("Invalid Ed25519 private key in OpenSSH private key (" +
                          std::to_string(privatePart.size()) + " bytes, expected 64)");
  }
  SecretArray<ed25519::kSeedSize> seed;
  Ed25519KeyPair::PublicKeyBytes stored{};
  std::copy_n(privatePart.begin(), seed.size(), seed.begin());
  std::copy_n(publicKey.begin(), stored.size(), stored.begin());
  // The size checks above keep both this range and the copies before it inside their buffers.
  if (!std::equal(stored.begin(), stored.end(), privatePart.begin() + seed.size())) {
    throw SSHKeyException(
        "Inconsistent Ed25519 key in OpenSSH private key: the private part does not end with the public key");
  }
  // Derives the public key from the seed again, because two matching stored copies do not prove
  // that they belong to this seed.
  if (ed25519::derivePublicKey(seed) != stored) {
    throw SSHKeyException(
        "Inconsistent Ed25519 key in OpenSSH private key: the public key does not belong to the private "
        "seed");
  }
  return std::make_unique<Ed25519KeyPair>(seed, stored, std::move(comment));
}

std::unique_ptr<SSHKeyPair> readRsa(SSHReader& section) {
  BigInt n = section.readMpint();
  BigInt e = section.readMpint();
  BigInt d = section.readMpint();
  // The value is dropped, but the read is needed to move the reader on to p.
  section.readMpint();  // iqmp: recomputed from p and q
  BigInt p = section.readMpint();
  BigInt q = section.readMpint();
  std::string comment = section.readUtf8String();
  return std::make_unique<RsaKeyPair>(std::move(n), std::move(e), std::move(d), std::move(p), std::move(q),
                                      std::move(comment));
}

}  // namespace

// ---- KeyPermissionCheck ----

std::optional<std::string> KeyPermissionCheck::insecureMode(const fs::path& file) {
  // Follows symbolic links, so the mode judged is that of the target. A failing stat gives
  // nullopt, the same answer as for a private file, so callers must test for existence themselves.
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return std::nullopt;
  // Any group or other bit counts: 0644 & 0077 leaves 0044 and is reported as "0644", while 0600
  // leaves 0 and passes.
  if ((status.st_mode & 0077) == 0) return std::nullopt;
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(status.st_mode & 0777));
  return std::string(text);
}

std::optional<std::string> KeyPermissionCheck::checkPermissions(const fs::path& file) {
  std::optional<std::string> mode = insecureMode(file);
  if (!mode) return std::nullopt;
  return "Unprotected private key file: permissions " + *mode + " on '" + file.string() +
         "' are too open — it must not be readable by group or others. Fix it with:  chmod 600 " +
         file.string();
}

void KeyPermissionCheck::assertSecure(const fs::path& file) {
  std::optional<std::string> mode = insecureMode(file);
  if (!mode) return;
  throw SSHKeyPermissionException(*checkPermissions(file), file, *mode);
}

void KeyPermissionCheck::fixPermissions(const fs::path& file) {
  std::error_code ec;
  // A missing file is left alone without an error.
  if (!fs::exists(file, ec)) return;
  try {
    changeFileMode(file, 0600);
  } catch (const fs::filesystem_error& error) {
    throw SSHKeyException("Failed to change permissions of " + file.string() + ": " + error.code().message());
  }
}

// ---- PEM and DER ----

namespace detail {

Bytes pemBody(std::string_view text, std::string_view label) {
  std::string joined;
  for (std::string_view line : trimmedLines(text)) {
    // Drops armour lines and "Name: value" headers. A base64 line cannot be mistaken for a header,
    // since ':' is not in that alphabet.
    if (line.empty() || line.starts_with("-----") || isHeaderLine(line)) continue;
    joined += line;
  }
  try {
    return base64Decode(joined);
  } catch (const FormatException& error) {
    throw SSHKeyException("Failed to base64-decode " + std::string(label) + " PEM body: " + error.message());
  }
}

std::unique_ptr<RsaKeyPair> rsaFromPkcs1Der(ByteView der) {
  DerElement top;
  try {
    top = parseDer(der);
  } catch (const DerError& error) {
    throw SSHKeyException(std::string("Invalid PKCS#1 RSA private key DER: ") + error.what());
  }
  if (top.tag != kTagSequence)
    throw SSHKeyException("Invalid PKCS#1 RSA private key DER: expected a SEQUENCE");
  // Child 0 is the version and children 1 to 5 are n, e, d, p and q, so at least six are needed.
  // The CRT values that follow them are not read.
  if (top.children.size() <= 5) throw SSHKeyException("Malformed PKCS#1 RSA private key (too few fields)");
  std::vector<BigInt> numbers;
  for (std::size_t i = 1; i <= 5; ++i) {
    const DerElement& element = top.children[i];
    if (element.tag != kTagInteger) throw SSHKeyException("Malformed PKCS#1 RSA private key (null integer)");
    // DER integers are signed, so a positive number with its top bit set carries a leading zero
    // byte, and the conversion has to honour that.
    numbers.push_back(BigInt::fromTwosComplement(element.content));
  }
  return std::make_unique<RsaKeyPair>(std::move(numbers[0]), std::move(numbers[1]), std::move(numbers[2]),
                                      std::move(numbers[3]), std::move(numbers[4]));
}

std::unique_ptr<RsaKeyPair> rsaFromPkcs8Der(ByteView der) {
  DerElement top;
  try {
    top = parseDer(der);
  } catch (const DerError& error) {
    throw SSHKeyException(std::string("Invalid PKCS#8 private key DER: ") + error.what());
  }
  // The three children used are the version, the algorithm identifier and the octet string holding
  // the key.
  if (top.tag != kTagSequence || top.children.size() <= 2)
    throw SSHKeyException("Malformed PKCS#8 private key");
  const DerElement& algorithm = top.children[1];
  if (algorithm.tag == kTagSequence && !algorithm.children.empty() &&
      algorithm.children[0].tag == kTagObjectIdentifier) {
    std::string oid;
    try {
      oid = oidText(algorithm.children[0].content);
    } catch (const DerError& error) {
      throw SSHKeyException(std::string("Invalid PKCS#8 private key DER: ") + error.what());
    }
    if (oid != kRsaEncryptionOid) {
      throw SSHKeyException("Unsupported PKCS#8 key algorithm (OID " + oid + "); only RSA is supported");
    }
  }
  const DerElement& keyOctets = top.children[2];
  if (keyOctets.tag != kTagOctetString)
    throw SSHKeyException("Malformed PKCS#8 private key (missing key octets)");
  // The octets are themselves a complete PKCS#1 structure, and its errors already arrive as
  // SSHKeyException with their own wording.
  return rsaFromPkcs1Der(keyOctets.content);
}

}  // namespace detail

// ---- SSHKeyPair readers ----

std::unique_ptr<SSHKeyPair> SSHKeyPair::fromPrivateKey(std::string_view text) {
  if (contains(text, "BEGIN OPENSSH PRIVATE KEY")) return fromOpenSSHPrivateKey(text);
  // Must come before the RSA branch: a traditional encrypted PEM has the same BEGIN RSA line and
  // differs by these headers. pemBody would skip them and the ciphertext would be parsed as DER.
  if (contains(text, "BEGIN ENCRYPTED PRIVATE KEY") || contains(text, "Proc-Type:") ||
      contains(text, "DEK-Info:")) {
    throw SSHKeyException(std::string(kEncryptedPemMessage));
  }
  if (contains(text, "BEGIN RSA PRIVATE KEY")) {
    Bytes der = detail::pemBody(text, "RSA PRIVATE KEY");
    auto pair = detail::rsaFromPkcs1Der(der);
    // OPENSSL_cleanse is used because the compiler may drop a plain memset on a buffer that is
    // about to be freed.
    OPENSSL_cleanse(der.data(), der.size());
    return pair;
  }
  if (contains(text, "BEGIN PRIVATE KEY")) {
    Bytes der = detail::pemBody(text, "PRIVATE KEY");
    auto pair = detail::rsaFromPkcs8Der(der);
    OPENSSL_cleanse(der.data(), der.size());
    return pair;
  }
  if (contains(text, "BEGIN EC PRIVATE KEY") || contains(text, "BEGIN DSA PRIVATE KEY")) {
    throw SSHKeyException(std::string(kUnsupportedTypeMessage));
  }
  // Text without a known marker is tried as OpenSSH, so a bare base64 body with no armour lines
  // can be read too.
  return fromOpenSSHPrivateKey(text);
}

std::unique_ptr<SSHKeyPair> SSHKeyPair::fromFileSync(const fs::path& file) {
  std::error_code ec;
  // Comes before assertSecure, which lets a missing file pass without complaint.
  if (!fs::exists(file, ec)) throw SSHKeyException("Key file does not exist: " + file.string());
  // Runs before the file is opened, so a key with too open a mode is refused without its content
  // being read.
  KeyPermissionCheck::assertSecure(file);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw SSHKeyException("Failed to read key file: " + file.string());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw SSHKeyException("Failed to read key file: " + file.string());
  try {
    auto pair = fromPrivateKey(text);
    OPENSSL_cleanse(text.data(), text.size());
    return pair;
  } catch (...) {
    OPENSSL_cleanse(text.data(), text.size());
    throw;
  }
}

std::unique_ptr<SSHKeyPair> SSHKeyPair::fromOpenSSHPrivateKey(std::string_view text) {
  std::string joined;
  for (std::string_view line : trimmedLines(text)) {
    if (line.empty() || line.starts_with("-----")) continue;
    joined += line;
  }
  SecretBytes body;
  try {
    body = SecretBytes(base64Decode(joined));
  } catch (const FormatException& error) {
    throw SSHKeyException("Failed to base64 decode OpenSSH private key: " + error.message());
  }

  // The size is tested first because first() requires that many bytes to be present.
  if (body.size() < kOpenSSHKeyMagic.size() ||
      toText(ByteView(body).first(kOpenSSHKeyMagic.size())) != kOpenSSHKeyMagic) {
    throw SSHKeyException("Invalid OpenSSH private key header magic");
  }
  SSHReader reader(ByteView(body).subspan(kOpenSSHKeyMagic.size()));
  std::string cipherName = reader.readUtf8String();
  reader.readString();  // kdf name
  reader.readString();  // kdf options
  // At least one key must be announced; the code below reads the first public blob and the first
  // private entry.
  if (reader.readUint32() < 1) throw SSHKeyException("OpenSSH key contains no keys");
  Bytes publicBlob = reader.readString();
  const SecretBytes privateSection(reader.readString());
  // The private section was read above as an opaque string, so an encrypted key is turned down
  // here before anything inside it is interpreted.
  if (cipherName != "none") {
    throw SSHKeyException("Encrypted private keys (cipher: " + cipherName +
                          ") require passphrase decryption");
  }

  SSHReader section(privateSection);
  // The format stores the same number twice at the start of the private section, so a difference
  // means the section is damaged or was not decrypted properly.
  std::uint32_t check1 = section.readUint32();
  std::uint32_t check2 = section.readUint32();
  if (check1 != check2)
    throw SSHKeyException("OpenSSH private key integrity check failed (checkint mismatch)");
  std::string type = section.readUtf8String();
  std::unique_ptr<SSHKeyPair> pair;
  if (type == "ssh-ed25519") {
    pair = readEd25519(section);
  } else if (type == "ssh-rsa") {
    pair = readRsa(section);
  } else {
    throw SSHKeyException("Unsupported key type in OpenSSH private key: " + type);
  }
  // Ties the public blob outside the private section to the key read from inside it; the two are
  // stored separately and could disagree.
  if (pair->publicKey()->blob() != publicBlob) {
    throw SSHKeyException("Inconsistent OpenSSH private key: the public key does not match the private key");
  }
  return pair;
}

}  // namespace trel
