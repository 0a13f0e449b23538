// The OpenSSH client's options that the benchmarks race against: key login
// without questions, and the same algorithms our client is measured with.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace trel::bench {

/// "-i <key> -p <port>", no prompts, no host-key bookkeeping, curve25519,
/// ed25519 host keys, aes128-ctr, hmac-sha2-256, no compression.
inline std::vector<std::string> opensshOptions(const std::filesystem::path& key, int port) {
  return {"-i", key.string(),
          "-p", std::to_string(port),
          "-o", "BatchMode=yes",
          "-o", "StrictHostKeyChecking=no",
          "-o", "UserKnownHostsFile=/dev/null",
          "-o", "KexAlgorithms=curve25519-sha256",
          "-o", "HostKeyAlgorithms=ssh-ed25519",
          "-c", "aes128-ctr",
          "-m", "hmac-sha2-256",
          "-o", "Compression=no"};
}

/// The same algorithms for the server, as sshd configuration lines.
inline std::vector<std::string> sshdAlgorithms() {
  return {"KexAlgorithms curve25519-sha256", "HostKeyAlgorithms ssh-ed25519", "Ciphers aes128-ctr",
          "MACs hmac-sha2-256"};
}

}  // namespace trel::bench
