/*
 * Turns messages into frames and back, in JSON and wire form, and checks the queues that hold
 * them. Received bytes pass through push_received_frame, which returns an error for a frame that
 * is too large but drops one it cannot decode with a warning and still reports success;
 * pop_inbound then takes messages out. The wire marker as first byte selects the wire decoder, and
 * anything else is read as JSON, which shows in the kind of error that comes back.
 */
#include "transport/frame_codec.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "base/log.h"
#include "core/wire.h"
#include "transport/transport_fixture.h"

namespace kestrane::transport {
namespace {

using testing::message_to;

base::Bytes json_of(const core::Message& m) { return encode_message_json(m).value(); }

// A valid message JSON padded with spaces to exactly `size` bytes.
base::Bytes padded_frame(std::size_t size) {
  // `size` must be at least the length of the JSON, since a smaller one would cut it short. The
  // padding relies on the decoder accepting trailing white space.
  base::Bytes b = json_of(message_to("bob"));
  b.resize(size, ' ');
  return b;
}

TEST(FrameCodec, InboundSizeBoundary) {
  InboundQueue q;
  EXPECT_TRUE(push_received_frame(q, padded_frame(1'048'576)));
  EXPECT_EQ(q.lock()->size(), 1u);
  // The limit is 1,024 × 1,024 bytes, inclusive. One space more is refused for its size alone, as
  // the JSON itself is still valid, and the queue stays as it was.
  auto over = push_received_frame(q, padded_frame(1'048'577));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), TransportError::Kind::MessageTooLarge);
  EXPECT_EQ(over.error().display(), "Message too large: 1048577 bytes exceeds limit of 1048576 bytes");
  EXPECT_EQ(q.lock()->size(), 1u);
}

TEST(FrameCodec, MalformedFramesAreDroppedWithOneWarning) {
  base::log::CaptureSink logs;
  InboundQueue q;
  const base::Bytes bad_wire{0xF5, 0x01, 0x02};
  auto decoded = deserialize_message(bad_wire);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().kind(), TransportError::Kind::Core);
  EXPECT_TRUE(decoded.error().display().starts_with("Core error: "));
  for (const base::Bytes& frame :
       {bad_wire, base::Bytes{}, base::to_bytes("{not json"), base::to_bytes(R"({"priority":{1e999}})")}) {
    // Success despite the bad bytes: a garbled frame from a peer must not look like a failure of
    // the transport to the caller.
    EXPECT_TRUE(push_received_frame(q, frame));
  }
  EXPECT_EQ(q.lock()->size(), 0u);
  auto warnings = logs.with_message("Error deserializing message, dropping bad data");
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_EQ(warnings[0].target, kCommonLogTarget);
  EXPECT_NE(warnings[0].field("error"), nullptr);
}

TEST(FrameCodec, OnlyWhiteSpaceMayTrail) {
  const base::Bytes json = json_of(message_to("bob"));
  for (std::string tail : {"\n", " \t\r\n"}) {
    base::Bytes b = json;
    b.insert(b.end(), tail.begin(), tail.end());
    EXPECT_TRUE(deserialize_message(b)) << tail.size();
  }
  base::Bytes b = json;
  // Bytes after the JSON are an error and not ignored, unless they are white space.
  b.push_back('x');
  auto r = deserialize_message(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TransportError::Kind::Serialization);
  EXPECT_TRUE(r.error().display().starts_with("Serialization error: Failed to deserialize message: ")) << r.error().display();
  // An empty frame has no first byte to select a decoder by; it counts as bad JSON.
  auto empty = deserialize_message({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), TransportError::Kind::Serialization);
}

