// Feeds commits and Welcomes to a two-member group: either the input itself,
// decoded as an MLSMessage, or a valid commit or Welcome with the input's
// byte edits applied (deep paths need valid framing to get past the AEAD).
// Whatever is accepted must merge or install cleanly.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/fake_env.h"
#include "rfc9420/group.h"

namespace {

using namespace rfc9420;

constexpr std::uint64_t kNow = 1'700'000'000;

struct World {
  kestrane::base::FakeEnv env{1'700'000'000'000, 42};
  SignatureKeyPair alice_signer;
  SignatureKeyPair bob_signer;
  std::optional<Group> alice;
  std::optional<Group> bob;
  KeyPackageWithKeys carol;
  Bytes commit;   // Alice's commit adding Carol, as Bob would receive it
  Bytes welcome;  // its Welcome, for Carol

  World() {
    const CipherSuite suite = CipherSuite::suite1();
    alice_signer = suite.generate_signature_key_pair(env).value();
    bob_signer = suite.generate_signature_key_pair(env).value();
    const auto carol_signer = suite.generate_signature_key_pair(env).value();
    KeyPackageOptions options;
    options.lifetime = {0, kNow * 2};
    const auto bob_bundle =
        build_key_package(suite, Credential::basic({'b'}), bob_signer, options, env).value();
    carol = build_key_package(suite, Credential::basic({'c'}), carol_signer, options, env).value();
    alice = Group::create(suite, {'g'}, Credential::basic({'a'}), alice_signer, {{0, kNow * 2}, {}, {}}, {}, {}, env)
                .value();
    const CommitResult add_bob = alice->commit({{bob_bundle.key_package}, {}, {}, true, {}}, alice_signer, env).value();
    alice->merge_pending_commit().value();
    bob = StagedWelcome::stage(std::get<Welcome>(add_bob.welcome->body),
                               [&](ByteView) -> Result<std::optional<KeyPackageWithKeys>> {
                                 return std::optional<KeyPackageWithKeys>{bob_bundle};
                               })
              .value()
              .install();
    Group a = *alice;
    const CommitResult add_carol = a.commit({{carol.key_package}, {}, {}, true, {}}, alice_signer, env).value();
    commit = encode(add_carol.commit);
    welcome = encode(*add_carol.welcome);
  }
};

World& world() {
  static World w;
  return w;
}

// Input after the mode byte: (u16 offset, u8 xor) triples.
Bytes mutated(const Bytes& base, const std::uint8_t* data, std::size_t size) {
  Bytes out = base;
  for (std::size_t i = 0; i + 3 <= size; i += 3) {
    const std::size_t at = ((std::size_t{data[i]} << 8) | data[i + 1]) % out.size();
    out[at] ^= data[i + 2];
  }
  return out;
}

void feed_commit(ByteView bytes) {
  auto message = decode<MlsMessage>(bytes);
  if (!message) return;
  Group bob = *world().bob;
  auto processed = bob.process(*message);
  if (!processed) return;
  if (auto* staged = std::get_if<std::shared_ptr<StagedCommit>>(&processed->content)) {
    if (!bob.merge_staged_commit(**staged)) __builtin_trap();
    // The merged group must still work.
    if (bob.active() && !bob.encrypt(ByteView{}, world().bob_signer, {}, world().env)) __builtin_trap();
  }
}

void feed_welcome(ByteView bytes) {
  auto message = decode<MlsMessage>(bytes);
  if (!message || !std::holds_alternative<Welcome>(message->body)) return;
  auto staged = StagedWelcome::stage(std::get<Welcome>(message->body),
                                     [](ByteView) -> Result<std::optional<KeyPackageWithKeys>> {
                                       return std::optional<KeyPackageWithKeys>{world().carol};
                                     });
  if (!staged) return;
  Group carol = std::move(*staged).install();
  if (!carol.encrypt(ByteView{}, world().alice_signer, {}, world().env)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView rest(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: feed_commit(rest); break;
    case 1: feed_welcome(rest); break;
    case 2: feed_commit(mutated(world().commit, data + 1, size - 1)); break;
    default: feed_welcome(mutated(world().welcome, data + 1, size - 1)); break;
  }
  return 0;
}
