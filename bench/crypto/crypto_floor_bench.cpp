// Each crypto wrapper beside the raw OpenSSL loop it is built on, in one run:
// `ratio` is the floor's time over the wrapper's (see bench/floor.h).
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>

#include "../floor.h"
#include "crypto/aead.h"
#include "crypto/ed25519.h"
#include "crypto/hkdf.h"
#include "crypto/hmac.h"
#include "crypto/x25519.h"
#include "base/env.h"
#include "crypto/random.h"

namespace kestrane::crypto {
namespace {

using bench::floor_ratio;

// AES-128-GCM with its key set once; each message sets only the nonce.
struct RawGcm {
  // Default member initialisers run before the constructor body, so the context exists by the time
  // the key is loaded into it.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  explicit RawGcm(const base::Bytes& key) {
    // Sets cipher and key but passes no nonce, which seal and open supply for each message.
    EVP_CipherInit_ex2(ctx, EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr), key.data(), nullptr, 1, nullptr);
  }
  ~RawGcm() { EVP_CIPHER_CTX_free(ctx); }
  // out must have room for pt.size() + 16 bytes. With a 1024-byte plaintext, the ciphertext fills
  // offsets 0 to 1023 and the tag 1024 to 1039.
  void seal(const base::Bytes& nonce, const base::Bytes& pt, std::uint8_t* out) {
    int n = 0;
    // Null cipher and key arguments keep the ones already loaded, so the key schedule is not
    // repeated; only the nonce changes.
    EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 1, nullptr);
    EVP_CipherUpdate(ctx, out, &n, pt.data(), static_cast<int>(pt.size()));
    // GCM has no leftover block to write here, but the call completes the tag, so it must come
    // before the tag is read.
    EVP_CipherFinal_ex(ctx, out + pt.size(), &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + pt.size());
  }
  // Expects the tag in the last 16 bytes of ct, so ct must be at least 16 bytes long; a shorter
  // one would make the unsigned subtraction below wrap.
  bool open(const base::Bytes& nonce, const base::Bytes& ct, std::uint8_t* out) {
    int n = 0;
    std::size_t body = ct.size() - 16;
    // The 0 switches the context to decryption, and seal passes 1 again, so one object can serve
    // both directions.
    EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 0, nullptr);
    EVP_CipherUpdate(ctx, out, &n, ct.data(), static_cast<int>(body));
    // The expected tag has to be set before the final call, which is where it is compared. The
    // const_cast is needed because the control function takes a non-const pointer for reading and
    // writing alike.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(ct.data() + body));
    // The plaintext is already in out by now, so a caller may rely on it only when this returns
    // true.
    return EVP_CipherFinal_ex(ctx, out + body, &n) == 1;
  }
};

// Inputs shared by the GCM benchmarks. raw is declared after key because members are initialised
// in declaration order and its constructor reads key.
struct GcmFixture {
  base::Bytes key = base::Bytes(16, 3), nonce = base::Bytes(12, 4), pt, ct, out;
  RawGcm raw{key};
  explicit GcmFixture(benchmark::State& state) : pt(static_cast<std::size_t>(state.range(0)), 5) {
    // Sealed by the wrapper but also opened by RawGcm::open, so both must agree on a layout of
    // ciphertext followed by tag.
    ct = aead_seal(AeadAlgorithm::Aes128Gcm, key, nonce, {}, pt).value();
    // Sized for the larger use, sealing, which writes plaintext length plus tag; opening needs 16
    // bytes less.
    out.resize(ct.size());
  }
};

// The wrapper receives the key on each call while the floor set it once, so the ratio includes the
// wrapper's per-call key setup.
void BM_Aes128GcmSealOneShot(benchmark::State& state) {
  GcmFixture f(state);
  floor_ratio(
      state, 64, [&] { benchmark::DoNotOptimize(aead_seal(AeadAlgorithm::Aes128Gcm, f.key, f.nonce, {}, f.pt)); },
      [&] { f.raw.seal(f.nonce, f.pt, f.out.data()); benchmark::DoNotOptimize(f.out.data()); });
}
BENCHMARK(BM_Aes128GcmSealOneShot)->Arg(16)->Arg(1024);

void BM_Aes128GcmOpenOneShot(benchmark::State& state) {
  GcmFixture f(state);
  floor_ratio(
      state, 64, [&] { benchmark::DoNotOptimize(aead_open(AeadAlgorithm::Aes128Gcm, f.key, f.nonce, {}, f.ct)); },
      [&] { benchmark::DoNotOptimize(f.raw.open(f.nonce, f.ct, f.out.data())); });
}
BENCHMARK(BM_Aes128GcmOpenOneShot)->Arg(16)->Arg(1024);

