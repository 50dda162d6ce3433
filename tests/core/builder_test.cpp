/*
 * Covers how messages are built and stamped, and when the Lamport clock behind the stamps is
 * saved. The fixture gives the factory a fake store that records accepted writes, so tests can
 * compare the clock with what was written and what is durable. Stamping and observing both advance
 * the clock, but only a stamp may require a durable write before it leaves. The remaining tests
 * check the builder's defaults, forwarding details and the limits on message fields.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/fake_env.h"
#include "base/log.h"
#include "core/lamport_clock.h"
#include "core/message_builder.h"
#include "core/message_factory.h"
#include "message_fixture.h"

namespace kestrane::core {
namespace {

using testing::user;

TEST(MessageBuilder, DefaultsIdentityAndTime) {
  base::FakeEnv env(1'700'000'000'123);
  Message m = MessageBuilder(user("alice"), user("bob"), testing::app("chat")).build(env);
  EXPECT_EQ(m.priority, MessagePriority::Medium);
  EXPECT_EQ(m.content_type, ContentType::Text);
  EXPECT_EQ(m.ttl, 8);
  EXPECT_EQ(m.hop_count, 0);
  EXPECT_TRUE(m.requires_ack);
  EXPECT_EQ(m.lamport_clock, 0u);
  EXPECT_TRUE(m.metadata.empty());
  EXPECT_TRUE(m.content.empty());
  EXPECT_FALSE(m.reply_to_msg || m.forwarded_from || m.media_metadata || m.binary_content || m.reply_context);
  EXPECT_FALSE(m.transport_peer_id);
  EXPECT_FALSE(m.use_wire_frame);
  // The time comes from the env passed to build, so the fake clock's start value appears
  // unchanged.
  EXPECT_EQ(m.timestamp, 1'700'000'000'123);
  EXPECT_EQ(m.id.version(), 4u);

  Message n = MessageBuilder(user("alice"), user("bob"), testing::app("chat")).build(env);
  EXPECT_NE(m.id, n.id);
  std::string text = n.id.to_string();
  // In UUID text, index 14 opens the third group and holds the version digit. Index 19 opens the
  // fourth group, where the standard variant allows only 8, 9, a or b.
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
}

TEST(MessageBuilder, MetadataKeepsTheLastValueAndMediaIsReplaced) {
  base::FakeEnv env;
  MessageBuilder b(user("a"), user("b"), testing::app("c"));
  b.metadata("k", "1").metadata("k", "2").media_metadata(testing::media("x", "y", 1));
  b.media_metadata(testing::media("image/png", "p", 2));
  // Build is called on an rvalue, so b is treated as used up from here on.
  Message m = std::move(b).build(env);
  EXPECT_EQ(m.metadata.size(), 1u);
  EXPECT_EQ(m.metadata.at("k"), "2");
  EXPECT_EQ(m.media_metadata->mime_type, "image/png");
}

// Observing takes the larger of the two clocks plus one: 10 and 5 give 11, 10 and 20 give 21. A
// remote value is first capped at 2^63 - 1, so a peer sending the maximum moves the clock to 2^63
// and not to the end of its range. Ticking stops at the maximum instead of wrapping to 0, and
// restore applies the same cap as observing.
TEST(LamportClock, Arithmetic) {
  EXPECT_EQ(LamportClock::observe(10, 5), 11u);
  EXPECT_EQ(LamportClock::observe(10, 20), 21u);
  EXPECT_EQ(LamportClock::observe(10, UINT64_MAX), 1ull << 63);
  EXPECT_EQ(LamportClock::tick(UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(LamportClock::observe(UINT64_MAX, 3), UINT64_MAX);
  EXPECT_EQ(LamportClock::restore(UINT64_MAX), (1ull << 63) - 1);
  EXPECT_EQ(LamportClock::restore(42), 42u);
}

struct FactoryFixture : ::testing::Test {
  std::shared_ptr<base::FakeEnv> env = std::make_shared<base::FakeEnv>();
  struct Write {
    std::uint64_t value;
    LamportWrite how;
    bool operator==(const Write&) const = default;
  };
  // What was written, as a store that syncs in batches would take it.
  std::vector<Write> writes;
  // One-shot: the next store call fails and resets it, so a retry succeeds.
  bool fail_next = false;
  bool sync_owed = false;  // the call under way syncs anyway
  MessageFactory::Config config{"alice", "chat", 8};

  MessageFactory make() {
    // The lambda captures this, so the fixture must outlive the factory, and a test can change the
    // flags after make() and still steer later writes.
    return MessageFactory(config, env,
                          [this](std::uint64_t v, LamportWrite how) -> std::expected<LamportStored, std::string> {
                            if (fail_next) {
                              fail_next = false;
                              return std::unexpected(std::string("disk full"));
                            }
                            // A riding write is only an offer to join a sync. With none owed it is
                            // declined and left out of writes, so the tests count accepted writes
                            // and not store calls.
                            if (how == LamportWrite::Riding && !sync_owed) return LamportStored::NotWritten;
                            writes.push_back({v, how});
                            // Durable means the value survives a crash. A needed write always
                            // earns that, an unawaited one only when the call syncs anyway;
                            // otherwise it is merely written.
                            return how == LamportWrite::Needed || sync_owed ? LamportStored::Durable
                                                                            : LamportStored::Written;
                          });
  }
  void tick(MessageFactory& f, int n) {
    for (int i = 0; i < n; ++i) f.tick_lamport();
  }
};

// Up to 63 stamps past what is stored may have left: a restart resumes a
// stride on, and its first stamp is already past what is on disk.
TEST_F(FactoryFixture, AStampNeverLeavesMoreThan63PastWhatIsOnDisk) {
  MessageFactory f = make();
  // Resumes at 100 + 64 = 164, past any stamp that could have left before the restart. Restoring
  // by itself writes nothing.
  f.restore_lamport(100);
  EXPECT_EQ(f.lamport_clock(), 164u);
  EXPECT_TRUE(writes.empty());
  f.tick_lamport();
  EXPECT_EQ(writes, (std::vector<Write>{{165, LamportWrite::Needed}}));
  // Moves the clock from 165 to 228, exactly 63 past the stored value, so no write is due yet. The
  // next stamp, 229, is the first that needs one.
  tick(f, 63);
  EXPECT_EQ(writes.size(), 1u);

  base::log::CaptureSink capture;
  fail_next = true;
  auto m = f.new_message("bob", "hi", std::nullopt, std::nullopt, std::nullopt);  // tick to 229
  // A failed write costs a warning, not the message: the stamp stays 229 while the durable mark
  // remains at the last success, 165.
  ASSERT_TRUE(m);
  EXPECT_EQ(m->lamport_clock, 229u);
  EXPECT_EQ(writes.size(), 1u);
  EXPECT_EQ(f.durable_lamport_mark(), 165u);
  auto warnings = capture.with_message(kLamportPersistFailed);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, kLamportPersistLogTarget);
  EXPECT_EQ(warnings[0].level, base::log::Level::Warn);
  EXPECT_EQ(*warnings[0].field("error"), "disk full");

  f.tick_lamport();  // 230: tried again
  EXPECT_EQ(writes.back(), (Write{230, LamportWrite::Needed}));
  EXPECT_EQ(f.durable_lamport_mark(), 230u);
}

// A call that syncs anyway takes the clock with it once it moved 16 past
// what is on disk, so the stamps of a steady sender never need a sync of
// their own.
TEST_F(FactoryFixture, TheClockRidesTheSyncsItsCallsMakeAnyway) {
  MessageFactory f = make();
  sync_owed = true;
  tick(f, 200);
  // Writes fall at 16, 32 and so on up to 192, twelve in 200 ticks. The clock then stands 8 past
  // the last one.
  ASSERT_EQ(writes.size(), 12u);
  for (std::size_t i = 0; i < writes.size(); ++i)
    EXPECT_EQ(writes[i], (Write{16 * (i + 1), LamportWrite::Riding})) << i;
  // Calls that owe no sync write nothing until a stamp would pass the stride.
  sync_owed = false;
  // The clock goes from 200 to 255, which is 192 + 63 and still within the stride. The tick after
  // it reaches 256 and must be written.
  tick(f, 63 - 8);
  EXPECT_EQ(writes.size(), 12u);
  f.tick_lamport();
  EXPECT_EQ(writes.back(), (Write{256, LamportWrite::Needed}));
}

// An observed advance needs nothing on disk until something is stamped past it.
TEST_F(FactoryFixture, AnObservedAdvanceIsWrittenUnawaitedAndAwaitedOnlyForAStamp) {
  MessageFactory f = make();
  f.observe_lamport(1000);
  EXPECT_EQ(f.lamport_clock(), 1001u);
  EXPECT_EQ(writes, (std::vector<Write>{{1001, LamportWrite::Unawaited}}));
  f.observe_lamport(1010);  // within the stride of what was written
  EXPECT_EQ(writes.size(), 1u);
  // The earlier write of 1001 was never confirmed durable, so the durable mark is still 0 and
  // stamp 1012 has to wait for a real sync, although it is only 11 past what was written.
  f.tick_lamport();
  EXPECT_EQ(writes.back(), (Write{1012, LamportWrite::Needed}));
  // Observed while a sync is owed, it is on disk before the stamp leaves.
  sync_owed = true;
  f.observe_lamport(5000);
  EXPECT_EQ(writes.back(), (Write{5001, LamportWrite::Unawaited}));
  sync_owed = false;
  // Stamp 5002 is one past the durable 5001, so it adds no write and the last entry is unchanged.
  f.tick_lamport();
  EXPECT_EQ(writes.back(), (Write{5001, LamportWrite::Unawaited}));
  EXPECT_EQ(f.durable_lamport_mark(), 5001u);
}

TEST_F(FactoryFixture, NewMessageFields) {
  config.initial_ttl = 5;
  MessageFactory f = make();
  auto reply = testing::uuid("00112233-4455-6677-8899-aabbccddeeff");
  auto m = f.new_message_to("bob", "hello", MessagePriority::High, reply, testing::app("other"));
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->sender.as_str(), "alice");
  EXPECT_EQ(m->recipient.as_str(), "bob");
  EXPECT_EQ(m->app_id.as_str(), "other");
  EXPECT_EQ(m->priority, MessagePriority::High);
  EXPECT_EQ(m->ttl, 5);
  EXPECT_EQ(m->lamport_clock, 1u);
  EXPECT_EQ(m->reply_to_msg, reply);
  // Equality is exact because the fake clock does not advance between the build and this read.
  EXPECT_EQ(m->timestamp, env->wall_clock_ms());
  auto d = f.new_message("bob", "x", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(d->priority, MessagePriority::Medium);
  EXPECT_EQ(d->app_id.as_str(), "chat");
}

TEST_F(FactoryFixture, Refusals) {
  struct Case {
    const char* local;
    const char* app;
    std::uint8_t ttl;
    const char* recipient;
    const char* error;
    // Tells which checks run before the tick. Bad user and app IDs leave the clock at 0, while a
    // zero TTL is found only after the stamp was taken and leaves it at 1.
    std::uint64_t clock_after;
  };
  const Case cases[] = {
      {"", "chat", 8, "bob", "Invalid user ID: User ID cannot be empty", 0},
      {"alice", "chat", 8, "b/ob", "Invalid user ID: User ID contains invalid characters ('/', '\\', or ':')", 0},
      {"alice", "", 8, "bob", "Invalid app ID: App ID cannot be empty", 0},
      {"alice", "chat", 0, "bob", "Invalid TTL: 0", 1},  // the tick stands
  };
  for (const auto& c : cases) {
    config = {c.local, c.app, c.ttl};
    // A fresh factory per case starts the clock at 0 again, so clock_after does not depend on the
    // row order.
    MessageFactory f = make();
    auto m = f.new_message(c.recipient, "x", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(m) << c.error;
    EXPECT_EQ(m.error().display(), c.error);
    EXPECT_EQ(f.lamport_clock(), c.clock_after) << c.error;
  }
}

TEST_F(FactoryFixture, NoStoreMeansNoPersistAndNoWarning) {
  MessageFactory f(config, env);
  base::log::CaptureSink capture;
  // 200 ticks cross the 64-step stride several times, so a missing store would have had its chance
  // to cause a warning.
  for (int i = 0; i < 200; ++i) f.tick_lamport();
  EXPECT_EQ(f.persisted_lamport_mark(), 0u);
  EXPECT_EQ(f.durable_lamport_mark(), 0u);
  EXPECT_TRUE(capture.records().empty());
}

TEST(ForwardInfo, ForForwardKeepsTheFirstAuthor) {
  base::FakeEnv env;
  Message original = MessageBuilder(user("alice"), user("bob"), testing::app("chat")).build(env);
  ForwardInfo first = ForwardInfo::for_forward(original);
  EXPECT_EQ(first.original_sender, original.sender);
  EXPECT_EQ(first.original_message_id, original.id);
  EXPECT_EQ(first.original_timestamp, original.timestamp);
  EXPECT_EQ(first.forward_count, 1u);

  // Bob sends this copy, so finding alice as the original sender below proves that the existing
  // forward record wins over the message's own sender.
  Message copy = MessageBuilder(user("bob"), user("carol"), testing::app("chat")).build(env);
  copy.forwarded_from = ForwardInfo{original.sender, original.id, original.timestamp, 3};
  ForwardInfo fourth = ForwardInfo::for_forward(copy);
  EXPECT_EQ(fourth.forward_count, 4u);
  EXPECT_EQ(fourth.original_sender, original.sender);
  // The count saturates at the 32-bit maximum; wrapping would make a much-forwarded message look
  // new.
  copy.forwarded_from->forward_count = 4294967295u;
  EXPECT_EQ(ForwardInfo::for_forward(copy).forward_count, 4294967295u);
}

TEST(Message, TransportPeerIdAndHopCount) {
  Message m = testing::example_message();
  ASSERT_TRUE(m.with_transport_peer_id("peer-1"));
  // A refused ID leaves the earlier one in place, as the check on "peer-1" shows.
  auto refused = m.with_transport_peer_id("");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Invalid message: transport_peer_id must not be empty");
  EXPECT_EQ(m.transport_peer_id, "peer-1");

  m.hop_count = 254;
  ASSERT_TRUE(m.increment_hop_count());
  EXPECT_EQ(m.hop_count, 255);
  // 255 is the ceiling: the call reports an error and leaves the count alone, so it cannot start
  // over at a low value.
  auto full = m.increment_hop_count();
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), CoreError::invalid_hop_count(255));
  EXPECT_EQ(m.hop_count, 255);
}

}  // namespace
}  // namespace kestrane::core
