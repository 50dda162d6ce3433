// The protocol core driven with the real transports, manager, router and
// reliability tables in place of its fakes.

#include <gtest/gtest.h>

#include "protocol_api/event/message_events.h"
#include "protocol_api/event/protocol_event.h"
#include "protocol/protocol_fakes.h"
#include "protocol_api/event/transport_events.h"
#include "reliability/ack_manager.h"
#include "reliability/deduplicator.h"
#include "reliability/retry_queue.h"
#include "reliability/seen_message_cache.h"
#include "router/dors_router.h"
#include "transport/ble_fragment.h"
#include "transport/ble_transport.h"
#include "transport/internet_transport.h"
#include "transport/transport_defaults.h"
#include "transport/transport_manager.h"

namespace kestrane::transport {
namespace {


namespace pt = protocol::testing;

// Hands the core real parts and remembers some of them, so that a test can look inside. The core
// owns the parts through the returned unique_ptrs; the raw pointers here are valid only as long as
// those objects live.
class RealComponents final : public protocol::ComponentFactory {
 public:
  explicit RealComponents(std::shared_ptr<base::Env> env) : env_(std::move(env)) {}
  std::unique_ptr<protocol::RouteScorer> make_router(const protocol::DorsConfig& c) override {
    return std::make_unique<router::DorsRouter>(env_, c);
  }
  std::unique_ptr<protocol::TransportSender> make_transport_sender(protocol::TransportRegistry& registry) override {
    // The cast is unchecked. It holds because make_router() above returns a DorsRouter, and it
    // needs the registry to have its router by now. Another router type there would make this
    // undefined behaviour.
    auto m = std::make_unique<TransportManager>(env_, registry, static_cast<router::DorsRouter&>(registry.router()));
    manager = m.get();
    return m;
  }
  std::unique_ptr<protocol::AckTracker> make_ack_manager(std::uint64_t timeout, std::uint64_t max) override {
    auto a = std::make_unique<reliability::AckManager>(env_, timeout, static_cast<std::size_t>(max));
    acks = a.get();
    return a;
  }
  std::unique_ptr<protocol::RetrySchedule> make_retry_queue(const protocol::RetryConfig& c) override {
    auto q = std::make_unique<reliability::RetryQueue>(env_, c);
    retries = q.get();
    return q;
  }
  std::unique_ptr<protocol::DuplicateFilter> make_deduplicator(const protocol::DedupConfig& c) override {
    return std::make_unique<reliability::Deduplicator>(env_, c);
  }

  // Null until the core calls the matching make function; a second core made from the same factory
  // would overwrite them.
  TransportManager* manager = nullptr;
  reliability::AckManager* acks = nullptr;
  reliability::RetryQueue* retries = nullptr;

 private:
  std::shared_ptr<base::Env> env_;
};

struct CoreFixture : ::testing::Test {
  std::shared_ptr<base::FakeEnv> env = std::make_shared<base::FakeEnv>();
  // Declared before the core, so it is still there when the core is destroyed.
  RealComponents parts{env};
  std::unique_ptr<protocol::ProtocolCore> core;
  pt::EventLog log;
  std::shared_ptr<InternetTransport> internet = std::make_shared<InternetTransport>(env, "alice", default_internet_relay_url());
  std::shared_ptr<BleTransport> ble = std::make_shared<BleTransport>(env, "alice");