// Here both sides hold a prepared key and write into a buffer allocated beforehand, so the ratio
// leaves out key setup and output allocation.
void BM_Aes128GcmSealKeyed(benchmark::State& state) {
  GcmFixture f(state);
  auto key = AeadKey::create(AeadAlgorithm::Aes128Gcm, f.key).value();
  base::Bytes sealed(f.ct.size());
  floor_ratio(
      state, 64, [&] { benchmark::DoNotOptimize(key.seal_into(f.nonce, {}, f.pt, sealed)); },
      [&] { f.raw.seal(f.nonce, f.pt, f.out.data()); benchmark::DoNotOptimize(f.out.data()); });
}
BENCHMARK(BM_Aes128GcmSealKeyed)->Arg(16)->Arg(1024);

void BM_Aes128GcmOpenKeyed(benchmark::State& state) {
  GcmFixture f(state);
  auto key = AeadKey::create(AeadAlgorithm::Aes128Gcm, f.key).value();
  // Plaintext length, without the tag: a 1040-byte f.ct opens into 1024 bytes.
  base::Bytes opened(f.pt.size());
  floor_ratio(
      state, 64, [&] { benchmark::DoNotOptimize(key.open_into(f.nonce, {}, f.ct, opened)); },
      [&] { benchmark::DoNotOptimize(f.raw.open(f.nonce, f.ct, f.out.data())); });
}
BENCHMARK(BM_Aes128GcmOpenKeyed)->Arg(16)->Arg(1024);

// The keyed forms that hand back a fresh buffer, against a floor that
// allocates its output too.
void BM_Aes128GcmSealKeyedBytes(benchmark::State& state) {
  GcmFixture f(state);
  auto key = AeadKey::create(AeadAlgorithm::Aes128Gcm, f.key).value();
  floor_ratio(
      state, 64, [&] { benchmark::DoNotOptimize(key.seal(f.nonce, {}, f.pt)); },
      [&] {
        // Allocated and freed inside the timed lambda to match the buffer that key.seal returns.
        auto* out = new std::uint8_t[f.ct.size()];
        f.raw.seal(f.nonce, f.pt, out);
        benchmark::DoNotOptimize(out);
        delete[] out;
      });
}
BENCHMARK(BM_Aes128GcmSealKeyedBytes)->Arg(16)->Arg(1024);

// HMAC-SHA256 keyed once, re-initialised per message.
struct RawHmac {
  // mac must stay declared before ctx, whose initialiser uses it.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  explicit RawHmac(base::ByteView key) {
    // A mutable array because the parameter constructor takes a non-const char pointer; the length
    // 0 passed below makes it measure the string itself.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx, key.data(), key.size(), params);
  }
  ~RawHmac() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
  // Authenticates a, b and c as one concatenated message and writes 32 bytes to out. Empty views
  // contribute nothing, which lets callers with a single input pass {} for the rest.
  void mac_into(base::ByteView a, base::ByteView b, base::ByteView c, std::uint8_t* out) {
    std::size_t n = 0;
    // A null key restarts the computation under the key given in the constructor, discarding the
    // previous message's state.
    EVP_MAC_init(ctx, nullptr, 0, nullptr);
    EVP_MAC_update(ctx, a.data(), a.size());
    EVP_MAC_update(ctx, b.data(), b.size());
    EVP_MAC_update(ctx, c.data(), c.size());
    EVP_MAC_final(ctx, out, &n, 32);
  }
  // HKDF-Expand (RFC 5869) on the keyed HMAC.
  void expand(base::ByteView info, std::uint8_t* out, std::size_t length) {
    // Holds the latest output block, which is also the first input of the next round.
    std::uint8_t block[32];
    std::size_t done = 0;
    // The counter is one byte, so length may be at most 255 * 32 = 8160; beyond that it would wrap
    // to 0. The largest length used here is 1024, which takes 32 rounds.
    for (std::uint8_t counter = 1; done < length; ++counter) {
      // The first round has no previous block and passes an empty view. Using block as both input
      // and output works because mac_into consumes its inputs before it writes the result.
      mac_into(counter > 1 ? base::ByteView(block, 32) : base::ByteView{}, info, {&counter, 1}, block);
      // The last block may be cut short: a length of 16 runs one round and copies half of its 32
      // bytes.
      std::size_t n = std::min<std::size_t>(32, length - done);
      std::copy_n(block, n, out + done);
      done += n;
    }
  }
};

