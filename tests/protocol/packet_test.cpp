#include "protocol/packet.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/buffer.h"
#include "support/expect_throws.h"

namespace trel {
namespace {

Bytes pattern(std::size_t count, std::uint8_t seed) {
  Bytes out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 5));
  return out;
}

/// Cipher and MAC names with fixed keys, for one direction.
struct Suite {
  const char* cipher;
  const char* mac;
};

const Bytes kKey = pattern(64, 0xa1);
const Bytes kIv = pattern(16, 0x5e);
const Bytes kMacKey = pattern(64, 0x17);

void install(SSHPacketCodec& codec, Suite suite) {
  codec.setCipher(SSHCipher::create(suite.cipher, true, kIv, kKey));
  codec.setMac(SSHMac::fromAlgorithm(suite.mac, kMacKey));
}

void install(SSHPacketDecoder& decoder, Suite suite) {
  decoder.setCipher(SSHCipher::create(suite.cipher, false, kIv, kKey));
  decoder.setMac(SSHMac::fromAlgorithm(suite.mac, kMacKey));
}

/// Every payload the decoder yields for `wire` fed in chunks of `chunk` bytes (0: all at once).
std::vector<Bytes> decodeAll(SSHPacketDecoder& decoder, ByteView wire, std::size_t chunk) {
  std::vector<Bytes> out;
  std::size_t step = chunk == 0 ? wire.size() : chunk;
  for (std::size_t offset = 0; offset < wire.size(); offset += step) {
    decoder.addData(wire.subspan(offset, std::min(step, wire.size() - offset)));
    while (auto payload = decoder.nextPayload()) out.push_back(std::move(*payload));
  }
  return out;
}

/// Encrypts a hand-made clear packet and appends its MAC, as a peer would send it.
Bytes seal(Suite suite, std::uint32_t sequenceNumber, ByteView clear) {
  auto cipher = SSHCipher::create(suite.cipher, true, kIv, kKey);
  auto mac = SSHMac::fromAlgorithm(suite.mac, kMacKey);
  Bytes wire = cipher->encrypt(clear);
  append(wire, mac->compute(sequenceNumber, clear));
  return wire;
}

/// A clear packet with the given header fields and `bodyLength` bytes after them.
Bytes rawPacket(std::uint32_t packetLength, std::uint8_t padding, std::size_t bodyLength) {
  SSHWriter w;
  w.writeUint32(packetLength).writeByte(padding).writeRawBytes(pattern(bodyLength, 0x33));
  return std::move(w).toBytes();
}

std::string errorOf(SSHPacketDecoder& decoder, ByteView wire) {
  try {
    decoder.addData(wire);
    while (decoder.nextPayload()) {
    }
  } catch (const SSHPacketException& e) {
    return e.what();
  }
  return "";
}

const Suite kNone{"none", "none"};
const Suite kSuites[] = {
    {"none", "none"},
    {"aes128-ctr", "hmac-sha2-256"},
    {"aes192-ctr", "hmac-sha2-512"},
    {"aes256-ctr", "hmac-sha1"},
    {"aes128-cbc", "hmac-sha2-256"},
    {"aes256-cbc", "hmac-sha1"},
};

TEST(SSHPacketCodecTest, PacketSizesAndPadding) {
  struct Case {
    Suite suite;
    std::size_t payload;
    std::uint32_t packetLength;
    std::size_t wire;
  } cases[] = {
      {kNone, 1, 12, 16},                                  // padding 2 is below 4, so 10
      {kNone, 0, 12, 16},                                  // padding 11
      {kNone, 3, 12, 16},                                  // padding 8 - 0 = 8
      {kNone, 4, 12, 16},                                  // padding 7
      {kNone, 7, 12, 16},                                  // padding 4, the least allowed
      {kNone, 8, 20, 24},                                  // padding 3 is below 4, so 11
      {{"aes128-ctr", "hmac-sha2-256"}, 27, 44, 48 + 32},  // (27 + 5) mod 16 = 0: a whole block
      {{"aes128-ctr", "hmac-sha2-256"}, 0, 12, 16 + 32},
      {{"aes256-cbc", "hmac-sha2-512"}, 11, 28, 32 + 64},  // (11 + 5) mod 16 = 0: a whole block
      {{"aes256-cbc", "hmac-sha1"}, 32768, 32780, 32784 + 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.suite.cipher) + " payload " + std::to_string(c.payload));
    SSHPacketCodec codec;
    install(codec, c.suite);
    Bytes payload = pattern(c.payload, 1);
    Bytes wire = codec.encodePacket(payload);
    ASSERT_EQ(wire.size(), c.wire);
    std::size_t digest = SSHMac::fromAlgorithm(c.suite.mac, kMacKey)->digestLength();
    Bytes clear = SSHCipher::create(c.suite.cipher, false, kIv, kKey)
                      ->decrypt(ByteView(wire).first(wire.size() - digest));
    SSHReader reader(clear);
    std::uint32_t packetLength = reader.readUint32();
    std::uint8_t padding = reader.readByte();
    EXPECT_EQ(packetLength, c.packetLength);
    EXPECT_EQ(packetLength, c.payload + padding + 1);
    EXPECT_GE(padding, 4);
    EXPECT_LE(padding,
              std::max<std::size_t>(SSHCipher::create(c.suite.cipher, true, kIv, kKey)->blockSize(), 8) + 3);
    EXPECT_EQ(reader.readRawBytes(c.payload), payload);
    EXPECT_EQ(codec.sequenceNumber(), 1u);
  }
}

