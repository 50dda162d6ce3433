/*
 * Checks what the send road does when a transport reports the outcome of a send. A verdict enters
 * through handle_send_failed or handle_confirm_sent with a displayed message id. Depending on the
 * reason and on where the message is held, it parks the message, schedules a retry, hands the
 * message to neighbours, marks the recipient as not there, or goes to the session layer. The
 * fixtures put a counting mesh carrier and, for session tests, a call recorder among the core's
 * modules, and the tests read those together with the outbox, the fakes and the event log.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "persistence/outbox_records.h"
#include "delivery/send_verdicts.h"
#include "protocol_api/event/message_events.h"
#include "protocol_fakes.h"
#include "protocol_api/ports/mesh_carrier.h"
#include "testing/memory_stores.h"

namespace kestrane::protocol {
namespace {

using testing::make_id;
using testing::make_message;

// Counts the hand-offs to neighbours and carries nothing.
struct HandedCounter final : Module, MeshCarrier {
  std::string_view name() const override { return "handed_counter"; }
  DispatchOutcome receive(const Inbound&) override { return DispatchOutcome::not_control(); }
  MeshCarrier* mesh_carrier() override { return this; }
  void admit(const core::Message&, TransportType, const std::optional<std::string>&) override {}
  // Returns the running total after this hand-off: 1 for the first message, 2 for the second.
  std::uint64_t hand_to_neighbors(const core::Message&) override { return ++handed; }
  void carry() override {}
  void refresh_role() override {}
  bool is_relay() const override { return false; }
  void forget_neighbor(const std::string&) override {}
  void restore_held(persistence::DeleteBudget&) override {}
  std::uint32_t handed = 0;
};

// Starts a core with a counting carrier and offers shortcuts for admitting messages and reading
// what a verdict did to them. The first constructor makes the carrier and delegates to the second,
// so that one object is shared by the core and the relay member.
struct VerdictFixture : testing::CoreFixture {
  explicit VerdictFixture(std::vector<std::shared_ptr<Module>> modules = {})
      : VerdictFixture(std::make_shared<HandedCounter>(), std::move(modules)) {}
  // The base class is initialised before relay, so the carrier is copied into the module list
  // before it is moved into the member.
  VerdictFixture(std::shared_ptr<HandedCounter> carrier, std::vector<std::shared_ptr<Module>> modules)
      : CoreFixture(testing::valid_config(), with_carrier(carrier, std::move(modules))), relay(std::move(carrier)) {
    start();
    // Drops whatever start() logged, so that a test which expects an empty log sees only the
    // events of its own verdicts.
    log.clear();
  }
  // Puts the entry straight into the outbox without the send pipeline. The attempt count given
  // here is the one that a later retry entry is expected to carry.
  void admit(std::uint32_t n, std::uint32_t attempts = 3, bool chunk = false) {
    core::Message m = make_message(n);
    if (chunk) m.content_type = core::ContentType::FileChunk;
    delivery::OutboxEntry e{m, attempts, 0, 0, std::nullopt, false};
    if (chunk)
      core->owners().send_road.outbox().admit_chunk(std::move(e));
    else
      core->owners().send_road.outbox().admit(std::move(e));
  }
  std::string text(std::uint32_t n) { return core::display_message_id(make_id(n)); }
  // A recipient without a park count reads as 0. The number counts parkings, not distinct
  // messages: parking the same message twice gives 2.
  std::uint32_t parks(const std::string& recipient = "bob") {
    return core->owners().send_road.outbox().parked_count(recipient).value_or(0);
  }
  // The retry a park scheduled for message n: its retry count and delay.
  std::optional<std::pair<std::uint32_t, std::int64_t>> retry_of(std::uint32_t n) {
    // The stored retry time is absolute, so subtracting the present wall clock yields the delay
    // only while the clock has not moved since the park.
    for (const RetryEntry& e : factory.retries->entries)
      if (e.id == make_id(n)) return std::pair{e.retry_count, e.next_retry_at_ms - env->wall_clock_ms()};
    return std::nullopt;
  }
  // Static because it runs while the base class is still being initialised, before this object's
  // own members exist. The carrier goes ahead of the other modules.
  static std::vector<std::shared_ptr<Module>> with_carrier(std::shared_ptr<HandedCounter> carrier,
                                                          std::vector<std::shared_ptr<Module>> modules) {
    modules.insert(modules.begin(), std::move(carrier));
    return modules;
  }
  std::shared_ptr<HandedCounter> relay;
};

// Reasons are matched exactly: "relay_pushed" is not a delivery failure, but the same text with a
// trailing space is. A missing or unknown reason counts as a failure too.
TEST(SendVerdicts, DeliveryFailureReasonLeavesOnlyRelayPushesOpen) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true},          {"relay_pushed", false},         {"relay_pushed_stored", false},
      {"relay_stored", true},        {"recipient_unreachable", true}, {"something else", true},
      {"relay_pushed ", true},
  };
  for (const auto& [reason, expected] : cases)
    EXPECT_EQ(delivery::is_delivery_failure_reason(reason), expected) << reason.value_or("<none>");
}

// A frame is recognised only when the local user sent it and its hop count is 0. The register
// frame must also be addressed to the local user, while a leave frame may go to anyone, here to
// bob.
TEST(SendVerdicts, GroupRelayFramesOfLocalOriginOnly) {
  testing::CoreFixture f;
  const std::string me = f.core->owners().installation.local_user_id();
  struct Case {
    const char* name;
    std::string sender, recipient, content;
    std::uint8_t hops;
    // The frame kind and the text left after the prefix, so "__GRP_RELAY_BCAST__xyz" gives
    // "group_relay_broadcast" and "xyz". Empty means an ordinary message.
    std::optional<std::pair<std::string, std::string>> expected;
  };
  const Case cases[] = {
      {"register", me, me, "__GRP_RELAY_REG__{\"g\":1}", 0, std::pair<std::string, std::string>{"group_relay_register", "{\"g\":1}"}},
      {"broadcast", me, me, "__GRP_RELAY_BCAST__xyz", 0, std::pair<std::string, std::string>{"group_relay_broadcast", "xyz"}},
      {"leave to anyone", me, "bob", "__GRP_MLS_LEAVE__p", 0, std::pair<std::string, std::string>{"group_mls_leave", "p"}},
      {"register to another", me, "bob", "__GRP_RELAY_REG__x", 0, std::nullopt},
      {"relayed", me, me, "__GRP_RELAY_REG__x", 1, std::nullopt},
      {"foreign sender", "carol", "carol", "__GRP_MLS_LEAVE__p", 0, std::nullopt},
      {"plain", me, me, "hello", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    core::Message m = make_message(1, c.recipient);
    m.sender = testing::user(c.sender);
    m.hop_count = c.hops;
    m.content = c.content;
    EXPECT_EQ(delivery::classify_group_relay_frame(f.core->owners().installation.local_user_id(), m), c.expected) << c.name;
  }
}

TEST(SendVerdicts, UnreachableRecipientParksAndReportsOnce) {
  VerdictFixture f;
  f.admit(1, 4);
  f.factory.acks->track(make_id(1), 4);
  ASSERT_TRUE(f.core->owners().send_road.handle_send_failed(f.text(1), "recipient_unreachable", TransportType::Internet));
  EXPECT_EQ(f.parks(), 1u);
  EXPECT_FALSE(f.factory.acks->is_pending(make_id(1))) << "parked: no longer waits for its acknowledgement";
  // The retry keeps the entry's 4 attempts, since parking does not count as another one, and a
  // first park waits 15,000 ms.
  EXPECT_EQ(f.retry_of(1), (std::pair<std::uint32_t, std::int64_t>{4, 15'000}));
  EXPECT_EQ(f.relay->handed, 1u);
  const auto events = f.log.of<event::MessageUndeliverable>();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].reason, "recipient_unreachable");
  EXPECT_EQ(events[0].recipient, "bob");

  // relay_stored counts as unreachable with the stored flag.
  f.admit(2);
  ASSERT_TRUE(f.core->owners().send_road.handle_send_failed(f.text(2), "relay_stored", TransportType::Internet));
  EXPECT_EQ(f.parks(), 2u);
  EXPECT_FALSE(f.retry_of(2)) << "the relay keeps it: no local retry";
  EXPECT_EQ(f.relay->handed, 2u) << "still handed to neighbours";
}

// Covers a missing reason, an unknown reason, an id that does not parse and a valid id that no
// outbox holds. Each is accepted as a success, so an adapter gets no error for a late or odd
// verdict.
TEST(SendVerdicts, OtherFailuresAndUnknownIdsChangeNothing) {
  VerdictFixture f;
  f.admit(1);
  for (const std::optional<std::string>& reason : {std::optional<std::string>(), std::optional<std::string>("boom")})
    ASSERT_TRUE(f.core->owners().send_road.handle_send_failed(f.text(1), reason, TransportType::Internet));
  ASSERT_TRUE(f.core->owners().send_road.handle_send_failed("not-a-uuid", "recipient_unreachable", std::nullopt));
  ASSERT_TRUE(f.core->owners().send_road.handle_send_failed(f.text(9), "recipient_unreachable", std::nullopt));
  // Confirming the send does not remove the message, which is still in the outbox at the end.
  ASSERT_TRUE(f.core->owners().send_road.handle_confirm_sent(f.text(1)));
  EXPECT_EQ(f.parks(), 0u);
  EXPECT_TRUE(f.log.events->empty());
  EXPECT_TRUE(f.core->owners().send_road.outbox().contains(make_id(1)));
}

// A push through the relay parks the message without an event and sets relay_pushed on the entry.
// That mark outlives the verdict and keeps later unreachable verdicts for the same message quiet.
TEST(SendVerdicts, RelayPushParksSilentlyAndMarksTheEntry) {
  VerdictFixture f;
  f.admit(1, 2);
  ASSERT_TRUE(f.core->owners().send_road.handle_send_failed(f.text(1), "relay_pushed_stored", TransportType::Internet));
  EXPECT_TRUE(f.core->owners().send_road.outbox().find(make_id(1))->relay_pushed);
  EXPECT_EQ(f.parks(), 1u);
  EXPECT_FALSE(f.retry_of(1));
  EXPECT_TRUE(f.log.events->empty());
  // A later unreachable verdict re-parks without telling the app.
  ASSERT_TRUE(f.core->owners().send_road.handle_send_failed(f.text(1), "recipient_unreachable", TransportType::Internet));
  EXPECT_EQ(f.parks(), 2u);
  // This second park for bob waits 30,000 ms, twice the 15,000 ms of a first one, and the attempt
  // count stays at the admitted 2.
  EXPECT_EQ(f.retry_of(1), (std::pair<std::uint32_t, std::int64_t>{2, 30'000}));
  EXPECT_TRUE(f.log.events->empty());
}

// An unreachable chunk is handed to neighbours and reported like a message, but it is not parked,
// so bob's count stays 0.
TEST(SendVerdicts, UnreachableChunkGoesToNeighbours) {
  VerdictFixture f;
  f.admit(1, 1, true);
  ASSERT_TRUE(f.core->owners().send_road.handle_send_failed(f.text(1), "recipient_unreachable", std::nullopt));
  EXPECT_EQ(f.relay->handed, 1u);
  EXPECT_EQ(f.parks(), 0u);
  EXPECT_EQ(f.log.of<event::MessageUndeliverable>().size(), 1u);
}

// An unreachable verdict leaves a fresh "not there" record for the recipient
// on the carrier that gave it, and none when no carrier is named.
TEST(SendVerdicts, UnreachableVerdictsMarkTheRecipientOnTheirCarrier) {
  struct Case {
    const char* name;
    const char* reason;
    std::optional<TransportType> transport;
    bool chunk;
  };
  const Case cases[] = {
      {"unreachable", "recipient_unreachable", TransportType::Internet, false},
      {"relay stored", "relay_stored", TransportType::Reticulum, false},
      {"relay pushed", "relay_pushed", TransportType::Internet, false},
      {"relay pushed and stored", "relay_pushed_stored", TransportType::Nostr, false},
      {"chunk", "recipient_unreachable", TransportType::Reticulum, true},
      {"no carrier named", "recipient_unreachable", std::nullopt, false},
  };
  for (const Case& c : cases) {
    VerdictFixture f;
    f.admit(1, 1, c.chunk);
    ASSERT_TRUE(f.core->owners().send_road.handle_send_failed(f.text(1), c.reason, c.transport)) << c.name;
    const std::uint64_t now = f.env->monotonic_ns();
    // Reads all three carriers in each case, so a mark left on the wrong one fails too. An empty
    // transport equals no kind, which makes the last case expect no record at all.
    for (TransportType kind : {TransportType::Internet, TransportType::Reticulum, TransportType::Nostr}) {
      const auto r = f.core->owners().peers.reachability().fresh_record("bob", kind, now);
      ASSERT_EQ(r.has_value(), c.transport == kind) << c.name;
      if (r) {
        // The record has to say that bob is absent and that this was not learned from presence.
        EXPECT_FALSE(r->present || r->from_presence) << c.name;
      }
    }
  }
  // A failure that says nothing of reachability leaves no mark.
  VerdictFixture f;
  f.admit(1);
  ASSERT_TRUE(f.core->owners().send_road.handle_send_failed(f.text(1), "boom", TransportType::Internet));
  EXPECT_FALSE(
      f.core->owners().peers.reachability().fresh_record("bob", TransportType::Internet, f.env->monotonic_ns()));
}

TEST(SendVerdicts, RelayPushIsWrittenBackOnceWhenFirstSeen) {
  VerdictFixture f;
  auto secure = std::make_shared<kestrane::testing::MemoryMlsStorage>();
  auto state = std::make_shared<kestrane::testing::MemoryProtocolStateStore>();
  // Gives the core a state store, so that the test can look for the outbox record under its type
  // and displayed id.
  ASSERT_TRUE(f.core->initialize_mls(secure, state).has_value());
  f.admit(1, 2);
  const std::pair<std::string, std::string> key{std::string(persistence::kOutboxKeyType), f.text(1)};
  ASSERT_TRUE(f.core->owners().send_road.handle_send_failed(f.text(1), "relay_pushed", TransportType::Internet));
  ASSERT_TRUE(state->records.contains(key));
  // Removing the record makes a second write visible: if the next verdict stored the entry again,
  // the key would be back. The park count still rises to 2, so that verdict was handled.
  state->records.erase(key);
  // Already marked: nothing is written again.
  ASSERT_TRUE(f.core->owners().send_road.handle_send_failed(f.text(1), "relay_pushed_stored", TransportType::Internet));
  EXPECT_FALSE(state->records.contains(key));
  EXPECT_EQ(f.parks(), 2u);
}

}  // namespace
}  // namespace kestrane::protocol

namespace kestrane::protocol {
namespace {

// Records what the verdicts ask of the session layer; message 7 carries
// carol's tracked Welcome.
struct SessionVerdictRecorder : testing::SessionsStub {
  std::optional<std::string> welcome_peer_for_message(const std::string& id) override {
    if (id == core::display_message_id(testing::make_id(7))) return std::string("carol");
    return std::nullopt;
  }
  std::expected<void, ProtocolError> confirm_welcome_sent(const std::string& peer) override {
    calls.push_back("confirm " + peer);
    return {};
  }
  std::expected<void, ProtocolError> record_welcome_unreachable(const std::string& peer,
                                                                const std::string&, bool stored) override {
    calls.push_back("unreachable " + peer + (stored ? " stored" : ""));
    return {};
  }
  std::expected<void, ProtocolError> record_welcome_send_failure(const std::string& peer,
                                                                 std::optional<std::string> code) override {
    calls.push_back("failed " + peer + " " + code.value_or("none"));
    // Fails on purpose, unlike the other calls that return a result, so a test can see whether the
    // error travels back through handle_send_failed.
    return std::unexpected(ProtocolError::invalid_state("lifecycle"));
  }
  bool settle_session_control_verdict(const MessageId& id, std::optional<TransportType>) override {
    calls.push_back("settle " + core::display_message_id(id));
    return true;
  }
  void back_off_session_retry(const std::string& peer) override { calls.push_back("back off " + peer); }
  std::vector<std::string> calls;
};

// Passes the recorder to the core as a module and keeps a handle on it. The base class takes its
// copy before s is moved into the member.
struct SessionVerdictFixture : VerdictFixture {
  SessionVerdictFixture() : SessionVerdictFixture(std::make_shared<SessionVerdictRecorder>()) {}
  explicit SessionVerdictFixture(std::shared_ptr<SessionVerdictRecorder> s)
      : VerdictFixture({s}), sessions(std::move(s)) {}
  // Empties the list as it returns it, so each check sees just the calls made since the previous
  // one.
  std::vector<std::string> take() { return std::exchange(sessions->calls, {}); }
  std::shared_ptr<SessionVerdictRecorder> sessions;
};

using Calls = std::vector<std::string>;

// Message 7 is the one the recorder ties to carol, so its verdicts go to the session layer
// although no outbox entry was admitted for it. Message 1 has no such tie, and confirming it
// causes no session call.
TEST(SendVerdicts, TrackedWelcomesGoToTheSessionLayer) {
  SessionVerdictFixture f;
  ASSERT_TRUE(f.core->owners().send_road.handle_confirm_sent(f.text(7)));
  EXPECT_EQ(f.take(), Calls{"confirm carol"});
  ASSERT_TRUE(f.core->owners().send_road.handle_confirm_sent(f.text(1)));
  EXPECT_TRUE(f.take().empty());

  ASSERT_TRUE(f.core->owners().send_road.handle_send_failed(f.text(7), "recipient_unreachable", TransportType::Internet));
  EXPECT_EQ(f.take(), Calls{"unreachable carol"});
  // Taking the session path does not skip the reachability mark: carol is recorded on the carrier
  // that gave the verdict.
  EXPECT_TRUE(
      f.core->owners().peers.reachability().fresh_record("carol", TransportType::Internet, f.env->monotonic_ns()));
  ASSERT_TRUE(f.core->owners().send_road.handle_send_failed(f.text(7), "relay_stored", std::nullopt));
  EXPECT_EQ(f.take(), Calls{"unreachable carol stored"});
  // The lifecycle's error goes back to the adapter.
  EXPECT_FALSE(f.core->owners().send_road.handle_send_failed(f.text(7), "boom", std::nullopt));
  // The adapter's own text "boom" is not passed on; the session layer gets the fixed code
  // "transport_send_failed". A missing reason stays missing, which the recorder writes as "none".
  EXPECT_EQ(f.take(), Calls{"failed carol transport_send_failed"});
  EXPECT_FALSE(f.core->owners().send_road.handle_send_failed(f.text(7), std::nullopt, std::nullopt));
  EXPECT_EQ(f.take(), Calls{"failed carol none"});
  // None of the verdicts on the Welcome, unreachable ones included, parks anything for carol.
  EXPECT_EQ(f.parks("carol"), 0u);
}

// For a message that the outbox holds, an unreachable or relay-pushed verdict also backs off
// session retries for its recipient. For an id that it does not hold, the same verdicts go to
// settle_session_control_verdict instead.
TEST(SendVerdicts, UnreachableRecipientsBackTheirSessionRetriesOff) {
  SessionVerdictFixture f;
  f.admit(1);
  ASSERT_TRUE(f.core->owners().send_road.handle_send_failed(f.text(1), "recipient_unreachable", std::nullopt));
  EXPECT_EQ(f.take(), Calls{"back off bob"});
  f.admit(2);
  ASSERT_TRUE(f.core->owners().send_road.handle_send_failed(f.text(2), "relay_pushed", std::nullopt));
  EXPECT_EQ(f.take(), Calls{"back off bob"});
  // No outbox holds a superseded probe: the session layer settles it.
  ASSERT_TRUE(f.core->owners().send_road.handle_send_failed(f.text(3), "recipient_unreachable", std::nullopt));
  EXPECT_EQ(f.take(), Calls{"settle " + f.text(3)});
  ASSERT_TRUE(f.core->owners().send_road.handle_send_failed(f.text(4), "relay_pushed_stored", std::nullopt));
  EXPECT_EQ(f.take(), Calls{"settle " + f.text(4)});
  // Other failures of ordinary messages are the retry machinery's.
  ASSERT_TRUE(f.core->owners().send_road.handle_send_failed(f.text(1), "boom", std::nullopt));
  // Message 1 is still known here, so the empty list comes from the reason "boom", not from an
  // unknown id.
  EXPECT_TRUE(f.take().empty());
}

}  // namespace
}  // namespace kestrane::protocol
