/*
 * Computes SHA-256 through OpenSSL's EVP digests, either in one call on the context from
 * thread_md_ctx or piece by piece on a context held in Sha256::State. Both paths begin with init,
 * and a failed OpenSSL call ends in openssl_panic instead of an error value.
 */
#include "crypto/sha256.h"

#include "crypto/internal/openssl.h"

namespace kestrane::crypto {

using internal::openssl_panic;

struct Sha256::State {
  internal::EvpMdCtxPtr ctx{EVP_MD_CTX_new()};
};

namespace {

void init(EVP_MD_CTX* ctx) {
  if (!ctx || EVP_DigestInit_ex2(ctx, internal::sha256_md(), nullptr) != 1) openssl_panic("SHA-256 init");
}

}  // namespace

Sha256Digest sha256(base::ByteView data) {
  EVP_MD_CTX* ctx = internal::thread_md_ctx();
  init(ctx);
  Sha256Digest out;
  if (EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx, out.data(), nullptr) != 1) {
    openssl_panic("SHA-256");
  }
  return out;
}

Sha256::Sha256() : state_(std::make_unique<State>()) { init(state_->ctx.get()); }
Sha256::~Sha256() = default;
// A moved-from object has a null state_, so it may only be destroyed or assigned to.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256::Sha256(const Sha256& other) : state_(std::make_unique<State>()) {
  if (!state_->ctx || EVP_MD_CTX_copy_ex(state_->ctx.get(), other.state_->ctx.get()) != 1) openssl_panic("SHA-256 copy");
}

Sha256& Sha256::operator=(const Sha256& other) {
  if (this != &other) *this = Sha256(other);
  return *this;
}

Sha256& Sha256::update(base::ByteView data) {
  if (EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1) openssl_panic("SHA-256 update");
  return *this;
}

Sha256Digest Sha256::finish() {
  Sha256Digest out;
  if (EVP_DigestFinal_ex(state_->ctx.get(), out.data(), nullptr) != 1) openssl_panic("SHA-256 final");
  // A finalised context takes no more updates until it is initialised again.
  init(state_->ctx.get());
  return out;
}

}  // namespace kestrane::crypto
