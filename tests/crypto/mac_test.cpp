/*
 * Checks SSH packet MACs against the openssl command-line tool, which computes the same HMAC over
 * the sequence number followed by the packet. One table of algorithms drives both the agreement
 * test and the rejection test. The remaining tests cover the "none" algorithm, unsupported names
 * and a key that is too short. Inputs come from a fixed pattern, so failures repeat exactly.
 */
#include "crypto/mac.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/exception.h"
#include "protocol/buffer.h"
#include "support/expect_throws.h"
#include "support/process.h"

namespace trel {
namespace {

// Repeatable filler that wraps modulo 256. With seed 1, byte 1 is 54, byte 4 is 1 + 212 + 1 = 214,
// and byte 5 is 267 - 256 = 11.
Bytes macInput(std::size_t count, std::uint8_t seed) {
  Bytes out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 53 + (i >> 2));
  return out;
}

/// What `openssl dgst -mac HMAC` gives over uint32 sequence number || packet.
Bytes opensslHmac(const std::string& digest, ByteView key, std::uint32_t sequenceNumber, ByteView packet) {
  SSHWriter input;
  input.writeUint32(sequenceNumber).writeRawBytes(packet);
  // The key goes in as hex because it holds arbitrary bytes, and -binary returns the raw digest
  // instead of printed text.
  return toBytes(testing::runChecked(
      {"openssl", "dgst", "-" + digest, "-mac", "HMAC", "-macopt", "hexkey:" + toHex(key), "-binary"},
      toText(input.toBytes())));
}

struct MacCase {
  const char* name;
  const char* digest;
  // Serves as both key length and digest length, which are equal for each algorithm in the table.
  std::size_t length;
};

const MacCase kMacCases[] = {
    {"hmac-sha2-256", "sha256", 32},
    {"hmac-sha2-512", "sha512", 64},
    {"hmac-sha1", "sha1", 20},
};

TEST(SSHMacTest, AgreesWithOpensslForEveryPacketWithTheLeadingKeyBytes) {
  Bytes keyMaterial = macInput(100, 0x3c);  // more than any algorithm uses
  Bytes first = macInput(44, 1);
  Bytes second = macInput(1000, 2);
  for (const auto& c : kMacCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SSHMac::getKeyLength(c.name), c.length);
    // The tool gets only the first c.length bytes while fromAlgorithm gets all 100, so equal
    // digests show that the surplus is ignored.
    ByteView key(keyMaterial.data(), c.length);
    auto mac = SSHMac::fromAlgorithm(c.name, keyMaterial);
    EXPECT_EQ(mac->digestLength(), c.length);
    // One keyed object serves packet after packet.
    Bytes expectedFirst = opensslHmac(c.digest, key, 0xdeadbeef, first);
    Bytes expectedSecond = opensslHmac(c.digest, key, 7, second);
    ASSERT_EQ(expectedFirst.size(), c.length);
    EXPECT_EQ(mac->compute(0xdeadbeef, first), expectedFirst);
    EXPECT_EQ(mac->compute(7, second), expectedSecond);
    // Repeating the first packet after another one shows that no hash state carries over between
    // calls.
    EXPECT_EQ(mac->compute(0xdeadbeef, first), expectedFirst);
    EXPECT_TRUE(mac->verify(7, second, expectedSecond));
  }
}

TEST(SSHMacTest, VerifyRejectsAnyDifferenceAndWrongLengths) {
  Bytes key = macInput(64, 9);
  Bytes packet = macInput(64, 4);
  for (const auto& c : kMacCases) {
    SCOPED_TRACE(c.name);
    auto mac = SSHMac::fromAlgorithm(c.name, key);
    Bytes good = mac->compute(3, packet);
    EXPECT_TRUE(mac->verify(3, packet, good));
    // The packet and digest are unchanged here; only the sequence number differs, and that alone
    // must break the match.
    EXPECT_FALSE(mac->verify(4, packet, good));
    // First, middle and last byte, for example 0, 10 and 19 of a 20-byte digest, so a comparison
    // that stops early is noticed.
    for (std::size_t i : {std::size_t{0}, good.size() / 2, good.size() - 1}) {
      Bytes bad = good;
      bad[i] ^= 0x01;
      EXPECT_FALSE(mac->verify(3, packet, bad)) << "byte " << i;
    }
    EXPECT_FALSE(mac->verify(3, packet, ByteView(good).first(good.size() - 1)));
    Bytes longer = good;
    longer.push_back(0);
    EXPECT_FALSE(mac->verify(3, packet, longer));
    EXPECT_FALSE(mac->verify(3, packet, {}));
  }
}

TEST(SSHMacTest, NoneMacHasNoBytes) {
  auto mac = SSHMac::fromAlgorithm("none", {});
  EXPECT_EQ(mac->digestLength(), 0u);
  EXPECT_EQ(SSHMac::getKeyLength("none"), 0u);
  EXPECT_TRUE(mac->compute(1, macInput(10, 0)).empty());
  EXPECT_TRUE(mac->verify(1, macInput(10, 0), {}));
  // One zero byte is still a surplus byte: with no MAC, only an empty one matches.
  EXPECT_FALSE(mac->verify(1, macInput(10, 0), Bytes{0}));
}

TEST(SSHMacTest, UnsupportedNamesFail) {
  // Names must match exactly, including case and suffix, and both entry points have to report the
  // same message.
  for (std::string name : {"hmac-md5", "hmac-sha2-256-etm@openssh.com", "HMAC-SHA1", ""}) {
    const std::string message = "Unsupported operation: Unsupported MAC algorithm: " + name;
    testing::expectThrowsWithMessage<UnsupportedOperationException>(
        [&] { return SSHMac::fromAlgorithm(name, macInput(64, 0)); }, message);
    testing::expectThrowsWithMessage<UnsupportedOperationException>(
        [&] { return SSHMac::getKeyLength(name); }, message);
  }
}

TEST(SSHMacTest, ShortKeyIsRefused) {
  // One byte less than the 64 that hmac-sha2-512 needs.
  EXPECT_THROW(SSHMac::fromAlgorithm("hmac-sha2-512", macInput(63, 0)), std::invalid_argument);
}

}  // namespace
}  // namespace trel
