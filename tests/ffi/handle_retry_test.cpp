// Two handles on one fake clock, exchanging frames through their Internet
// feeds: a frame the relay loses is sent again once its acknowledgement is
// overdue and the backoff has passed, and a lost acknowledgement costs a
// second copy but never a second delivery or a second surfaced message.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/fake_env.h"
#include "ffi/kestrane_handle.h"
#include "handle_fixture.h"

namespace kestrane::ffi {
namespace {

struct RetryPair : ::testing::Test {
  std::shared_ptr<base::FakeEnv> env = std::make_shared<base::FakeEnv>();
  ObjectRef<Kestrane> alice = make("alice");
  ObjectRef<Kestrane> bob = make("bob");

  ObjectRef<Kestrane> make(const char* user) {
    FfiConfig c = testing::valid_config();
    c.user_id = user;
    auto h = Kestrane::construct_new(c, env);
    EXPECT_TRUE(h) << (h ? "" : h.error().display());
    EXPECT_TRUE((*h)->start());
    EXPECT_TRUE((*h)->internet_status_changed(true));
    return std::move(*h);
  }
  static std::vector<std::string> events(Kestrane& h) {
    std::vector<std::string> out;
    while (auto e = h.poll_event()) out.push_back(*e);
    return out;
  }
  static int count(const std::vector<std::string>& events, const std::string& type) {
    return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const std::string& e) {
      return e.find("\"type\":\"" + type + "\"") != std::string::npos;
    }));
  }
  // Ticks both handles every 250 ms until `from` has a frame or `limit_ms` passed.
  std::optional<InternetOutboundFrame> wait_for_frame(Kestrane& from, std::int64_t limit_ms) {
    for (std::int64_t waited = 0; waited <= limit_ms; waited += 250) {
      EXPECT_TRUE(alice->process());
      EXPECT_TRUE(bob->process());
      if (auto f = from.internet_get_next_message()) return f;
      env->advance_ms(250);
    }
    return std::nullopt;
  }
};

TEST_F(RetryPair, ALostFrameIsResentAfterTheTimeoutAndALostAckDeliversOnce) {
  events(*alice);
  events(*bob);
  auto id = alice->send_message("bob", "are you there", MessagePriority::Medium, std::nullopt);
  ASSERT_TRUE(id);
  auto lost = alice->internet_get_next_message();
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->message_id, *id);

  // Nothing goes again before the acknowledgement is overdue (10 s by default).
  EXPECT_FALSE(wait_for_frame(*alice, 9'500));
  auto again = wait_for_frame(*alice, 10'000);
  ASSERT_TRUE(again) << "no retry after the time-out and backoff";
  EXPECT_EQ(again->message_id, *id);

  // Bob takes it; his acknowledgement is lost on the way back.
  ASSERT_TRUE(bob->internet_message_received("alice", again->data));
  auto lost_ack = bob->internet_get_next_message();
  ASSERT_TRUE(lost_ack);
  EXPECT_EQ(count(events(*bob), "message_received"), 1);

  // Alice sends once more; bob acknowledges again without surfacing it twice.
  auto third = wait_for_frame(*alice, 20'000);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->message_id, *id);
  ASSERT_TRUE(bob->internet_message_received("alice", third->data));
  EXPECT_EQ(count(events(*bob), "message_received"), 0);
  auto ack = bob->internet_get_next_message();
  ASSERT_TRUE(ack);
  ASSERT_TRUE(alice->internet_message_received("bob", ack->data));
  // Even the lost acknowledgement arriving late delivers nothing more.
  ASSERT_TRUE(alice->internet_message_received("bob", lost_ack->data));
  const auto seen = events(*alice);
  EXPECT_EQ(count(seen, "message_delivered"), 1);
  // Delivered: no further copy goes out.
  EXPECT_FALSE(wait_for_frame(*alice, 30'000));
}

}  // namespace
}  // namespace kestrane::ffi
