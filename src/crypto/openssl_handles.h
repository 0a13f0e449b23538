// Owning handles of the OpenSSL objects the library and its tests use: each
// one frees its object with OpenSSL's own free function.
#pragma once

#include <openssl/core.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

namespace trel {

/// Frees an OpenSSL object with `Free`.
template <typename T, void (*Free)(T*)>
struct OpensslDeleter {
  void operator()(T* object) const noexcept { Free(object); }
};

/// A std::unique_ptr that frees its OpenSSL object with `Free`.
template <typename T, void (*Free)(T*)>
using OpensslPtr = std::unique_ptr<T, OpensslDeleter<T, Free>>;

using EvpPkeyPtr = OpensslPtr<EVP_PKEY, EVP_PKEY_free>;
using EvpPkeyCtxPtr = OpensslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using EvpMdCtxPtr = OpensslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using EvpCipherCtxPtr = OpensslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using EvpMacPtr = OpensslPtr<EVP_MAC, EVP_MAC_free>;
using EvpMacCtxPtr = OpensslPtr<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using OsslParamBldPtr = OpensslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using OsslParamPtr = OpensslPtr<OSSL_PARAM, OSSL_PARAM_free>;

}  // namespace trel
