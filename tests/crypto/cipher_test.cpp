/*
 * Checks the SSH packet ciphers against the openssl command line tool, which must be installed for
 * the comparison cases to run. Key, IV and data come from a fixed pattern, so a failure can be
 * repeated. A cipher object keeps its mode state between calls, so the tests feed the same data
 * whole and in pieces and expect equal output. The remaining cases cover the none cipher, the
 * length tables and the refusal of bad names, lengths and keys.
 */
#include "crypto/cipher.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/exception.h"
#include "support/expect_throws.h"
#include "support/process.h"

namespace trel {
namespace {

/// `count` bytes of a fixed pattern that differs per seed.
Bytes pattern(std::size_t count, std::uint8_t seed) {
  Bytes out(count);
  // The sum is formed in size_t and the cast keeps its low eight bits. With seed 0x11, index 8
  // gives 17 + 296 + 1 = 314, stored as 58.
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 37 + (i >> 3));
  return out;
}

/// What `openssl enc` gives for the same cipher, key, IV and data.
Bytes opensslEnc(const std::string& evpName, bool decrypt, ByteView key, ByteView iv, ByteView data) {
  std::vector<std::string> argv = {"openssl", "enc", "-" + evpName};
  if (decrypt) argv.push_back("-d");
  // Without -nopad, openssl would add a padding block to CBC output, and the 96 bytes of data
  // would come back as 112. The SSH ciphers add none.
  for (const std::string& arg :
       {std::string("-K"), toHex(key), std::string("-iv"), toHex(iv), std::string("-nopad")}) {
    argv.push_back(arg);
  }
  return toBytes(testing::runChecked(argv, toText(data)));
}

struct CipherCase {
  const char* name;
  const char* evpName;
  std::size_t keyLength;
  // True when the mode accepts pieces that aren't whole blocks, which selects the split sizes
  // below.
  bool ctr;
};

const CipherCase kCases[] = {
    {"aes128-ctr", "aes-128-ctr", 16, true},  {"aes192-ctr", "aes-192-ctr", 24, true},
    {"aes256-ctr", "aes-256-ctr", 32, true},  {"aes128-cbc", "aes-128-cbc", 16, false},
    {"aes256-cbc", "aes-256-cbc", 32, false},
};

TEST(SSHCipherTest, AgreesWithOpensslAcrossCallsAndUsesLeadingKeyAndIvBytes) {
  // Longer key and IV material than needed: only the leading bytes count.
  Bytes keyMaterial = pattern(64, 0x11);
  Bytes ivMaterial = pattern(32, 0x77);
  // The low 64 counter bits are all ones so the counter must carry into the upper half.
  Bytes carryIv = fromHex("0102030405060708 ffffffffffffffff");
  Bytes data = pattern(96, 0x42);
  for (const auto& c : kCases) {
    for (const Bytes& iv : {ivMaterial, carryIv}) {
      SCOPED_TRACE(std::string(c.name) + " iv " + toHex(iv));
      // openssl gets exactly the bytes the cipher should use, while create receives the longer
      // material. Equal output shows that the surplus is ignored.
      ByteView key(keyMaterial.data(), c.keyLength);
      ByteView iv16(iv.data(), 16);
      Bytes expected = opensslEnc(c.evpName, false, key, iv16, data);
      ASSERT_EQ(expected.size(), data.size());

      auto oneShot = SSHCipher::create(c.name, true, iv, keyMaterial);
      EXPECT_EQ(oneShot->blockSize(), 16u);
      EXPECT_EQ(oneShot->encrypt(data), expected);

      // The mode state carries over between calls: packets of 16+48 and 32
      // bytes (and, for CTR, pieces that are not whole blocks) chain exactly.
      std::vector<std::size_t> splits =
          c.ctr ? std::vector<std::size_t>{10, 22, 1, 15, 48} : std::vector<std::size_t>{16, 48, 32};
      auto pieces = SSHCipher::create(c.name, true, iv, keyMaterial);
      Bytes chained;
      std::size_t offset = 0;
      for (std::size_t n : splits) {
        append(chained, pieces->encrypt(ByteView(data).subspan(offset, n)));
        offset += n;
      }
      // Both split lists must add up to 96, or the comparison would cover only part of the data.
      ASSERT_EQ(offset, data.size());
      EXPECT_EQ(chained, expected);

      // Decryption, also in place and in pieces.
      auto decryptor = SSHCipher::create(c.name, false, iv, keyMaterial);
      Bytes inPlace = expected;
      std::span<std::uint8_t> all(inPlace);
      // Input and output are the same memory. In CBC each block needs the previous ciphertext
      // block, so the cipher has to keep that before overwriting it. The second call depends on
      // the state left by the first.
      decryptor->decryptTo(all.first(32), all.first(32));
      decryptor->decryptTo(all.subspan(32), all.subspan(32));
      EXPECT_EQ(inPlace, data);
      EXPECT_EQ(opensslEnc(c.evpName, true, key, iv16, expected), data);
    }
  }
}

// 37 bytes are two blocks and five bytes. After a call with 10 bytes, six bytes of that block's
// key stream are unused, and the next call must start with them: 6 + 16 makes its 22.
TEST(SSHCipherTest, CounterModeTakesAnyLengthAndTenThenTwentyTwoEqualsThirtyTwo) {
  Bytes key = pattern(16, 3);
  Bytes iv = pattern(16, 9);
  Bytes data = pattern(37, 5);
  Bytes expected = opensslEnc("aes-128-ctr", false, key, iv, data);
  EXPECT_EQ(SSHCipher::create("aes128-ctr", true, iv, key)->encrypt(data), expected);

  auto split = SSHCipher::create("aes128-ctr", true, iv, key);
  Bytes first = split->encrypt(ByteView(data).first(10));
  Bytes second = split->encrypt(ByteView(data).subspan(10, 22));
  append(first, second);
  EXPECT_EQ(first, Bytes(expected.begin(), expected.begin() + 32));
}

// The lengths lie on either side of one block and just past two. A partial block is refused in
// both directions, not padded or held back for the next call.
TEST(SSHCipherTest, CbcRefusesPartialBlocks) {
  Bytes key = pattern(32, 1);
  Bytes iv = pattern(16, 2);
  for (bool forEncryption : {true, false}) {
    auto cipher = SSHCipher::create("aes256-cbc", forEncryption, iv, key);
    for (std::size_t length : {1u, 15u, 17u, 33u}) {
      testing::expectThrowsWithMessage<std::invalid_argument>(
          [&] {
            return forEncryption ? cipher->encrypt(pattern(length, 0)) : cipher->decrypt(pattern(length, 0));
          },
          "Data length (" + std::to_string(length) + ") must be a multiple of blockSize (16)");
    }
    // Zero is a multiple of the block size, so empty input is accepted, even after the refused
    // calls.
    EXPECT_TRUE(cipher->encrypt({}).empty());
  }
}

// No key or IV is needed. The block size is 8, yet 21 bytes pass, since nothing is processed in
// blocks.
TEST(SSHCipherTest, NoneCipherPassesDataUnchanged) {
  auto cipher = SSHCipher::create("none", true, {}, {});
  EXPECT_EQ(cipher->blockSize(), 8u);
  EXPECT_TRUE(cipher->isNone());
  Bytes data = pattern(21, 8);
  EXPECT_EQ(cipher->encrypt(data), data);
  EXPECT_EQ(cipher->decrypt(data), data);
}

// The key length is the bit count in the name divided by eight, so aes192 needs 24 bytes. The IV
// is one AES block of 16 bytes whatever the key size.
TEST(SSHCipherTest, KeyAndIvLengthTables) {
  struct Case {
    const char* name;
    std::size_t key;
    std::size_t iv;
  } cases[] = {
      {"aes128-ctr", 16, 16}, {"aes128-cbc", 16, 16}, {"aes192-ctr", 24, 16},
      {"aes256-ctr", 32, 16}, {"aes256-cbc", 32, 16}, {"none", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SSHCipher::getKeyLength(c.name), c.key) << c.name;
    EXPECT_EQ(SSHCipher::getIvLength(c.name), c.iv) << c.name;
  }
}

// Names must match exactly, including case. aes192-cbc is refused although aes192-ctr exists, so
// support goes by the full name and not by key size and mode separately.
TEST(SSHCipherTest, UnsupportedNamesFailEverywhere) {
  Bytes key = pattern(32, 0);
  Bytes iv = pattern(16, 0);
  for (std::string name : {"aes192-cbc", "3des-cbc", "AES128-CTR", "chacha20-poly1305@openssh.com", ""}) {
    const std::string message = "Unsupported operation: Unsupported cipher algorithm: " + name;
    // The default argument is evaluated at the call, so a failure can be reported at the line that
    // used this helper.
    auto expectUnsupported = [&](auto&& call, std::source_location where = std::source_location::current()) {
      testing::expectThrowsWithMessage<UnsupportedOperationException>(call, message, where);
    };
    expectUnsupported([&] { SSHCipher::create(name, true, iv, key); });
    expectUnsupported([&] { SSHCipher::getKeyLength(name); });
    expectUnsupported([&] { SSHCipher::getIvLength(name); });
  }
}

// Each call shortens just one input by a single byte, so the exception can be traced to that
// input.
TEST(SSHCipherTest, ShortKeyOrIvIsRefused) {
  EXPECT_THROW(SSHCipher::create("aes256-ctr", true, pattern(16, 0), pattern(31, 0)), std::invalid_argument);
  EXPECT_THROW(SSHCipher::create("aes128-cbc", true, pattern(15, 0), pattern(16, 0)), std::invalid_argument);
}

}  // namespace
}  // namespace trel
