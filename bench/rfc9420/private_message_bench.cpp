// PrivateMessage protect + unprotect beside what it is made of: one
// AES-128-GCM seal and open and one Ed25519 sign and verify, as raw OpenSSL
// loops in the same run (see bench/floor.h).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "../floor.h"
#include "rfc9420/group.h"
#include "base/env.h"
#include "crypto/random.h"

namespace rfc9420 {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000;

struct Pair {
  SignatureKeyPair sender_key;
  std::optional<Group> sender, receiver;
};

Pair make_pair() {
  const CipherSuite suite = CipherSuite::suite1();
  Pair p;
  p.sender_key = suite.generate_signature_key_pair(kestrane::crypto::Random(*kestrane::base::system_env())).value();
  auto receiver_key = suite.generate_signature_key_pair(kestrane::crypto::Random(*kestrane::base::system_env())).value();
  KeyPackageOptions options;
  options.lifetime = {0, kNow * 2};
  auto bundle =
      build_key_package(suite, Credential::basic(kestrane::base::to_bytes("receiver")), receiver_key, options, kestrane::crypto::Random(*kestrane::base::system_env())).value();
  p.sender = Group::create(suite, kestrane::base::to_bytes("group:pm"),
                           Credential::basic(kestrane::base::to_bytes("sender")), p.sender_key, {{0, kNow * 2}, {}, {}}, {}, {}, kestrane::crypto::Random(*kestrane::base::system_env()))
                 .value();
  auto r = p.sender->commit({{bundle.key_package}, {}, {}, true, {}}, p.sender_key, kestrane::crypto::Random(*kestrane::base::system_env())).value();
  p.sender->merge_pending_commit().value();
  p.receiver = StagedWelcome::stage(std::get<Welcome>(r.welcome->body),
                                    [&](ByteView) -> Result<std::optional<KeyPackageWithKeys>> {
                                      return std::optional<KeyPackageWithKeys>{bundle};
                                    })
                   .value()
                   .install();
  return p;
}

// The primitives with their keys set up once.
struct RawFloor {
  EVP_CIPHER_CTX* gcm = EVP_CIPHER_CTX_new();
  EVP_PKEY* sign_key;
  EVP_PKEY* verify_key;
  EVP_MD_CTX* signer = EVP_MD_CTX_new();
  EVP_MD_CTX* verifier = EVP_MD_CTX_new();
  std::vector<std::uint8_t> sealed, opened;
  std::uint8_t signature[64];

  explicit RawFloor(const SignatureKeyPair& key) {
    std::uint8_t k[16] = {1};
    EVP_CipherInit_ex2(gcm, EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr), k, nullptr, 1, nullptr);
    sign_key = EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, key.private_key.data(), 32);
    verify_key = EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, key.public_key.data(), 32);
    EVP_DigestSignInit_ex(signer, nullptr, nullptr, nullptr, nullptr, sign_key, nullptr);
    EVP_DigestVerifyInit_ex(verifier, nullptr, nullptr, nullptr, nullptr, verify_key, nullptr);
  }
  ~RawFloor() {
    EVP_CIPHER_CTX_free(gcm);
    EVP_MD_CTX_free(signer);
    EVP_MD_CTX_free(verifier);
    EVP_PKEY_free(sign_key);
    EVP_PKEY_free(verify_key);
  }
  void round_trip(const Bytes& payload) {
    std::uint8_t nonce[12] = {2};
    int n = 0;
    sealed.resize(payload.size() + 16);
    opened.resize(payload.size());
    std::size_t len = sizeof signature;
    EVP_DigestSign(signer, signature, &len, payload.data(), payload.size());
    EVP_CipherInit_ex2(gcm, nullptr, nullptr, nonce, 1, nullptr);
    EVP_CipherUpdate(gcm, sealed.data(), &n, payload.data(), static_cast<int>(payload.size()));
    EVP_CipherFinal_ex(gcm, sealed.data() + payload.size(), &n);
    EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + payload.size());
    EVP_CipherInit_ex2(gcm, nullptr, nullptr, nonce, 0, nullptr);
    EVP_CipherUpdate(gcm, opened.data(), &n, sealed.data(), static_cast<int>(payload.size()));
    EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + payload.size());
    EVP_CipherFinal_ex(gcm, opened.data(), &n);
    benchmark::DoNotOptimize(EVP_DigestVerify(verifier, signature, len, payload.data(), payload.size()));
  }
};

void BM_PrivateMessageRoundTrip(benchmark::State& state) {
  Pair p = make_pair();
  RawFloor raw(p.sender_key);
  const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x61);
  bool failed = false;
  kestrane::bench::floor_ratio(
      state, 2,
      [&] {
        auto message = p.sender->encrypt(payload, p.sender_key, {}, kestrane::crypto::Random(*kestrane::base::system_env()));
        auto processed = p.receiver->process(*message);
        failed |= !processed;
        benchmark::DoNotOptimize(processed);
      },
      [&] { raw.round_trip(payload); });
  if (failed) state.SkipWithError("round trip failed");
}
BENCHMARK(BM_PrivateMessageRoundTrip)->Arg(100)->Arg(1024);

}  // namespace
}  // namespace rfc9420
