/*
 * Pins down the terminal frame format byte by byte and checks the decoder that cuts a received
 * stream back into frames. The first tests call the static encoders and decoders directly:
 * encoders return a whole frame, while decoders take just its payload, so tests drop the five
 * header bytes or pass frames through a decoder first. The later tests feed one stream in many
 * different pieces and expect identical frames, with unfinished bytes kept for the next call. The
 * last ones cover the payload limit, which is judged from the header, and the cost of large input.
 */
#include "terminal/mux_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "support/expect_throws.h"

namespace trel {
namespace {

Bytes fixedBytes(std::size_t n, std::uint8_t value) {
  return Bytes(n, value);
}

Bytes concat3(const Bytes& a, const Bytes& b, const Bytes& c) {
  Bytes out = a;
  append(out, b);
  append(out, c);
  return out;
}

TEST(MuxFrameTest, EncodesKnownVectors) {
  // A frame is one type byte, a four-byte big-endian payload length, then the payload: 'i' is 69,
  // three bytes give 00000003, then 6c730d.
  EXPECT_EQ(toHex(MuxFrame::encode('i', fromHex("6c730d"))), "69000000036c730d");
  EXPECT_EQ(toHex(MuxFrame::encodeWinsize(24, 80)), "770000000400180050");
  EXPECT_EQ(toHex(MuxFrame::encodeExit(130)), "780000000400000082");
  EXPECT_EQ(toHex(MuxFrame::encode('o', {})), "6f00000000");
  // Low bits only: type 0x171 is written as 0x71, rows 0x12345 as 0x2345, exit -1 as ffffffff.
  EXPECT_EQ(toHex(MuxFrame::encode(0x171, {})), "7100000000");
  // Columns are cut to 16 bits as well: 0x10050 is written as 0050.
  EXPECT_EQ(toHex(MuxFrame::encodeWinsize(0x12345, 0x10050)), "770000000423450050");
  EXPECT_EQ(toHex(MuxFrame::encodeExit(-1)), "7800000004ffffffff");
}

TEST(MuxFrameTest, AuthChallengeRoundTripsAndKeepsCopies) {
  const Bytes key = fixedBytes(32, 0xAA);
  const Bytes nonce = fixedBytes(32, 0x55);
  const Bytes frame = MuxFrame::encodeAuthChallenge("s_ü", key, nonce);
  // Header 5, id length field 2, id 4, key and nonce 64, so 75 bytes in all. The id counts as four
  // because "ü" takes two bytes in UTF-8.
  ASSERT_EQ(frame.size(), 5 + 2 + 4 + 64u);
  // The payload length is 0x46, or 70 = 2 + 4 + 64, and the id length 0004 counts bytes, not
  // characters.
  EXPECT_EQ(toHex(ByteView(frame).first(7)), "63000000460004");
  MuxFrameDecoder decoder;
  auto frames = decoder.addChunk(frame);
  ASSERT_EQ(frames.size(), 1u);
  const MuxAuthChallenge challenge = MuxFrame::decodeAuthChallenge(frames[0].payload);
  EXPECT_EQ(challenge.storageId, "s_ü");
  EXPECT_EQ(challenge.sessionPublicKey, key);
  EXPECT_EQ(challenge.serverNonce, nonce);
}

TEST(MuxFrameTest, AuthChallengeDecodingFailures) {
  struct Case {
    Bytes payload;
    std::string message;
  };
  // 66 bytes is the smallest valid payload: a zero id length plus 64 bytes. Setting the length's
  // low byte to 1 calls for 67, so the sizes disagree, while 65 bytes is too short for even an
  // empty id.
  Bytes wrongLength(66, 0);
  wrongLength[1] = 1;
  // The lengths agree here (2 + 1 + 64), so the lone 0xFF in the id is the one thing left to
  // refuse.
  Bytes badUtf8 = concat3(Bytes{0x00, 0x01, 0xFF}, fixedBytes(64, 0), {});
  for (const auto& [payload, message] : std::vector<Case>{
           {Bytes(65, 0), "truncated authChallenge frame"},
           {wrongLength, "malformed authChallenge frame length"},
       }) {
    testing::expectThrowsWithMessage<FormatException>([&] { return MuxFrame::decodeAuthChallenge(payload); },
                                                      "FormatException: " + message);
  }
  EXPECT_THROW(MuxFrame::decodeAuthChallenge(badUtf8), FormatException);
  EXPECT_EQ(MuxFrame::decodeAuthChallenge(Bytes(66, 0)).storageId, "");
}

TEST(MuxFrameTest, EncoderArgumentChecks) {
  // One byte more than the 16-bit id length field can express; 65535 is the largest id that still
  // encodes.
  const std::string longId(65536, 'a');
  // Returns the exception's text, or a marker text when nothing was thrown, so a missing check
  // shows up as a readable mismatch. Exceptions of other types pass through and fail the test.
  auto message = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "no failure";
  };
  // The key sizes are checked before the id length.
  EXPECT_EQ(message([&] { MuxFrame::encodeAuthChallenge(longId, fixedBytes(32, 1), fixedBytes(31, 1)); }),
            "sessionPublicKey and serverNonce must be 32 bytes");
  EXPECT_EQ(message([&] { MuxFrame::encodeAuthChallenge(longId, fixedBytes(32, 1), fixedBytes(32, 1)); }),
            "storageId too long");
  EXPECT_NO_THROW(
      MuxFrame::encodeAuthChallenge(std::string(65535, 'a'), fixedBytes(32, 1), fixedBytes(32, 1)));
  EXPECT_EQ(
      message([&] { MuxFrame::encodeAuthResponse(fixedBytes(32, 1), fixedBytes(32, 1), fixedBytes(63, 1)); }),
      "clientNonce (32), initiatorPublicKey (32), clientSignature (64) required");
  EXPECT_EQ(message([&] { MuxFrame::encodeAuthOk(fixedBytes(65, 1)); }), "serverSignature must be 64 bytes");
}

TEST(MuxFrameTest, AuthResponseAuthOkAndAuthFail) {
  // Each field gets its own fill byte, so fields decoded in the wrong order would not compare
  // equal.
  const Bytes response =
      MuxFrame::encodeAuthResponse(fixedBytes(32, 1), fixedBytes(32, 2), fixedBytes(64, 3));
  // 5 header bytes plus 32 + 32 + 64. The payload is therefore exactly 128 bytes, and the 127
  // tried below is one short.
  ASSERT_EQ(response.size(), 133u);
  const MuxAuthResponse decoded = MuxFrame::decodeAuthResponse(ByteView(response).subspan(5));
  EXPECT_EQ(decoded.clientNonce, fixedBytes(32, 1));
  EXPECT_EQ(decoded.initiatorPublicKey, fixedBytes(32, 2));
  EXPECT_EQ(decoded.clientSignature, fixedBytes(64, 3));
  EXPECT_THROW(MuxFrame::decodeAuthResponse(fixedBytes(127, 0)), FormatException);

  const Bytes ok = MuxFrame::encodeAuthOk(fixedBytes(64, 9));
  EXPECT_EQ(MuxFrame::decodeAuthOk(ByteView(ok).subspan(5)), fixedBytes(64, 9));
  testing::expectThrowsWithMessage<FormatException>([] { return MuxFrame::decodeAuthOk(fixedBytes(63, 0)); },
                                                    "FormatException: malformed authOk frame length");

  EXPECT_EQ(MuxFrame::decodeAuthFail(ByteView(MuxFrame::encodeAuthFail("no such initiator")).subspan(5)),
            "no such initiator");
  // Invalid UTF-8 decodes with replacement characters instead of failing.
  EXPECT_EQ(MuxFrame::decodeAuthFail(fromHex("61 ff 62 e2 82 63 f0 9f 98")), "a\uFFFDb\uFFFDc\uFFFD");
}

TEST(MuxFrameDecoderTest, YieldsCompleteFramesAndKeepsTheTail) {
  MuxFrameDecoder decoder;
  EXPECT_TRUE(decoder.addChunk(fromHex("6f000000")).empty());  // 4 bytes: kept
  EXPECT_EQ(decoder.bufferedBytes(), 4u);
  // The fifth byte completes a header announcing zero bytes, so the frame comes out at once with
  // no payload to wait for.
  auto frames = decoder.addChunk(fromHex("00"));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, 'o');
  EXPECT_TRUE(frames[0].payload.empty());

