// The group branches of the handle's MLS methods: a group Welcome taken by
// mls_process_welcome and a group message opened by mls_decrypt, with no
// session bookkeeping for the group's inviter.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "ffi/kestrane_handle.h"
#include "handle_fixture.h"
#include "mls/mls_manager.h"
#include "testing/scratch_dir.h"

namespace kestrane::ffi {
namespace {

namespace fs = std::filesystem;

class MlsGroupMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_.emplace(open_handle("alice"));
    bob_.emplace(open_handle("bob"));
  }

  ObjectRef<Kestrane> open_handle(const std::string& name) {
    auto h = Kestrane::construct_new(testing::valid_config());
    if (!h) throw std::runtime_error(h.error().display());
    const std::string dir = (root_ / name).string();
    if (auto up = (*h)->initialize_mls_with_file_stores(dir + "/mls", dir + "/state", base::Bytes(32, 0x33)); !up)
      throw std::runtime_error(up.error().display());
    return std::move(*h);
  }
  // Runs `call` on the handle's MLS manager; the group calls have no export.
  template <class Call>
  auto on_manager(Kestrane& h, Call call) {
    auto inner = h.lock_inner_recovering();
    auto guard = inner->owners().installation.lock_mls();
    if (!guard) throw std::runtime_error("no MLS manager");
    auto* manager = (**guard).get();
    if (!manager) throw std::runtime_error("not the MLS layer's manager");
    return call(*manager);
  }
  std::string address(Kestrane& h) { return h.local_address().value(); }

  // Alice's group with Bob added; the Welcome in its boundary form.
  std::pair<std::string, WelcomeMessage> group_with_bob() {
    auto package = (*bob_)->mls_generate_key_package();
    if (!package) throw std::runtime_error(package.error().display());
    const std::string bob = address(**bob_);
    return on_manager(**alice_, [&](mls::MlsManager& m) {
      auto group = m.create_group("friends");
      if (!group) throw std::runtime_error(group.error().display());
      auto added = m.add_member(group->group_id, bob, package->key_package_data);
      if (!added) throw std::runtime_error(added.error().display());
      const mls::WelcomeMessage& w = added->welcome;
      return std::pair{group->group_id,
                       WelcomeMessage{w.group_id, w.welcome_data, w.inviter_id, w.group_name, w.timestamp_ms}};
    });
  }

  // Declared first so the handles close before their stores go.
  kestrane::testing::ScratchDir root_{"kestrane-ffi-groups"};
  std::optional<ObjectRef<Kestrane>> alice_, bob_;
};

TEST_F(MlsGroupMethods, AGroupWelcomeJoinsAndGroupMessagesOpen) {
  // Plain names rather than a structured binding: clang 14 cannot capture one in a lambda.
  auto made = group_with_bob();
  const std::string group_id = made.first;
  const WelcomeMessage welcome = made.second;
  ASSERT_FALSE(group_id.starts_with("session:"));
  auto joined = (*bob_)->mls_process_welcome(welcome);
  ASSERT_TRUE(joined) << joined.error().display();
  EXPECT_EQ(joined->group_id, group_id);
  EXPECT_FALSE(joined->is_session);
  EXPECT_EQ(joined->members.size(), 2u);

  auto sealed = on_manager(**alice_, [&](mls::MlsManager& m) {
    return m.encrypt_group_message(group_id, base::as_bytes(std::string_view("to the group")));
  });
  ASSERT_TRUE(sealed) << sealed.error().display();
  EncryptedMessage boundary{sealed->group_id, "Application", sealed->epoch, sealed->ciphertext, sealed->sender_id,
                            sealed->timestamp_ms};
  auto plain = (*bob_)->mls_decrypt(boundary);
  ASSERT_TRUE(plain) << plain.error().display();
  ASSERT_TRUE(*plain);
  EXPECT_EQ(std::string((*plain)->begin(), (*plain)->end()), "to the group");
  // A group says nothing of the one-to-one session with its inviter.
  const std::string alice = address(**alice_);
  EXPECT_EQ((*bob_)->get_establishment_state(alice).value(), SessionReadiness::NoKeyPackage);
  EXPECT_FALSE((*bob_)->mls_has_session(alice));
  // Replayed, it is refused.
  auto again = (*bob_)->mls_decrypt(boundary);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), FfiError::Kind::Mls);
}

TEST_F(MlsGroupMethods, GroupCallsTakeNeitherAForeignWelcomeNorACommit) {
  auto made = group_with_bob();
  const std::string group_id = made.first;
  WelcomeMessage welcome = made.second;
  // Claimed as Bob's own invitation, the Welcome is refused: Alice signed it.
  WelcomeMessage forged = welcome;
  forged.inviter_id = address(**bob_);
  EXPECT_FALSE((*bob_)->mls_process_welcome(forged));
  ASSERT_TRUE((*bob_)->mls_process_welcome(welcome));
  // A commit handed to mls_decrypt is not merged: the epoch stays.
  auto update = on_manager(**alice_, [&](mls::MlsManager& m) { return m.self_update(group_id); });
  ASSERT_TRUE(update) << update.error().display();
  EncryptedMessage boundary{update->group_id, "Commit", update->epoch, update->ciphertext, update->sender_id,
                            update->timestamp_ms};
  const std::uint64_t before = (*bob_)->get_group_info(group_id).value()->epoch;
  EXPECT_FALSE((*bob_)->mls_decrypt(boundary));
  EXPECT_EQ((*bob_)->get_group_info(group_id).value()->epoch, before);
}

TEST_F(MlsGroupMethods, AGroupWelcomeNeverReplacesAGroupHeldAlready) {
  auto [group_id, welcome] = group_with_bob();
  ASSERT_TRUE((*bob_)->mls_process_welcome(welcome));
  auto again = (*bob_)->mls_process_welcome(welcome);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), FfiError::Kind::Mls);
  welcome.group_id = "";
  EXPECT_EQ((*bob_)->mls_process_welcome(welcome).error().display(),
            "MLS error: Invalid group id: Group ID cannot be empty");
}

}  // namespace
}  // namespace kestrane::ffi
