#include "crypto/hmac.h"

// The low-level SHA-256 state is a plain struct: saving the keyed state is a
// copy, where an EVP digest copy allocates. HMAC is the key schedule's hot path.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>

#include "crypto/internal/openssl.h"
#include "crypto/secret_bytes.h"

namespace kestrane::crypto {

using internal::openssl_panic;

namespace {

constexpr std::size_t kBlock = 64;

// A SHA-256 state that may hold key material; wiped when it goes.
struct ShaState {
  SHA256_CTX ctx;
  ShaState() = default;
  ShaState(const ShaState&) = default;
  ShaState& operator=(const ShaState&) = default;
  ~ShaState() { OPENSSL_cleanse(&ctx, sizeof ctx); }

  void init() {
    if (SHA256_Init(&ctx) != 1) openssl_panic("HMAC-SHA256 init");
  }
  void update(base::ByteView data) {
    if (!data.empty() && SHA256_Update(&ctx, data.data(), data.size()) != 1) openssl_panic("HMAC-SHA256 update");
  }
  Sha256Digest final() {
    Sha256Digest out;
    if (SHA256_Final(out.data(), &ctx) != 1) openssl_panic("HMAC-SHA256 final");
    return out;
  }
};

// The states after hashing key XOR ipad and key XOR opad.
struct KeyedStates {
  ShaState inner;
  ShaState outer;

  explicit KeyedStates(base::ByteView key) {
    Sha256Digest hashed;
    if (key.size() > kBlock) {
      hashed = sha256(key);
      key = hashed;
    }
    SecretArray<kBlock> ipad, opad;
    for (std::size_t i = 0; i < kBlock; ++i) {
      std::uint8_t k = i < key.size() ? key[i] : 0;
      ipad[i] = k ^ 0x36;
      opad[i] = k ^ 0x5c;
    }
    secure_zero(hashed);
    inner.init();
    inner.update(ipad);
    outer.init();
    outer.update(opad);
  }
};

Sha256Digest outer_finish(const ShaState& outer, ShaState& work) {
  Sha256Digest inner = work.final();
  work = outer;
  work.update(inner);
  return work.final();
}

}  // namespace

Sha256Digest hmac_sha256(base::ByteView key, base::ByteView data) {
  KeyedStates keyed(key);
  keyed.inner.update(data);
  Sha256Digest inner = keyed.inner.final();
  keyed.outer.update(inner);
  return keyed.outer.final();
}

struct HmacSha256::State {
  KeyedStates keyed;
  ShaState work;
  explicit State(base::ByteView key) : keyed(key), work(keyed.inner) {}
};

HmacSha256::HmacSha256(base::ByteView key) : state_(std::make_unique<State>(key)) {}

HmacSha256::~HmacSha256() = default;
HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;

HmacSha256& HmacSha256::update(base::ByteView data) {
  state_->work.update(data);
  return *this;
}

Sha256Digest HmacSha256::finish() {
  Sha256Digest out = outer_finish(state_->keyed.outer, state_->work);
  state_->work = state_->keyed.inner;
  return out;
}

Sha256Digest HmacSha256::mac(base::ByteView data) {
  state_->work = state_->keyed.inner;
  state_->work.update(data);
  return finish();
}

}  // namespace kestrane::crypto
