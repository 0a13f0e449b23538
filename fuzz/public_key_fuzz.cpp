// Fuzzes public key blob parsing and signature verification. The first input byte
// splits the rest into a key blob and a signature blob; the whole input is also
// parsed as one blob.
#include <cstdint>
#include <cstdlib>

#include "base/exception.h"
#include "keys/public_key.h"

namespace {

void exercise(trel::ByteView blob, trel::ByteView signature) {
  trel::SSHPublicKeyPtr key;
  try {
    key = trel::SSHPublicKey::parse(blob);
  } catch (const trel::TrelException&) {
    return;  // SSHBufferException or FormatException
  }
  if (key->fingerprint().find('=') != std::string::npos) std::abort();
  if (key->toOpenSSHPublicKey("c").back() != '\n') std::abort();
  const trel::Bytes data = trel::toBytes("signed data");
  for (const char* expected : {"", "ssh-ed25519", "rsa-sha2-256", "rsa-sha2-512", "ssh-rsa"}) {
    key->verifySignature(data, signature, expected);
  }
  if (!(*key == *trel::SSHPublicKey::parse(key->blob()))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  trel::ByteView input(data, size);
  exercise(input, input);
  if (size > 0) {
    std::size_t split = std::min<std::size_t>(data[0] * 4u, size - 1);
    exercise(input.subspan(1, split), input.subspan(1 + split));
  }
  return 0;
}
