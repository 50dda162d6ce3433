// Group traffic through the MLS layer and the membership owner, each beside
// its floor in the same run:
// - send to a group of N: one group encryption and the per-member frame
//   (the carrying message's own signature is the send road's, outside this
//   layer); floor: one AEAD seal and one Ed25519 signature;
// - receive at a member, on the application-only road; floor: one Ed25519
//   verification and one AEAD open;
// - an invite into a group of N through the membership owner (the add, the
//   Welcome and the commit fan-out), and the commit applied at a member.
// Group set-up is outside the timed region.

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "../floor.h"
#include "base/base64.h"
#include "base/fake_env.h"
#include "crypto/aead.h"
#include "crypto/ed25519.h"
#include "groups/group_control_payloads.h"
#include "groups/group_membership.h"
#include "groups/group_message_payload.h"
#include "mls/mls_manager.h"

namespace kestrane::groups {
namespace {

using Clock = std::chrono::steady_clock;

class BenchMlsStorage final : public protocol::MlsStorage {
 public:
  protocol::MlsStorageResult<void> store(std::string_view label, std::string_view key, base::ByteView value) override {
    ++writes;
    records_[{std::string(label), std::string(key)}] = base::Bytes(value.begin(), value.end());
    return {};
  }
  protocol::MlsStorageResult<std::optional<base::Bytes>> load(std::string_view label, std::string_view key) override {
    auto it = records_.find({std::string(label), std::string(key)});
    if (it == records_.end()) return std::optional<base::Bytes>{};
    return std::optional<base::Bytes>{it->second};
  }
  protocol::MlsStorageResult<void> remove(std::string_view label, std::string_view key) override {
    records_.erase({std::string(label), std::string(key)});
    return {};
  }
  protocol::MlsStorageResult<std::vector<std::string>> list_keys(std::string_view label) override {
    std::vector<std::string> keys;
    for (const auto& [k, v] : records_)
      if (k.first == label) keys.push_back(k.second);
    return keys;
  }
  std::int64_t writes = 0;

 private:
  std::map<std::pair<std::string, std::string>, base::Bytes> records_;
};

// Takes the commits and Welcomes in memory.
class BenchGroupPort final : public GroupPort {
 public:
  std::expected<void, std::string> send_group_control(const std::string& recipient, std::string content) override {
    last[recipient] = std::move(content);
    return {};
  }
  std::optional<std::size_t> max_content_bytes(const std::string&) override { return std::nullopt; }
  bool seals_group_frames() override { return false; }
  void emit(GroupEvent) override {}
  void emit_unauthorized_change(UnauthorizedChange) override {}
  void emit_unproven_leaf(const std::string&, std::string) override {}
  void emit_control_dropped(const std::string&, const std::string&, std::string_view, std::string_view) override {}
  MemberVersions member_versions(const std::string&) override { return {}; }
  void attest_member_versions(const std::string&, const MemberVersions&) override {}
  std::expected<void, std::string> send_fresh_key_package(const std::string&) override { return {}; }
  void group_gone(const std::string&, const std::string&) override {}
  bool own_clock_runs_ahead_of(std::span<const std::string>) override { return false; }
  void give_up_group_sends(const std::string&, std::string_view) override {}
  std::map<std::string, std::string> last;
};

struct BenchInstall {
  explicit BenchInstall(std::uint64_t seed) : env(1'700'000'000'000, seed) {
    auto created = mls::MlsManager::create(storage, env);
    if (!created) throw std::runtime_error(created.error().display());
    mls = std::move(*created);
  }
  base::Bytes key_package() {
    auto bundle = mls->generate_key_package();
    if (!bundle) throw std::runtime_error(bundle.error().display());
    return bundle->key_package_data;
  }
  base::FakeEnv env;
  std::shared_ptr<BenchMlsStorage> storage = std::make_shared<BenchMlsStorage>();
  std::unique_ptr<mls::MlsManager> mls;
};

// A creator, one member who follows every commit, and N - 2 others added.
struct BenchGroup {
  explicit BenchGroup(int size) : creator(1), follower(2), pending(creator.env, {}),
                                  membership(*creator.mls, creator.env, port, pending, tables),
                                  follower_pending(follower.env, {}),
                                  follower_membership(*follower.mls, follower.env, follower_port, follower_pending,
                                                      follower_tables) {
    group_id = membership.create_group("bench").value();
    add(follower, true);
    for (int i = 2; i < size; ++i) {
      BenchInstall other(static_cast<std::uint64_t>(100 + i));
      add(other, false);
    }
  }
  // Adds `who` through the owner; the follower applies the commit.
  void add(BenchInstall& who, bool joins) {
    if (!membership.invite_to_group(group_id, who.mls->user_id(), who.key_package()))
      throw std::runtime_error("invite failed");
    if (joins) {
      auto frame = GroupMlsWelcomePayload::from_json(port.last[who.mls->user_id()].substr(kGroupWelcomeMarker.size()));
      mls::WelcomeMessage welcome{group_id, base::base64_decode(frame->welcome_data).value(), creator.mls->user_id(),
                                  frame->group_name, 0};
      if (!who.mls->join_group_from_inviter(welcome)) throw std::runtime_error("join failed");
      return;
    }
    apply_at_follower();
  }
  // Through the follower's commit handler: the rosters before and after,
  // the claims checked against them, the member events.
  void apply_at_follower() {
    const std::string& content = port.last[follower.mls->user_id()];
    const auto outcome = follower_membership.handle_group_commit(
        creator.mls->user_id(), std::string_view(content).substr(kGroupCommitMarker.size()));
    if (outcome.kind != GroupCommitOutcome::Kind::Applied) throw std::runtime_error("apply failed");
  }

