/*
 * Checks the wire encoding that SSHReader and SSHWriter share, from plain integers and strings to
 * name lists and signed mpints. Valid values go through a writer, are compared with known bytes or
 * read back, while hand-written hex drives the reader into input that is malformed or not in its
 * shortest form. The bounds tests also fix the rule that a failed read leaves the position where
 * it was, so a caller can still read the same bytes another way.
 */
#include "protocol/buffer.h"

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "support/expect_throws.h"

namespace trel {
namespace {

TEST(SSHReaderTest, ReadsUnsignedUint32AndBooleans) {
  Bytes data = fromHex("ffffffff 00 02 80");
  SSHReader reader(data);
  EXPECT_EQ(reader.readUint32(), 4294967295u);
  EXPECT_FALSE(reader.readBool());
  // The byte read here is 2, so a reader that compared with 1 would fail: a nonzero byte counts as
  // true.
  EXPECT_TRUE(reader.readBool());
  EXPECT_EQ(reader.readByte(), 0x80);
  EXPECT_FALSE(reader.hasRemaining());
}

TEST(SSHReaderTest, BoundsCheckNamesRequestedAndAvailableAndKeepsPosition) {
  Bytes data = fromHex("01 02 03");
  SSHReader reader(data);
  testing::expectThrowsWithMessage<SSHBufferException>(
      [&] { return reader.readUint32(); },
      "SSHBufferException: Unexpected end of buffer: requested 4 bytes, available 3");
  EXPECT_EQ(reader.position(), 0u);
  EXPECT_EQ(reader.readRawBytes(3), data);
  // Asking for zero bytes at the very end is valid and must not trip the bounds check.
  EXPECT_TRUE(reader.readRawBytes(0).empty());
}

TEST(SSHReaderTest, StringWhoseLengthOverrunsLeavesReaderUnchanged) {
  Bytes data = fromHex("ffffffff 61");
  SSHReader reader(data);
  // The length field itself is readable, but it claims 4294967295 bytes with one left. The reader
  // has to take back those four bytes as well, and its check must not wrap around when adding such
  // a length.
  EXPECT_THROW(reader.readString(), SSHBufferException);
  EXPECT_EQ(reader.position(), 0u);
}

TEST(SSHReaderTest, NameLists) {
  // An empty string is a list of no names, yet "," is two empty names, since n commas separate n +
  // 1 names.
  struct Case {
    const char* text;
    std::vector<std::string> names;
  } cases[] = {
      {"", {}},
      {"a,", {"a", ""}},
      {"a,,b", {"a", "", "b"}},
      {"curve25519-sha256", {"curve25519-sha256"}},
      {",", {"", ""}},
  };
  for (const auto& c : cases) {
    SSHWriter w;
    w.writeUtf8String(c.text);
    SSHReader reader(w.toBytes());
    EXPECT_EQ(reader.readNameList(), c.names) << c.text;
    SSHWriter again;
    again.writeNameList(c.names);
    EXPECT_EQ(again.toBytes(), w.toBytes()) << c.text;
  }
}

TEST(SSHReaderTest, Utf8IsStrict) {
  // In order: overlong forms of two and three bytes, a surrogate (U+D800), a value above U+10FFFF,
  // a byte that can't start a character, and two sequences cut short.
  const char* bad[] = {"c0 af", "e0 80 af", "ed a0 80", "f4 90 80 80", "ff", "c3", "e2 82"};
  for (const char* hex : bad) {
    SSHWriter w;
    // writeString takes raw bytes, so the bad sequence reaches the reader unchanged.
    w.writeString(fromHex(hex));
    SSHReader reader(w.toBytes());
    EXPECT_THROW(reader.readUtf8String(), FormatException) << hex;
  }
  SSHWriter w;
  w.writeUtf8String("h\xc3\xa9llo \xf0\x9f\x98\x80");
  SSHReader reader(w.toBytes());
  EXPECT_EQ(reader.readUtf8String(), "h\xc3\xa9llo \xf0\x9f\x98\x80");
}

TEST(SSHMpintTest, KnownEncodings) {
  // Values are big-endian two's complement in the fewest bytes. 128 needs a leading 00 because 80
  // alone is -128, and -129 is ff7f: 65407 - 65536.
  struct Case {
    const char* value;
    const char* wire;
  } cases[] = {
      {"0", "00000000"},
      {"1", "00000001 01"},
      {"127", "00000001 7f"},
      {"128", "00000002 0080"},
      {"255", "00000002 00ff"},
      {"-1", "00000001 ff"},
      {"-128", "00000001 80"},
      {"-129", "00000002 ff7f"},
      {"-256", "00000002 ff00"},
      {"-32768", "00000002 8000"},
      {"-32769", "00000003 ff7fff"},
      {"9a378f9b2e332a7", "00000008 09a378f9b2e332a7"},
  };
  for (const auto& c : cases) {
    std::string v = c.value;
    // Length picks the base: the longest decimal entry, "-32769", has six characters, so anything
    // over eight is hex.
    BigInt value = v.size() > 8 ? BigInt::fromHex(v) : BigInt::fromDecimal(v);
    SSHWriter w;
    w.writeMpint(value);
    EXPECT_EQ(toHex(w.toBytes()), toHex(fromHex(c.wire))) << c.value;
    SSHReader reader(w.toBytes());
    EXPECT_EQ(reader.readMpint(), value) << c.value;
  }
}

TEST(SSHMpintTest, ReaderAcceptsLeadingZerosAndNegativeForms) {
  struct Case {
    const char* wire;
    std::int64_t value;
  } cases[] = {
      {"00000001 80", -128}, {"00000002 0080", 128}, {"00000003 000080", 128}, {"00000002 ffff", -1}};
  for (const auto& c : cases) {
    Bytes data = fromHex(c.wire);
    SSHReader reader(data);
    EXPECT_EQ(reader.readMpint(), BigInt(c.value)) << c.wire;
  }
}

TEST(SSHMpintTest, LargeValuesRoundTrip) {
  BigInt big = BigInt::fromHex(std::string(512, 'f'));  // 2^2048 - 1
  for (const BigInt& value : {big, -big, BigInt(-1)}) {
    SSHWriter w;
    w.writeMpint(value);
    SSHReader reader(w.toBytes());
    EXPECT_EQ(reader.readMpint(), value);
  }
  SSHWriter w;
  w.writeMpint(big);
  EXPECT_EQ(w.size(), 4u + 257u);  // a zero byte in front of the top-bit-set magnitude
}

TEST(SSHWriterTest, WritesEveryType) {
  SSHWriter w;
  // writeByte keeps the low eight bits, so 0x1ff comes out as ff.
  w.writeByte(0x1ff)
      .writeBool(true)
      .writeBool(false)
      .writeUint32(0x01020304)
      .writeUtf8String("ab")
      .writeNameList({});
  EXPECT_EQ(toHex(w.toBytes()), "ff01000102030400000002616200000000");
}

}  // namespace
}  // namespace trel
