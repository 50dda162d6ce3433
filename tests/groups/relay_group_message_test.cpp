// The group owner's side of the relay road over a real MLS group: what a
// group message the relay carried hands on, and when.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/fake_env.h"
#include "base/log.h"
#include "groups/group_control_payloads.h"
#include "groups/groups_module.h"
#include "groups/groups_module_owner.h"
#include "mls/mls_manager.h"
#include "protocol/owner_kit.h"
#include "protocol_api/message/reserved_markers.h"
#include "protocol_api/event/group_events.h"
#include "protocol_api/event/service_events.h"
#include "protocol_api/ports/group_space_ports.h"
#include "session/frame_failure_notices.h"
#include "session/sessions_module.h"
#include "testing/memory_stores.h"

namespace kestrane::groups {
namespace {

// The owner of group spaces as a test scripts it: what it does with each
// data frame a group message hands it.
class ScriptedSpaces final : public protocol::Module, public protocol::GroupSpaceOwner {
 public:
  std::string_view name() const override { return "spaces"; }
  protocol::DispatchOutcome receive(const protocol::Inbound&) override { return protocol::DispatchOutcome::not_control(); }
  protocol::GroupSpaceOwner* group_space_owner() override { return this; }
  void group_data_frame(const std::string& group_id, const std::string& member, std::string_view frame) override {
    frames.push_back(std::string(frame));
    if (on_frame) on_frame(group_id, member);
  }
  void group_member_joined(const std::string&, const std::string&, std::string_view) override {}

  std::vector<std::string> frames;
  std::function<void(const std::string&, const std::string&)> on_frame;
};

// Alice: the groups module over the owners a core composes, a real MLS
// manager and memory stores, running; Bob: an MLS manager alone, a member of
// Alice's group, whose group messages the test hands Alice as the relay would.
// With `with_sessions`, Alice's install also runs its session layer.
struct RelayRoadScene {
  explicit RelayRoadScene(bool with_sessions = false) {
    auto made = mls::MlsManager::create(alice_store, *env);
    if (!made) throw std::runtime_error(made.error().display());
    alice = made->get();
    alice_lock = std::make_shared<protocol::MlsLock>(std::move(*made));
    auto bob_made = mls::MlsManager::create(bob_store, *env);
    if (!bob_made) throw std::runtime_error(bob_made.error().display());
    bob = std::move(*bob_made);

    protocol::ProtocolConfig config = protocol::testing::valid_config();
    config.user_id = alice->user_id();
    kit = std::make_unique<protocol::testing::OwnerKit>(
        env, config, [this, with_sessions](protocol::ModuleContext& context) -> std::vector<std::shared_ptr<protocol::Module>> {
          groups = std::make_shared<GroupsModule>(*env, GroupsViews::from(context));
          if (!with_sessions) return {groups, spaces};
          sessions = std::make_shared<session::SessionsModule>(context.config(), *env, session::SessionViews::from(context));
          return {groups, spaces, sessions};
        });
    kit->parts.installation.establish(alice->user_id(), alice_store, state);
    kit->parts.installation.install_mls(alice_lock);
    kit->set_run_state(protocol::RunState::Running);
    kit->parts.transports.add_transport(core::TransportType::Ble, std::make_shared<protocol::testing::FakeTransportLink>());
    kit->factory.transports->on_accepted = [this](const core::Message& m, core::TransportType) { sent.push_back(m); };
    owner = std::make_unique<GroupsModuleOwner>(*groups);

    auto created = alice->create_group("crew");
    if (!created) throw std::runtime_error(created.error().display());
    group_id = created->group_id;
    auto package = bob->generate_key_package();
    if (!package) throw std::runtime_error(package.error().display());
    auto added = alice->add_member(group_id, bob->user_id(), package->key_package_data);
    if (!added) throw std::runtime_error(added.error().display());
    if (auto joined = bob->join_group(added->welcome); !joined) throw std::runtime_error(joined.error().display());
  }

  // Bob's group message carrying `text`, as the relay hands it over.
  RelayGroupMessage from_bob(std::string_view text, std::string message_id) {
    auto sealed = bob->encrypt_group_message(group_id, base::as_bytes(text));
    if (!sealed) throw std::runtime_error(sealed.error().display());
    return RelayGroupMessage{group_id, bob->user_id(), base::base64_encode(sealed->ciphertext), "t",
                             std::move(message_id), std::nullopt, std::nullopt};
  }

  std::vector<core::Message> sent_to_bob_with(std::string_view marker) const {
    std::vector<core::Message> out;
    for (const core::Message& m : sent)
      if (m.recipient.as_str() == bob->user_id() && m.content.starts_with(marker)) out.push_back(m);
    return out;
  }

