// Fuzzes the SSH packet decoder. The first input byte picks the mode, the
// second the chunk size the stream is fed in:
//   mode 0: the rest is a raw stream under the none cipher and MAC;
//   mode 1: the rest is a raw stream under fixed-key aes128-ctr/hmac-sha2-256;
//   mode 2: the rest is split into payloads that are encoded with the none
//           cipher up to the first NEWKEYS payload (a single byte 21) and with
//           fixed-key aes128-ctr/hmac-sha2-256 after it, then decoded with the
//           same key switch; the payloads must come back unchanged;
//   mode 3: as mode 2 with aes256-cbc/hmac-sha1 after the switch.
// In modes 2 and 3 any refusal is a fault as well.
// SSHPacketException is the decoder's way of refusing input; anything else
// escaping, a sanitizer report or a mismatch in a round trip is a crash.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol/packet.h"

namespace {

using trel::Bytes;
using trel::ByteView;

const Bytes kKey(32, 0x4b);
const Bytes kIv(16, 0x1f);
const Bytes kMacKey(32, 0x6d);

struct Suite {
  const char* cipher;
  const char* mac;
};

void install(trel::SSHPacketDecoder& decoder, Suite suite) {
  decoder.setCipher(trel::SSHCipher::create(suite.cipher, false, kIv, kKey));
  decoder.setMac(trel::SSHMac::fromAlgorithm(suite.mac, kMacKey));
}

void install(trel::SSHPacketCodec& codec, Suite suite) {
  codec.setCipher(trel::SSHCipher::create(suite.cipher, true, kIv, kKey));
  codec.setMac(trel::SSHMac::fromAlgorithm(suite.mac, kMacKey));
}

bool isNewKeys(ByteView payload) {
  return payload.size() == 1 && payload[0] == 21;
}

/// Feeds `wire` in chunks and collects the payloads, switching to `after`
/// once NEWKEYS is yielded when `switchKeys` is set.
std::vector<Bytes> decode(trel::SSHPacketDecoder& decoder, ByteView wire, std::size_t chunk, bool switchKeys,
                          Suite after) {
  std::vector<Bytes> out;
  bool switched = false;
  for (std::size_t offset = 0; offset < wire.size(); offset += chunk) {
    decoder.addData(wire.subspan(offset, std::min(chunk, wire.size() - offset)));
    while (auto payload = decoder.nextPayloadView()) {
      out.emplace_back(payload->begin(), payload->end());
      if (switchKeys && !switched && isNewKeys(*payload)) {
        install(decoder, after);
        switched = true;
      }
    }
  }
  return out;
}

void roundTrip(ByteView input, std::size_t chunk, Suite after) {
  // Payloads: each is a length byte and that many input bytes (fewer at the
  // end). Length bytes from 200 up stand for 512, 1024, ... 28672 bytes.
  std::vector<Bytes> payloads;
  std::size_t offset = 0;
  while (offset < input.size()) {
    std::size_t code = input[offset++];
    std::size_t length = code < 200 ? code : (code - 199) * 512;
    length = std::min(length, input.size() - offset);
    payloads.emplace_back(input.begin() + static_cast<std::ptrdiff_t>(offset),
                          input.begin() + static_cast<std::ptrdiff_t>(offset + length));
    offset += length;
  }
  trel::SSHPacketCodec codec;
  Bytes wire;
  bool switched = false;
  for (const Bytes& payload : payloads) {
    codec.encodePacketTo(payload, wire);
    if (!switched && isNewKeys(payload)) {
      install(codec, after);
      switched = true;
    }
  }
  trel::SSHPacketDecoder decoder;
  try {
    if (decode(decoder, wire, chunk, true, after) != payloads || decoder.bufferedBytes() != 0 ||
        decoder.sequenceNumber() != codec.sequenceNumber()) {
      std::abort();
    }
  } catch (const trel::SSHPacketException&) {
    std::abort();  // our own packets must never be refused
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned mode = data[0] % 4;
  const std::size_t chunk = 1 + static_cast<std::size_t>(data[1]) * 17;
  ByteView rest(data + 2, size - 2);
  const Suite ctr{"aes128-ctr", "hmac-sha2-256"};
  try {
    switch (mode) {
      case 0: {
        trel::SSHPacketDecoder decoder;
        decode(decoder, rest, chunk, false, ctr);
        break;
      }
      case 1: {
        trel::SSHPacketDecoder decoder;
        install(decoder, ctr);
        decode(decoder, rest, chunk, false, ctr);
        break;
      }
      case 2:
        roundTrip(rest, chunk, ctr);
        break;
      default:
        roundTrip(rest, chunk, {"aes256-cbc", "hmac-sha1"});
        break;
    }
  } catch (const trel::SSHPacketException&) {
    // The decoder refused the input: expected for arbitrary bytes.
  }
  return 0;
}
