// A group message after its one encryption, on its two roads, at N = 10,
// 100 and 1,000 members in one run: one relay broadcast (one signed control
// message to the relay, tracked) beside the per-member copies (N frames,
// each a signed control message). Each carrying message's cost is its
// frame's JSON and one Ed25519 signature over it, as on the send road; the
// group encryption is shared by both roads and left out.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/fake_env.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "group_delivery/group_relay_delivery.h"
#include "groups/group_message_payload.h"
#include "protocol_api/message/reserved_markers.h"

namespace kestrane::group_delivery {
namespace {

// A 1 KiB MLS message, in base64, as one encryption leaves it.
const std::string kBenchCiphertext(1368, 'Q');

class BenchRelayPort final : public RelayDeliveryPort {
 public:
  explicit BenchRelayPort(base::Env& env) : key_(crypto::Ed25519PrivateKey::generate(crypto::Random(env)).value()) {}

  RelaySwitches switches() override { return {true, true}; }
  // One carrying message: the content signed, as the send road signs it.
  std::expected<std::string, protocol::ProtocolError> send_to_relay(std::string content) override {
    benchmark::DoNotOptimize(key_.sign(base::as_bytes(content)));
    return std::string("carrier");
  }
  bool internet_relay_available() override { return true; }
  const std::string& local_user_id() override { return local_; }
  void emit(protocol::ProtocolEvent) override {}
  std::optional<std::vector<std::string>> group_roster(const std::string&) override { return roster; }
  std::vector<std::string> cached_groups() override { return {"g"}; }
  bool roster_cached(const std::string&) override { return true; }
  groups::RelayRegistrationFacts registration_facts(const std::string&) override { return {}; }
  // The per-member road: the frame written for each member and signed.
  std::expected<groups::GroupFanOut, protocol::ProtocolError> send_group_copies(
      const groups::GroupCopies& copies) override {
    groups::GroupFanOut out;
    for (const auto& member : copies.members) {
      if (member == local_) continue;
      const groups::GroupMlsMessagePayload frame{copies.group_id,     copies.ciphertext, copies.epoch, copies.reply_to,
                                                 copies.forward_info, copies.message_id, copies.sealed};
      const std::string content = std::string(groups::kGroupMessageMarker) + frame.serialize();
      benchmark::DoNotOptimize(key_.sign(base::as_bytes(content)));
      out.succeeded.push_back(member);
    }
    return out;
  }
  groups::RelayGroupMessageOutcome receive_relay_group_message(const groups::RelayGroupMessage&) override {
    return groups::RelayGroupMessageOutcome::Refused;
  }

  std::vector<std::string> roster;

 private:
  crypto::Ed25519PrivateKey key_;
  std::string local_ = "member-0";
};

struct RelayBenchGroup {
  explicit RelayBenchGroup(int n) : port(env) {
    for (int i = 0; i < n; ++i) port.roster.push_back("member-" + std::to_string(i));
    copies = groups::GroupCopies{"g",          port.roster,  std::nullopt, kBenchCiphertext, 7, std::nullopt,
                                 std::nullopt, core::MessagePriority::Medium, std::nullopt};
    (void)road.registrations().record_sent("g", 0);
    (void)road.registrations().confirm("g");
    const std::vector<std::string> caps{std::string(kGroupDeliveryCapability)};
    road.internet_relay_capabilities(caps);
  }
  base::FakeEnv env;
  BenchRelayPort port;
  GroupRelayDelivery road{env};
  groups::GroupCopies copies;
};

void BM_GroupMessageViaRelayBroadcast(benchmark::State& state) {
  RelayBenchGroup g(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto id = g.road.send_group_relay_broadcast(g.port, g.copies);
    benchmark::DoNotOptimize(id);
    // The report settles it, as the relay's answer would.
    (void)g.road.relay_broadcasts().take(*id);
  }
  state.counters["members"] = static_cast<double>(state.range(0));
}

void BM_GroupMessageViaPerMemberCopies(benchmark::State& state) {
  RelayBenchGroup g(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(g.port.send_group_copies(g.copies));
  state.counters["members"] = static_cast<double>(state.range(0));
}

BENCHMARK(BM_GroupMessageViaRelayBroadcast)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GroupMessageViaPerMemberCopies)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrane::group_delivery
