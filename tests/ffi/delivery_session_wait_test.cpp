// A sealed message whose session is gone waits for the next one: it goes
// out sealed anew when that session comes, and ends within its retries, as
// a message to a recipient who is away does, when none comes, rather than a
// week later. Two MLS handles over their Internet feeds on one test clock.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "mls_pair.h"
#include "testing/scratch_dir.h"

namespace kestrane::ffi {
namespace {

using testing::MlsPair;

struct SessionWaitPair : MlsPair {
  explicit SessionWaitPair(const std::string& root, bool with_session = true) {
    open(alice, config("alice"), root + "/alice", clock);
    open(bob, config("bob"), root + "/bob", clock);
    if (!with_session) return;
    confirm_session();
    drain(alice);
    drain(bob);
    alice.events.clear();
  }
  // Ticks both for `ms` of the clock in steps of `step_ms`; the ms at which
  // Alice's host heard the message's outcome, if it did.
  std::optional<std::int64_t> run_until_outcome(const std::string& id, std::int64_t ms, std::int64_t step_ms) {
    const std::string delivered = "\"type\":\"message_delivered\",\"message_id\":\"" + id + "\"";
    const std::string failed = "\"type\":\"message_failed\",\"message_id\":\"" + id + "\"";
    for (std::int64_t t = 0; t <= ms; t += step_ms) {
      step(step_ms);
      if (alice.events.find(delivered) != std::string::npos || alice.events.find(failed) != std::string::npos)
        return t;
    }
    return std::nullopt;
  }
};

// Alice's first copy is lost, then the session it was sealed under goes.
TEST(DeliverySessionWait, AMessageHeldForAGoneSessionIsSealedAnewOrEndsWithinItsRetries) {
  struct Case {
    const char* name;
    bool peer_resets;  // else Alice's host deletes the session and Bob is gone
    const char* outcome;
    std::int64_t within_ms;
  };
  const Case cases[] = {
      // Bob re-keys: the message is sealed under the next session and delivered.
      {"the peer resets the session", true, "\"type\":\"message_delivered\"", 10 * 60'000},
      // No session comes: it fails once its retries are spent, before the
      // key exchange's own tries (about an hour) are.
      {"deleted here, the peer gone", false, "\"reason\":\"Max retries exceeded\"", 25 * 60'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrane::testing::ScratchDir root("kestrane-ffi-session-wait", kestrane::testing::memory_temp_directory());
    SessionWaitPair p(root.path().string());
    auto id = p.alice->send_message(p.bob.addr, "after the reset", MessagePriority::Medium, std::nullopt);
    ASSERT_TRUE(id);
    p.bob_away = true;
    p.settle();
    if (c.peer_resets) {
      p.bob_away = false;
      ASSERT_TRUE(p.bob->rekey_session(p.alice.addr).value());
    } else {
      ASSERT_TRUE(p.alice->mls_delete_session(p.bob.addr));
    }
    const std::optional<std::int64_t> at = p.run_until_outcome(*id, c.within_ms, 10'000);
    ASSERT_TRUE(at) << "no outcome within " << c.within_ms / 60'000 << " min";
    EXPECT_NE(p.alice.events.find(c.outcome), std::string::npos) << p.alice.events;
    EXPECT_EQ(p.alice.events.find("Outbox lifetime exceeded"), std::string::npos);
  }
}

// The host's "recipient unreachable" verdict on a frame it pulled tells it
// what is parked (message_undeliverable), whatever the frame was: a sealed
// message, one held for the session that is gone, or a frame of the
// session's set-up (a key package, a Welcome), which the host's messages
// waiting for that session are parked behind too.
TEST(DeliverySessionWait, TheUnreachableVerdictRaisesUndeliverableForEveryMessageItParks) {
  enum class Kind { Sealed, Held, KeyPackage, Welcome };
  struct Case {
    const char* name;
    Kind kind;
    const char* marker;       // what the pulled frame carries
    bool message_behind_it;   // the host's message waits behind the frame
  };
  const Case cases[] = {
      {"a sealed message", Kind::Sealed, "__MLS_ENC__", false},
      {"a sealed message held for its next session", Kind::Held, "__MLS_ENC__", false},
      {"a key package, a held message behind it", Kind::KeyPackage, "__MLS_KEY_PKG__", true},
      {"a Welcome, a message queued behind it", Kind::Welcome, "__MLS_WELCOME__", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrane::testing::ScratchDir root("kestrane-ffi-session-verdict", kestrane::testing::memory_temp_directory());
    SessionWaitPair p(root.path().string(), c.kind != Kind::Welcome);
    std::optional<InternetOutboundFrame> pulled;
    auto pull = [&] {
      while (auto frame = p.alice->internet_get_next_message()) {
        const std::string text(frame->data.begin(), frame->data.end());
        if (!pulled && text.find(c.marker) != std::string::npos) pulled = std::move(*frame);
      }
    };
    std::string id;
    if (c.kind == Kind::Welcome) {
      // Bob answers Alice's presence with his key package; nothing of
      // Alice's reaches him after it, the Welcome included.
      ASSERT_TRUE(p.alice->send_presence_update(p.bob.addr, PresenceStatus::Online));
      while (auto frame = p.alice->internet_get_next_message()) {
        p.alice->internet_confirm_sent(frame->message_id);
        (void)p.bob->internet_message_received(p.alice.addr, frame->data);
      }
      p.take = [&](const InternetOutboundFrame& frame) {
        const std::string text(frame.data.begin(), frame.data.end());
        if (frame.recipient != p.bob.addr) return false;
        if (!pulled && text.find(c.marker) != std::string::npos) pulled = frame;
        return true;
      };
      p.settle();
      p.take = nullptr;
      id = p.alice->send_message(p.bob.addr, "behind the Welcome", MessagePriority::Medium, std::nullopt).value();
    } else {
      id = p.alice->send_message(p.bob.addr, "out of reach", MessagePriority::Medium, std::nullopt).value();
      pull();
      if (c.kind != Kind::Sealed) {
        ASSERT_TRUE(p.alice->mls_delete_session(p.bob.addr));
      }
      if (c.kind == Kind::KeyPackage) {
        // The key exchange that would bring the next session.
        pulled.reset();
        for (int n = 0; n < 6 && !pulled; ++n) {
          (void)p.alice->process();
          pull();
          p.clock->advance_ms(10'000);
        }
      }
    }
    ASSERT_TRUE(pulled) << "no frame carrying " << c.marker;
    const std::string verdict_id = pulled->message_id;
    SessionWaitPair::drain(p.alice);
    p.alice.events.clear();
    p.alice->internet_send_failed_with_reason(verdict_id, "recipient_unreachable");
    SessionWaitPair::drain(p.alice);
    auto told = [&](const std::string& message_id) {
      return p.alice.events.find("\"type\":\"message_undeliverable\",\"message_id\":\"" + message_id +
                                 "\",\"recipient\":\"" + p.bob.addr +
                                 "\",\"reason\":\"recipient_unreachable\"") != std::string::npos;
    };
    EXPECT_TRUE(told(verdict_id)) << p.alice.events;
    if (c.message_behind_it) {
      EXPECT_TRUE(told(id)) << p.alice.events;
    }
  }
}

}  // namespace
}  // namespace kestrane::ffi
