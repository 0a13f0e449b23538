// RSA keys and RSASSA-PKCS1-v1_5 signatures (RFC 8017) through OpenSSL's EVP
// interface, for the key classes.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "base/bytes.h"
#include "crypto/bigint.h"
#include "crypto/openssl_handles.h"

namespace trel::rsa {

/// Owning handle of an OpenSSL EVP_PKEY.
using EvpPkeyPtr = trel::EvpPkeyPtr;

/// An RSA operation OpenSSL refused; the message carries OpenSSL's reason.
class RsaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The numbers of an RSA private key with its CRT values.
struct PrivateNumbers {
  BigInt n, e, d, p, q, dmp1, dmq1, iqmp;
};

/// An EVP public key for modulus `n` and exponent `e` (both positive); throws RsaError.
EvpPkeyPtr makePublicKey(const BigInt& n, const BigInt& e);

/// An EVP private key from its numbers; throws RsaError.
EvpPkeyPtr makePrivateKey(const PrivateNumbers& numbers);

/// The RSASSA-PKCS1-v1_5 signature of `data` hashed with `digest`; throws RsaError.
Bytes signPkcs1(EVP_PKEY* key, const EVP_MD* digest, ByteView data);

/// Whether `signature` (exactly the modulus length) is a valid RSASSA-PKCS1-v1_5
/// signature of `data` hashed with `digest`. Never throws.
bool verifyPkcs1(EVP_PKEY* key, const EVP_MD* digest, ByteView data, ByteView signature) noexcept;

}  // namespace trel::rsa
