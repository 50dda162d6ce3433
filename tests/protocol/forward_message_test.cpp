/*
 * Forwards messages through a started core and inspects what the fake transport was given to send.
 * The first test follows one message through two forwards, feeding the first result back in as the
 * source of the second. The other runs a table of sources and recipients that must be refused with
 * an exact error text, plus one at the limit that must pass.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/forward_message.h"
#include "protocol_fakes.h"

namespace kestrane::protocol {
namespace {

using testing::make_id;
using testing::make_message;

struct ForwardFixture : testing::CoreFixture {
  // Starts the core at once, so that a forward can reach the transport's sent list.
  ForwardFixture() {
    start();
  }
  std::vector<core::Message>& sent() { return factory.transports->sent; }
};

TEST(ForwardMessage, RecordNamesTheFirstSenderAndCountsTheChain) {
  ForwardFixture f;
  core::Message source = make_message(1, "alice");
  source.sender = testing::user("carol");
  source.timestamp = 1234;
  source.content_type = core::ContentType::Image;
  source.metadata["x"] = "y";
  ASSERT_TRUE(forward_message(f.core->owners().context, source, "bob", std::nullopt));
  ASSERT_EQ(f.sent().size(), 1u);
  // Copied, not referenced: the second forward appends to the same vector, which may move its
  // elements.
  const core::Message first = f.sent()[0];
  ASSERT_TRUE(first.forwarded_from);
  EXPECT_EQ(first.forwarded_from->original_sender.as_str(), "carol");
  EXPECT_EQ(first.forwarded_from->original_message_id, make_id(1));
  EXPECT_EQ(first.forwarded_from->original_timestamp, 1234);
  EXPECT_EQ(first.forwarded_from->forward_count, 1u);
  EXPECT_EQ(first.content_type, core::ContentType::Image);
  EXPECT_TRUE(first.metadata.empty());
  EXPECT_EQ(first.priority, core::MessagePriority::Medium);

  ASSERT_TRUE(forward_message(f.core->owners().context, first, "dave", core::MessagePriority::High));
  const core::Message second = f.sent().back();
  // The chain keeps pointing at carol, who sent the original, while the count goes from 1 to 2.
  EXPECT_EQ(second.forwarded_from->original_sender.as_str(), "carol");
  EXPECT_EQ(second.forwarded_from->forward_count, 2u);
  EXPECT_EQ(second.priority, core::MessagePriority::High);
}

TEST(ForwardMessage, Refusals) {
  ForwardFixture f;
  f.core->owners().peers.block("mallory");
  // Breaks two rules at once, a reserved prefix and an internal content type; the expected text
  // shows that the prefix is checked first.
  core::Message reserved = make_message(1);
  reserved.content = "__CONN_REQ__x";
  reserved.content_type = core::ContentType::FileChunk;
  core::Message chunk = make_message(2);
  chunk.content_type = core::ContentType::FileChunk;
  // The limit applies to the count after this forward: 99 becomes 100 and passes, 100 becomes 101
  // and is refused.
  core::Message at_99 = make_message(3);
  at_99.forwarded_from = core::ForwardInfo{testing::user("carol"), make_id(9), 1, 99};
  core::Message at_100 = at_99;
  at_100.forwarded_from->forward_count = 100;
  struct Case {
    const core::Message* source;
    std::string recipient;
    std::optional<std::string> error;
  } cases[] = {
      {&reserved, "bob", "Cannot forward a message with reserved internal prefix content"},
      {&chunk, "bob", "FileChunk is an internal content type and cannot be forwarded"},
      {&at_99, "bob", std::nullopt},
      {&at_100, "bob", "Forward count 101 exceeds maximum of 100"},
      {&at_99, "mallory", "User is blocked: mallory"},
  };
  for (const Case& c : cases) {
    auto r = forward_message(f.core->owners().context, *c.source, c.recipient, std::nullopt);
    if (c.error) {
      ASSERT_FALSE(r) << *c.error;
      EXPECT_EQ(r.error().display(), *c.error);
    } else {
      EXPECT_TRUE(r);
    }
  }
  // Only at_99 to bob was accepted, so a refused forward must have sent nothing.
  EXPECT_EQ(f.sent().size(), 1u);
}

}  // namespace
}  // namespace kestrane::protocol
