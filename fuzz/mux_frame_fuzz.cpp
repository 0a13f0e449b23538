// Fuzzes the session frame decoder and the frame-type decoders: the input is
// fed in chunks whose sizes come from the first byte, must give the same frames
// as when fed whole, and every frame goes through the decoder of its type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "base/exception.h"
#include "terminal/mux_protocol.h"

namespace {

// A FormatException is an accepted refusal and ends the check of that frame; an exception of
// another kind leaves the harness as a crash. Frame types without a case here pass unchecked.
void decodeByType(const trel::MuxFrame& frame) {
  using trel::MuxFrame;
  try {
    switch (frame.type) {
      case MuxFrame::kAuthChallenge: {
        auto challenge = MuxFrame::decodeAuthChallenge(frame.payload);
        auto again = MuxFrame::encodeAuthChallenge(challenge.storageId, challenge.sessionPublicKey,
                                                   challenge.serverNonce);
        // Only lengths are compared: the re-encoded frame without its header must be as long as
        // the payload it was decoded from.
        if (trel::ByteView(again).subspan(MuxFrame::kHeaderSize).size() != frame.payload.size()) std::abort();
        break;
      }
      case MuxFrame::kAuthResponse:
        MuxFrame::decodeAuthResponse(frame.payload);
        break;
      case MuxFrame::kAuthOk:
        MuxFrame::decodeAuthOk(frame.payload);
        break;
      case MuxFrame::kAuthFail: {
        std::string safe = trel::safePeerText(MuxFrame::decodeAuthFail(frame.payload));
        for (unsigned char c : safe) {
          if (c < 0x20 || c == 0x7F) std::abort();  // no control character may survive
        }
        break;
      }
      default:
        break;
    }
  } catch (const trel::FormatException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The step lies between 1 and 17, so the chunk loop below always advances. A first byte of 0x80
  // (128) gives 128 % 17 + 1 = 10, and its top bit also selects the challenge limit below.
  const std::size_t step = data[0] % 17 + 1;
  const trel::ByteView stream(data + 1, size - 1);
  const std::uint64_t limit = (data[0] & 0x80) ? trel::MuxFrame::kMaxAuthChallengePayload : 1 << 20;

  trel::MuxFrameDecoder whole(limit);
  std::vector<trel::MuxFrame> expected;
  bool wholeRefused = false;
  try {
    expected = whole.addChunk(stream);
  } catch (const trel::MuxFrameTooLargeException&) {
    // The throw skips the assignment, so `expected` stays empty and the frames cannot be compared.
    wholeRefused = true;
  }

  trel::MuxFrameDecoder chunked(limit);
  std::vector<trel::MuxFrame> got;
  bool chunkedRefused = false;
  try {
    for (std::size_t offset = 0; offset < stream.size(); offset += step) {
      for (auto& frame : chunked.addChunk(stream.subspan(offset, std::min(step, stream.size() - offset)))) {
        got.push_back(std::move(frame));
      }
    }
  } catch (const trel::MuxFrameTooLargeException&) {
    chunkedRefused = true;
  }
  // Chunking must not change whether a stream is refused. After a refusal `got` may still hold
  // frames from earlier chunks, so contents are compared only when neither decoder refused.
  if (wholeRefused != chunkedRefused) std::abort();
  if (!wholeRefused) {
    if (got.size() != expected.size()) std::abort();
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (got[i].type != expected[i].type || got[i].payload != expected[i].payload) std::abort();
    }
    // An incomplete frame at the end must leave the same number of bytes waiting in both decoders.
    if (chunked.bufferedBytes() != whole.bufferedBytes()) std::abort();
  }
  for (const auto& frame : got) decodeByType(frame);
  return 0;
}