// Payload sizes around the block boundaries, where the codec splits a packet
// between bytes it handles in place and bytes it encrypts or decrypts
// straight from or into the payload, checked against the cipher and MAC run
// separately over the clear packet, both ways.
TEST(SSHPacketCodecTest, WireFormatMatchesCipherAndMacForEverySize) {
  std::vector<std::size_t> sizes;
  for (std::size_t size = 0; size <= 80; ++size) sizes.push_back(size);
  for (std::size_t size : {1000u, 32763u, 32768u, 32779u}) sizes.push_back(size);
  for (Suite suite : kSuites) {
    SCOPED_TRACE(std::string(suite.cipher) + "/" + suite.mac);
    SSHPacketCodec codec;
    install(codec, suite);
    SSHPacketDecoder decoder;
    install(decoder, suite);
    auto decrypter = SSHCipher::create(suite.cipher, false, kIv, kKey);
    auto mac = SSHMac::fromAlgorithm(suite.mac, kMacKey);
    const std::size_t digest = mac->digestLength();
    std::uint32_t sequence = 0;
    for (std::size_t size : sizes) {
      SCOPED_TRACE("payload " + std::to_string(size));
      const Bytes payload = pattern(size, static_cast<std::uint8_t>(size));
      // Encoding: the wire is the encrypted clear packet and the MAC of the clear packet.
      Bytes wire = codec.encodePacket(payload);
      ASSERT_GT(wire.size(), digest);
      const Bytes clear = decrypter->decrypt(ByteView(wire).first(wire.size() - digest));
      EXPECT_EQ(Bytes(wire.end() - static_cast<std::ptrdiff_t>(digest), wire.end()),
                mac->compute(sequence, clear));
      SSHReader reader(clear);
      reader.readUint32();
      reader.readByte();
      EXPECT_EQ(reader.readRawBytes(size), payload);

      // Decoding the checked wire, through both calls.
      decoder.addData(wire);
      if (sequence % 2 == 0) {
        EXPECT_EQ(decoder.nextPayload(), payload);
      } else {
        auto view = decoder.nextPayloadView();
        ASSERT_TRUE(view);
        EXPECT_EQ(Bytes(view->begin(), view->end()), payload);
      }
      ++sequence;
    }
  }
}

TEST(SSHPacketCodecTest, PaddingIsFreshRandomEveryPacket) {
  SSHPacketCodec codec;
  Bytes previous;
  for (int i = 0; i < 600; ++i) {  // runs through the random pool more than once
    Bytes wire = codec.encodePacket(Bytes{});
    Bytes padding(wire.begin() + 5, wire.end());
    ASSERT_EQ(padding.size(), 11u);
    EXPECT_NE(padding, previous);
    EXPECT_NE(padding, Bytes(11, 0));
    previous = padding;
  }
}

