#include "crypto/hmac.h"

#include <array>

#include "crypto/internal/openssl.h"
#include "crypto/secret_bytes.h"

namespace kestrane::crypto {

using internal::openssl_panic;

namespace {

constexpr std::size_t kBlock = 64;

// The key XOR ipad and XOR opad blocks; wiped when they go.
struct Pads {
  SecretArray<kBlock> inner;
  SecretArray<kBlock> outer;

  explicit Pads(base::ByteView key) {
    Sha256Digest hashed;
    if (key.size() > kBlock) {
      hashed = sha256(key);
      key = hashed;
    }
    for (std::size_t i = 0; i < kBlock; ++i) {
      std::uint8_t k = i < key.size() ? key[i] : 0;
      inner[i] = k ^ 0x36;
      outer[i] = k ^ 0x5c;
    }
    secure_zero(hashed);
  }
};

void start(EVP_MD_CTX* ctx, base::ByteView pad) {
  if (!ctx || EVP_DigestInit_ex2(ctx, internal::sha256_md(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, pad.data(), pad.size()) != 1) {
    openssl_panic("HMAC-SHA256 init");
  }
}

void update(EVP_MD_CTX* ctx, base::ByteView data) {
  if (EVP_DigestUpdate(ctx, data.data(), data.size()) != 1) openssl_panic("HMAC-SHA256 update");
}

Sha256Digest final(EVP_MD_CTX* ctx) {
  Sha256Digest out;
  if (EVP_DigestFinal_ex(ctx, out.data(), nullptr) != 1) openssl_panic("HMAC-SHA256 final");
  return out;
}

void copy(EVP_MD_CTX* to, const EVP_MD_CTX* from) {
  if (EVP_MD_CTX_copy_ex(to, from) != 1) openssl_panic("HMAC-SHA256 copy");
}

}  // namespace

Sha256Digest hmac_sha256(base::ByteView key, base::ByteView data) {
  Pads pads(key);
  EVP_MD_CTX* ctx = internal::thread_md_ctx();
  start(ctx, pads.inner);
  update(ctx, data);
  Sha256Digest inner = final(ctx);
  start(ctx, pads.outer);
  update(ctx, inner);
  return final(ctx);
}

struct HmacSha256::State {
  internal::EvpMdCtxPtr inner_keyed{EVP_MD_CTX_new()};
  internal::EvpMdCtxPtr outer_keyed{EVP_MD_CTX_new()};
  internal::EvpMdCtxPtr work{EVP_MD_CTX_new()};
};

HmacSha256::HmacSha256(base::ByteView key) : state_(std::make_unique<State>()) {
  Pads pads(key);
  start(state_->inner_keyed.get(), pads.inner);
  start(state_->outer_keyed.get(), pads.outer);
  if (!state_->work) openssl_panic("EVP_MD_CTX_new");
  copy(state_->work.get(), state_->inner_keyed.get());
}

HmacSha256::~HmacSha256() = default;
HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;

HmacSha256& HmacSha256::update(base::ByteView data) {
  crypto::update(state_->work.get(), data);
  return *this;
}

Sha256Digest HmacSha256::finish() {
  Sha256Digest inner = final(state_->work.get());
  copy(state_->work.get(), state_->outer_keyed.get());
  crypto::update(state_->work.get(), inner);
  Sha256Digest out = final(state_->work.get());
  copy(state_->work.get(), state_->inner_keyed.get());
  return out;
}

}  // namespace kestrane::crypto
