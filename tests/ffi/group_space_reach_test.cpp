// Who a group space's writes reach, over real handles: a member's change
// that the Internet relay carries lands in the space as one sent directly
// does, and a device that does not hold the group cannot write the space at
// all, since nothing it wrote there would reach anyone.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ffi/data_store_object.h"
#include "group_scene.h"

namespace kestrane::ffi {
namespace {

// The relay's carriage of a group message's MLS content, as it hands it over.
std::string group_space_relay_carriage(const std::string& group_id, const std::string& sender,
                                       const std::string& ciphertext, const std::string& message_id) {
  return "__GROUP_MSG__{\"group_id\":\"" + group_id + "\",\"sender\":\"" + sender + "\",\"content\":\"" +
         ciphertext + "\",\"timestamp\":\"t\",\"message_id\":\"" + message_id + "\"}";
}

TEST(GroupSpaceReach, AChangeTheRelayCarriesReachesTheSpace) {
  auto root = group_scene_root("kestrane-ffi-group-space-relay");
  GroupAttackScene t(root.path(), GroupAttackOptions{false, true});
  const std::string& space = t.group_id;
  auto at_alice = DataStore::construct_new(*t.alice.handle);
  auto at_bob = DataStore::construct_new(*t.bob.handle);
  ASSERT_TRUE(at_alice->text_insert(space, "plan", "body", 0, "by the relay"));
  ASSERT_TRUE(at_alice->flush(space, "plan"));
  // Bob's copy of the change goes the relay's way; the rest as it was sent.
  std::size_t carried = 0;
  for (const core::Message& m : t.intercept(t.alice, t.bob)) {
    if (!m.content.starts_with(groups::kGroupMessageMarker)) {
      t.feed(t.bob, t.alice.addr, m);
      continue;
    }
    auto frame = groups::GroupMlsMessagePayload::from_json(
        std::string_view(m.content).substr(groups::kGroupMessageMarker.size()));
    ASSERT_TRUE(frame);
    t.feed_unsigned("relay", t.bob,
                    group_space_relay_carriage(space, t.alice.addr, frame->ciphertext,
                                               frame->message_id.value_or(m.id.to_string())));
    ++carried;
  }
  ASSERT_EQ(carried, 1u);
  EXPECT_EQ(at_bob->doc_json(space, "plan").value_or("none"), at_alice->doc_json(space, "plan").value());
  EXPECT_EQ(t.drain(t.bob).find("group_message_received"), std::string::npos);
}

TEST(GroupSpaceReach, ADeviceOutsideTheGroupCannotWriteItsSpace) {
  auto root = group_scene_root("kestrane-ffi-group-space-outsider");
  GroupAttackScene t(root.path(), GroupAttackOptions{false, true});
  const std::string& space = t.group_id;
  auto outsider = DataStore::construct_new(*t.mallory.handle);
  struct Case {
    const char* name;
    std::function<std::expected<void, FfiError>()> write;
  };
  const Case cases[] = {
      {"create_doc", [&] { return outsider->create_doc(space, "plan"); }},
      {"map_set", [&] { return outsider->map_set(space, "plan", "m", "k", R"({"kind":"int","value":1})"); }},
      {"map_delete", [&] { return outsider->map_delete(space, "plan", "m", "k"); }},
      {"list_push", [&] { return outsider->list_push(space, "plan", "l", R"({"kind":"int","value":1})"); }},
      {"list_delete", [&] { return outsider->list_delete(space, "plan", "l", 0, 0); }},
      {"text_insert", [&] { return outsider->text_insert(space, "plan", "t", 0, "x"); }},
      {"text_delete", [&] { return outsider->text_delete(space, "plan", "t", 0, 0); }},
      {"counter_increment", [&] { return outsider->counter_increment(space, "plan", "c", 1); }},
      {"flush", [&] { return outsider->flush(space, "plan"); }},
  };
  for (const Case& c : cases) {
    auto refused = c.write();
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().kind(), FfiError::Kind::GroupNotFound) << c.name;
    EXPECT_EQ(refused.error().display(), "Group not found: " + space) << c.name;
  }
  EXPECT_TRUE(outsider->list_docs(space).value().empty());
  EXPECT_EQ(outsider->doc_json(space, "plan").value(), "{}");
  // Its own one-to-one spaces take writes, and the group's members write theirs.
  EXPECT_TRUE(outsider->list_push(t.alice.addr, "plan", "l", R"({"kind":"int","value":1})"));
  auto member = DataStore::construct_new(*t.bob.handle);
  EXPECT_TRUE(member->list_push(space, "plan", "l", R"({"kind":"int","value":1})"));
  EXPECT_TRUE(member->flush(space, "plan"));
}

}  // namespace
}  // namespace kestrane::ffi