TEST(SSHPacketCodecTest, RoundTripIsTheSameWhateverTheChunking) {
  std::vector<Bytes> payloads;
  for (std::size_t size : {0u, 1u, 5u, 15u, 16u, 27u, 100u, 1000u, 32768u, 70000u, 3u}) {
    payloads.push_back(pattern(size, static_cast<std::uint8_t>(size)));
  }
  for (Suite suite : kSuites) {
    SCOPED_TRACE(std::string(suite.cipher) + "/" + suite.mac);
    for (std::size_t chunk : {0u, 1u, 7u, 4096u, 65537u}) {
      SSHPacketCodec codec;
      install(codec, suite);
      Bytes wire;
      for (const Bytes& p : payloads) codec.encodePacketTo(p, wire);
      EXPECT_EQ(codec.sequenceNumber(), payloads.size());

      SSHPacketDecoder decoder;
      install(decoder, suite);
      EXPECT_EQ(decodeAll(decoder, wire, chunk), payloads) << "chunk " << chunk;
      EXPECT_EQ(decoder.sequenceNumber(), payloads.size());
      EXPECT_EQ(decoder.bufferedBytes(), 0u);
    }
  }
}

TEST(SSHPacketDecoderTest, LengthLimits) {
  // 262144 is the largest accepted packet_length.
  {
    SSHPacketDecoder decoder;
    decoder.addData(rawPacket(262144, 4, 262144 - 1));
    auto payload = decoder.nextPayload();
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->size(), 262144u - 5);
  }
  // Refused as soon as the first block is in, before the rest arrives.
  for (std::uint32_t length : {262145u, 4u, 0u, 0xffffffffu}) {
    SSHPacketDecoder decoder;
    EXPECT_EQ(errorOf(decoder, rawPacket(length, 4, 3)),
              "SSHPacketException: Corrupt SSH packet length: " + std::to_string(length));
  }
  // Under a CTR cipher with a MAC the same limits hold.
  Suite ctr{"aes128-ctr", "hmac-sha2-256"};
  {
    SSHPacketDecoder decoder;
    install(decoder, ctr);
    decoder.addData(seal(ctr, 0, rawPacket(262144, 4, 262144 - 1)));
    EXPECT_TRUE(decoder.nextPayload());
  }
  {
    SSHPacketDecoder decoder;
    install(decoder, ctr);
    EXPECT_EQ(errorOf(decoder, ByteView(seal(ctr, 0, rawPacket(262145, 4, 262144))).first(16)),
              "SSHPacketException: Corrupt SSH packet length: 262145");
  }
}

TEST(SSHPacketDecoderTest, PacketLengthMustFitTheCipherBlocks) {
  struct Case {
    Suite suite;
    std::uint32_t packetLength;
    bool accepted;
  } cases[] = {
      {{"aes128-cbc", "hmac-sha2-256"}, 8, false},   // 12 bytes: below one block
      {{"aes128-cbc", "hmac-sha2-256"}, 21, false},  // 25 bytes: not whole blocks
      {{"aes256-cbc", "hmac-sha1"}, 28, true},       // 32 bytes
      {{"aes128-ctr", "hmac-sha2-256"}, 5, false},   // 9 bytes: below one block
      {{"aes128-ctr", "hmac-sha2-256"}, 11, false},  // 15 bytes
      {{"aes128-ctr", "hmac-sha2-256"}, 12, true},   // 16 bytes
      {{"aes128-ctr", "hmac-sha2-256"}, 21, true},   // a stream cipher takes 25 bytes
      {kNone, 5, true},                              // 9 bytes, over the 8 of the none cipher
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.suite.cipher) + " " + std::to_string(c.packetLength));
    Bytes clear = rawPacket(c.packetLength, 4, c.packetLength - 1);
    // A CBC peer can only send whole blocks: round the bytes up with filler.
    if (std::string(c.suite.cipher).ends_with("cbc")) {
      while (clear.size() % 16 != 0) clear.push_back(0xee);
    }
    SSHPacketDecoder decoder;
    install(decoder, c.suite);
    std::string error = errorOf(decoder, seal(c.suite, 0, clear));
    if (c.accepted) {
      EXPECT_EQ(decoder.sequenceNumber(), 1u) << error;
    } else {
      EXPECT_EQ(error, "SSHPacketException: Corrupt SSH packet length: " + std::to_string(c.packetLength));
    }
  }
}

TEST(SSHPacketDecoderTest, PaddingLengthEdges) {
  {
    // padding_length = packet_length - 1: an empty payload.
    SSHPacketDecoder decoder;
    decoder.addData(rawPacket(12, 11, 11));
    auto payload = decoder.nextPayload();
    ASSERT_TRUE(payload);
    EXPECT_TRUE(payload->empty());
  }
  for (std::uint8_t padding : {12, 255}) {
    SSHPacketDecoder decoder;
    EXPECT_EQ(
        errorOf(decoder, rawPacket(12, padding, 11)),
        "SSHPacketException: Invalid padding length: " + std::to_string(padding) + " in packet length: 12");
  }
  {
    // Short padding is not checked on receipt.
    SSHPacketDecoder decoder;
    decoder.addData(rawPacket(12, 0, 11));
    auto payload = decoder.nextPayload();
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->size(), 11u);
  }
}