  // Several frames, one of an unknown type, then the first 3 bytes of the next.
  frames = decoder.addChunk(fromHex("6f 00000002 6869  7a 00000001 21  78 00000004 00000001  69 0000"));
  // The chunk holds 'o' with two bytes, 'z' with one and 'x' with four; the remaining 69 00 00 is
  // an incomplete header and stays buffered. Unknown types are handed on, not dropped.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].type, 'o');
  EXPECT_EQ(toText(frames[0].payload), "hi");
  EXPECT_EQ(frames[1].type, 'z');
  EXPECT_EQ(frames[2].type, 'x');
  EXPECT_EQ(decoder.bufferedBytes(), 3u);
}

TEST(MuxFrameDecoderTest, ReceivesInPlaceAndHandsOutViewsIntoItsBuffer) {
  MuxFrameDecoder decoder;
  // Receives of every size, down to one byte, give the same frames as the stream in one piece.
  Bytes stream;
  // Payload lengths vary from empty upwards and wrap at 5000: frame 135 has 4995 bytes, frame 136
  // has 5032 % 5000 = 32. Type, length and fill byte all follow from the index, so the reading
  // loop can recompute them without keeping the originals.
  for (int i = 0; i < 300; ++i) {
    append(stream, MuxFrame::encode(i % 7 == 0 ? 'x' : 'o', Bytes(static_cast<std::size_t>(i * 37 % 5000),
                                                                  static_cast<std::uint8_t>(i))));
  }
  // The decoder is deliberately outside this loop: each pass reuses the buffer left by the one
  // before, which works because every pass ends with nothing buffered.
  for (std::size_t step : {std::size_t{1}, std::size_t{4099}, std::size_t{65536}, stream.size()}) {
    std::size_t frames = 0;
    std::size_t at = 0;
    while (at < stream.size()) {
      const std::size_t n = std::min(step, stream.size() - at);
      const std::span<std::uint8_t> room = decoder.prepareAppend(n);
      // The room offered may be larger than requested, so the commit below must name the n bytes
      // really written.
      ASSERT_GE(room.size(), n);
      std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
      decoder.commitAppend(n);
      at += n;
      // All complete frames are drained before more room is requested, because the views point
      // into the decoder's own buffer and do not own their bytes.
      while (auto frame = decoder.nextView()) {
        const int i = static_cast<int>(frames++);
        EXPECT_EQ(frame->type, i % 7 == 0 ? 'x' : 'o');
        ASSERT_EQ(frame->payload.size(), static_cast<std::size_t>(i * 37 % 5000)) << "frame " << i;
        EXPECT_TRUE(std::all_of(frame->payload.begin(), frame->payload.end(),
                                [&](std::uint8_t b) { return b == static_cast<std::uint8_t>(i); }));
      }
    }
    EXPECT_EQ(frames, 300u) << "step " << step;
    EXPECT_EQ(decoder.bufferedBytes(), 0u);
  }
  // A view may be changed in place; the next frame is untouched by it.
  decoder.append(MuxFrame::encode('o', asBytes("abc")));
  decoder.append(MuxFrame::encode('o', asBytes("def")));
  auto first = decoder.nextView();
  ASSERT_TRUE(first.has_value());
  first->payload[0] = 'X';
  auto second = decoder.nextView();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(toText(first->payload), "Xbc");
  EXPECT_EQ(toText(second->payload), "def");
  // The limit on a commit is the room actually handed out, which can exceed the 10 requested; one
  // byte beyond it throws.
  EXPECT_THROW(decoder.commitAppend(decoder.prepareAppend(10).size() + 1), std::logic_error);
}

