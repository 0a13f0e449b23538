// Fuzzes the private key file readers: the input as key file text, as the binary
// body of an OpenSSH key, and as PKCS#1 and PKCS#8 DER. A key that reads must
// write and read back to the same public key.
#include <cstdint>
#include <cstdlib>

#include "base/exception.h"
#include "crypto/base64.h"
#include "keys/key_files.h"
#include "keys/keys.h"

namespace {

void checkRoundTrip(const trel::SSHKeyPair& pair) {
  auto again = trel::SSHKeyPair::fromOpenSSHPrivateKey(pair.toOpenSSHPrivateKey());
  if (again->publicKey()->blob() != pair.publicKey()->blob() || again->comment() != pair.comment())
    std::abort();
}

template <typename Read>
void attempt(Read read) {
  try {
    auto pair = read();
    checkRoundTrip(*pair);
  } catch (const trel::TrelException&) {
    // SSHKeyException, SSHBufferException and FormatException are the expected refusals.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  trel::ByteView input(data, size);
  std::string text = trel::toText(input);
  attempt([&] { return trel::SSHKeyPair::fromPrivateKey(text); });
  attempt([&] { return trel::SSHKeyPair::fromOpenSSHPrivateKey(trel::base64Encode(input)); });
  attempt([&] { return trel::detail::rsaFromPkcs1Der(input); });
  attempt([&] { return trel::detail::rsaFromPkcs8Der(input); });
  return 0;
}
