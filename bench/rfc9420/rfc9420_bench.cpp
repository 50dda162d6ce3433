// PrivateMessage protect + unprotect and secret-tree key derivation.

#include <benchmark/benchmark.h>

#include "rfc9420/message_protection.h"
#include "rfc9420/secret_tree.h"
#include "base/env.h"
#include "crypto/random.h"

namespace rfc9420 {
namespace {

// Times message protection and key derivation directly, without a full group: this type holds only
// a constant context, constant secrets and a fresh signature key. The round trip signs, protects,
// encodes, decodes, unprotects and verifies, with one secret tree for each side. The other two
// benchmarks separate the first key of a new tree from the later keys of a running one.
struct Group {
  Group() {
    context.group_id = Bytes(16, 1);
    context.epoch = 1;
    context.tree_hash = Bytes(32, 2);
    context.confirmed_transcript_hash = Bytes(32, 3);
    signer = suite.generate_signature_key_pair(kestrane::crypto::Random(*kestrane::base::system_env())).value();
  }
  const CipherSuite suite = CipherSuite::suite1();
  GroupContext context;
  SignatureKeyPair signer;
  const Bytes encryption_secret = Bytes(32, 4);
  const Bytes sender_data_secret = Bytes(32, 5);
};

void BM_PrivateMessageRoundTrip(benchmark::State& state) {
  Group g;
  const SecretTreeSettings settings{32, 1000};
  // Both trees start from the same secret and so derive the same keys. They are separate because
  // each side uses up its own keys as messages pass.
  SecretTree sender(g.suite, g.encryption_secret, 16, settings);
  SecretTree receiver(g.suite, g.encryption_secret, 16, settings);
  FramedContent framed;
  framed.group_id = g.context.group_id;
  framed.epoch = g.context.epoch;
  // The sender's leaf must lie inside the trees, which have 16 leaves, 0 to 15.
  framed.sender = Sender::member(3);
  framed.content = Bytes(static_cast<std::size_t>(state.range(0)), 0x61);
  for (auto _ : state) {
    auto content = sign_content(g.suite, WireFormat::PrivateMessage, framed, g.context, g.signer.private_key);
    auto message = protect_private_message(g.suite, *content, sender, g.sender_data_secret, {}, kestrane::crypto::Random(*kestrane::base::system_env()));
    // Going through the wire encoding puts serialization and parsing into the measured time.
    const Bytes wire = encode(MlsMessage{kMls10, *message});
    auto decoded = decode<MlsMessage>(wire);
    auto opened = unprotect_private_message(g.suite, std::get<PrivateMessage>(decoded->body), g.context, receiver,
                                            g.sender_data_secret);
    // Decryption and the signature check are separate steps, and the second runs only on content
    // that was opened.
    if (!opened || !verify_content(g.suite, *opened, g.context, g.signer.public_key)) {
      state.SkipWithError("round trip failed");
      break;
    }
    benchmark::DoNotOptimize(opened);
  }
  state.SetItemsProcessed(state.iterations());
  // Counts payload bytes only, so framing, tag and signature are left out of the throughput.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PrivateMessageRoundTrip)->Arg(100)->Arg(4096);

// Each iteration seeds a fresh tree of 1024 leaves and derives one key for a
// leaf: the cost of the first message from a member in an epoch.
void BM_SecretTreeFirstKey(benchmark::State& state) {
  const CipherSuite suite = CipherSuite::suite1();
  const Bytes secret(32, 7);
  LeafIndex leaf = 0;
  for (auto _ : state) {
    SecretTree tree(suite, secret, 1024);
    benchmark::DoNotOptimize(tree.key_for(leaf, RatchetType::Application, 0));
    // As 37 and 1024 share no factor, the walk visits every leaf before repeating one: 0, 37, 74
    // and so on to 999, then 1036 wraps to 12.
    leaf = (leaf + 37) % 1024;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SecretTreeFirstKey);

// Steady state: the next generation of one ratchet.
void BM_SecretTreeNextGeneration(benchmark::State& state) {
  const CipherSuite suite = CipherSuite::suite1();
  // The tree outlives the loop, so the cost of first reaching leaf 5 falls on one iteration and is
  // averaged away.
  SecretTree tree(suite, Bytes(32, 7), 16);
  for (auto _ : state) benchmark::DoNotOptimize(tree.next_key(5, RatchetType::Application));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SecretTreeNextGeneration);

}  // namespace
}  // namespace rfc9420