TEST(FrameCodec, PeerIdentityOnReceivedFrames) {
  InboundQueue q;
  // The frame is valid, but an empty peer id is an error of the caller, so it is returned and
  // nothing is queued.
  auto refused = push_received_frame_from(q, json_of(message_to("bob")), "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TransportError::Kind::Core);
  EXPECT_EQ(q.lock()->size(), 0u);
  ASSERT_TRUE(push_received_frame_from(q, json_of(message_to("bob")), "link-7"));
  auto m = pop_inbound(q);
  ASSERT_TRUE(m);
  // The peer id comes from the link the frame arrived on, not from the frame.
  EXPECT_EQ(m->transport_peer_id, "link-7");
  EXPECT_FALSE(pop_inbound(q));
}

TEST(FrameCodec, MediaKeysNeverTravel) {
  core::Message m = message_to("bob");
  core::MediaMetadata media = core::testing::media("image/png", "a.png", 10);
  media.encryption_key = "secret-key";
  media.iv = "secret-iv";
  m.media_metadata = media;
  // Both encodings have to leave the key and the iv out; the rest of the metadata, such as the
  // file name, comes through.
  for (bool wire : {false, true}) {
    m.use_wire_frame = wire;
    auto frame = encode_transport_frame(m).value();
    EXPECT_EQ(frame.front() == core::kWireV1Marker, wire);
    auto back = deserialize_message(frame).value();
    ASSERT_TRUE(back.media_metadata);
    EXPECT_FALSE(back.media_metadata->encryption_key);
    EXPECT_FALSE(back.media_metadata->iv);
    EXPECT_EQ(back.media_metadata->file_name, "a.png");
  }
  EXPECT_EQ(m.media_metadata->encryption_key, "secret-key");  // the caller's copy keeps them
  // use_wire_frame is still true from the last round, so this shows that encode_message_json
  // ignores it.
  EXPECT_NE(encode_message_json(m).value().front(), core::kWireV1Marker);
}

// A queue keeps arrival order whatever its slots do: pushes that wrap past
// the end of the slots, growth while wrapped, and the slots given back once
// a large queue empties. Each row pushes, then pops; checked against a deque.
TEST(MessageQueue, KeepsArrivalOrderAcrossWrapGrowthAndShrink) {
  struct Step {
    int push;
    int pop;
  };
  // The rows leave 1, 2, 5, 3, 18, 5, 5, 7, 0 and 4 messages. A row must never pop more than the
  // queue holds, because front() is read before each pop.
  constexpr Step kSteps[] = {{3, 2}, {3, 2}, {4, 1}, {10, 12}, {20, 5}, {1, 14}, {40, 40}, {5, 3}, {2, 9}, {6, 2}};
  MessageQueue q;
  std::deque<std::string> expected;
  int next = 0;
  for (const auto [push, pop] : kSteps) {
    for (int i = 0; i < push; ++i) {
      core::Message m = message_to("bob");
      m.content = std::to_string(next++);
      // Noted before the push, since the move below may empty the message. Even and odd pushes
      // take turns between copying and moving, so both overloads are covered.
      expected.push_back(m.content);
      if (i % 2 == 0)
        q.push_back(m);
      else
        q.push_back(std::move(m));
    }
    for (int i = 0; i < pop; ++i) {
      ASSERT_EQ(q.front().content, expected.front()) << "after " << next << " pushes";
      q.pop_front();
      expected.pop_front();
    }
    ASSERT_EQ(q.size(), expected.size());
    ASSERT_EQ(q.empty(), expected.empty());
  }
  // Clears a queue that holds five messages; the next push must then be the front, with nothing
  // left over from before.
  q.push_back(message_to("bob"));
  q.clear();
  EXPECT_TRUE(q.empty());
  q.push_back(message_to("carol"));
  EXPECT_EQ(q.front().recipient.as_str(), "carol");
}

// Kind Other shows its text bare, while a wrapped core error puts its prefix before the core's own
// wording.
TEST(TransportErrorText, DisplayForms) {
  EXPECT_EQ(TransportError(TransportError::Kind::Other, "plain").display(), "plain");
  EXPECT_EQ(TransportError(core::CoreError::invalid_message("x")).display(), "Core error: Invalid message: x");
  EXPECT_EQ(TransportError(TransportError::Kind::Other, "plain").code(), "OTHER");
}

}  // namespace
}  // namespace kestrane::transport
