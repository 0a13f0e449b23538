/*
 * Sorts the entries of a known_hosts file once into plain ones and hashed ones with a keyed HMAC
 * each, then answers lookups from those two lists. isKnown walks the plain list first and computes
 * HMACs only if nothing there matched; areKnown spreads isKnown over threads, which works because
 * lookups only read the lists. The plain list points into the file object given to the
 * constructor, so that object must outlive the matcher with its entries unmoved.
 */
#include "core/known_host_matcher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace ternova {
namespace {

/// HMAC-SHA1 keyed with `key`, ready for messages.
trel::EvpMacCtxPtr keyedHmac(const std::uint8_t* key, std::size_t size) {
  // Fetched on the first call and kept, so that thousands of entries do not each look the
  // algorithm up.
  static const trel::EvpMacPtr hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!hmac) throw std::runtime_error("HMAC is not available");
  trel::EvpMacCtxPtr ctx(EVP_MAC_CTX_new(hmac.get()));
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx.get(), key, size, params) != 1) throw std::runtime_error("HMAC-SHA1 failed");
  return ctx;
}

}  // namespace

KnownHostMatcher::KnownHostMatcher(const trel::KnownHostsFile& file) {
  for (const trel::KnownHostEntry& entry : file.entries) {
    // Entries marked @revoked stay in and are compared like unmarked ones.
    if (entry.marker && *entry.marker != "@revoked") continue;  // never names a host
    if (entry.isHashed && entry.salt && entry.hash && entry.hash->size() == 20) {
      HashedEntry prepared{keyedHmac(entry.salt->data(), entry.salt->size()), {}};
      std::memcpy(prepared.hash.data(), entry.hash->data(), 20);
      hashed_.push_back(std::move(prepared));
    } else if (!entry.isHashed) {
      others_.push_back(&entry);
    }
    // A hashed entry without a 20-byte hash never equals an HMAC-SHA1: it names no host.
  }
}

bool KnownHostMatcher::matchesHashed(const HashedEntry& entry, std::string_view text) const {
  // A copy of the keyed state: the key is not processed again for each host.
  trel::EvpMacCtxPtr ctx(EVP_MAC_CTX_dup(entry.keyed.get()));
  std::array<std::uint8_t, 20> digest{};
  std::size_t length = 0;
  if (!ctx ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1 ||
      EVP_MAC_final(ctx.get(), digest.data(), &length, digest.size()) != 1 || length != digest.size()) {
    throw std::runtime_error("HMAC-SHA1 failed");
  }
  return CRYPTO_memcmp(digest.data(), entry.hash.data(), digest.size()) == 0;
}

bool KnownHostMatcher::isKnown(std::string_view host, int port) const {
  for (const trel::KnownHostEntry* entry : others_) {
    if (entry->matches(host, port)) return true;
  }
  // Port 22 leaves "box" bare; port 2222 gives "[box]:2222".
  const std::string target =
      port == 22 ? std::string(host) : "[" + std::string(host) + "]:" + std::to_string(port);
  for (const HashedEntry& entry : hashed_) {
    if (matchesHashed(entry, target)) return true;
    // A hash of the bare name counts on other ports too, so "box" is tried after "[box]:2222".
    if (port != 22 && matchesHashed(entry, host)) return true;
  }
  return false;
}

std::vector<bool> KnownHostMatcher::areKnown(
    const std::vector<std::pair<std::string_view, int>>& hosts) const {
  // Bytes, not vector<bool>: packed bits share storage, and threads writing neighbouring results
  // would race.
  std::vector<char> found(hosts.size(), 0);
  auto work = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) found[i] = isKnown(hosts[i].first, hosts[i].second) ? 1 : 0;
  };
  // Worth threads only beyond about a million HMACs.
  const std::size_t effort = hosts.size() * (hashed_.size() + 1);
  // hardware_concurrency may return 0, which the clamp turns into 1.
  const std::size_t threads =
      effort < 1'000'000 ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  if (threads <= 1 || hosts.size() < 2) {
    work(0, hosts.size());
  } else {
    // The jthreads join when the pool leaves this block, before the results are read.
    std::vector<std::jthread> pool;
    // Rounded up so that no host is left over: 10 hosts on 8 threads give shares of 2, hence 5
    // threads.
    const std::size_t share = (hosts.size() + threads - 1) / threads;
    for (std::size_t begin = 0; begin < hosts.size(); begin += share) {
      pool.emplace_back(work, begin, std::min(hosts.size(), begin + share));
    }
  }
  return std::vector<bool>(found.begin(), found.end());
}

}  // namespace ternova
