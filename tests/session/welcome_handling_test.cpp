/*
 * Checks what a node does with a session Welcome: join it, drop it, report that it cannot be
 * joined, or settle the case where both sides created a session at once. exchange_key_packages
 * runs first, because a session is created here from the other side's key package. The tests then
 * carry the frames by hand: sent_with picks what one node sent, and that text goes into the other
 * node's handler. Results are read from the establishment status, the MLS sessions and the events
 * the receiving node raised.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "protocol_api/event/session_events.h"
#include "session_fixture.h"

namespace kestrane::session {
namespace {

using protocol::EstablishmentState;
using testing::Node;

using testing::text;
constexpr std::string_view kWelcome = "__MLS_WELCOME__";

// Joins stage and detail of each event in the order raised, so one comparison covers the content,
// the number and the order of the diagnostics.
std::vector<std::string> diag_details(const Node& n) {
  std::vector<std::string> out;
  for (const auto& d : n.events_of<protocol::event::ConvergenceDiag>()) out.push_back(d.stage + " " + d.detail);
  return out;
}

// Each side has the other's key package; `creators` create sessions.
void exchange_key_packages(Node& a, Node& b) {
  // With the automatic exchange off, the packages handed over are the ones sent by the explicit
  // calls below.
  for (auto* n : {&a, &b}) n->sessions->set_settings(SessionSettings{.auto_key_exchange = false});
  ASSERT_TRUE(a.sessions->send_key_package(b.id(), false));
  ASSERT_TRUE(b.sessions->send_key_package(a.id(), false));
  // Both packages are sent before either is handled; back() takes the newest one a node sent.
  b.sessions->handle_key_package(a.id(), a.sent_with(kKeyPackageMarker).back(), true, false, 0);
  a.sessions->handle_key_package(b.id(), b.sent_with(kKeyPackageMarker).back(), true, false, 0);
}

TEST(WelcomeHandling, AWelcomeIsJoinedAndConfirmsTheSession) {
  Node a(1), b(2);
  exchange_key_packages(a, b);
  (void)a.sessions->create_session_from_key_package(b.id());
  // The result of the creation is discarded, but at(0) throws if no Welcome went out, so a failed
  // creation cannot pass unnoticed.
  b.sessions->handle_session_welcome(a.id(), a.sent_with(kWelcome).at(0));
  // The joining side is confirmed by the join itself; the creating side has to wait until it
  // decrypts something from the peer.
  EXPECT_EQ(b.est().session_status(a.id()).value(), EstablishmentState::SessionConfirmed);
  EXPECT_EQ(diag_details(b), (std::vector<std::string>{"welcome_received is_session=true",
                                                      "welcome_branch had_existing=false branch=adopted "
                                                      "err_present=false"}));
  auto established = b.events_of<protocol::event::SecureSessionEstablished>();
  ASSERT_EQ(established.size(), 1u);
  EXPECT_FALSE(established[0].initiated_by_local);
  EXPECT_TRUE(b.peers().is_encryption_capable_peer(a.id()));
  // B's answer decrypts at A and confirms A's side.
  auto reply = b.mls->encrypt_for_session(a.id(), text("hi")).value();
  ASSERT_TRUE(a.sessions->mls_decrypt_from_user(reply));
  EXPECT_EQ(a.est().session_status(b.id()).value(), EstablishmentState::SessionConfirmed);
}

TEST(WelcomeHandling, MalformedOrMisattributedWelcomesAreDropped) {
  Node a(1), b(2), m(3);
  exchange_key_packages(a, b);
  (void)a.sessions->create_session_from_key_package(b.id());
  const std::string welcome = a.sent_with(kWelcome).at(0);
  // The sink has to exist before the handler runs, or the log line checked below is not captured.
  base::log::CaptureSink logs;
  // The Welcome is well formed but names A as inviter, while the transport says it came from M.
  b.sessions->handle_session_welcome(m.id(), welcome);
  // Here the sender is right, but the JSON holds nothing beyond a group id, so there is no Welcome
  // to join.
  b.sessions->handle_session_welcome(a.id(), "{\"group_id\":\"session:x\"}");
  EXPECT_TRUE(b.events().empty());
  EXPECT_EQ(logs.with_message("SECURITY: Welcome inviter_id does not match transport sender, dropping").size(), 1u);
  EXPECT_FALSE(b.mls->has_session(a.id()).value());
}

// The reason the host is told is the kind's fixed sentence, not the MLS
// layer's own text with the peer's detail in it.
TEST(WelcomeHandling, AWelcomeThatCannotBeJoinedFailsWithTheKindsDescription) {
  Node a(1), b(2);
  exchange_key_packages(a, b);
  (void)a.sessions->create_session_from_key_package(b.id());
  auto welcome = mls::WelcomeMessage::from_json(text(a.sent_with(kWelcome).at(0)));
  ASSERT_TRUE(welcome);
  // Cutting the MLS data in half and writing the JSON anew keeps the envelope readable, so the
  // failure comes from the join and not from parsing.
  welcome->welcome_data.resize(welcome->welcome_data.size() / 2);
  b.sessions->handle_session_welcome(a.id(), welcome->to_json());
  const auto failed = b.events_of<protocol::event::SecureSessionFailed>();
  ASSERT_EQ(failed.size(), 1u);
  // The same broken Welcome is joined directly to get the MLS error itself, which the reported
  // reason is then compared with.
  auto direct = b.mls->join_session(*welcome);
  ASSERT_FALSE(direct);
  EXPECT_EQ(failed[0].reason, protocol::describe_mls_error(direct.error()));
  EXPECT_NE(failed[0].reason, direct.error().display());
}

TEST(WelcomeHandling, BothCreatedAtOnceConvergeOnOneSession) {
  Node a(1), b(2);
  exchange_key_packages(a, b);
  (void)a.sessions->create_session_from_key_package(b.id());
  (void)b.sessions->create_session_from_key_package(a.id());
  // The outcome depends on which id is greater, so the roles are taken from the ids and not from
  // the order in which the nodes were made.
  Node& greater = a.id() > b.id() ? a : b;
  Node& smaller = a.id() > b.id() ? b : a;
  // Each node already sent one package in the exchange, so a fresh one shows only as growth over
  // this count.
  const std::size_t greater_packages = greater.sent_with(kKeyPackageMarker).size();
  const std::size_t smaller_packages = smaller.sent_with(kKeyPackageMarker).size();
  smaller.sessions->handle_session_welcome(greater.id(), greater.sent_with(kWelcome).at(0));
  greater.sessions->handle_session_welcome(smaller.id(), smaller.sent_with(kWelcome).at(0));
  // Each made its session from the other's key package, which is spent:
  // both send a fresh one, so either can invite the other into a group.
  ASSERT_GT(smaller.sent_with(kKeyPackageMarker).size(), smaller_packages);
  ASSERT_GT(greater.sent_with(kKeyPackageMarker).size(), greater_packages);
  greater.sessions->handle_key_package(smaller.id(), smaller.sent_with(kKeyPackageMarker).back(), true, false, 0);
  smaller.sessions->handle_key_package(greater.id(), greater.sent_with(kKeyPackageMarker).back(), true, false, 0);
  EXPECT_TRUE(greater.sessions->invite_key_package(smaller.id()).has_value());
  EXPECT_TRUE(smaller.sessions->invite_key_package(greater.id()).has_value());
  // The two sides end unequal: the smaller id waits in the gate with its session pending, while
  // the greater id is confirmed as soon as it has handled the Welcome.
  EXPECT_TRUE(smaller.est().in_both_create_gate(greater.id()));
  EXPECT_TRUE(smaller.state.records.contains({"both_create_awaiting_decrypt", greater.id()}));
  EXPECT_EQ(smaller.est().session_status(greater.id()).value(), EstablishmentState::SessionPending);
  EXPECT_EQ(greater.est().session_status(smaller.id()).value(), EstablishmentState::SessionConfirmed);
  // The gate lets only a decryption confirm the kept session.
  EXPECT_FALSE(smaller.est().apply_session_confirmation(greater.id(), reason::kConfirmationAck).value());
  auto hello = greater.mls->encrypt_for_session(smaller.id(), text("hello")).value();
  auto plain = smaller.sessions->mls_decrypt_from_user(hello);
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ(smaller.est().session_status(greater.id()).value(), EstablishmentState::SessionConfirmed);
  EXPECT_FALSE(smaller.est().in_both_create_gate(greater.id()));
  // The gate has a stored record beside its state in memory, and the decryption has to clear both.
  EXPECT_FALSE(smaller.state.records.contains({"both_create_awaiting_decrypt", greater.id()}));
}

}  // namespace
}  // namespace kestrane::session
