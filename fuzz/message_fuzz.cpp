// Fuzzes parseSSHMessage: any input either parses or fails with the library's
// own exceptions, and a parsed message re-serialises to a payload that parses
// to the same bytes again.
#include <cstdlib>

#include "protocol/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  trel::SSHMessagePtr message;
  try {
    message = trel::parseSSHMessage(trel::ByteView(data, size));
  } catch (const trel::TrelException&) {
    return 0;
  }
  trel::Bytes once = message->toBytes();
  trel::Bytes twice = trel::parseSSHMessage(once)->toBytes();
  if (once != twice) std::abort();
  return 0;
}
