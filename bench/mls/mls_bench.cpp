// One 1:1 application message sent and received: through the MLS layer over
// a counting in-memory provider (provider calls and bytes per message, each
// side), beside the same round trip in the RFC 9420 library alone, in memory
// and with the whole group stored after every message as before.

#include <benchmark/benchmark.h>

#include <map>

#include "base/fake_env.h"
#include "mls/mls_manager.h"
#include "base/env.h"
#include "crypto/random.h"

namespace kestrane::mls {
namespace {

// Measures the cost of carrying a payload of 64 or 1024 bytes from one member of a two-member
// group to the other. The handshake runs before the timed loop, and the benchmarks with storage
// zero their counts after it, so the counters cover message traffic alone. Every iteration
// encrypts on one side and decrypts on the other before the next message starts. The two
// map-backed stores add to a Counts on each store, load and remove, and report turns those totals
// into averages per message.
struct Counts {
  std::int64_t loads = 0, writes = 0, removes = 0, bytes = 0;
};

// Records are keyed by label and key together, so the same key under two labels names two separate
// records.
class CountingStorage final : public protocol::MlsStorage {
 public:
  protocol::MlsStorageResult<void> store(std::string_view label, std::string_view key, base::ByteView value) override {
    ++counts.writes;
    // Only the size of stored values is added. Labels, keys and loaded data are left out, so the
    // byte counters mean value bytes written.
    counts.bytes += static_cast<std::int64_t>(value.size());
    // Storing under an existing pair replaces the value: two stores of one key leave one record
    // but count as two writes and both sizes.
    records_[{std::string(label), std::string(key)}] = base::Bytes(value.begin(), value.end());
    return {};
  }
  protocol::MlsStorageResult<std::optional<base::Bytes>> load(std::string_view label, std::string_view key) override {
    ++counts.loads;
    auto it = records_.find({std::string(label), std::string(key)});
    // A missing record is a successful result holding an empty optional, not an error, and it has
    // already been counted as a load.
    if (it == records_.end()) return std::optional<base::Bytes>{};
    return std::optional<base::Bytes>{it->second};
  }
  protocol::MlsStorageResult<void> remove(std::string_view label, std::string_view key) override {
    // Counted before the erase and whether or not a record exists, so the figure is remove calls
    // rather than records deleted.
    ++counts.removes;
    records_.erase({std::string(label), std::string(key)});
    return {};
  }
  // Walks the whole map and keeps the keys whose label matches. Listing touches no counter, so its
  // cost shows up in time only.
  protocol::MlsStorageResult<std::vector<std::string>> list_keys(std::string_view label) override {
    std::vector<std::string> keys;
    for (const auto& [k, v] : records_) {
      if (k.first == label) keys.push_back(k.second);
    }
    return keys;
  }
  Counts counts;

 private:
  std::map<std::pair<std::string, std::string>, base::Bytes> records_;
};

// The rfc9420 storage hook over a map, counting the same way.
class CountingRfcStorage final : public rfc9420::StorageProvider {
 public:
  rfc9420::Result<void> store(std::string_view label, std::string_view key, rfc9420::ByteView value) override {
    ++counts.writes;
    counts.bytes += static_cast<std::int64_t>(value.size());
    records_[{std::string(label), std::string(key)}] = base::Bytes(value.begin(), value.end());
    return {};
  }
  rfc9420::Result<std::optional<rfc9420::Bytes>> load(std::string_view label, std::string_view key) override {
    ++counts.loads;
    auto it = records_.find({std::string(label), std::string(key)});
    if (it == records_.end()) return std::optional<rfc9420::Bytes>{};
    return std::optional<rfc9420::Bytes>{it->second};
  }
  rfc9420::Result<void> remove(std::string_view label, std::string_view key) override {
    ++counts.removes;
    records_.erase({std::string(label), std::string(key)});
    return {};
  }
  Counts counts;

