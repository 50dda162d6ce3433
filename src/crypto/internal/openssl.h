#pragma once

// OpenSSL plumbing shared by this directory's sources. Never included by a
// public header.

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace kestrane::crypto::internal {

struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct EvpCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct EvpPkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree>;

// Algorithms fetched once per process: an implicit fetch on every call costs
// more than hashing a short message.
const EVP_MD* sha256_md();
const EVP_MD* md5_md();
const EVP_CIPHER* aes128gcm_cipher();
const EVP_CIPHER* chacha20poly1305_cipher();
const EVP_CIPHER* chacha20_cipher();

// A digest context owned by the calling thread, for one-shot hashing without
// an allocation per call.
EVP_MD_CTX* thread_md_ctx();

// The text of the oldest queued OpenSSL error (or a fixed text when none is
// queued); empties the thread's error queue.
std::string openssl_error_text();

// Panics with the OpenSSL error text: for failures no input can cause.
[[noreturn]] void openssl_panic(const char* what);

}  // namespace kestrane::crypto::internal
