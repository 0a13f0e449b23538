#include "crypto/cipher.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/exception.h"
#include "crypto/openssl_handles.h"

namespace trel {
namespace {

using CipherCtxPtr = EvpCipherCtxPtr;

enum class AesMode { kCtr, kCbc };

/// One entry of the cipher table.
struct CipherInfo {
  std::string_view name;
  std::size_t keyLength;
  std::size_t ivLength;
  AesMode mode;
  const EVP_CIPHER* (*evp)();
};

constexpr CipherInfo kCiphers[] = {
    {"aes128-ctr", 16, 16, AesMode::kCtr, &EVP_aes_128_ctr},
    {"aes192-ctr", 24, 16, AesMode::kCtr, &EVP_aes_192_ctr},
    {"aes256-ctr", 32, 16, AesMode::kCtr, &EVP_aes_256_ctr},
    {"aes128-cbc", 16, 16, AesMode::kCbc, &EVP_aes_128_cbc},
    {"aes256-cbc", 32, 16, AesMode::kCbc, &EVP_aes_256_cbc},
};

/// The table entry of an AES name, or null for "none"; throws for other names.
const CipherInfo* lookup(std::string_view algorithm) {
  for (const auto& info : kCiphers) {
    if (info.name == algorithm) return &info;
  }
  if (algorithm == "none") return nullptr;
  throw UnsupportedOperationException("Unsupported cipher algorithm: " + std::string(algorithm));
}

/// Runs EVP_CipherUpdate over any length, in chunks an int can count.
void runCipher(EVP_CIPHER_CTX* ctx, ByteView input, std::span<std::uint8_t> output) {
  if (output.size() != input.size()) {
    throw std::invalid_argument("Cipher output size (" + std::to_string(output.size()) +
                                ") differs from input size (" + std::to_string(input.size()) + ")");
  }
  // Keep chunks a multiple of the AES block so CBC never sees a partial block mid-input.
  constexpr std::size_t kMaxChunk = (static_cast<std::size_t>(INT_MAX) / 16) * 16;
  std::size_t done = 0;
  while (done < input.size()) {
    std::size_t chunk = std::min(input.size() - done, kMaxChunk);
    int written = 0;
    if (EVP_CipherUpdate(ctx, output.data() + done, &written, input.data() + done, static_cast<int>(chunk)) !=
            1 ||
        static_cast<std::size_t>(written) != chunk) {
      throw std::runtime_error("AES cipher operation failed");
    }
    done += chunk;
  }
}

/// An EVP AES context set up once for one direction; it keeps the mode state
/// (counter or last cipher block) between calls.
class AesContext {
 public:
  AesContext(const CipherInfo& info, bool encrypting, ByteView iv, ByteView key) {
    if (key.size() < info.keyLength) {
      throw std::invalid_argument("Cipher key too short for " + std::string(info.name) + ": " +
                                  std::to_string(key.size()) + " bytes, need " +
                                  std::to_string(info.keyLength));
    }
    if (iv.size() < info.ivLength) {
      throw std::invalid_argument("Cipher IV too short for " + std::string(info.name) + ": " +
                                  std::to_string(iv.size()) + " bytes, need " +
                                  std::to_string(info.ivLength));
    }
    ctx_.reset(EVP_CIPHER_CTX_new());
    if (!ctx_) throw std::runtime_error("EVP_CIPHER_CTX_new failed");
    if (EVP_CipherInit_ex2(ctx_.get(), info.evp(), key.data(), iv.data(), encrypting ? 1 : 0, nullptr) != 1) {
      throw std::runtime_error("AES cipher initialisation failed");
    }
    if (info.mode == AesMode::kCbc) EVP_CIPHER_CTX_set_padding(ctx_.get(), 0);
  }

  void run(ByteView input, std::span<std::uint8_t> output) { runCipher(ctx_.get(), input, output); }

 private:
  CipherCtxPtr ctx_;
};

/// AES in counter mode (RFC 4344): the counter starts at the IV read as a
/// big-endian 128-bit number and grows by one per block; any input length is
/// allowed and the keystream continues across calls.
class AesCtrCipher final : public SSHCipher {
 public:
  AesCtrCipher(const CipherInfo& info, ByteView iv, ByteView key) : aes_(info, true, iv, key) {}

  std::size_t blockSize() const override { return 16; }
  void encryptTo(ByteView input, std::span<std::uint8_t> output) override { aes_.run(input, output); }
  void decryptTo(ByteView input, std::span<std::uint8_t> output) override { aes_.run(input, output); }

 private:
  AesContext aes_;
};

/// AES in CBC mode without padding, set up for one direction; each call
/// chains to the last cipher block of the previous one.
class AesCbcCipher final : public SSHCipher {
 public:
  AesCbcCipher(const CipherInfo& info, bool forEncryption, ByteView iv, ByteView key)
      : aes_(info, forEncryption, iv, key) {}

  std::size_t blockSize() const override { return 16; }
  bool requiresWholeBlocks() const override { return true; }
  void encryptTo(ByteView input, std::span<std::uint8_t> output) override { process(input, output); }
  void decryptTo(ByteView input, std::span<std::uint8_t> output) override { process(input, output); }

 private:
  void process(ByteView input, std::span<std::uint8_t> output) {
    if (input.size() % 16 != 0) {
      throw std::invalid_argument("Data length (" + std::to_string(input.size()) +
                                  ") must be a multiple of blockSize (16)");
    }
    aes_.run(input, output);
  }

  AesContext aes_;
};

}  // namespace

Bytes SSHCipher::encrypt(ByteView input) {
  Bytes out(input.size());
  encryptTo(input, out);
  return out;
}

Bytes SSHCipher::decrypt(ByteView input) {
  Bytes out(input.size());
  decryptTo(input, out);
  return out;
}

std::unique_ptr<SSHCipher> SSHCipher::create(std::string_view algorithm, bool forEncryption, ByteView iv,
                                             ByteView key) {
  const CipherInfo* info = lookup(algorithm);
  if (info == nullptr) return std::make_unique<NoneCipher>();
  if (info->mode == AesMode::kCtr) return std::make_unique<AesCtrCipher>(*info, iv, key);
  return std::make_unique<AesCbcCipher>(*info, forEncryption, iv, key);
}

std::size_t SSHCipher::getKeyLength(std::string_view algorithm) {
  const CipherInfo* info = lookup(algorithm);
  return info == nullptr ? 0 : info->keyLength;
}

std::size_t SSHCipher::getIvLength(std::string_view algorithm) {
  const CipherInfo* info = lookup(algorithm);
  return info == nullptr ? 0 : info->ivLength;
}

void NoneCipher::encryptTo(ByteView input, std::span<std::uint8_t> output) {
  if (output.size() != input.size()) {
    throw std::invalid_argument("Cipher output size differs from input size");
  }
  if (!input.empty() && output.data() != input.data()) {
    std::memmove(output.data(), input.data(), input.size());
  }
}

void NoneCipher::decryptTo(ByteView input, std::span<std::uint8_t> output) {
  encryptTo(input, output);
}

}  // namespace trel
