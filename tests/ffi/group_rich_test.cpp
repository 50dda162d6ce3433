// Rich content on the group road between real handles: a forwarded image
// keeps its media metadata and content type, sealed with its forwarding
// record, when every other member reads rich payloads; otherwise the text
// alone goes out with its forwarding record sealed beside it, and the host
// is told; a rich message that waited for its commit is shown composed as
// well.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/media_metadata.h"
#include "group_scene.h"
#include "groups/group_message_payload.h"

namespace kestrane::ffi {
namespace {

// An image message of Carol's, as Alice's host holds it.
core::Message group_rich_image(GroupAttackScene& t) {
  core::Message m = testing::attack_message(t.carol.addr, t.alice.addr, core::MessagePriority::Medium, "a cat", t.env());
  m.content_type = core::ContentType::Image;
  core::MediaMetadata media;
  media.mime_type = "image/png";
  media.file_name = "cat.png";
  media.file_size = 2048;
  m.media_metadata = media;
  return m;
}

std::optional<groups::GroupMlsMessagePayload> group_rich_frame(const core::Message& m) {
  if (!m.content.starts_with(groups::kGroupMessageMarker)) return std::nullopt;
  auto frame = groups::GroupMlsMessagePayload::from_json(
      std::string_view(m.content).substr(groups::kGroupMessageMarker.size()));
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

TEST(GroupRich, AForwardedImageKeepsItsExtrasOnlyWhereEveryMemberReadsThem) {
  const struct {
    const char* name;
    GroupAttackOptions options;
    bool extras_kept;
    const char* dropped;  // Alice's group_rich_extras_dropped members, or null for none
  } rows[] = {
      {"every member rich", {false, false, true, true, false}, true, nullptr},
      {"Carol without rich messages", {false, false, true, true, true}, false, "carol"},
      {"rich messages off at Alice", {false, false, true, false, false}, false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto root = group_scene_root("kestrane-ffi-group-rich-forward");
    GroupAttackScene t(root.path(), row.options);
    auto ids = t.alice->forward_message_to_group(group_rich_image(t).to_json(), t.group_id, std::nullopt);
    ASSERT_TRUE(ids) << ids.error().display();
    const std::vector<core::Message> copies = t.intercept(t.alice, t.bob);
    ASSERT_EQ(copies.size(), 1u);
    auto frame = group_rich_frame(copies[0]);
    ASSERT_TRUE(frame);
    // Inside the ciphertext when it is a rich payload; else beside it,
    // sealed for the members (encryption is required in these scenes).
    EXPECT_FALSE(frame->forward_info.has_value());
    EXPECT_EQ(frame->sealed.has_value(), !row.extras_kept);
    t.feed(t.bob, t.alice.addr, copies[0]);
    t.settle();

    const std::string at_bob = t.drain(t.bob);
    EXPECT_NE(at_bob.find("\"content\":\"a cat\""), std::string::npos) << at_bob;
    EXPECT_EQ(at_bob.find("__RICH_V1__"), std::string::npos) << at_bob;
    EXPECT_NE(at_bob.find("\"original_sender\":\"" + t.carol.addr + "\""), std::string::npos) << at_bob;
    EXPECT_EQ(at_bob.find("\"mime_type\":\"image/png\"") != std::string::npos, row.extras_kept) << at_bob;
    EXPECT_EQ(at_bob.find("\"content_type\":\"image\"") != std::string::npos, row.extras_kept) << at_bob;

    const std::string at_alice = t.drain(t.alice);
    const std::size_t dropped = at_alice.find("\"type\":\"group_rich_extras_dropped\"");
    ASSERT_EQ(dropped != std::string::npos, row.dropped != nullptr) << at_alice;
    if (row.dropped) {
      const std::string members = *row.dropped ? "[\"" + t.carol.addr + "\"]" : "[]";
      EXPECT_NE(at_alice.find("\"unknown_members\":" + members, dropped), std::string::npos) << at_alice;
    }
  }
}

// A rich message that reached Bob ahead of the commit it follows waits in
// his buffer; once the commit applies it is shown as a live one would be.
TEST(GroupRich, ARichMessageDrainedAfterItsCommitIsShownComposed) {
  auto root = group_scene_root("kestrane-ffi-group-rich-drain");
  GroupAttackScene t(root.path(), GroupAttackOptions{false, false, true, true});
  const std::vector<core::Message> held = t.invite_mallory_holding_bobs_commit();
  auto ids = t.alice->forward_message_to_group(group_rich_image(t).to_json(), t.group_id, std::nullopt);
  ASSERT_TRUE(ids) << ids.error().display();
  const std::vector<core::Message> copies = t.intercept(t.alice, t.bob);
  ASSERT_EQ(copies.size(), 1u);
  t.settle();
  t.feed(t.bob, t.alice.addr, copies[0]);
  EXPECT_EQ(t.drain(t.bob).find("group_message_received"), std::string::npos) << "Bob is an epoch behind";
  for (const core::Message& m : held) t.feed(t.bob, t.alice.addr, m);
  t.settle();
  const std::string events = t.drain(t.bob);
  EXPECT_NE(events.find("\"content\":\"a cat\""), std::string::npos) << events;
  EXPECT_NE(events.find("\"mime_type\":\"image/png\""), std::string::npos) << events;
  EXPECT_NE(events.find("\"content_type\":\"image\""), std::string::npos) << events;
  EXPECT_EQ(events.find("__RICH_V1__"), std::string::npos) << events;
}

}  // namespace
}  // namespace kestrane::ffi
