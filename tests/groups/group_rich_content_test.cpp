// Rich content on the group road: what a send seals for a roster, who is
// sent a key package and when the host is told extras were dropped, and
// what a decrypted text shows the host.

#include "groups/group_rich_content.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "core/message_id.h"
#include "delivery/rich_payload.h"
#include "protocol/peer_facts_view.h"
#include "protocol/protocol_fakes.h"
#include "protocol_api/event/group_events.h"

namespace kestrane::groups {
namespace {

// The send test looks this text up in the captured log, so rewording the production line means
// rewording it here as well; otherwise the count falls to zero in the cases that expect it.
constexpr const char* kRichDroppedLog =
    "Group not fully rich-capable, dropping rich media metadata (members will receive the text without the media "
    "attachment)";

// The members whose key packages announced rich payloads; the probes sent.
class RichContentSessions final : public protocol::testing::SessionsStub {
 public:
  // A peer outside the set is of unknown capability. The tests don't put the local user in it, so
  // a roster that still comes out capable shows that the local user's own entry isn't held against
  // it.
  bool takes_rich_payloads(const std::string& peer) override { return rich.contains(peer); }
  // Each call adds one whole list, so comparing `probed` checks the number of calls as well as the
  // names: `{{"carol"}}` is a single call for carol, `{}` is no call at all.
  void send_backfill_key_packages(const std::vector<std::string>& peers) override { probed.push_back(peers); }
  std::set<std::string> rich;
  std::vector<std::vector<std::string>> probed;
};

protocol::ProtocolConfig rich_content_config(bool rich_on) {
  protocol::ProtocolConfig c = protocol::testing::valid_config();
  c.encryption.rich_messages_enabled = rich_on;
  return c;
}

// Differs in every field from the frame's own record in the decrypted text test, so a mix-up of
// the two shows.
core::ForwardInfo rich_content_forward() {
  return core::ForwardInfo{core::UserId::parse("carol").value(), protocol::testing::make_id(7), 1'700'000'000'000, 2};
}

core::MediaMetadata rich_content_image() {
  core::MediaMetadata m;
  m.mime_type = "image/png";
  m.file_name = "cat.png";
  m.file_size = 2048;
  m.width = 640;
  return m;
}

// Every case sends the same text to the local user, bob and carol, and varies the setting, the
// capable members and the extras. Extras go inside the sealed text when both others are capable;
// otherwise the bare text is sealed, and the forwarding record alone survives, beside it in the
// frame.
TEST(GroupRichContent, WhatASendSealsForItsRoster) {
  const struct {
    const char* name;
    bool rich_on;
    std::set<std::string> rich_members;
    GroupRichExtras extras;
    bool sealed_rich;                  // the plaintext is a rich payload
    // Stays false for a rich payload, because the forwarding record then travels inside it and
    // would otherwise be carried twice.
    bool forward_beside;               // the forwarding record rides in the frame
    std::vector<std::vector<std::string>> probed;
    // No value means neither event nor log line. An empty list still means an event: with rich
    // messages off the image is lost, but no member is to blame. A forward alone loses nothing, as
    // the frame carries it, so that case probes carol without telling the host.
    std::optional<std::vector<std::string>> dropped;  // group_rich_extras_dropped's members
  } cases[] = {
      {"plain text", true, {}, {}, false, false, {}, std::nullopt},
      {"an image, every member rich", true, {"bob", "carol"},
       {rich_content_forward(), rich_content_image(), core::ContentType::Image}, true, false, {}, std::nullopt},
      {"a content type alone, every member rich", true, {"bob", "carol"},
       {std::nullopt, std::nullopt, core::ContentType::Poll}, true, false, {}, std::nullopt},
      {"an image, carol of unknown capability", true, {"bob"},
       {rich_content_forward(), rich_content_image(), core::ContentType::Image}, false, true, {{"carol"}},
       std::vector<std::string>{"carol"}},
      {"a forward alone, carol of unknown capability", true, {"bob"}, {rich_content_forward(), std::nullopt,
       core::ContentType::Text}, false, true, {{"carol"}}, std::nullopt},
      {"an image with rich messages off", false, {"bob", "carol"},
       {rich_content_forward(), rich_content_image(), core::ContentType::Image}, false, true, {},
       std::vector<std::string>{}},
  };
  // Sessions, core and log sink are built anew for each case, so probes, events and log lines from
  // one case can't be counted in the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sessions = std::make_shared<RichContentSessions>();
    sessions->rich = c.rich_members;
    protocol::testing::CoreFixture f(rich_content_config(c.rich_on), {sessions});
    const GroupsViews views = GroupsViews::from(f.core->owners().context);
    // The local user belongs to the roster but not to `rich_members`, and is not expected among
    // the probed or unknown members either.
    const Roster roster{views.peer_facts.local_user_id(), "bob", "carol"};
    base::log::CaptureSink logs;

    auto plain = group_send_plaintext(views, "group:g", roster, "look at this", c.extras);
    ASSERT_TRUE(plain) << plain.error().display();
    // Parsing doubles as the test of form: it yields no value for bare text, so `has_value` tells
    // which of the two was sealed.
    auto rich = delivery::parse_rich_payload(base::as_bytes(plain->plaintext), "me");
    ASSERT_EQ(rich.has_value(), c.sealed_rich) << plain->plaintext;
    if (rich) {
      EXPECT_EQ(rich->text, "look at this");
      EXPECT_EQ(rich->media_metadata, c.extras.media_metadata);
      EXPECT_EQ(rich->forward_info, c.extras.forward_info);
      EXPECT_EQ(rich->content_type, c.extras.content_type);
      // The extras hold a forward, media and a content type but no quote, so the payload must not
      // come out with a reply context.
      EXPECT_FALSE(rich->reply_context);
    } else {
      EXPECT_EQ(plain->plaintext, "look at this");
    }
    EXPECT_EQ(plain->frame_forward_info.has_value(), c.forward_beside);
    if (c.forward_beside) {
      EXPECT_EQ(plain->frame_forward_info, c.extras.forward_info);
    }
    EXPECT_EQ(sessions->probed, c.probed);
    const auto dropped = f.log.of<protocol::event::GroupRichExtrasDropped>();
    EXPECT_EQ(logs.with_message(kRichDroppedLog).size(), c.dropped ? 1u : 0u);
    // Has to stop the test on a mismatch, since the first element is read just below.
    ASSERT_EQ(dropped.size(), c.dropped ? 1u : 0u);
    if (c.dropped) {
      EXPECT_EQ(dropped[0].group_id, "group:g");
      EXPECT_EQ(dropped[0].unknown_members, *c.dropped);
    }
  }
}

TEST(GroupRichContent, ReadinessOfARoster) {
  auto sessions = std::make_shared<RichContentSessions>();
  sessions->rich = {"bob"};
  protocol::testing::CoreFixture f(rich_content_config(true), {sessions});
  const GroupsViews views = GroupsViews::from(f.core->owners().context);
  const std::string me = views.peer_facts.local_user_id();
  EXPECT_TRUE(group_members_rich_capable(views, {me}));
  EXPECT_TRUE(group_members_rich_capable(views, {me, "bob"}));
  // One member of unknown capability is enough to fail the whole roster. The list of missing ones
  // then names carol and dave, leaving out bob, who is capable, and the local user.
  EXPECT_FALSE(group_members_rich_capable(views, {"carol", me, "bob", "dave"}));
  EXPECT_EQ(rich_capability_missing(views, {"carol", me, "bob", "dave"}), (Roster{"carol", "dave"}));

  // With the setting off the two answers stop being opposites: not even a roster of the local user
  // alone is capable, yet nobody is reported missing. An empty missing list therefore can't be
  // read as readiness.
  protocol::testing::CoreFixture off(rich_content_config(false), {std::make_shared<RichContentSessions>()});
  const GroupsViews off_views = GroupsViews::from(off.core->owners().context);
  EXPECT_FALSE(group_members_rich_capable(off_views, {off_views.peer_facts.local_user_id()}));
  EXPECT_TRUE(rich_capability_missing(off_views, {"carol"}).empty());
}

TEST(GroupRichContent, WhatTheHostIsShownOfADecryptedText) {
  const core::ForwardInfo in_frame{core::UserId::parse("mallory").value(), protocol::testing::make_id(9), 5, 1};
  // A quote is sealed in on purpose: the body built for the host has no field compared for it,
  // while the image and forward sealed beside it must come through.
  core::RichSendExtras quoted{core::ReplyContext{core::UserId::parse("dave").value(), "earlier", 3, std::nullopt,
                                                 std::nullopt},
                              rich_content_image(), rich_content_forward()};
  const std::string rich = delivery::build_rich_payload("a cat", quoted, core::ContentType::Image).value();
  // The payload itself reads well, so its text is shown; what must be held back is the type it
  // claims.
  const std::string chunk_claim =
      delivery::build_rich_payload("a chunk", core::RichSendExtras{}, core::ContentType::FileChunk).value();
  const struct {
    const char* name;
    std::string text;
    // The fields run media, text, content type, forwarding record. In the last case the record is
    // empty although the frame had one: once a payload parses, its own record counts, even when it
    // has none.
    GroupMessageBody want;
  } cases[] = {
      {"plain text keeps the frame's forwarding record", "hello", {std::nullopt, "hello", std::nullopt, in_frame}},
      {"a rich payload: its own extras, no quote, not the frame's record", rich,
       {rich_content_image(), "a cat", "image", rich_content_forward()}},
      {"an unreadable rich payload is shown as it came", "__RICH_V1__{not json",
       {std::nullopt, "__RICH_V1__{not json", std::nullopt, in_frame}},
      {"a claimed file_chunk type is not shown", chunk_claim, {std::nullopt, "a chunk", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same frame record is passed every time, so whether it appears in the result depends on
    // the text alone.
    const GroupMessageBody body = compose_group_message_body(c.text, in_frame, "bob");
    EXPECT_EQ(body.content, c.want.content);
    EXPECT_EQ(body.media_metadata, c.want.media_metadata);
    EXPECT_EQ(body.content_type, c.want.content_type);
    EXPECT_EQ(body.forward_info, c.want.forward_info);
  }
}

}  // namespace
}  // namespace kestrane::groups
