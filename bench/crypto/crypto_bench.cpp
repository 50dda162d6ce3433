// Operations per second of the crypto wrappers; tools/crypto_speed.sh runs
// `openssl speed` for the same primitives so the two can be compared.
#include <benchmark/benchmark.h>

#include "crypto/aead.h"
#include "crypto/ed25519.h"
#include "base/base64.h"
#include "crypto/hpke.h"
#include "crypto/nip44.h"
#include "crypto/secp256k1.h"
#include "crypto/x25519.h"
#include "base/env.h"
#include "crypto/random.h"

namespace kestrane::crypto {
namespace {

// Times single calls of the signature, key agreement, AEAD, HPKE and NIP-44 wrappers. Each
// benchmark prepares keys and inputs before its loop, and the verify, open and decrypt cases also
// produce a valid signature or ciphertext there, so that work stays out of the result. Key pairs
// come from the system environment's randomness and differ between runs, while messages and
// symmetric AEAD keys are fixed fills. Results pass through DoNotOptimize so the compiler cannot
// drop a call whose value is otherwise unused.
void BM_Ed25519Sign(benchmark::State& state) {
  auto key = Ed25519PrivateKey::generate(kestrane::crypto::Random(*kestrane::base::system_env())).value();
  base::Bytes msg(64, 1);
  for (auto _ : state) benchmark::DoNotOptimize(key.sign(msg));
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
  auto key = Ed25519PrivateKey::generate(kestrane::crypto::Random(*kestrane::base::system_env())).value();
  base::Bytes msg(64, 1);
  auto sig = key.sign(msg);
  // public_key() is called in the loop, so its cost is included in the verification time.
  for (auto _ : state) benchmark::DoNotOptimize(ed25519_verify(key.public_key(), msg, sig));
}
BENCHMARK(BM_Ed25519Verify);

// Same setup as BM_Ed25519Verify, so the difference between the two results is the cost of the
// strict check.
void BM_Ed25519VerifyStrict(benchmark::State& state) {
  auto key = Ed25519PrivateKey::generate(kestrane::crypto::Random(*kestrane::base::system_env())).value();
  base::Bytes msg(64, 1);
  auto sig = key.sign(msg);
  for (auto _ : state) benchmark::DoNotOptimize(ed25519_verify_strict(key.public_key(), msg, sig));
}
BENCHMARK(BM_Ed25519VerifyStrict);

void BM_Ed25519ImportPublicKey(benchmark::State& state) {
  auto key = Ed25519PrivateKey::generate(kestrane::crypto::Random(*kestrane::base::system_env())).value();
  // Measures turning raw bytes into a public key object, the step a caller pays before verifying
  // with a key it has just received.
  for (auto _ : state) benchmark::DoNotOptimize(Ed25519PublicKey::from_bytes(key.public_key().view()));
}
BENCHMARK(BM_Ed25519ImportPublicKey);

void BM_X25519(benchmark::State& state) {
  auto own = X25519PrivateKey::generate(kestrane::crypto::Random(*kestrane::base::system_env())).value();
  // Only the public half of the second pair is kept; x25519 needs one private key and the other
  // side's public key.
  auto peer = X25519PrivateKey::generate(kestrane::crypto::Random(*kestrane::base::system_env())).value().public_key();
  for (auto _ : state) benchmark::DoNotOptimize(x25519(own, peer));
}
BENCHMARK(BM_X25519);

void BM_Aes128GcmSeal(benchmark::State& state) {
  // AES-128-GCM takes a 16-byte key and a 12-byte nonce; the plaintext length is the benchmark
  // argument.
  base::Bytes key(16, 3), nonce(12, 4), pt(static_cast<std::size_t>(state.range(0)), 5);
  for (auto _ : state) benchmark::DoNotOptimize(aead_seal(AeadAlgorithm::Aes128Gcm, key, nonce, {}, pt));
  // Counts plaintext only, without the 16-byte tag: 1000 iterations at 1024 give 1024000 bytes. It
  // must follow the loop, when the iteration count is final.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Aes128GcmSeal)->Arg(1024)->Arg(65536);

void BM_Aes128GcmOpen(benchmark::State& state) {
  base::Bytes key(16, 3), nonce(12, 4), pt(static_cast<std::size_t>(state.range(0)), 5);
  auto ct = aead_seal(AeadAlgorithm::Aes128Gcm, key, nonce, {}, pt).value();
  for (auto _ : state) benchmark::DoNotOptimize(aead_open(AeadAlgorithm::Aes128Gcm, key, nonce, {}, ct));
  // Again the plaintext length, not ct.size(), so seal and open throughput are directly
  // comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Aes128GcmOpen)->Arg(1024)->Arg(65536);

void BM_HpkeSealBase(benchmark::State& state) {
  auto recipient = X25519PrivateKey::generate(kestrane::crypto::Random(*kestrane::base::system_env())).value();
  base::Bytes pt(1024, 5);
  for (auto _ : state) {
    // HPKE makes a fresh ephemeral key for each seal, so the time covers key generation and key
    // agreement as well as the AEAD over 1024 bytes.
    benchmark::DoNotOptimize(hpke_seal_base(AeadAlgorithm::Aes128Gcm, recipient.public_key(), {}, {}, pt, kestrane::crypto::Random(*kestrane::base::system_env())));
  }
}
BENCHMARK(BM_HpkeSealBase);

void BM_HpkeOpenBase(benchmark::State& state) {
  auto recipient = X25519PrivateKey::generate(kestrane::crypto::Random(*kestrane::base::system_env())).value();
  base::Bytes pt(1024, 5);
  auto sealed = hpke_seal_base(AeadAlgorithm::Aes128Gcm, recipient.public_key(), {}, {}, pt, kestrane::crypto::Random(*kestrane::base::system_env())).value();
  for (auto _ : state) {
    // Opening needs the encapsulated key with the ciphertext, and the algorithm and both empty
    // arguments must match those given to the seal.
    benchmark::DoNotOptimize(
        hpke_open_base(AeadAlgorithm::Aes128Gcm, sealed.enc.view(), recipient, {}, {}, sealed.ciphertext));
  }
}
BENCHMARK(BM_HpkeOpenBase);

void BM_Bip340Sign(benchmark::State& state) {
  auto pair = Secp256k1KeyPair::generate(kestrane::crypto::Random(*kestrane::base::system_env())).value();
  // BIP-340 signing takes a 32-byte auxiliary value besides the digest; both stay fixed, so every
  // iteration signs the same input.
  std::array<std::uint8_t, 32> digest{}, aux{};
  digest[0] = 1;
  for (auto _ : state) benchmark::DoNotOptimize(pair.sign(digest, aux));
}
BENCHMARK(BM_Bip340Sign);

void BM_Bip340Verify(benchmark::State& state) {
  auto pair = Secp256k1KeyPair::generate(kestrane::crypto::Random(*kestrane::base::system_env())).value();
  std::array<std::uint8_t, 32> digest{}, aux{};
  auto sig = pair.sign(digest, aux).value();
  for (auto _ : state) benchmark::DoNotOptimize(bip340_verify(pair.public_key(), digest, sig));
}
BENCHMARK(BM_Bip340Verify);

void BM_Nip44Encrypt(benchmark::State& state) {
  auto alice = generate_nostr_keypair(kestrane::crypto::Random(*kestrane::base::system_env())).value();
  auto bob = generate_nostr_keypair(kestrane::crypto::Random(*kestrane::base::system_env())).value();
  // The conversation key is derived before the loop, so only the symmetric part of the encryption
  // is timed.
  auto key = nip44_conversation_key(alice, bob.public_key().view()).value();
  base::Bytes pt(1024, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(nip44_encrypt(pt, key, kestrane::crypto::Random(*kestrane::base::system_env())));
}
BENCHMARK(BM_Nip44Encrypt);

void BM_Nip44Decrypt(benchmark::State& state) {
  auto alice = generate_nostr_keypair(kestrane::crypto::Random(*kestrane::base::system_env())).value();
  auto bob = generate_nostr_keypair(kestrane::crypto::Random(*kestrane::base::system_env())).value();
  auto key = nip44_conversation_key(alice, bob.public_key().view()).value();
  // nip44_encrypt returns base64 text while the decrypt functions take the raw payload, so the
  // decoding is done here, untimed.
  auto payload = base::base64_decode(nip44_encrypt(base::Bytes(1024, 'x'), key, kestrane::crypto::Random(*kestrane::base::system_env())).value()).value();
  for (auto _ : state) benchmark::DoNotOptimize(nip44_decrypt_with_key(key, payload));
}
BENCHMARK(BM_Nip44Decrypt);

// The whole decryption of a received payload, key agreement included.
void BM_Nip44DecryptWithKeyAgreement(benchmark::State& state) {
  auto alice = generate_nostr_keypair(kestrane::crypto::Random(*kestrane::base::system_env())).value();
  auto bob = generate_nostr_keypair(kestrane::crypto::Random(*kestrane::base::system_env())).value();
  auto key = nip44_conversation_key(alice, bob.public_key().view()).value();
  auto payload = base::base64_decode(nip44_encrypt(base::Bytes(1024, 'x'), key, kestrane::crypto::Random(*kestrane::base::system_env())).value()).value();
  // Bob's private key with Alice's public key yields the same shared secret as the Alice and Bob
  // pairing above, so the payload opens. Compared with BM_Nip44Decrypt, the extra time is the key
  // agreement and handling of the hex key.
  for (auto _ : state) benchmark::DoNotOptimize(nip44_decrypt(bob, alice.public_key_hex(), payload));
}
BENCHMARK(BM_Nip44DecryptWithKeyAgreement);

}  // namespace
}  // namespace kestrane::crypto