/// A connection's server-to-client stream: three packets in the clear ending
/// with NEWKEYS, then three under the new keys, all in one buffer.
struct KeySwitchStream {
  std::vector<Bytes> payloads;
  Bytes wire;
  std::vector<std::size_t> packetEnds;
};

const Suite kNewKeys{"aes128-ctr", "hmac-sha2-256"};

KeySwitchStream makeKeySwitchStream() {
  KeySwitchStream s;
  s.payloads = {pattern(300, 20), pattern(120, 31),  Bytes{21},
                pattern(50, 94),  pattern(4000, 95), pattern(9, 96)};
  SSHPacketCodec codec;
  for (const Bytes& p : s.payloads) {
    codec.encodePacketTo(p, s.wire);
    s.packetEnds.push_back(s.wire.size());
    if (p == Bytes{21}) install(codec, kNewKeys);
  }
  return s;
}

/// Decodes a stream, switching keys right after NEWKEYS is yielded, as the transport does.
std::vector<Bytes> decodeSwitching(SSHPacketDecoder& decoder, ByteView wire, std::size_t chunk) {
  std::vector<Bytes> out;
  std::size_t step = chunk == 0 ? wire.size() : chunk;
  for (std::size_t offset = 0; offset < wire.size(); offset += step) {
    decoder.addData(wire.subspan(offset, std::min(step, wire.size() - offset)));
    while (auto payload = decoder.nextPayload()) {
      out.push_back(*payload);
      if (*payload == Bytes{21}) install(decoder, kNewKeys);
    }
  }
  return out;
}

TEST(SSHPacketDecoderTest, KeySwitchInsideOneBuffer) {
  KeySwitchStream s = makeKeySwitchStream();
  for (std::size_t chunk : {0u, 1u, 13u}) {
    SSHPacketDecoder decoder;
    EXPECT_EQ(decodeSwitching(decoder, s.wire, chunk), s.payloads) << "chunk " << chunk;
    EXPECT_EQ(decoder.sequenceNumber(), 6u);
  }
}

TEST(SSHPacketDecoderTest, TamperingAfterKeySwitchNamesTheConnectionSequenceNumber) {
  KeySwitchStream s = makeKeySwitchStream();
  // The third packet after NEWKEYS is the sixth of the connection: sequence number 5.
  std::size_t macStart = s.packetEnds[5] - 32;
  std::size_t bodyStart = s.packetEnds[4];
  for (std::size_t position : {macStart, s.packetEnds[5] - 1, bodyStart + 5, bodyStart + 20}) {
    for (std::size_t chunk : {0u, 1u}) {
      Bytes wire = s.wire;
      wire[position] ^= 0x01;
      SSHPacketDecoder decoder;
      SCOPED_TRACE("a flipped byte at " + std::to_string(position));
      testing::expectThrowsWithMessage<SSHPacketException>(
          [&] { return decodeSwitching(decoder, wire, chunk); },
          "SSHPacketException: MAC verification failed for sequence number 5");
      EXPECT_EQ(decoder.sequenceNumber(), 5u);
    }
  }
}

TEST(SSHPacketDecoderTest, NothingIsYieldedUntilThePacketAndMacAreComplete) {
  Suite suite{"aes256-cbc", "hmac-sha2-512"};
  SSHPacketCodec codec;
  install(codec, suite);
  Bytes wire = codec.encodePacket(pattern(100, 7));
  SSHPacketDecoder decoder;
  install(decoder, suite);
  decoder.addData(ByteView(wire).first(wire.size() - 1));
  EXPECT_FALSE(decoder.nextPayload());
  EXPECT_FALSE(decoder.nextPayload());                      // the first block is not decrypted twice
  EXPECT_THROW(install(decoder, suite), std::logic_error);  // keys change only between packets
  decoder.addData(ByteView(wire).last(1));
  EXPECT_EQ(decoder.nextPayload(), pattern(100, 7));
  EXPECT_FALSE(decoder.nextPayload());
}