// hmac_sha256 takes the key on every call, whereas raw keeps it loaded, so keying shows up in the
// ratio, most strongly for short messages.
void BM_HmacSha256OneShot(benchmark::State& state) {
  base::Bytes key(32, 7), msg(static_cast<std::size_t>(state.range(0)), 1);
  RawHmac raw(key);
  std::array<std::uint8_t, 32> out;
  floor_ratio(
      state, 64, [&] { benchmark::DoNotOptimize(hmac_sha256(key, msg)); },
      [&] { raw.mac_into(msg, {}, {}, out.data()); benchmark::DoNotOptimize(out); });
}
BENCHMARK(BM_HmacSha256OneShot)->Arg(16)->Arg(256)->Arg(1024);

void BM_HmacSha256Keyed(benchmark::State& state) {
  base::Bytes key(32, 7), msg(static_cast<std::size_t>(state.range(0)), 1);
  RawHmac raw(key);
  HmacSha256 mac(key);
  std::array<std::uint8_t, 32> out;
  floor_ratio(
      state, 64, [&] { benchmark::DoNotOptimize(mac.update(msg).finish()); },
      [&] { raw.mac_into(msg, {}, {}, out.data()); benchmark::DoNotOptimize(out); });
}
BENCHMARK(BM_HmacSha256Keyed)->Arg(16)->Arg(256)->Arg(1024);

// Output lengths; the info is the size of a typical labelled context.
constexpr std::string_view kInfo = "\x00\x20\x10MLS 1.0 application\x00";

void BM_HkdfExpandOneShot(benchmark::State& state) {
  // The size of out is the requested output length, and both sides fill this same buffer in turn.
  base::Bytes prk(32, 9), out(static_cast<std::size_t>(state.range(0)));
  RawHmac raw(prk);
  floor_ratio(
      state, 16, [&] { benchmark::DoNotOptimize(hkdf_expand_into(prk, base::as_bytes(kInfo), out)); },
      [&] { raw.expand(base::as_bytes(kInfo), out.data(), out.size()); benchmark::DoNotOptimize(out.data()); });
}
BENCHMARK(BM_HkdfExpandOneShot)->Arg(16)->Arg(256)->Arg(1024);

void BM_HkdfExpandKeyed(benchmark::State& state) {
  base::Bytes prk(32, 9), out(static_cast<std::size_t>(state.range(0)));
  RawHmac raw(prk);
  // Built from prk outside the timed lambdas, so unlike the one-shot case the wrapper does not
  // start from the bare key each time.
  HmacSha256 mac(prk);
  floor_ratio(
      state, 16, [&] { benchmark::DoNotOptimize(hkdf_expand_into(mac, base::as_bytes(kInfo), out)); },
      [&] { raw.expand(base::as_bytes(kInfo), out.data(), out.size()); benchmark::DoNotOptimize(out.data()); });
}
BENCHMARK(BM_HkdfExpandKeyed)->Arg(16)->Arg(256)->Arg(1024);

// X25519 with the context built and the peer set once.
struct RawX25519 {
  // The order of these three members matters: ctx is initialised from own, so own has to be
  // declared first.
  EVP_PKEY* own;
  EVP_PKEY* peer;
  EVP_PKEY_CTX* ctx;
  RawX25519(const X25519PrivateKey& o, const X25519PublicKey& p)
      : own(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, o.secret().data(), 32)),
        peer(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, p.bytes().data(), 32)),
        ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr)) {
    EVP_PKEY_derive_init(ctx);
    // The final 0 skips OpenSSL's separate validation of the peer key, and doing this once keeps
    // it out of derive().
    EVP_PKEY_derive_set_peer_ex(ctx, peer, 0);
  }
  ~RawX25519() {
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(own);
  }
  void derive(std::uint8_t* out) {
    // Passed in as the buffer's capacity and overwritten with the length produced, so it is set
    // afresh for each call. out must hold 32 bytes.
    std::size_t len = 32;
    EVP_PKEY_derive(ctx, out, &len);
  }
};

void BM_X25519OneShot(benchmark::State& state) {
  auto own = X25519PrivateKey::generate(kestrane::crypto::Random(*kestrane::base::system_env())).value();
  auto peer = X25519PrivateKey::generate(kestrane::crypto::Random(*kestrane::base::system_env())).value().public_key();
  RawX25519 raw(own, peer);
  std::array<std::uint8_t, 32> out;
  floor_ratio(
      state, 4, [&] { benchmark::DoNotOptimize(x25519(own, peer)); },
      [&] { raw.derive(out.data()); benchmark::DoNotOptimize(out); });
}
BENCHMARK(BM_X25519OneShot);

