/*
 * Holds the OpenSSL algorithm handles, a per-thread digest context and the error reporting shared
 * by the crypto code. Failures here panic with OpenSSL's own text instead of returning an error.
 */
#include "crypto/internal/openssl.h"

#include <openssl/err.h>

#include <string>

#include "base/panic.h"

namespace kestrane::crypto::internal {
namespace {

template <class T, class Fetch>
const T* fetched(const char* name, Fetch fetch) {
  const T* alg = fetch(nullptr, name, nullptr);
  if (!alg) openssl_panic(name);
  return alg;
}

}  // namespace

const EVP_MD* sha256_md() {
  // A function-local static is initialised once even when threads race. The handle is kept for the
  // life of the process, so callers must not free it.
  static const EVP_MD* md = fetched<EVP_MD>("SHA256", EVP_MD_fetch);
  return md;
}
const EVP_MD* md5_md() {
  static const EVP_MD* md = fetched<EVP_MD>("MD5", EVP_MD_fetch);
  return md;
}
const EVP_CIPHER* aes128gcm_cipher() {
  static const EVP_CIPHER* c = fetched<EVP_CIPHER>("AES-128-GCM", EVP_CIPHER_fetch);
  return c;
}
const EVP_CIPHER* chacha20poly1305_cipher() {
  static const EVP_CIPHER* c = fetched<EVP_CIPHER>("ChaCha20-Poly1305", EVP_CIPHER_fetch);
  return c;
}
const EVP_CIPHER* chacha20_cipher() {
  static const EVP_CIPHER* c = fetched<EVP_CIPHER>("ChaCha20", EVP_CIPHER_fetch);
  return c;
}

EVP_MD_CTX* thread_md_ctx() {
  // One context serves the whole thread, so a caller must finish its digest before anything else
  // on that thread starts another.
  thread_local EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) openssl_panic("EVP_MD_CTX_new");
  return ctx.get();
}

std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  // Clears the remaining entries so that a later failure does not report a stale one.
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL failure";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

void openssl_panic(const char* what) {
  panic(std::string("OpenSSL failure in ") + what + ": " + openssl_error_text());
}

}  // namespace kestrane::crypto::internal