// A packet given as a head and a body (a channel data header and the caller's
// bytes) is the packet of their concatenation: checked against the cipher and
// MAC run over the clear packet, for heads that end before, on and after a
// block boundary, and decoded again from bytes read straight into the decoder.
TEST(SSHPacketCodecTest, HeadAndBodyEncodeAsTheirConcatenation) {
  std::vector<std::size_t> bodies;
  for (std::size_t size = 0; size <= 40; ++size) bodies.push_back(size);
  for (std::size_t size : {1000u, 32768u}) bodies.push_back(size);
  for (Suite suite : kSuites) {
    SCOPED_TRACE(std::string(suite.cipher) + "/" + suite.mac);
    SSHPacketCodec codec;
    install(codec, suite);
    SSHPacketDecoder decoder;
    install(decoder, suite);
    auto decrypter = SSHCipher::create(suite.cipher, false, kIv, kKey);
    auto mac = SSHMac::fromAlgorithm(suite.mac, kMacKey);
    const std::size_t digest = mac->digestLength();
    std::uint32_t sequence = 0;
    for (std::size_t headSize : {0u, 1u, 9u, 11u, 12u, 27u}) {
      for (std::size_t bodySize : bodies) {
        SCOPED_TRACE("head " + std::to_string(headSize) + " body " + std::to_string(bodySize));
        const Bytes head = pattern(headSize, 0x40);
        const Bytes body = pattern(bodySize, static_cast<std::uint8_t>(bodySize));
        Bytes payload = head;
        append(payload, body);
        PacketBuffer out;
        out.append(pattern(3, 9));  // packets go after what the buffer holds
        codec.encodePacketTo(head, body, out);
        ASSERT_GT(out.size(), 3 + digest);
        const ByteView wire = out.view().subspan(3);
        const Bytes clear = decrypter->decrypt(wire.first(wire.size() - digest));
        EXPECT_EQ(Bytes(wire.end() - static_cast<std::ptrdiff_t>(digest), wire.end()),
                  mac->compute(sequence, clear));
        SSHReader reader(clear);
        EXPECT_EQ(reader.readUint32(), clear.size() - 4);
        reader.readByte();
        EXPECT_EQ(reader.readRawBytes(payload.size()), payload);

        // Read into the decoder's own buffer in two parts, as from a socket.
        const std::size_t split = wire.size() / 3;
        for (ByteView part : {wire.first(split), wire.subspan(split)}) {
          std::span<std::uint8_t> room = decoder.prepareData(part.size() + 100);
          std::copy(part.begin(), part.end(), room.begin());
          decoder.commitData(part.size());
        }
        auto view = decoder.nextPayloadView();
        ASSERT_TRUE(view);
        EXPECT_EQ(Bytes(view->begin(), view->end()), payload);
        EXPECT_EQ(decoder.bufferedBytes(), 0u);
        ++sequence;
      }
    }
  }
}

TEST(PacketBufferTest, KeepsItsBytesWhileItGrowsAndDropsTheFront) {
  PacketBuffer buffer;
  EXPECT_TRUE(buffer.empty());
  Bytes expected;
  for (std::size_t round = 0; round < 12; ++round) {
    const Bytes more = pattern(round * 997 + 1, static_cast<std::uint8_t>(round));
    if (round % 2 == 0) {
      buffer.append(more);
    } else {
      std::span<std::uint8_t> room = buffer.prepare(more.size() * 2);
      ASSERT_EQ(room.size(), more.size() * 2);
      std::copy(more.begin(), more.end(), room.begin());
      buffer.commit(more.size());  // only what was written counts
    }
    append(expected, more);
    if (round % 3 == 2) {
      buffer.dropFront(expected.size() / 2);
      expected.erase(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(expected.size() / 2));
    }
    ASSERT_EQ(Bytes(buffer.view().begin(), buffer.view().end()), expected) << "round " << round;
    ASSERT_GE(buffer.capacity(), buffer.size());
  }
  PacketBuffer moved = std::move(buffer);
  EXPECT_EQ(Bytes(moved.view().begin(), moved.view().end()), expected);
  EXPECT_TRUE(buffer.empty());
  moved.dropFront(moved.size() + 5);  // more than it holds: empties it
  EXPECT_TRUE(moved.empty());
  moved.release();
  EXPECT_EQ(moved.capacity(), 0u);
  moved.append(pattern(4, 1));
  EXPECT_EQ(Bytes(moved.view().begin(), moved.view().end()), pattern(4, 1));
}

}  // namespace
}  // namespace trel