  BenchInstall creator, follower;
  BenchGroupPort port;
  GroupPendingState pending;
  GroupMembershipTables tables;
  GroupMembership membership;
  BenchGroupPort follower_port;
  GroupPendingState follower_pending;
  GroupMembershipTables follower_tables;
  GroupMembership follower_membership;
  std::string group_id;
};

BenchGroup& group_of(int size) {
  static std::map<int, std::unique_ptr<BenchGroup>> cache;
  auto& slot = cache[size];
  if (!slot) slot = std::make_unique<BenchGroup>(size);
  return *slot;
}

struct Floor {
  Floor() : env(1'700'000'000'000, 7) {
    crypto::Ed25519PrivateKey key = crypto::Ed25519PrivateKey::generate(crypto::Random(env)).value();
    signer.emplace(key);
    verifier.emplace(key.public_key());
  }
  base::FakeEnv env;
  std::optional<crypto::Ed25519Signer> signer;
  std::optional<crypto::Ed25519Verifier> verifier;
  base::Bytes key = base::Bytes(16, 0x11), nonce = base::Bytes(12, 0x22);
};

void report(benchmark::State& state, double wrapper_ns, double floor_ns, double calls) {
  state.counters["wrapper_ns"] = wrapper_ns / calls;
  state.counters["floor_ns"] = floor_ns / calls;
  state.counters["times_floor"] = floor_ns > 0 ? wrapper_ns / floor_ns : 0;
}

const std::string kBenchText(200, 'x');

// What the host's send_group_message does in this layer: the group kept in
// memory since the last send, one group encryption (with its sending key
// reserved ahead), and the frame copied for each member.
void BM_GroupSend(benchmark::State& state) {
  BenchGroup& g = group_of(static_cast<int>(state.range(0)));
  Floor floor;
  const std::vector<std::string> roster = g.membership.verified_group_roster(g.group_id).value();
  std::size_t copies = 0;
  const std::int64_t writes_before = g.follower.storage->writes;
  bench::floor_ratio(
      state, 1,
      [&] {
        // The follower sends: its own sending chain, so the creator's, which
        // the receive benchmark reads, stays within the follower's reach.
        auto sealed = g.follower.mls->encrypt_group_message(g.group_id, base::as_bytes(kBenchText));
        if (!sealed) {
          state.SkipWithError(sealed.error().display().c_str());
          return;
        }
        GroupMlsMessagePayload frame{g.group_id, base::base64_encode(sealed->ciphertext), sealed->epoch, {}, {}, {}, {}};
        const std::string body = std::string(kGroupMessageMarker) + frame.serialize();
        for (const auto& member : roster) {
          if (member == g.follower.mls->user_id()) continue;
          std::string copy = body;
          benchmark::DoNotOptimize(copy);
          ++copies;
        }
      },
      [&] {
        auto sealed_floor = crypto::aead_seal(crypto::AeadAlgorithm::Aes128Gcm, floor.key, floor.nonce, {},
                                              base::as_bytes(kBenchText));
        benchmark::DoNotOptimize(floor.signer->sign(*sealed_floor));
      });
  benchmark::DoNotOptimize(copies);
  state.counters["writes_per_send"] =
      static_cast<double>(g.follower.storage->writes - writes_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GroupSend)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The first send after a start: a new manager over a copy of the member's
// storage reads the group (its tree in the stored form) before it seals.
void BM_GroupSendAfterStart(benchmark::State& state) {
  BenchGroup& g = group_of(static_cast<int>(state.range(0)));
  Floor floor;
  const auto storage = std::make_shared<BenchMlsStorage>(*g.follower.storage);
  bench::floor_ratio(
      state, 1,
      [&] {
        auto fresh = mls::MlsManager::create(storage, g.follower.env);
        auto sealed = (*fresh)->encrypt_group_message(g.group_id, base::as_bytes(kBenchText));
        if (!sealed) state.SkipWithError(sealed.error().display().c_str());
        benchmark::DoNotOptimize(sealed);
      },
      [&] {
        auto sealed_floor = crypto::aead_seal(crypto::AeadAlgorithm::Aes128Gcm, floor.key, floor.nonce, {},
                                              base::as_bytes(kBenchText));
        benchmark::DoNotOptimize(floor.signer->sign(*sealed_floor));
      });
}
BENCHMARK(BM_GroupSendAfterStart)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_GroupReceive(benchmark::State& state) {
  BenchGroup& g = group_of(static_cast<int>(state.range(0)));
  Floor floor;
  const auto signature = floor.signer->sign(base::as_bytes(kBenchText));
  const auto sealed_floor =
      crypto::aead_seal(crypto::AeadAlgorithm::Aes128Gcm, floor.key, floor.nonce, {}, base::as_bytes(kBenchText)).value();
  double wrapper_ns = 0, floor_ns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto sealed = g.creator.mls->encrypt_group_message(g.group_id, base::as_bytes(kBenchText)).value();
    state.ResumeTiming();
    auto t0 = Clock::now();
    auto opened = g.follower.mls->process_group_message(sealed, g.creator.mls->user_id(), mls::GroupContent::ApplicationOnly);
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(floor.verifier->verify(base::as_bytes(kBenchText), signature));
    benchmark::DoNotOptimize(crypto::aead_open(crypto::AeadAlgorithm::Aes128Gcm, floor.key, floor.nonce, {}, sealed_floor));
    auto t2 = Clock::now();
    if (!opened) state.SkipWithError("receive failed");
    wrapper_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    floor_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  report(state, wrapper_ns, floor_ns, static_cast<double>(state.iterations()));
}
BENCHMARK(BM_GroupReceive)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Each iteration adds one more member: the group grows by one per iteration.
void BM_GroupInviteAndApply(benchmark::State& state) {
  BenchGroup& g = group_of(static_cast<int>(state.range(0)));
  double invite_ns = 0, apply_ns = 0;
  std::uint64_t seed = 10'000 + static_cast<std::uint64_t>(state.range(0)) * 1'000;
  for (auto _ : state) {
    state.PauseTiming();
    BenchInstall invitee(seed++);
    const base::Bytes package = invitee.key_package();
    state.ResumeTiming();
    auto t0 = Clock::now();
    if (!g.membership.invite_to_group(g.group_id, invitee.mls->user_id(), package)) state.SkipWithError("invite");
    auto t1 = Clock::now();
    g.apply_at_follower();
    auto t2 = Clock::now();
    invite_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    apply_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  state.counters["invite_ns"] = invite_ns / static_cast<double>(state.iterations());
  state.counters["apply_ns"] = apply_ns / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GroupInviteAndApply)->Arg(10)->Arg(100)->Arg(1000)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrane::groups

