/*
 * Hashes the whole input in one pass on the thread's shared digest context, which the init call
 * resets, and panics if OpenSSL fails.
 */
#include "crypto/md5.h"

#include "crypto/internal/openssl.h"

namespace kestrane::crypto {

Md5Digest md5(base::ByteView data) {
  EVP_MD_CTX* ctx = internal::thread_md_ctx();
  Md5Digest out;
  if (EVP_DigestInit_ex2(ctx, internal::md5_md(), nullptr) != 1 || EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, out.data(), nullptr) != 1) {
    internal::openssl_panic("MD5");
  }
  return out;
}

}  // namespace kestrane::crypto
