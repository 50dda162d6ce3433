// A sealed message whose session is gone waits for the next one: it goes
// out sealed anew when that session comes, and ends as a message queued for
// its session would when none comes, within the key exchange's tries
// rather than a week later. Two MLS handles over their Internet feeds on
// one test clock.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/fake_env.h"
#include "ffi/kestrane_handle.h"
#include "handle_fixture.h"
#include "testing/scratch_dir.h"

namespace kestrane::ffi {
namespace {

struct SessionWaitParty {
  std::optional<ObjectRef<Kestrane>> handle;
  std::string addr;
  std::string events;
  Kestrane* operator->() { return handle->get(); }
};

struct SessionWaitPair {
  explicit SessionWaitPair(const std::string& root) {
    open(alice, "alice", root);
    open(bob, "bob", root);
    if (!alice->send_presence_update(bob.addr, PresenceStatus::Online)) throw std::runtime_error("presence");
    settle();
    if (!alice->establish_secure_session(bob.addr)) throw std::runtime_error("establish_secure_session");
    settle();
    if (alice->get_establishment_state(bob.addr).value() != SessionReadiness::SessionConfirmed)
      throw std::runtime_error("no session");
    drain(alice);
    drain(bob);
    alice.events.clear();
  }
  void open(SessionWaitParty& p, const std::string& name, const std::string& root) {
    FfiConfig c = testing::valid_config();
    c.user_id = name;
    c.encryption_enabled = true;
    c.require_encryption = true;
    c.proactive_key_exchange = true;
    auto started = testing::start_mls_handle(c, root + "/" + name, env);
    p.addr = std::move(started.address);
    p.handle.emplace(std::move(started.handle));
  }
  static void drain(SessionWaitParty& p) {
    while (auto e = p->poll_event()) p.events += *e + "\n";
  }
  // Carries every frame between the two, or loses every frame to Bob while he is away.
  void settle() {
    for (int round = 0; round < 8; ++round) {
      std::size_t moved = 0;
      for (SessionWaitParty* from : {&alice, &bob}) {
        SessionWaitParty& to = from == &alice ? bob : alice;
        while (auto frame = (*from)->internet_get_next_message()) {
          (*from)->internet_confirm_sent(frame->message_id);
          ++moved;
          if (!bob_away) (void)to->internet_message_received(from->addr, frame->data);
        }
      }
      if (moved == 0) return;
    }
  }
  // Ticks both for `ms` of the clock in steps of `step_ms`; the ms at which
  // Alice's host heard the message's outcome, if it did.
  std::optional<std::int64_t> run_until_outcome(const std::string& id, std::int64_t ms, std::int64_t step_ms) {
    const std::string delivered = "\"type\":\"message_delivered\",\"message_id\":\"" + id + "\"";
    const std::string failed = "\"type\":\"message_failed\",\"message_id\":\"" + id + "\"";
    for (std::int64_t t = 0; t <= ms; t += step_ms) {
      (void)alice->process();
      (void)bob->process();
      settle();
      drain(alice);
      if (alice.events.find(delivered) != std::string::npos || alice.events.find(failed) != std::string::npos)
        return t;
      env->advance_ms(step_ms);
    }
    return std::nullopt;
  }

  std::shared_ptr<base::FakeEnv> env = std::make_shared<base::FakeEnv>();
  SessionWaitParty alice, bob;
  bool bob_away = false;
};

// Alice's first copy is lost, then the session it was sealed under goes.
TEST(DeliverySessionWait, AMessageHeldForAGoneSessionIsSealedAnewOrEndsWithinTheKeyExchangesTries) {
  struct Case {
    const char* name;
    bool peer_resets;  // else Alice's host deletes the session and Bob is gone
    const char* outcome;
    std::int64_t within_ms;
  };
  const Case cases[] = {
      // Bob re-keys: the message is sealed under the next session and delivered.
      {"the peer resets the session", true, "\"type\":\"message_delivered\"", 10 * 60'000},
      // No session comes: it fails as a message queued for its session
      // would once the key exchange's tries are spent, about an hour on.
      {"deleted here, the peer gone", false, "Key package exchange failed: RETRY_EXHAUSTED", 2 * 3'600'000},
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

}  // namespace
}  // namespace kestrane::ffi
