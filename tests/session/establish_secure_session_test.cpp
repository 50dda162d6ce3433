/*
 * Drives establish_secure_session on a node A that holds the key package of a peer B. It covers
 * the refusals, a successful call with a repeat after it, and a Welcome that fails to go out and
 * is undone.
 */
#include <gtest/gtest.h>

#include "mls/canonical_payload.h"
#include "session_fixture.h"

namespace kestrane::session {
namespace {

using protocol::EstablishmentState;
using testing::Node;

// A holds B's key package.
struct Establishing {
  Node a{1}, b{2};
  Establishing() {
    // With the automatic exchange on, handling B's package would already create the session. Off,
    // the package stays pending, which is the state these tests start from.
    a.sessions->set_settings(SessionSettings{.auto_key_exchange = false});
    EXPECT_TRUE(b.sessions->send_key_package(a.id(), false));
    a.sessions->handle_key_package(b.id(), b.sent_with(kKeyPackageMarker).back(), true, false, 0);
  }
};

TEST(EstablishSecureSession, RefusalsLeaveTheKeyPackageWhereItIs) {
  struct Case {
    const char* name;
    std::function<void(Establishing&)> arrange;
    std::string error;
    // Whether the package is still pending after the refusal. Only the expired one is thrown away;
    // the other two refusals leave it for a later call.
    bool package_kept;
  };
  const Case cases[] = {
      {"blocked peer", [](Establishing& e) { e.a.block(e.b.id()); }, "User is blocked: ", true},
      {"no MLS", [](Establishing& e) { e.a.drop_mls(); }, "MLS encryption not initialized", true},
      {"expired package",
       [](Establishing& e) {
         // The clock lands exactly on the expiry time, so a package counts as expired at that
         // instant and not only after it.
         e.a.env.set_wall_clock_ms(
             static_cast<std::int64_t>(e.a.sessions->received_key_packages().at(e.b.id()).local_expires_at_ms));
       },
       "Session not ready: NoKeyPackage", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own pair, because arrange changes A for good.
    Establishing e;
    c.arrange(e);
    auto r = e.a.sessions->establish_secure_session(e.b.id());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with(c.error)) << r.error().display();
    EXPECT_EQ(e.a.sessions->has_pending_key_package(e.b.id()), c.package_kept);
  }
  Node lone(3);
  auto r = lone.sessions->establish_secure_session("nobody");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Session not ready: NoKeyPackage");
}

TEST(EstablishSecureSession, CreatesSendsTheWelcomeAndAnswersNothingTheSecondTime) {
  Establishing e;
  auto welcome = e.a.sessions->establish_secure_session(e.b.id());
  // The outer result tells whether the call succeeded, the inner optional whether a Welcome was
  // made. Both must hold before the Welcome is read, and a repeated call succeeds with the inner
  // one empty.
  ASSERT_TRUE(welcome && *welcome) << (welcome ? "" : welcome.error().display());
  EXPECT_TRUE(mls::is_session_id((*welcome)->group_id));
  EXPECT_EQ(e.a.sent_with("__MLS_WELCOME__").size(), 1u);
  EXPECT_FALSE(e.a.sessions->has_pending_key_package(e.b.id()));
  EXPECT_EQ(e.a.sent_with(kKeyPackageMarker).size(), 1u);
  EXPECT_EQ(e.a.est().session_status(e.b.id()).value(), EstablishmentState::SessionPending);

  auto again = e.a.sessions->establish_secure_session(e.b.id());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(e.a.sent_with("__MLS_WELCOME__").size(), 1u);
}

TEST(EstablishSecureSession, AWelcomeThatCannotBeSentRollsTheSessionBack) {
  Establishing e;
  // The send fails after the work on the session has begun. The session must go and the key
  // package must stay, or the retry below would have nothing to build from.
  e.a.refuse_building(true);
  ASSERT_FALSE(e.a.sessions->establish_secure_session(e.b.id()));
  EXPECT_FALSE(e.a.mls->has_session(e.b.id()).value());
  EXPECT_TRUE(e.a.sessions->has_pending_key_package(e.b.id()));
  // The next call does the work again instead of answering success.
  e.a.refuse_building(false);
  auto welcome = e.a.sessions->establish_secure_session(e.b.id());
  ASSERT_TRUE(welcome && *welcome);
  EXPECT_EQ(e.a.sent_with("__MLS_WELCOME__").size(), 1u);
}

}  // namespace
}  // namespace kestrane::session