 private:
  std::map<std::pair<std::string, std::string>, base::Bytes> records_;
};

// One endpoint with its own clock, seed, store and manager. Members are destroyed in reverse
// order, so env, which create receives by reference, must stay declared before mls to outlive it.
struct Side {
  base::FakeEnv env;
  std::shared_ptr<CountingStorage> storage = std::make_shared<CountingStorage>();
  std::unique_ptr<MlsManager> mls;
  explicit Side(std::uint64_t seed) : env(1'700'000'000'000, seed) { mls = MlsManager::create(storage, env).value(); }
};

// Call it after the loop, when the iteration count is final. For example, 3,000 writes over 1,000
// iterations are reported as 3.
void report(benchmark::State& state, const Counts& sent, const Counts& received) {
  const double n = static_cast<double>(state.iterations());
  state.counters["send_loads"] = static_cast<double>(sent.loads) / n;
  state.counters["send_writes"] = static_cast<double>(sent.writes) / n;
  state.counters["send_removes"] = static_cast<double>(sent.removes) / n;
  state.counters["send_bytes"] = static_cast<double>(sent.bytes) / n;
  state.counters["recv_loads"] = static_cast<double>(received.loads) / n;
  state.counters["recv_writes"] = static_cast<double>(received.writes) / n;
  state.counters["recv_removes"] = static_cast<double>(received.removes) / n;
  state.counters["recv_bytes"] = static_cast<double>(received.bytes) / n;
}

void BM_MlsLayerSessionMessage(benchmark::State& state) {
  Side a(1), b(2);
  // The handshake order matters: the sender needs the peer's key package before it can create the
  // session, and the peer needs the resulting welcome before it can decrypt anything.
  auto kp = b.mls->generate_key_package().value();
  a.mls->import_contact_key_package(b.mls->user_id(), kp.key_package_data).value();
  auto welcome = a.mls->create_session(b.mls->user_id()).value();
  b.mls->accept_session_welcome(welcome).value();
  const base::Bytes payload(static_cast<std::size_t>(state.range(0)), 0x61);
  // Drops the handshake's storage calls. Without this they would be spread over the iterations and
  // the averages would shift with the iteration count.
  a.storage->counts = {};
  b.storage->counts = {};
  for (auto _ : state) {
    auto sent = a.mls->encrypt_for_session(b.mls->user_id(), payload);
    if (!sent) {
      // SkipWithError does not leave the loop by itself. The break also keeps the failed result
      // from being dereferenced below.
      state.SkipWithError(sent.error().display().c_str());
      break;
    }
    auto plain = b.mls->decrypt_from_user(*sent, a.mls->user_id());
    if (!plain) {
      state.SkipWithError(plain.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(plain);
  }
  report(state, a.storage->counts, b.storage->counts);
}
BENCHMARK(BM_MlsLayerSessionMessage)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond);

// Two members of one group, joined without storage. The signers are declared ahead of the
// constructor's work because creating the group and the key package needs them, and a_signer is
// used again for each message.
struct RfcPair {
  rfc9420::SignatureKeyPair a_signer = rfc9420::CipherSuite::suite1().generate_signature_key_pair(kestrane::crypto::Random(*kestrane::base::system_env())).value();
  rfc9420::SignatureKeyPair b_signer = rfc9420::CipherSuite::suite1().generate_signature_key_pair(kestrane::crypto::Random(*kestrane::base::system_env())).value();
  std::optional<rfc9420::Group> a, b;

  RfcPair() {
    // Lifetimes count seconds since the Unix epoch. The window from 0 to twice this value,
    // 3,400,000,000, reaches well past the present, so key packages stay valid on the real clock.
    constexpr std::uint64_t kNow = 1'700'000'000;
    a = rfc9420::Group::create(rfc9420::CipherSuite::suite1(), base::to_bytes("session:a:b"),
                               rfc9420::Credential::basic(base::to_bytes("a")), a_signer, {{0, kNow * 2}, {}, {}}, {}, {}, kestrane::crypto::Random(*kestrane::base::system_env()))
            .value();
    rfc9420::KeyPackageOptions options;
    options.lifetime = {0, kNow * 2};
    auto bundle = rfc9420::build_key_package(rfc9420::CipherSuite::suite1(),
                                             rfc9420::Credential::basic(base::to_bytes("b")), b_signer, options, kestrane::crypto::Random(*kestrane::base::system_env()))
                      .value();
    auto r = a->commit({{bundle.key_package}, {}, {}, true, {}}, a_signer, kestrane::crypto::Random(*kestrane::base::system_env())).value();
    // The commit only prepares the new epoch. Until it is merged, a would still encrypt in the old
    // epoch, which b never joins.
    a->merge_pending_commit().value();
    b = rfc9420::StagedWelcome::stage(std::get<rfc9420::Welcome>(r.welcome->body),
                                      [&](rfc9420::ByteView) -> rfc9420::Result<std::optional<rfc9420::KeyPackageWithKeys>> {
                                        // Ignores the requested reference, since only one key
                                        // package was built and the welcome can be meant for no
                                        // other.
                                        return std::optional<rfc9420::KeyPackageWithKeys>{bundle};
                                      })
            .value()
            .install();
  }
};

// The library alone: no storage at all.
void BM_Rfc9420SessionMessage(benchmark::State& state) {
  // The pair is built once and its groups live through the whole loop, so each message advances
  // the same ratchets in memory.
  RfcPair p;
  const base::Bytes payload(static_cast<std::size_t>(state.range(0)), 0x61);
  for (auto _ : state) {
    auto message = p.a->encrypt(payload, p.a_signer, {}, kestrane::crypto::Random(*kestrane::base::system_env()));
    auto processed = p.b->process(*message);
    if (!processed) {
      state.SkipWithError(processed.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(processed);
  }
}
BENCHMARK(BM_Rfc9420SessionMessage)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond);

// The library with the whole group stored after each message (and loaded
// before it), as the layer did before the narrow store.
void BM_Rfc9420SessionMessageFullStore(benchmark::State& state) {
  RfcPair p;
  CountingRfcStorage sa, sb;
  // Stores both groups first so that the first load in the loop finds them, then zeroes the counts
  // so these initial writes are not charged to messages.
  p.a->store(sa).value();
  p.b->store(sb).value();
  sa.counts = {};
  sb.counts = {};
  const base::Bytes payload(static_cast<std::size_t>(state.range(0)), 0x61);
  for (auto _ : state) {
    // From here on p.a supplies only the group id and the signer. The state that moves forward is
    // the stored one, reloaded into a fresh object each time.
    auto a = rfc9420::Group::load(sa, p.a->group_id()).value();
    auto message = a->encrypt(payload, p.a_signer, {}, kestrane::crypto::Random(*kestrane::base::system_env()));
    // Saves the sending ratchet after it has moved. Without this the next load would bring back
    // the old state and encrypt again with a generation already used.
    a->store(sa).value();
    auto b = rfc9420::Group::load(sb, p.b->group_id()).value();
    auto processed = b->process(*message);
    if (!processed) {
      state.SkipWithError(processed.error().display().c_str());
      break;
    }
    // Saves the receiver's advanced state for the next iteration. A failed message leaves the loop
    // earlier, so its state is not written.
    b->store(sb).value();
    benchmark::DoNotOptimize(processed);
  }
  report(state, sa.counts, sb.counts);
}
BENCHMARK(BM_Rfc9420SessionMessageFullStore)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrane::mls