// The agreement object keeps the own key prepared, but the peer is still passed per call; the
// floor has both fixed, so peer setup remains in the ratio.
void BM_X25519Keyed(benchmark::State& state) {
  auto own = X25519PrivateKey::generate(kestrane::crypto::Random(*kestrane::base::system_env())).value();
  auto peer = X25519PrivateKey::generate(kestrane::crypto::Random(*kestrane::base::system_env())).value().public_key();
  RawX25519 raw(own, peer);
  X25519Agreement agreement(own);
  std::array<std::uint8_t, 32> out;
  floor_ratio(
      state, 4, [&] { benchmark::DoNotOptimize(agreement.derive(peer)); },
      [&] { raw.derive(out.data()); benchmark::DoNotOptimize(out); });
}
BENCHMARK(BM_X25519Keyed);

// Ed25519 with one digest context bound to the key and reused.
struct RawEd25519 {
  // Owned by this object: the constructor takes over the reference it is given and the destructor
  // frees it, so callers pass a newly created key.
  EVP_PKEY* key;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // signing must match the later use: true for EVP_DigestSign, which needs a private key, false
  // for EVP_DigestVerify. No digest is named because Ed25519 does its own hashing.
  RawEd25519(EVP_PKEY* k, bool signing) : key(k) {
    if (signing) {
      EVP_DigestSignInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, key, nullptr);
    } else {
      EVP_DigestVerifyInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, key, nullptr);
    }
  }
  ~RawEd25519() {
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
  }
};

void BM_Ed25519SignOneShot(benchmark::State& state) {
  auto key = Ed25519PrivateKey::generate(kestrane::crypto::Random(*kestrane::base::system_env())).value();
  // The raw private form of an Ed25519 key is its 32-byte seed, so both sides sign with the same
  // key.
  RawEd25519 raw(EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, key.seed().data(), 32), true);
  base::Bytes msg(100, 1);
  Ed25519Signature sig;
  floor_ratio(
      state, 4, [&] { benchmark::DoNotOptimize(key.sign(msg)); },
      [&] {
        // Reset on each call because EVP_DigestSign reads it as the capacity of sig and then
        // stores the signature length in it.
        std::size_t len = sig.size();
        EVP_DigestSign(raw.ctx, sig.data(), &len, msg.data(), msg.size());
        benchmark::DoNotOptimize(sig);
      });
}
BENCHMARK(BM_Ed25519SignOneShot);

void BM_Ed25519SignKeyed(benchmark::State& state) {
  auto key = Ed25519PrivateKey::generate(kestrane::crypto::Random(*kestrane::base::system_env())).value();
  RawEd25519 raw(EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, key.seed().data(), 32), true);
  // Prepared once, like the floor's context, so the ratio compares signing without per-call key
  // import.
  Ed25519Signer signer(key);
  base::Bytes msg(100, 1);
  Ed25519Signature sig;
  floor_ratio(
      state, 4, [&] { benchmark::DoNotOptimize(signer.sign(msg)); },
      [&] {
        std::size_t len = sig.size();
        EVP_DigestSign(raw.ctx, sig.data(), &len, msg.data(), msg.size());
        benchmark::DoNotOptimize(sig);
      });
}
BENCHMARK(BM_Ed25519SignKeyed);

void BM_Ed25519VerifyOneShot(benchmark::State& state) {
  auto key = Ed25519PrivateKey::generate(kestrane::crypto::Random(*kestrane::base::system_env())).value();
  RawEd25519 raw(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, key.public_key().bytes().data(), 32),
                 false);
  base::Bytes msg(100, 1);
  // Made once by the wrapper and checked by both sides, so the two verify identical input.
  auto sig = key.sign(msg);
  floor_ratio(
      state, 4, [&] { benchmark::DoNotOptimize(ed25519_verify(key.public_key(), msg, sig)); },
      [&] { benchmark::DoNotOptimize(EVP_DigestVerify(raw.ctx, sig.data(), sig.size(), msg.data(), msg.size())); });
}
BENCHMARK(BM_Ed25519VerifyOneShot);

void BM_Ed25519VerifyKeyed(benchmark::State& state) {
  auto key = Ed25519PrivateKey::generate(kestrane::crypto::Random(*kestrane::base::system_env())).value();
  RawEd25519 raw(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, key.public_key().bytes().data(), 32),
                 false);
  // Binds the public key before timing starts; the one-shot case above passes the key with every
  // call.
  Ed25519Verifier verifier(key.public_key());
  base::Bytes msg(100, 1);
  auto sig = key.sign(msg);
  floor_ratio(
      state, 4, [&] { benchmark::DoNotOptimize(verifier.verify(msg, sig)); },
      [&] { benchmark::DoNotOptimize(EVP_DigestVerify(raw.ctx, sig.data(), sig.size(), msg.data(), msg.size())); });
}
BENCHMARK(BM_Ed25519VerifyKeyed);

}  // namespace
}  // namespace kestrane::crypto
