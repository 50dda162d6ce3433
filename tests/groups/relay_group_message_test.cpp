// The group owner's side of the relay road over a real MLS group: what a
// group message the relay carried hands on, and when.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/fake_env.h"
#include "groups/group_control_payloads.h"
#include "groups/groups_module.h"
#include "groups/groups_module_owner.h"
#include "mls/mls_manager.h"
#include "protocol/owner_kit.h"
#include "protocol_api/message/reserved_markers.h"
#include "protocol_api/ports/group_space_ports.h"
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
struct RelayRoadScene {
  RelayRoadScene() {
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
        env, config, [this](protocol::ModuleContext& context) -> std::vector<std::shared_ptr<protocol::Module>> {
          groups = std::make_shared<GroupsModule>(*env, GroupsViews::from(context));
          return {groups, spaces};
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

}  // namespace
}  // namespace kestrane::groups
