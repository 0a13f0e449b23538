// Answers "is this host known?" for many hosts against one known_hosts file.
// A hashed entry is checked by the HMAC-SHA1 of the host keyed with the
// entry's salt; with thousands of entries and hundreds of hosts that is
// millions of HMACs, so each hashed entry keeps its keyed HMAC state and a
// check copies it instead of setting up an HMAC from scratch.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "config/known_hosts.h"
#include "crypto/openssl_handles.h"

namespace ternova {

/// The entries of one known_hosts file, prepared for many lookups.
class KnownHostMatcher {
 public:
  explicit KnownHostMatcher(const trel::KnownHostsFile& file);

  /// Whether some entry matches `host` on `port`, by the rule of
  /// `KnownHostEntry::matches`.
  bool isKnown(std::string_view host, int port) const;

  /// `isKnown` of each host and port, worked out on several threads when there is much to do.
  std::vector<bool> areKnown(const std::vector<std::pair<std::string_view, int>>& hosts) const;

 private:
  struct HashedEntry {
    /// HMAC-SHA1 keyed with the entry's salt.
    trel::EvpMacCtxPtr keyed;
    std::array<std::uint8_t, 20> hash;
  };

  bool matchesHashed(const HashedEntry& entry, std::string_view text) const;

  std::vector<HashedEntry> hashed_;
  /// Plain entries (and hashed ones that cannot take the fast path), checked as they are.
  std::vector<const trel::KnownHostEntry*> others_;
};

}  // namespace ternova
