// Throughput of the SSH packet layer against the limit OpenSSL sets.
//
//   packet_throughput [MiB]      (default 1024)
//
// For aes256-ctr and aes128-ctr, each with hmac-sha2-256, the given amount of
// channel-sized payloads (32 KiB) is encoded with SSHPacketCodec and decoded
// with SSHPacketDecoder, once through the owning calls (encodePacket,
// nextPayload) and once through the buffer-reusing ones (encodePacketTo,
// nextPayloadView). The raw figure runs OpenSSL's AES-CTR and HMAC-SHA-256
// directly over the same bytes twice (encrypt and MAC, then decrypt and MAC),
// which is the least work any implementation must do. Printed: MB/s of
// payload for each (the best of four interleaved rounds) and the ratio codec/raw.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "crypto/random.h"
#include "goal.h"
#include "protocol/packet.h"

namespace {

using trel::Bytes;
using trel::ByteView;

constexpr std::size_t kPayload = 32 * 1024;

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct MacDeleter {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

void check(int ok, const char* what) {
  if (ok != 1) throw std::runtime_error(what);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// Encodes and decodes `packets` payloads through the codec; returns seconds.
double runCodec(const char* cipher, ByteView key, ByteView iv, ByteView macKey, ByteView payload,
                std::size_t packets, bool reuseBuffers) {
  trel::SSHPacketCodec codec;
  codec.setCipher(trel::SSHCipher::create(cipher, true, iv, key));
  codec.setMac(trel::SSHMac::fromAlgorithm("hmac-sha2-256", macKey));
  trel::SSHPacketDecoder decoder;
  decoder.setCipher(trel::SSHCipher::create(cipher, false, iv, key));
  decoder.setMac(trel::SSHMac::fromAlgorithm("hmac-sha2-256", macKey));
  Bytes wire;
  std::size_t received = 0;
  auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < packets; ++i) {
    if (reuseBuffers) {
      wire.clear();
      codec.encodePacketTo(payload, wire);
      decoder.addData(wire);
      while (auto view = decoder.nextPayloadView()) received += view->size();
    } else {
      Bytes packet = codec.encodePacket(payload);
      decoder.addData(packet);
      while (auto owned = decoder.nextPayload()) received += owned->size();
    }
  }
  double seconds = secondsSince(start);
  if (received != packets * payload.size()) throw std::runtime_error("codec lost data");
  return seconds;
}

/// Raw OpenSSL over the same bytes: AES-CTR and HMAC-SHA-256 per packet,
/// once encrypting and once decrypting; returns seconds.
double runRaw(const char* evpName, ByteView key, ByteView iv, ByteView macKey, ByteView payload,
              std::size_t packets) {
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> evp(EVP_CIPHER_fetch(nullptr, evpName, nullptr),
                                                              &EVP_CIPHER_free);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> enc(EVP_CIPHER_CTX_new());
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> dec(EVP_CIPHER_CTX_new());
  check(EVP_EncryptInit_ex2(enc.get(), evp.get(), key.data(), iv.data(), nullptr), "cipher init");
  check(EVP_EncryptInit_ex2(dec.get(), evp.get(), key.data(), iv.data(), nullptr), "cipher init");
  std::unique_ptr<EVP_MAC, MacDeleter> hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> macs[2] = {
      std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter>(EVP_MAC_CTX_new(hmac.get())),
      std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter>(EVP_MAC_CTX_new(hmac.get()))};
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  for (auto& m : macs) check(EVP_MAC_init(m.get(), macKey.data(), 32, params), "mac init");

  Bytes buffer(payload.begin(), payload.end());
  std::uint8_t tag[32];
  std::uint8_t sequence[4] = {0, 0, 0, 0};
  auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < packets; ++i) {
    int length = static_cast<int>(buffer.size());
    int written = 0;
    std::size_t tagLength = 0;
    // Sender: MAC the clear bytes, then encrypt them.
    check(EVP_MAC_init(macs[0].get(), nullptr, 0, nullptr), "mac");
    check(EVP_MAC_update(macs[0].get(), sequence, 4), "mac");
    check(EVP_MAC_update(macs[0].get(), buffer.data(), buffer.size()), "mac");
    check(EVP_MAC_final(macs[0].get(), tag, &tagLength, sizeof tag), "mac");
    check(EVP_EncryptUpdate(enc.get(), buffer.data(), &written, buffer.data(), length), "encrypt");
    // Receiver: decrypt, then MAC the clear bytes.
    check(EVP_EncryptUpdate(dec.get(), buffer.data(), &written, buffer.data(), length), "decrypt");
    check(EVP_MAC_init(macs[1].get(), nullptr, 0, nullptr), "mac");
    check(EVP_MAC_update(macs[1].get(), sequence, 4), "mac");
    check(EVP_MAC_update(macs[1].get(), buffer.data(), buffer.size()), "mac");
    check(EVP_MAC_final(macs[1].get(), tag, &tagLength, sizeof tag), "mac");
  }
  double seconds = secondsSince(start);
  if (buffer != Bytes(payload.begin(), payload.end())) throw std::runtime_error("raw round trip differs");
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  if (mib == 0) mib = 1;
  constexpr int kRounds = 4;
  const std::size_t roundPackets = std::max<std::size_t>(1, mib * 1024 * 1024 / kPayload / kRounds);
  const double roundMegabytes = static_cast<double>(roundPackets * kPayload) / 1e6;

  Bytes key = trel::secureRandomBytes(32);
  Bytes iv = trel::secureRandomBytes(16);
  Bytes macKey = trel::secureRandomBytes(32);
  Bytes payload = trel::secureRandomBytes(kPayload);

  std::printf("SSH packet throughput: %zu MiB in %zu-byte payloads, encode + decode\n", mib, kPayload);
  struct Suite {
    const char* name;
    const char* evpName;
  } suites[] = {{"aes256-ctr", "AES-256-CTR"}, {"aes128-ctr", "AES-128-CTR"}};
  double worstRatio = 1e9;
  for (const auto& suite : suites) {
    // Warm up caches and lazily loaded providers.
    runCodec(suite.name, key, iv, macKey, payload, 64, false);
    runRaw(suite.evpName, key, iv, macKey, payload, 64);

    // Interleaved rounds, each a quarter of the amount; the best round of
    // each counts, so a busy machine disturbs the ratios less.
    double raw = 0, owned = 0, reused = 0;
    for (int round = 0; round < kRounds; ++round) {
      raw = std::max(raw, roundMegabytes / runRaw(suite.evpName, key, iv, macKey, payload, roundPackets));
      owned = std::max(owned,
                       roundMegabytes / runCodec(suite.name, key, iv, macKey, payload, roundPackets, false));
      reused = std::max(reused,
                        roundMegabytes / runCodec(suite.name, key, iv, macKey, payload, roundPackets, true));
    }
    std::printf("%s + hmac-sha2-256:\n", suite.name);
    std::printf("  raw OpenSSL (CTR+HMAC, twice)        %8.1f MB/s\n", raw);
    std::printf("  codec, encodePacket/nextPayload       %8.1f MB/s  ratio %.3f\n", owned, owned / raw);
    std::printf("  codec, encodePacketTo/nextPayloadView %8.1f MB/s  ratio %.3f\n", reused, reused / raw);
    worstRatio = std::min({worstRatio, owned / raw, reused / raw});
  }
  trel::bench::printGoal("codec throughput at least 0.95 of raw OpenSSL, both ciphers", worstRatio >= 0.95,
                         "worst ratio " + trel::bench::figure(worstRatio));
  return 0;
}