  void SetUp() override {
    auto made = protocol::ProtocolCore::create(pt::valid_config(), env, parts);
    // Ends SetUp on failure, before the result is dereferenced.
    ASSERT_TRUE(made) << made.error().display();
    core = std::move(*made);
    core->owners().events.on_event(log.listener());
    core->owners().transports.add_transport(TransportType::Internet, internet);
    core->owners().transports.add_transport(TransportType::Ble, ble);
    // The test reports the Internet link as up itself, while BLE becomes available through start()
    // below.
    internet->set_status(TransportStatus::Available);
    ASSERT_TRUE(core->start());
  }
};

TEST_F(CoreFixture, DueRetriesLeaveThroughTheChosenTransport) {
  ASSERT_EQ(ble->status(), TransportStatus::Available);  // started with the core
  const core::Message m = pt::make_message(1);
  ASSERT_TRUE(core->owners().send_road.retries().schedule_with_backoff(m, 0));
  // The first retry is due after 1,000 ms, inclusive: a tick at 999 ms leaves it queued, and one
  // at 1,000 ms sends it.
  env->advance_ms(999);
  ASSERT_TRUE(core->process_tick());
  EXPECT_EQ(parts.retries->size(), 1u);
  env->advance_ms(1);
  ASSERT_TRUE(core->process_tick());
  EXPECT_EQ(parts.retries->size(), 0u);
  // BLE has no connected peer for bob, so the demoted Internet fallback carries it.
  auto frame = internet->get_next_message().value();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->target, core::display_message_id(m.id));
  // The manager's registry must remember the transport that really carried the frame, and the
  // change must reach listeners as an event.
  EXPECT_EQ(parts.manager->registry().last_transport(), TransportType::Internet);
  EXPECT_FALSE(log.of<protocol::event::DorsTransportSwitched>().empty());
}

TEST_F(CoreFixture, BleEvictionsBecomeEvents) {
  for (int i = 0; i < 65; ++i) {
    // 300 bytes do not fit in one piece of 185, and only the first piece is delivered, so no
    // assembly completes and all stay open. The 65th is one more than the 64 that fit, and the
    // oldest, id-0, makes room for it.
    auto f = write_fragments(base::Bytes(300, 1), "id-" + std::to_string(i), 185).value();
    ASSERT_TRUE(ble->on_fragment_received_from(f[0], "link"));
  }
  auto evicted = log.of<protocol::event::FragmentAssemblyEvicted>();
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0].message_id, "id-0");
  EXPECT_EQ(evicted[0].reason, "capacity");
  ASSERT_TRUE(core->stop());
  auto more = write_fragments(base::Bytes(300, 1), "late", 185).value();
  // Seventy more arrivals, each on its own link, come after the stop. The log must still hold just
  // the earlier event: a stopped core passes no evictions on to its listeners.
  for (int i = 0; i < 70; ++i) ble->on_fragment_received_from(more[0], "link-" + std::to_string(i));
  EXPECT_EQ(log.of<protocol::event::FragmentAssemblyEvicted>().size(), 1u);
}

TEST_F(CoreFixture, AcknowledgementTimeoutsAreRetriedWithBackoff) {
  const core::Message m = pt::make_message(7);
  const std::int64_t now = env->wall_clock_ms();
  // Nothing is really sent: the entry merely states that the message left over BLE. The timeout
  // needs it to find the message to retry and the transport to hold responsible.
  core->owners().send_road.outbox().admit(delivery::OutboxEntry{m, 1, now, now, TransportType::Ble, false});
  ASSERT_TRUE(parts.acks->track(m.id, 10));
  // Reaching the 10 ms timeout exactly is enough for the next tick to act on it.
  env->advance_ms(10);
  ASSERT_TRUE(core->process_tick());
  // The timed-out record is marked and stays readable; it is not removed.
  EXPECT_TRUE(parts.acks->get(m.id).value().timed_out);
  EXPECT_TRUE(parts.retries->is_queued(core::display_message_id(m.id)));
  auto retrying = log.of<protocol::event::MessageRetrying>();
  ASSERT_EQ(retrying.size(), 1u);
  // The wait counts from the tick that noticed the timeout, not from the time of sending, and is
  // the same 1,000 ms as a first scheduled retry.
  EXPECT_EQ(retrying[0].next_retry_at, env->wall_clock_ms() + 1'000);
  // The router is told as well, so a missing acknowledgement counts against BLE in later choices.
  EXPECT_EQ(parts.manager->dors().failure_count(TransportType::Ble), 1u);
}

}  // namespace
}  // namespace kestrane::transport
