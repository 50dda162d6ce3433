// The relay's frames as outside input: every reader on the same bytes, then
// the road's own handling of them as a notice and as a delivery report (with
// one broadcast armed), over a port that takes everything and sends nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/fake_env.h"
#include "group_delivery/group_relay_delivery.h"
#include "group_delivery/relay_event_payloads.h"
#include "group_delivery/relay_frames.h"
#include "protocol_api/message/reserved_markers.h"

namespace {

using namespace kestrane;

// Answers the road with fixed facts: both switches on, the relay available, and one cached group
// whose roster is alice and bob. That lets handling go past the checks on these facts without any
// real transport or store behind it.
class RelayFuzzPort final : public group_delivery::RelayDeliveryPort {
 public:
  group_delivery::RelaySwitches switches() override { return {true, true}; }
  // Sending always succeeds with the same fixed string, so no failure of the carrier is exercised.
  std::expected<std::string, protocol::ProtocolError> send_to_relay(std::string) override { return "carrier"; }
  bool internet_relay_available() override { return true; }
  const std::string& local_user_id() override { return local_; }
  void emit(protocol::ProtocolEvent) override {}
  std::optional<std::vector<std::string>> group_roster(const std::string&) override {
    return std::vector<std::string>{"alice", "bob"};
  }
  std::vector<std::string> cached_groups() override { return {"g"}; }
  bool roster_cached(const std::string&) override { return true; }
  groups::RelayRegistrationFacts registration_facts(const std::string&) override { return {}; }
  // Returns the requested members unchanged in the second field of the fan-out and leaves the
  // other two empty.
  std::expected<groups::GroupFanOut, protocol::ProtocolError> send_group_copies(const groups::GroupCopies& c) override {
    return groups::GroupFanOut{{}, c.members, {}};
  }
  // Each relayed group message is refused, so the road's handling after an accepted one is not
  // reached through this port.
  groups::RelayGroupMessageOutcome receive_relay_group_message(const groups::RelayGroupMessage&) override {
    return groups::RelayGroupMessageOutcome::Refused;
  }

 private:
  std::string local_ = "alice";
};

// The selector is taken modulo 7, which has to equal the number of entries here; a changed list
// needs the same change there.
constexpr std::string_view kRelayFuzzMarkers[] = {
    protocol::kGroupCreatedMarker, protocol::kGroupMsgMarker,   protocol::kGroupMemberAddedMarker,
    protocol::kGroupMemberRemovedMarker, protocol::kGroupInfoMarker, protocol::kUserGroupsMarker,
    protocol::kGroupErrorMarker};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  using namespace kestrane::group_delivery;
  if (auto r = RelayGroupDeliveryReport::from_json(text); r && r->message_id.size() > size) std::abort();
  (void)GroupCreatedPayload::from_json(text);
  (void)GroupMemberAddedPayload::from_json(text);
  (void)GroupInfoPayload::from_json(text);
  if (auto m = GroupMessageReceivedPayload::from_json(text); m && m->content.size() > size) std::abort();

  // Environment, port and road are built anew for each input, so a broadcast armed in one run
  // cannot affect the next and a failure repeats from its input alone.
  kestrane::base::FakeEnv env;
  RelayFuzzPort port;
  GroupRelayDelivery road(env);
  // The marker is put in front so that the input need not discover it: byte 9 gives 9 % 7 = 2, the
  // member-added marker.
  const std::string content = std::string(kRelayFuzzMarkers[data[0] % 7]) + std::string(text);
  road.handle_relay_group_event(port, "bob", content, kestrane::core::TransportType::Internet);
  // Arming has to come before the report, which otherwise would have no broadcast to refer to. Its
  // arguments are fixed, so a refusal here is a failure even after the arbitrary event above.
  auto armed = road.send_group_relay_broadcast(port, kestrane::groups::GroupCopies{"g", {"alice", "bob"}, {}, "AAAA", 1, {}, {}, {}, {}});
  if (!armed) std::abort();
  (void)road.handle_group_delivery_report(port, text);
  return 0;
}