TEST(MuxFrameDecoderTest, StreamSplitAtEveryPositionGivesTheSameFrames) {
  Bytes stream;
  append(stream, MuxFrame::encode('o', asBytes("hello")));
  append(stream, MuxFrame::encode('o', {}));
  append(stream, MuxFrame::encodeAuthChallenge("s_0123456789abcdef", fixedBytes(32, 7), fixedBytes(32, 8)));
  append(stream, MuxFrame::encodeExit(2));
  append(stream, MuxFrame::encodeWinsize(50, 132));
  MuxFrameDecoder reference;
  const std::vector<MuxFrame> expected = reference.addChunk(stream);
  ASSERT_EQ(expected.size(), 5u);

  // Takes ascending cut offsets and feeds the pieces between them, then the rest, to a fresh
  // decoder. A failed ASSERT_EQ leaves just this lambda, so the remaining cuts are still tried.
  auto check = [&](const std::vector<std::size_t>& cuts) {
    MuxFrameDecoder decoder;
    std::vector<MuxFrame> got;
    std::size_t start = 0;
    for (std::size_t cut : cuts) {
      for (auto& frame : decoder.addChunk(ByteView(stream).subspan(start, cut - start))) got.push_back(frame);
      start = cut;
    }
    for (auto& frame : decoder.addChunk(ByteView(stream).subspan(start))) got.push_back(frame);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].type, expected[i].type);
      EXPECT_EQ(got[i].payload, expected[i].payload);
    }
    EXPECT_EQ(decoder.bufferedBytes(), 0u);
  };
  // The cuts at 0 and at the full size produce an empty first or last chunk, which must change
  // nothing.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) check({cut});
  // Every position at once: one byte per chunk.
  std::vector<std::size_t> everyByte;
  for (std::size_t cut = 1; cut < stream.size(); ++cut) everyByte.push_back(cut);
  check(everyByte);
}

