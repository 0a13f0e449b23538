/*
 * Builds OpenSSL RSA keys from big numbers, and makes and checks signatures with them. Both key
 * builders push their numbers into a parameter builder and hand it to fromData(), whose selection
 * decides which kind of key comes out. Signing and verifying each set the padding on a fresh
 * digest context. OpenSSL's per-thread error queue is the shared state: fail() turns its oldest
 * entry into an RsaError and empties it, and verification empties it too.
 */
#include "crypto/rsa_evp.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <string>

namespace trel::rsa {
namespace {

using ParamBldPtr = OsslParamBldPtr;
using ParamPtr = OsslParamPtr;
using PkeyCtxPtr = EvpPkeyCtxPtr;
using MdCtxPtr = EvpMdCtxPtr;

[[noreturn]] void fail(const std::string& what) {
  unsigned long code = ERR_get_error();
  std::string reason = what;
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    reason += ": ";
    reason += buffer;
  }
  // Later entries of the same failure would otherwise be picked up as the reason of the next one
  // on this thread.
  ERR_clear_error();
  throw RsaError(reason);
}

void push(OSSL_PARAM_BLD* bld, const char* name, const BigInt& value) {
  if (value.isNegative()) throw RsaError(std::string("negative RSA parameter ") + name);
  // The builder keeps only a pointer to the number until OSSL_PARAM_BLD_to_param runs, so `value`
  // must outlive the call to fromData().
  if (OSSL_PARAM_BLD_push_BN(bld, name, value.get()) != 1) fail("cannot build RSA parameters");
}

EvpPkeyPtr fromData(OSSL_PARAM_BLD* bld, int selection) {
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
  if (!params) fail("cannot build RSA parameters");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) fail("cannot create RSA key context");
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) != 1) fail("cannot create RSA key");
  return EvpPkeyPtr(raw);
}

}  // namespace

EvpPkeyPtr makePublicKey(const BigInt& n, const BigInt& e) {
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld) fail("cannot build RSA parameters");
  push(bld.get(), OSSL_PKEY_PARAM_RSA_N, n);
  push(bld.get(), OSSL_PKEY_PARAM_RSA_E, e);
  return fromData(bld.get(), EVP_PKEY_PUBLIC_KEY);
}

EvpPkeyPtr makePrivateKey(const PrivateNumbers& numbers) {
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld) fail("cannot build RSA parameters");
  push(bld.get(), OSSL_PKEY_PARAM_RSA_N, numbers.n);
  push(bld.get(), OSSL_PKEY_PARAM_RSA_E, numbers.e);
  push(bld.get(), OSSL_PKEY_PARAM_RSA_D, numbers.d);
  push(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, numbers.p);
  push(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, numbers.q);
  push(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, numbers.dmp1);
  push(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, numbers.dmq1);
  push(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, numbers.iqmp);
  return fromData(bld.get(), EVP_PKEY_KEYPAIR);
}

Bytes signPkcs1(EVP_PKEY* key, const EVP_MD* digest, ByteView data) {
  MdCtxPtr md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by `md`
  if (!md || EVP_DigestSignInit(md.get(), &pctx, digest, nullptr, key) != 1)
    fail("cannot start RSA signature");
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) fail("cannot select PKCS#1 v1.5 padding");
  std::size_t length = 0;
  // With a null buffer the call only reports the largest signature size, 256 bytes for a 2048-bit
  // modulus; the second call signs and sets the length actually written.
  if (EVP_DigestSign(md.get(), nullptr, &length, data.data(), data.size()) != 1)
    fail("cannot size RSA signature");
  Bytes signature(length);
  if (EVP_DigestSign(md.get(), signature.data(), &length, data.data(), data.size()) != 1) {
    fail("RSA signing failed");
  }
  signature.resize(length);
  return signature;
}

bool verifyPkcs1(EVP_PKEY* key, const EVP_MD* digest, ByteView data, ByteView signature) noexcept {
  MdCtxPtr md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by `md`
  bool ok = md && EVP_DigestVerifyInit(md.get(), &pctx, digest, nullptr, key) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestVerify(md.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
  // A rejected signature can leave entries behind too, which a later fail() would report as its
  // own cause.
  ERR_clear_error();
  return ok;
}

}  // namespace trel::rsa
