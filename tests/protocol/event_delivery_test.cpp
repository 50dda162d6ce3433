/*
 * Raises events on a ProtocolCore built over fakes and checks what reached its listeners, its
 * telemetry sink and the log. Extra listeners and sinks are attached before the raise, because the
 * assertions right after it rely on delivery having finished by the time the call returns. Events
 * that are deferred instead wait for a start or a resume, up to a cap. The last test poisons the
 * shared state and compares how the different entry points behave from then on.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/log.h"
#include "protocol_api/event/group_events.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/event/transport_events.h"
#include "protocol_fakes.h"

namespace kestrane::protocol {
namespace {

using testing::CoreFixture;
using testing::EventLog;

// Keeps offers and records in separate lists, so a test can tell an event the sink took from one
// it declined and then received as a copy.
class RecordingSink final : public TelemetrySink {
 public:
  explicit RecordingSink(bool takes_events) : takes_events_(takes_events) {}
  void record(const TelemetryRecord& r) override {
    if (throw_in_record) throw std::runtime_error("record failed");
    records.push_back(r);
  }
  bool record_event(const ProtocolEvent& e) override {
    // Stored before the throw below, so an offer that ends in an exception still shows up in the
    // list.
    offered.push_back(e.kind());
    if (throw_in_offer) throw std::runtime_error("sink exploded");
    // True means the sink has dealt with the event itself; false makes the dispatch follow up with
    // a copy through record.
    return takes_events_;
  }
  std::vector<TelemetryRecord> records;
  std::vector<EventKind> offered;
  bool throw_in_offer = false;
  bool throw_in_record = false;

 private:
  bool takes_events_;
};

// With a secret, the scrub puts a visible "#" before each id it is given, so "alice" becomes
// "#alice" and a test can read off which fields went through it. Without one, scrub is left as
// constructed and ids are expected unchanged.
std::shared_ptr<TelemetryDispatch> dispatch_for(std::shared_ptr<TelemetrySink> sink, bool with_secret) {
  auto d = std::make_shared<TelemetryDispatch>();
  d->sink = std::move(sink);
  d->enabled->store(true);
  if (with_secret) d->scrub = [](std::string_view id) { return std::optional<std::string>("#" + std::string(id)); };
  return d;
}

// std::get throws if the record holds some other alternative, so a wrong kind of record fails the
// test there. The reference leads into the record's event, so the sink's records have to outlive
// it.
const ProtocolEvent& recorded_event(const TelemetryRecord& r) {
  return *std::get<ProtocolEventRecord>(r.value).event;
}

// Builds the core by hand because CoreFixture registers a listener of its own, which would count
// as a receiver.
TEST(EventDelivery, WithNoReceiversNothingHappens) {
  auto env = std::make_shared<base::FakeEnv>();
  testing::FakeFactory factory(*env);
  auto core = ProtocolCore::create(testing::valid_config(), env, factory);
  ASSERT_TRUE(core);
  // Opened after create, so only what the emit logs is counted.
  base::log::CaptureSink capture;
  (*core)->owners().events.emit(event::NeighborLost{"p"});
  EXPECT_TRUE(capture.records().empty());
}

// The throwing listener sits between the fixture's and the EventLog, which shows that the
// exception neither undoes the delivery before it nor stops the one after it.
TEST(EventDelivery, ThrowingListenerIsLoggedAndTheNextOneStillServed) {
  CoreFixture f;  // its own listener comes first
  f.core->owners().events.on_event([](ProtocolEvent) { throw std::runtime_error("host bug"); });
  EventLog second;
  f.core->owners().events.on_event(second.listener());
  base::log::CaptureSink capture;

  f.core->owners().events.emit(event::MessageFailed{"m1", "why", 1});

  EXPECT_EQ(f.log.kinds(), std::vector{EventKind::MessageFailed});
  EXPECT_EQ(second.kinds(), std::vector{EventKind::MessageFailed});
  auto logs = capture.with_message(
      "EventCallback panicked; continuing. Handlers must not panic — see Kestrane::on_event.");
  // One throwing listener and one event give one log line, and that line carries the whole event,
  // fields included.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].target, "kestrane::protocol::types");
  EXPECT_EQ(*logs[0].field("event"), "MessageFailed { message_id: \"m1\", reason: \"why\", retry_count: 1 }");
}

// Delivery must not hold the shared lock while it runs a listener: a host callback that calls back
// into the core would otherwise block on its own thread.
TEST(EventDelivery, ListenerMayCallBackIntoTheCore) {
  CoreFixture f;
  ProtocolCore* core = f.core.get();
  int nested = 0;
  // The ASSERT inside returns from the lambda alone, so a failed lock marks the test failed but
  // does not end it at once.
  f.core->owners().events.on_event([core, &nested](ProtocolEvent e) {
    // Locks the shared state and raises another event from inside delivery.
    ASSERT_TRUE(core->owners().shared.lock().has_value());
    // Limits the nested raise to NeighborLost. This listener also hears the NeighborDiscovered it
    // raises, and without the check each delivery would raise another.
    if (e.kind() == EventKind::NeighborLost) {
      ++nested;
      core->owners().events.emit(event::NeighborDiscovered{"q", "ble", std::nullopt});
    }
  });
  f.core->owners().events.emit(event::NeighborLost{"p"});
  EXPECT_EQ(nested, 1);
  // The fixture's listener was registered first, so it has heard NeighborLost before the nested
  // event exists; that fixes the order checked here.
  EXPECT_EQ(f.log.kinds(), (std::vector{EventKind::NeighborLost, EventKind::NeighborDiscovered}));
}

TEST(EventDelivery, CoreEventSinkFromAnotherThreadWhileAListenerReenters) {
  CoreFixture f;
  auto sink = f.core->owners().events.sink();
  // Both threads raise 200 events through different entries, the sink hook here and emit below, so
  // the expected 400 rules out lost as well as doubled deliveries.
  std::thread t([&] {
    for (int i = 0; i < 200; ++i) (*sink)(event::NeighborLost{"p"});
  });
  for (int i = 0; i < 200; ++i) f.core->owners().events.emit(event::NeighborLost{"q"});
  // Joined before the log is read, as the other thread could still be appending to it.
  t.join();
  EXPECT_EQ(f.log.events->size(), 400u);
}

// Parks thread b inside a listener and raises "a" from the test thread meanwhile. If a raise
// handed its event to whichever thread was already delivering, "a" would still be missing at the
// count check, because b is waiting.
TEST(EventDelivery, AThreadNeverDeliversAnotherThreadsEvents) {
  CoreFixture f;
  std::mutex mu;
  std::condition_variable cv;
  bool b_inside = false, b_may_go = false;
  std::map<std::string, std::thread::id> delivered_on;
  f.core->owners().events.on_event([&](ProtocolEvent e) {
    const auto* lost = e.get<event::NeighborLost>();
    // Guards the map and both flags. The wait below gives the mutex up while b is parked, which
    // lets the test thread's own delivery come through this same listener.
    std::unique_lock l(mu);
    delivered_on[lost ? lost->peer_id : "discovered"] = std::this_thread::get_id();
    if (lost && lost->peer_id == "b") {
      b_inside = true;
      cv.notify_all();
      // The predicate covers spurious wakeups and a notify that came early; the ten-second limit
      // turns a broken run into a failed expectation instead of a hang.
      cv.wait_for(l, std::chrono::seconds(10), [&] { return b_may_go; });
    }
  });
  auto sink = f.core->owners().events.sink();
  std::thread b([&] { (*sink)(event::NeighborLost{"b"}); });
  {
    std::unique_lock l(mu);
    // Holds the raise of "a" back until b is known to be inside the listener; otherwise b might
    // not have started yet and the test would prove nothing.
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return b_inside; }));
  }
  // While thread b is inside a listener, this thread raises an event as a
  // protocol call does under the handle's inner lock: it is delivered here,
  // before the raise returns, not later by b while the lock is still held.
  std::mutex inner;
  {
    std::lock_guard held(inner);
    // Raised before mu is taken: the listener locks mu on this same thread, and a std::mutex
    // cannot be locked twice by one thread.
    f.core->owners().events.emit(event::NeighborLost{"a"});
    std::lock_guard l(mu);
    EXPECT_EQ(delivered_on.count("a"), 1u);
    if (delivered_on.count("a")) {
      EXPECT_EQ(delivered_on["a"], std::this_thread::get_id());
    }
  }
  {
    // Set under mu so that b cannot check the flag, find it false and then miss the notify before
    // it starts to wait.
    std::lock_guard l(mu);
    b_may_go = true;
  }
  cv.notify_all();
  // Read before the join, since a joined std::thread reports the empty id.
  const std::thread::id b_id = b.get_id();
  b.join();
  EXPECT_EQ(delivered_on["b"], b_id);
  EXPECT_EQ(f.log.events->size(), 2u);
}

// A sink that answers false gets a copy in which ids are scrubbed and media secrets removed, while
// listeners get the event as raised.
TEST(EventDelivery, DecliningSinkGetsAStrippedScrubbedCopy) {
  CoreFixture f;
  auto sink = std::make_shared<RecordingSink>(false);
  f.core->owners().telemetry.attach(nullptr, nullptr, dispatch_for(sink, true));

  event::MessageReceived r;
  r.sender = "alice";
  r.recipient = "bob";
  r.media_metadata = core::MediaMetadata{};
  // A value the telemetry copy must lose and the listener's must keep; both are checked below.
  r.media_metadata->iv = "iv-bytes";
  r.forward_info = core::ForwardInfo{testing::user("carol"), {}, 0, 0};
  f.core->owners().events.emit(r);

  ASSERT_EQ(sink->records.size(), 1u);
  EXPECT_EQ(sink->records[0].tag(), 6);
  const auto* copy = recorded_event(sink->records[0]).get<event::MessageReceived>();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->sender, "#alice");
  EXPECT_EQ(copy->recipient, "#bob");
  EXPECT_EQ(copy->forward_info->original_sender.as_str(), "#carol");
  ASSERT_TRUE(copy->media_metadata);
  EXPECT_FALSE(copy->media_metadata->iv);
  EXPECT_FALSE(copy->media_metadata->encryption_key);
  // The listener's copy keeps everything.
  const auto heard = f.log.of<event::MessageReceived>();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].sender, "alice");
  EXPECT_EQ(heard[0].media_metadata->iv, "iv-bytes");
}

TEST(EventDelivery, GroupInfoScrubbedOnlyWithASecret) {
  const event::GroupInfo info{"group:g", "Name", "alice", "t", {{"bob", "member", "t"}}};
  // A fresh core and sink for each pass, so the single record found belongs to that pass.
  for (bool with_secret : {false, true}) {
    SCOPED_TRACE(with_secret);
    CoreFixture f;
    auto sink = std::make_shared<RecordingSink>(false);
    f.core->owners().telemetry.attach(nullptr, nullptr, dispatch_for(sink, with_secret));
    f.core->owners().events.emit(info);
    ASSERT_EQ(sink->records.size(), 1u);
    const auto* copy = recorded_event(sink->records[0]).get<event::GroupInfo>();
    // The expected prefix, so the same checks serve both passes: "group:g" without a secret,
    // "#group:g" with one. The group's name is not an id and stays as it is either way.
    const std::string mark = with_secret ? "#" : "";
    EXPECT_EQ(copy->group_id, mark + "group:g");
    EXPECT_EQ(copy->created_by, mark + "alice");
    EXPECT_EQ(copy->members[0].user_id, mark + "bob");
    EXPECT_EQ(copy->name, "Name");
  }
}

TEST(EventDelivery, TakingOrThrowingSinkGetsNoCopy) {
  CoreFixture f;
  auto taking = std::make_shared<RecordingSink>(true);
  f.core->owners().telemetry.attach(nullptr, nullptr, dispatch_for(taking, true));
  f.core->owners().events.emit(event::NeighborLost{"p"});
  EXPECT_EQ(taking->offered.size(), 1u);
  EXPECT_TRUE(taking->records.empty());

  auto throwing = std::make_shared<RecordingSink>(false);
  throwing->throw_in_offer = true;
  // Attached on the same core after the taking sink, so the second emit is offered to this one.
  f.core->owners().telemetry.attach(nullptr, nullptr, dispatch_for(throwing, false));
  base::log::CaptureSink capture;
  f.core->owners().events.emit(event::NeighborLost{"p"});
  // An offer that throws is not treated as declined: no copy follows, and the exception stops
  // inside the emit, or it would end this test.
  EXPECT_TRUE(throwing->records.empty());
  auto logs = capture.with_message(
      "TelemetrySink panicked; record dropped. Sinks must not panic — see the TelemetrySink docstring.");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(*logs[0].field("telemetry_record"), "protocol.neighbor.lost");
  EXPECT_EQ(*logs[0].field("panic"), "sink exploded");
  EXPECT_EQ(f.log.events->size(), 2u);  // listeners were served both times
}

TEST(EventDelivery, DisabledTelemetryIsNotOffered) {
  CoreFixture f;
  auto sink = std::make_shared<RecordingSink>(false);
  auto d = dispatch_for(sink, false);
  // Switches off the flag that dispatch_for set, leaving the sink in place, so it is the flag
  // alone that keeps events away.
  d->enabled->store(false);
  f.core->owners().telemetry.attach(nullptr, nullptr, d);
  f.core->owners().events.emit(event::NeighborLost{"p"});
  (*f.core->owners().events.routing_report_forwarder())(RoutingReport{});
  // Covers both ways in: the emitted event would have been offered, the routing report would have
  // been recorded.
  EXPECT_TRUE(sink->offered.empty());
  EXPECT_TRUE(sink->records.empty());
}

TEST(EventDelivery, RoutingReportsGoToTelemetryOnly) {
  CoreFixture f;
  // This sink takes what it is offered, so an entry in records shows that the report went straight
  // to record and not through a declined offer.
  auto sink = std::make_shared<RecordingSink>(true);
  f.core->owners().telemetry.attach(nullptr, nullptr, dispatch_for(sink, false));
  RoutingReport report;
  report.decision = RoutingDecision::Selected;
  report.chosen = TransportType::Ble;
  (*f.core->owners().events.routing_report_forwarder())(report);
  ASSERT_EQ(sink->records.size(), 1u);
  EXPECT_EQ(sink->records[0].tag(), 10);
  EXPECT_TRUE(f.log.events->empty());
}

TEST(EventDelivery, BleEvictionRaisesFragmentAssemblyEvicted) {
  CoreFixture f;
  (*f.core->owners().events.ble_eviction_listener())("m9", 40);
  auto evicted = f.log.of<event::FragmentAssemblyEvicted>();
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0].message_id, "m9");
  EXPECT_EQ(evicted[0].completion_percent, 40);
  // The eviction callback passes just an id and a percentage; the reason is filled in on the
  // core's side.
  EXPECT_EQ(evicted[0].reason, "capacity");
}

TEST(EventDelivery, DeferredWhilePausedDeliveredInOrderOnResume) {
  CoreFixture f;
  f.start();
  ASSERT_TRUE(f.core->pause());
  // Clears what start and pause raised, so the emptiness check below speaks for the two deferred
  // events.
  f.log.clear();
  f.core->owners().events.emit_or_defer(event::MessageFailed{"a", "r", 0});
  f.core->owners().events.emit_or_defer(event::MessageFailed{"b", "r", 0});
  EXPECT_TRUE(f.log.events->empty());
  ASSERT_TRUE(f.core->resume());
  // Filtered by type because resume may raise events of its own.
  auto failed = f.log.of<event::MessageFailed>();
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].message_id, "a");
  EXPECT_EQ(failed[1].message_id, "b");
}

TEST(EventDelivery, DeferralCapDropsAndCountsTheRest) {
  CoreFixture f;
  // The core has not been started, so each event is held. With a cap of 8192, ids 0 to 8191 are
  // kept and the last 8 of the 8200 are merely counted.
  for (int i = 0; i < 8'200; ++i) f.core->owners().events.emit_or_defer(event::MessageFailed{std::to_string(i), "r", 0});
  EXPECT_EQ(f.core->owners().events.deferred_count(), 8'192u);
  EXPECT_EQ(f.core->owners().events.suppressed(), 8u);

  base::log::CaptureSink capture;
  // Starting releases the held events in the order they came, and reports the ones past the cap in
  // one warning.
  f.start();
  auto failed = f.log.of<event::MessageFailed>();
  ASSERT_EQ(failed.size(), 8'192u);
  EXPECT_EQ(failed.front().message_id, "0");
  EXPECT_EQ(failed.back().message_id, "8191");
  auto warn = capture.with_message(
      "Restore produced more terminal settlements than any legitimate run can produce; the ids past the cap were "
      "not reported individually");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(*warn[0].field("suppressed"), "8");
  EXPECT_EQ(*warn[0].field("cap"), "8192");

  // Nothing is left to release afterwards.
  capture.clear();
  f.log.clear();
  // A second release must find neither events nor a leftover count, which would bring the warning
  // back.
  ASSERT_TRUE(f.core->pause());
  ASSERT_TRUE(f.core->resume());
  EXPECT_TRUE(f.log.of<event::MessageFailed>().empty());
  EXPECT_TRUE(capture.with_message(warn[0].message).empty());
}

TEST(EventDelivery, PoisonedSharedStateDropsEmitsButHooksRecover) {
  CoreFixture f;
  // The guard is destroyed while the exception unwinds, and that is what poisons the shared state.
  try {
    auto g = f.core->owners().shared.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(f.core->owners().shared.is_poisoned());
  auto g = f.core->owners().shared.lock();
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().display(), "Shared state mutex poisoned");

  base::log::CaptureSink capture;
  // On poisoned state emit drops its event, while the sink hook raised next recovers the state and
  // delivers. The log therefore ends with one event, not two.
  f.core->owners().events.emit(event::NeighborLost{"dropped"});
  EXPECT_TRUE(f.log.events->empty());
  (*f.core->owners().events.sink())(event::NeighborLost{"recovered"});
  EXPECT_EQ(f.log.events->size(), 1u);
  EXPECT_EQ(capture.with_message(base::kMutexPoisoned).size(), 1u);

  // Deferring still works on poisoned state: the event is held and counted, not lost.
  f.core->owners().events.emit_or_defer(event::NeighborLost{"held"});
  EXPECT_EQ(f.core->owners().events.deferred_count(), 1u);
  f.core->owners().events.on_event([](ProtocolEvent) {});
  EXPECT_EQ(capture.with_message("Failed to lock shared state in on_event").size(), 1u);
}

}  // namespace
}  // namespace kestrane::protocol
