// PrivateMessage protect + unprotect beside what it is made of: one
// AES-128-GCM seal and open and one Ed25519 sign and verify, as raw OpenSSL
// loops in the same run (see bench/floor.h).
#include <benchmark/benchmark.h>

#include "../floor.h"
#include "../seal_sign_floor.h"
#include "rfc9420/group.h"
#include "base/env.h"
#include "crypto/random.h"

namespace rfc9420 {
namespace {

// Compares sending an application message from one group member to another with the bare
// cryptography on the same payload. make_pair() sets up a group of two, the receiver joining
// through the sender's Welcome. Both sides then persist across the run, and floor_ratio is given
// the protocol round trip and the raw one as two callables.
constexpr std::uint64_t kNow = 1'700'000'000;

// The signing key is kept beside the groups because commit and encrypt take it as an argument.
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
  // The receiver joins at the epoch this commit starts, so the sender must merge it before
  // encrypting, or the two would hold different keys.
  p.sender->merge_pending_commit().value();
  p.receiver = StagedWelcome::stage(std::get<Welcome>(r.welcome->body),
                                    [&](ByteView) -> Result<std::optional<KeyPackageWithKeys>> {
                                      // The Welcome is for this receiver alone, so the candidate
                                      // reference is not compared.
                                      return std::optional<KeyPackageWithKeys>{bundle};
                                    })
                   .value()
                   .install();
  return p;
}

void BM_PrivateMessageRoundTrip(benchmark::State& state) {
  Pair p = make_pair();
  // Its keys and contexts are set up here, outside the callables, which leaves the floor with one
  // seal, open, signature and verification per message.
  kestrane::bench::SealSignFloor raw;
  const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x61);
  bool failed = false;
  kestrane::bench::floor_ratio(
      state, 2,
      [&] {
        auto message = p.sender->encrypt(payload, p.sender_key, {}, kestrane::crypto::Random(*kestrane::base::system_env()));
        auto processed = p.receiver->process(*message);
        // A lambda cannot break out of the measuring loop, so a failure is remembered and reported
        // at the end. The |= keeps a later success from clearing it.
        failed |= !processed;
        benchmark::DoNotOptimize(processed);
      },
      [&] { raw.message(payload.data(), payload.size()); });
  if (failed) state.SkipWithError("round trip failed");
}
BENCHMARK(BM_PrivateMessageRoundTrip)->Arg(100)->Arg(1024);

}  // namespace
}  // namespace rfc9420
