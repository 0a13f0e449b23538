// Fuzz harness for the known_hosts reader: any text parses, looks up, verifies
// and hashes without failing, and the written form is a fixed point.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include "config/known_hosts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  trel::KnownHostsFile file = trel::KnownHostsFile::parse(text);

  std::string first = file.serialize();
  if (trel::KnownHostsFile::parse(first).serialize() != first) std::abort();

  trel::SSHPublicKeyPtr key;
  for (const trel::KnownHostEntry& entry : file.entries) {
    (void)entry.fingerprint();
    if (key == nullptr) {
      try {
        key = trel::SSHPublicKey::parse(entry.keyBlob);
      } catch (const std::exception&) {
        // Not a key blob this library reads.
      }
    }
  }
  for (const char* host : {"example.com", "10.0.0.1", "a"}) {
    for (int port : {22, 2222}) {
      (void)file.lookup(host, port);
      if (key != nullptr) (void)file.verify(host, port, *key);
    }
  }
  if (key != nullptr) {
    try {
      file.addHost("added.example.com", 2200, *key, "c");
    } catch (const std::invalid_argument&) {
      // A key type that cannot stand in a line.
    }
  }
  file.hashAllHosts();
  std::string hashed = file.serialize();
  if (trel::KnownHostsFile::parse(hashed).serialize() != hashed) std::abort();
  return 0;
}
