// Commit (adding one member) and Welcome processing for groups of 2 to 1,000
// members, and application message encrypt + decrypt.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "../../tests/rfc9420/memory_storage.h"
#include "rfc9420/group.h"
#include "base/env.h"
#include "crypto/random.h"

namespace rfc9420 {
namespace {

// Times four operations on a group: adding a member, joining from a Welcome, loading from storage
// and an application message round trip. fixture() builds a group of the wanted size once, caches
// it for the process and keeps a Welcome for one further member. The benchmarks share that fixture
// as const, so those that change a group work on their own copy. A commit stays pending until
// merge_pending_commit, so each group that goes on in the new epoch merges first.
constexpr std::uint64_t kNow = 1'700'000'000;

struct Identity {
  SignatureKeyPair signer;
  Credential credential;
};

Identity identity(int n) {
  return {CipherSuite::suite1().generate_signature_key_pair(kestrane::crypto::Random(*kestrane::base::system_env())).value(),
          Credential::basic(kestrane::base::to_bytes("member-" + std::to_string(n)))};
}

KeyPackageWithKeys bundle_for(const Identity& id) {
  KeyPackageOptions options;
  // The window runs from 0 to 3,400,000,000, in the Unix seconds of RFC 9420, so the packages stay
  // valid until 2077.
  options.lifetime = {0, kNow * 2};
  return build_key_package(CipherSuite::suite1(), id.credential, id.signer, options, kestrane::crypto::Random(*kestrane::base::system_env())).value();
}

// A group of `size` members as its creator sees it, plus what a joiner
// needs to process the Welcome that adds member `size`.
struct Fixture {
  Identity creator;
  std::optional<Group> group;
  Identity joiner;
  KeyPackageWithKeys joiner_bundle;
  MlsMessage welcome;
};

// The map owns each fixture through a unique_ptr, so the returned reference stays good while other
// sizes are added. Building 1,000 members is slow and happens on the first call for that size,
// before the caller's timing loop.
const Fixture& fixture(int size) {
  static std::map<int, std::unique_ptr<Fixture>> cache;
  auto& slot = cache[size];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  Fixture& f = *slot;
  f.creator = identity(0);
  f.group = Group::create(CipherSuite::suite1(), kestrane::base::to_bytes("group:bench"), f.creator.credential,
                          f.creator.signer, {{0, kNow * 2}, {}, {}}, {}, {}, kestrane::crypto::Random(*kestrane::base::system_env()))
                .value();
  // The creator is member 0, so size 10 adds members 1 to 9, all in one commit. A group of one has
  // nobody to add and skips the commit.
  if (size > 1) {
    CommitRequest options;
    for (int i = 1; i < size; ++i) options.adds.push_back(bundle_for(identity(i)).key_package);
    f.group->commit(options, f.creator.signer, kestrane::crypto::Random(*kestrane::base::system_env())).value();
    f.group->merge_pending_commit().value();
  }
  f.joiner = identity(size);
  f.joiner_bundle = bundle_for(f.joiner);
  // The Welcome's commit is made on a copy that is dropped unmerged, so f.group keeps `size`
  // members and the joiner would be member `size` + 1 by count.
  Group copy = *f.group;
  f.welcome = *copy.commit({{f.joiner_bundle.key_package}, {}, {}, true, {}}, f.creator.signer, kestrane::crypto::Random(*kestrane::base::system_env())).value().welcome;
  return f;
}

void BM_CommitAddOne(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<int>(state.range(0)));
  // The number -1 gives the name "member--1", which no member of the fixture has, as theirs count
  // up from 0.
  const KeyPackage kp = bundle_for(identity(-1)).key_package;
  for (auto _ : state) {
    state.PauseTiming();
    // Merging adds the member and moves the group to its next epoch, so each iteration starts
    // again from the fixture's group. The copy is made with the timer paused.
    Group g = *f.group;
    state.ResumeTiming();
    auto result = g.commit({{kp}, {}, {}, true, {}}, f.creator.signer, kestrane::crypto::Random(*kestrane::base::system_env()));
    // The merge is part of the timed work and is tried only if the commit succeeded. SkipWithError
    // does not leave the loop by itself, hence the break.
    if (!result || !g.merge_pending_commit()) {
      state.SkipWithError("commit failed");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_CommitAddOne)->Arg(2)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_WelcomeJoin(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<int>(state.range(0)));
  const Bytes ref = CipherSuite::suite1().make_key_package_ref(encode(f.joiner_bundle.key_package));
  // Matches by key package reference, as a real client looks up its own packages. An empty
  // optional says that the candidate is not ours, which is distinct from an error.
  auto find = [&](ByteView candidate) -> Result<std::optional<KeyPackageWithKeys>> {
    if (!std::ranges::equal(candidate, ref)) return std::optional<KeyPackageWithKeys>{};
    return std::optional<KeyPackageWithKeys>{f.joiner_bundle};
  };
  for (auto _ : state) {
    auto staged = StagedWelcome::stage(std::get<Welcome>(f.welcome.body), find);
    if (!staged) {
      state.SkipWithError(staged.error().display().c_str());
      break;
    }
    // install() consumes the staged Welcome, so every iteration stages anew from the fixture's
    // unchanged message.
    Group joined = std::move(*staged).install();
    benchmark::DoNotOptimize(joined);
  }
}
BENCHMARK(BM_WelcomeJoin)->Arg(2)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// Reading a stored group back: its tree as installs before this one stored
// it (0: a JSON string of the hex of the node list, every hash computed
// again on first use) and as it is stored now (1: every slot with its hash).
void BM_GroupLoad(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<int>(state.range(0)));
  testing::MemoryStorage storage;
  if (!f.group->store(storage)) {
    state.SkipWithError("store failed");
    return;
  }
  // Overwrites the tree record that store() has just written, under the same label and group id,
  // so the load below finds the older form: the node list followed by the tree hash.
  if (state.range(1) == 0) {
    TlsWriter old;
    f.group->tree().to_nodes().encode(old);
    old.opaque(f.group->tree().tree_hash(f.group->suite()));
    const std::string hex = json_bytes_value(old.bytes());
    storage.records()[{std::string(storage_label::kTree), group_key_text(f.group->group_id())}] = Bytes(hex.begin(), hex.end());
  }
  std::size_t tree_bytes = 0;
  // Measured after the possible overwrite, so the counter gives the size of the form that is
  // loaded. The storage is local and holds this one group.
  for (const auto& [k, v] : storage.records()) {
    if (k.first == storage_label::kTree) tree_bytes = v.size();
  }
  for (auto _ : state) {
    auto loaded = Group::load(storage, f.group->group_id());
    // Two checks: the load itself may fail, or it may succeed and yield no group.
    if (!loaded || !*loaded) {
      state.SkipWithError("load failed");
      break;
    }
    // What the next commit needs first.
    benchmark::DoNotOptimize((*loaded)->tree().tree_hash((*loaded)->suite()));
  }
  state.counters["tree_record_bytes"] = static_cast<double>(tree_bytes);
}
BENCHMARK(BM_GroupLoad)->ArgsProduct({{100, 1000}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_ApplicationMessage(benchmark::State& state) {
  const Fixture& f = fixture(2);
  const Bytes ref = CipherSuite::suite1().make_key_package_ref(encode(f.joiner_bundle.key_package));
  // Creator and joiner in a group of three.
  Group sender = *f.group;
  // The receiver has to join from this commit's Welcome and not from f.welcome: each commit draws
  // fresh secrets, so the two lead to different epochs.
  const CommitResult r = sender.commit({{f.joiner_bundle.key_package}, {}, {}, true, {}}, f.creator.signer, kestrane::crypto::Random(*kestrane::base::system_env())).value();
  sender.merge_pending_commit().value();
  Group receiver = StagedWelcome::stage(std::get<Welcome>(r.welcome->body),
                                        [&](ByteView) -> Result<std::optional<KeyPackageWithKeys>> {
                                          // No comparison is needed, since the commit added just
                                          // this one joiner.
                                          return std::optional<KeyPackageWithKeys>{f.joiner_bundle};
                                        })
                       .value()
                       .install();
  const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x61);
  // Both groups live through the whole loop, so each message uses the sender's next key and the
  // receiver follows in step.
  for (auto _ : state) {
    auto message = sender.encrypt(payload, f.creator.signer, {}, kestrane::crypto::Random(*kestrane::base::system_env()));
    auto processed = receiver.process(*message);
    if (!processed) {
      state.SkipWithError(processed.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(processed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApplicationMessage)->Arg(100)->Arg(4096);

}  // namespace
}  // namespace rfc9420