TEST(MuxFrameDecoderTest, RefusesOversizedFramesFromTheHeaderAlone) {
  // The limit is 2 + 65535 + 64 = 65601 bytes, or 0x10041, so the header below announcing 0x10042
  // is the first size over it.
  MuxFrameDecoder decoder(MuxFrame::kMaxAuthChallengePayload);
  // A challenge of the largest possible size passes.
  const Bytes largest =
      MuxFrame::encodeAuthChallenge(std::string(65535, 'a'), fixedBytes(32, 1), fixedBytes(32, 2));
  EXPECT_EQ(decoder.addChunk(largest).size(), 1u);
  // One byte more is refused as soon as the header is complete, before any payload.
  EXPECT_THROW(decoder.addChunk(fromHex("6f 00010042")), MuxFrameTooLargeException);
  // The refusal lasts: asking again without new bytes throws again.
  EXPECT_THROW(decoder.next(), MuxFrameTooLargeException);

  // Without a limit the same kind of header is accepted and the decoder simply waits for the
  // remaining payload.
  MuxFrameDecoder unlimited;
  EXPECT_TRUE(unlimited.addChunk(fromHex("6f ffffffff 00")).empty());
  MuxFrameDecoder hostile(16 * 1024 * 1024);
  testing::expectThrowsWithMessage<MuxFrameTooLargeException>(
      [&] { return hostile.addChunk(fromHex("6f ffffffff")); },
      "MuxFrameTooLargeException: frame of type 0x6f announces 4294967295 payload bytes, more than the "
      "16777216 accepted");
}

TEST(MuxFrameDecoderTest, LimitChangesBetweenFramesOfOneChunk) {
  MuxFrameDecoder decoder(8);
  // Appending only buffers. Each frame is measured against the limit in force when next() reaches
  // it, so 8 bytes pass a limit of 8 and the 100-byte frame waits, unjudged, until the limit is
  // raised. addChunk would have decoded both under the old limit.
  decoder.append(
      concat3(MuxFrame::encode('a', fixedBytes(8, 1)), MuxFrame::encode('o', fixedBytes(100, 2)), {}));
  ASSERT_TRUE(decoder.next().has_value());
  decoder.setMaxPayloadLength(1000);
  auto second = decoder.next();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->payload.size(), 100u);
}

TEST(MuxFrameDecoderTest, LargeFrameInSmallChunksIsLinear) {
  // 8 MiB delivered in 1 KiB chunks: quadratic copying would take minutes here.
  const std::size_t size = 8 * 1024 * 1024;
  const Bytes frame = MuxFrame::encode('o', Bytes(size, 0x41));
  MuxFrameDecoder decoder;
  std::size_t frames = 0;
  // The five header bytes make the last chunk a short one: 8192 full chunks, then 5 bytes. Only
  // that last call yields the frame.
  for (std::size_t offset = 0; offset < frame.size(); offset += 1024) {
    const std::size_t n = std::min<std::size_t>(1024, frame.size() - offset);
    frames += decoder.addChunk(ByteView(frame).subspan(offset, n)).size();
  }
  EXPECT_EQ(frames, 1u);
  // Many small frames behind each other are consumed by offset, not by copying the rest.
  Bytes many;
  for (int i = 0; i < 200000; ++i) append(many, MuxFrame::encode('o', fromHex("01")));
  EXPECT_EQ(decoder.addChunk(many).size(), 200000u);
}

}  // namespace
}  // namespace trel