  std::shared_ptr<base::FakeEnv> env = std::make_shared<base::FakeEnv>(1'700'000'000'000, 41);
  std::shared_ptr<kestrane::testing::MemoryMlsStorage> alice_store = std::make_shared<kestrane::testing::MemoryMlsStorage>();
  std::shared_ptr<kestrane::testing::MemoryMlsStorage> bob_store = std::make_shared<kestrane::testing::MemoryMlsStorage>();
  std::shared_ptr<kestrane::testing::MemoryProtocolStateStore> state =
      std::make_shared<kestrane::testing::MemoryProtocolStateStore>();
  mls::MlsManager* alice = nullptr;
  std::shared_ptr<protocol::MlsLock> alice_lock;
  std::unique_ptr<mls::MlsManager> bob;
  std::shared_ptr<ScriptedSpaces> spaces = std::make_shared<ScriptedSpaces>();
  std::shared_ptr<GroupsModule> groups;
  std::shared_ptr<session::SessionsModule> sessions;
  std::unique_ptr<protocol::testing::OwnerKit> kit;
  std::unique_ptr<GroupsModuleOwner> owner;
  std::string group_id;
  std::vector<core::Message> sent;
};

// The owner of group spaces seals and sends again when it takes a data
// frame: a group control it makes then goes out, as on the mesh road,
// rather than being written into the relay message's group change and
// dropped with it.
TEST(RelayGroupMessage, ADataFrameIsHandedOnOnceMlsIsLetGo) {
  RelayRoadScene s;
  s.spaces->on_frame = [&](const std::string& group_id, const std::string&) {
    ASSERT_TRUE(s.groups->rename_group(group_id, "renamed in answer")) << "the answer is refused";
  };
  const std::string frame = "{\"sync\":1}";
  const RelayGroupMessageOutcome outcome =
      s.owner->receive_relay_group_message(s.from_bob(std::string(protocol::kDataMarker) + frame, "m-1"));
  EXPECT_EQ(outcome, RelayGroupMessageOutcome::Consumed);
  EXPECT_EQ(s.spaces->frames, std::vector<std::string>{frame});
  EXPECT_EQ(s.sent_to_bob_with(kGroupRenameMarker).size(), 1u) << "the rename made in answer never left";
  auto metadata = s.alice->group_metadata(s.group_id);
  ASSERT_TRUE(metadata && *metadata);
  EXPECT_EQ((*metadata)->name, std::optional<std::string>("renamed in answer"));
}

// Anyone can hand the relay plaintext in a member's name, as often as it
// likes: naming a group secured here, it is never shown, and the host hears
// of it as of other frames anyone can make, once a quarter of an hour with
// the count of those in between, while the log tells of each. Plaintext
// naming a group this device holds no MLS state of raises nothing.
TEST(RelayGroupMessage, PlaintextInAMembersNameNamingASecuredGroupIsToldBounded) {
  RelayRoadScene s(true);
  base::log::CaptureSink logs;
  constexpr int kFrames = 60;
  constexpr std::int64_t kStepMs = 45'000;
  const auto plaintext = [&](const std::string& group_id, int i) {
    return RelayGroupMessage{group_id,       s.bob->user_id(), "plain words, not base64", "t",
                             "p-" + std::to_string(i), std::nullopt,     std::nullopt};
  };
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(s.owner->receive_relay_group_message(plaintext(s.group_id, i)), RelayGroupMessageOutcome::Refused);
    if (i == 0) {
      ASSERT_EQ(s.kit->log.of<protocol::event::SecurityWarning>().size(), 1u) << "the first is told at once";
    }
    s.env->advance_ms(kStepMs);
    ASSERT_TRUE(s.sessions->tick());
  }
  // The last quarter of an hour's are told once it is over.
  s.env->advance_ms(session::kFrameNoticeIntervalMs);
  ASSERT_TRUE(s.sessions->tick());

  const auto warnings = s.kit->log.of<protocol::event::SecurityWarning>();
  const std::size_t quarters = kFrames * kStepMs / session::kFrameNoticeIntervalMs;
  EXPECT_LE(warnings.size(), quarters + 1) << "one warning a frame";
  std::uint64_t counted = 0;
  for (const auto& w : warnings) {
    EXPECT_EQ(w.peer_id, s.bob->user_id());
    EXPECT_EQ(w.reason_code, protocol::SecurityWarningKind::PlaintextReceiveRejected);
    counted += w.count;
  }
  EXPECT_EQ(counted, static_cast<std::uint64_t>(kFrames)) << "the warnings count every frame";
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings.front().count, 1u);
  EXPECT_EQ(logs.with_message("SECURITY: dropping non-MLS plaintext naming an MLS-secured group (sender spoofing)").size(),
            static_cast<std::size_t>(kFrames));
  EXPECT_TRUE(s.kit->log.of<protocol::event::GroupMessageReceived>().empty()) << "plaintext shown under a member's name";

  // A group this device holds nothing of: dropped, the host not told.
  s.kit->log.clear();
  EXPECT_EQ(s.owner->receive_relay_group_message(plaintext("0123456789abcdef0123456789abcdef", kFrames)),
            RelayGroupMessageOutcome::Refused);
  s.env->advance_ms(session::kFrameNoticeIntervalMs);
  ASSERT_TRUE(s.sessions->tick());
  EXPECT_TRUE(s.kit->log.of<protocol::event::SecurityWarning>().empty());
}

}  // namespace
}  // namespace kestrane::groups
