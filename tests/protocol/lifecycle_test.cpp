#include <gtest/gtest.h>

#include <algorithm>

#include "base/log.h"
#include "persistence/handover_records.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/event/file_events.h"
#include "protocol_api/event/transport_events.h"
#include "protocol_fakes.h"
#include "testing/memory_stores.h"

namespace kestrane::protocol {
namespace {

using testing::CoreFixture;

// The lifecycle calls as plain values, so that a table row can name one.
enum class Op { Start, Pause, Resume, Stop };

std::expected<void, ProtocolError> apply(ProtocolCore& core, Op op) {
  switch (op) {
    case Op::Start: return core.start();
    case Op::Pause: return core.pause();
    case Op::Resume: return core.resume();
    case Op::Stop: return core.stop();
  }
  return {};
}

// Reaches the wanted state through the core's own calls, and Paused by way of Running. A failed
// ASSERT leaves just this helper, not the test that called it.
void bring_to(CoreFixture& f, RunState s) {
  if (s == RunState::Stopped) return;
  f.start();
  if (s == RunState::Paused) {
    ASSERT_TRUE(f.core->pause());
  }
}

// Fills in what the media tests share, with bob as the recipient. App id, data purpose and queue
// time stay at their defaults until a test sets them.
MediaTransferDescriptor lifecycle_descriptor(std::string file_id, std::string file_name, std::uint64_t size) {
  MediaTransferDescriptor d;
  d.file_id = std::move(file_id);
  d.recipient = "bob";
  d.file_name = std::move(file_name);
  d.file_size = size;
  return d;
}

TEST(Lifecycle, TransitionTable) {
  struct Row {
    RunState from;
    Op op;
    RunState to;
    const char* error;  // nullptr: succeeds
  };
  // All twelve pairs of three states and four calls are listed. Stop succeeds from each state,
  // even when already stopped, while start is refused from Paused as well as from Running: a
  // paused core comes back through resume.
  const Row rows[] = {
      {RunState::Stopped, Op::Start, RunState::Running, nullptr},
      {RunState::Running, Op::Start, RunState::Running, "Protocol already started"},
      {RunState::Paused, Op::Start, RunState::Paused, "Protocol already started"},
      {RunState::Stopped, Op::Pause, RunState::Stopped, "Protocol not started"},
      {RunState::Running, Op::Pause, RunState::Paused, nullptr},
      {RunState::Paused, Op::Pause, RunState::Paused, "Protocol not started"},
      {RunState::Stopped, Op::Resume, RunState::Stopped, "Invalid configuration: Protocol is not paused"},
      {RunState::Running, Op::Resume, RunState::Running, "Invalid configuration: Protocol is not paused"},
      {RunState::Paused, Op::Resume, RunState::Running, nullptr},
      {RunState::Stopped, Op::Stop, RunState::Stopped, nullptr},
      {RunState::Running, Op::Stop, RunState::Stopped, nullptr},
      {RunState::Paused, Op::Stop, RunState::Stopped, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(row.from) << " op " << static_cast<int>(row.op));
    CoreFixture f;
    testing::FakeTransportLink& ble = f.add_transport(TransportType::Ble);
    bring_to(f, row.from);
    // Read after the core has been brought to its state, because getting there may already have
    // started the transport. For a refused start from Running the count is 1 before and must still
    // be 1 after.
    const int starts = ble.starts;
    auto r = apply(*f.core, row.op);
    if (row.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), row.error);
      EXPECT_EQ(ble.starts, starts);  // a refused operation has no effect
    } else {
      EXPECT_TRUE(r) << r.error().display();
    }
    EXPECT_EQ(*f.core->run_state(), row.to);
  }
}

TEST(Lifecycle, StartWiresTransportsAndStopUnwiresThem) {
  CoreFixture f;
  auto& ble = f.add_transport(TransportType::Ble);
  ble.ble = std::make_unique<testing::FakeBleControl>();
  auto& nostr = f.add_transport(TransportType::Nostr);
  nostr.nostr = std::make_unique<testing::FakeNostrControl>();
  // Changed before the start, so the value found on the Nostr control further down was put there
  // by the start itself.
  ASSERT_TRUE(f.core->owners().tunables.update_config([](ProtocolConfig& c) { c.nostr_cold_contact_enabled = true; }));

  f.start();
  EXPECT_EQ(ble.starts, 1);
  EXPECT_TRUE(ble.ble->listener);
  EXPECT_TRUE(f.core->owners().transports.event_sink());
  EXPECT_EQ(nostr.nostr->cold_contact, true);
  EXPECT_EQ(nostr.nostr->username_discovery, false);
  EXPECT_EQ(nostr.nostr->transport_flag, false);

  // The manager's sink reaches the listeners.
  (*f.core->owners().transports.event_sink())(event::TransportSwitched{std::nullopt, "BLE", "test"});
  EXPECT_EQ(f.log.of<event::TransportSwitched>().size(), 1u);

  // Stopping undoes the wiring too: the listener and the event sink go, so neither the link nor
  // the transport manager keeps a way into a stopped core.
  ASSERT_TRUE(f.core->stop());
  EXPECT_EQ(ble.stops, 1);
  EXPECT_FALSE(ble.ble->listener);
  EXPECT_FALSE(f.core->owners().transports.event_sink());

  // A stopped core starts again with every step.
  f.start();
  EXPECT_EQ(ble.starts, 2);
}

TEST(Lifecycle, FailedTransportStartLeavesTheCoreStoppedAndRetryable) {
  CoreFixture f;
  auto& internet = f.add_transport(TransportType::Internet);
  internet.fail_start = true;
  auto r = f.core->start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Failed to start transport Internet: Configuration error: no adapter");
  EXPECT_EQ(*f.core->run_state(), RunState::Stopped);
  internet.fail_start = false;
  EXPECT_TRUE(f.core->start());
  // The failed attempt is counted as well: one refused start and one that worked make 2.
  EXPECT_EQ(internet.starts, 2);
}

// Makes the start fail at the Welcome retries, after the transports have been wired, until a test
// clears the flag. Probes and retries are noted in one list, so their order can be compared.
class FailingWelcomeRetries final : public testing::SessionsStub {
 public:
  void probe_unconfirmed_sessions(std::string_view source) override { probes.emplace_back(source); }
  std::expected<void, ProtocolError> process_welcome_retries() override {
    probes.emplace_back("welcome retries");
    ++calls;
    if (fail) return std::unexpected(ProtocolError::internal("welcome store unavailable"));
    return {};
  }
  int calls = 0;
  bool fail = true;
  std::vector<std::string> probes;
};

TEST(Lifecycle, StartFailingAfterRunningRollsBackSoItCanBeRetried) {
  auto welcome = std::make_shared<FailingWelcomeRetries>();
  CoreFixture f(testing::valid_config(), {welcome});
  auto& ble = f.add_transport(TransportType::Ble);
  ble.ble = std::make_unique<testing::FakeBleControl>();
  // An unfinished transfer is planted first, so the test can tell whether a start got as far as
  // offering it for resending.
  f.core->owners().media.table()["f1"] = lifecycle_descriptor("f1", "a.jpg", 10);

  auto r = f.core->start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "welcome store unavailable");
  EXPECT_EQ(*f.core->run_state(), RunState::Stopped);
  // The rollback takes back what the start had set up by then. A sink or listener left behind
  // would tie the transports to a core that reports itself stopped.
  EXPECT_FALSE(f.core->owners().transports.event_sink());
  EXPECT_FALSE(ble.ble->listener);
  // The failed start has offered nothing, so the single offer counted at the end belongs to the
  // retry.
  EXPECT_TRUE(f.log.of<event::MediaResendRequired>().empty());

  welcome->fail = false;
  // The failed attempt left its own entries here; without clearing them the comparison below would
  // see both starts.
  welcome->probes.clear();
  ASSERT_TRUE(f.core->start());
  EXPECT_EQ(*f.core->run_state(), RunState::Running);
  // Unconfirmed sessions are probed before the Welcomes are retried.
  EXPECT_EQ(welcome->probes, (std::vector<std::string>{"start", "welcome retries"}));
  EXPECT_EQ(f.log.of<event::MediaResendRequired>().size(), 1u);
}

TEST(Lifecycle, InterruptedMediaTransfersOnStart) {
  CoreFixture f;
  // A reference to the core's live table, so the checks after the start see what the start
  // removed.
  auto& d = f.core->owners().media.table();
  d["user"] = lifecycle_descriptor("user", "a.jpg", 10);
  d["user"].app_id = "app";
  d["doc"] = lifecycle_descriptor("doc", "snap", 99);
  // The snapshot purpose marks a transfer that is not the host's. The start drops it from the
  // table and raises neither a failure nor an offer for it, which is why both counts below are 1
  // with two transfers planted.
  d["doc"].data_purpose = core::DataPurpose{core::DataPurpose::Snapshot{"doc"}};
  f.start();
  // The host's transfer ends with an outcome, then is offered for resending.
  auto failed = f.log.of<event::MediaSendFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].file_id, "user");
  EXPECT_EQ(failed[0].recipient, "bob");
  EXPECT_EQ(failed[0].reason, "interrupted");
  auto resend = f.log.of<event::MediaResendRequired>();
  ASSERT_EQ(resend.size(), 1u);
  EXPECT_EQ(resend[0].file_id, "user");
  EXPECT_EQ(resend[0].app_id, "app");
  const auto& kinds = *f.log.events;
  // Finds the first event of a kind. A missing kind would give the end of the list, so the counts
  // are asserted before the positions are compared.
  const auto at = [&](EventKind k) {
    return std::find_if(kinds.begin(), kinds.end(), [&](const ProtocolEvent& e) { return e.kind() == k; });
  };
  EXPECT_LT(at(EventKind::MediaSendFailed), at(EventKind::MediaResendRequired));
  EXPECT_FALSE(d.contains("doc"));
  EXPECT_TRUE(d.contains("user"));
  // Offered again on every start while it is there; it failed once.
  ASSERT_TRUE(f.core->stop());
  f.start();
  EXPECT_EQ(f.log.of<event::MediaResendRequired>().size(), 2u);
  EXPECT_EQ(f.log.of<event::MediaSendFailed>().size(), 1u);
}

// Across restarts over the same stores: a transfer a restart interrupted
// ends once (its outcome raised again only until the host has it), though it
// is offered for sending again at every start; one whose outcome was kept
// before its record could go ended, and is neither failed nor offered.
TEST(Lifecycle, AnInterruptedTransferEndsOnceAcrossRestarts) {
  // Both stores are declared outside the cores and handed to each new one, so what a later core
  // knows of these transfers it has read from them.
  auto secure = std::make_shared<kestrane::testing::MemoryMlsStorage>();
  auto state = std::make_shared<kestrane::testing::MemoryProtocolStateStore>();
  {
    // This core is never started. It writes two descriptors and one held outcome and then goes out
    // of scope, as if its process had ended there.
    CoreFixture f;
    ASSERT_TRUE(f.core->initialize_mls(secure, state));
    for (const char* id : {"interrupted", "sent"}) {
      MediaTransferDescriptor d = lifecycle_descriptor(id, "a.jpg", 10);
      d.queued_at = base::UtcDateTime::from_unix_ms(f.env->wall_clock_ms());
      f.core->owners().media.persist(d);
    }
    // Ended before its record went.
    f.core->owners().handover->hold_outcome(event::MediaSent{"sent", "file", "bob"});
  }
  // One life of the process: whether the host takes the events in it, and how many failures, sent
  // outcomes and offers its start must raise.
  struct Life {
    bool hand_over;
    std::size_t failed, sent, offered;
  };
  // The first start reports the interruption; the next raises that again
  // (the host never had it), and after the host had it nothing ends again.
  const Life lives[] = {{false, 1, 1, 1}, {true, 1, 1, 1}, {false, 0, 0, 1}};
  for (const Life& life : lives) {
    CoreFixture f;
    ASSERT_TRUE(f.core->initialize_mls(secure, state));
    f.start();
    const auto failed = f.log.of<event::MediaSendFailed>();
    EXPECT_EQ(failed.size(), life.failed);
    for (const auto& e : failed) EXPECT_EQ(e.file_id, "interrupted");
    EXPECT_EQ(f.log.of<event::MediaSent>().size(), life.sent);
    const auto offered = f.log.of<event::MediaResendRequired>();
    ASSERT_EQ(offered.size(), life.offered);
    EXPECT_EQ(offered[0].file_id, "interrupted");
    EXPECT_FALSE(f.core->owners().media.find("sent"));
    // Skipping the handover leaves the outcomes held in the store, and that is what makes the next
    // start raise them again.
    if (!life.hand_over) continue;
    // Events without a handover key are passed over; for the others, handing over the key ends the
    // repetition.
    for (const auto& e : *f.log.events)
      if (auto key = handover_key_of(e)) f.core->owners().handover->handed_over(*key);
  }
  // The finished transfer's record has to leave the store as well as the table, or a later start
  // would load it again.
  EXPECT_FALSE(state->records.contains({"media_descriptors", "sent"}));
}

// A device whose every run ends within seconds (an app woken for a moment)
// never writes its seen set on the tick's schedule: the marks of what its
// host had go when a clean end writes the set, by stop or as the core goes
// away, so short runs do not pile them up for every start to read.
TEST(Lifecycle, ShortRunsLeaveNoMarksOfWhatTheHostHad) {
  struct Row {
    const char* name;
    bool stop;  // else the core only goes away
  };
  for (const Row row : {Row{"stop", true}, Row{"the core going away", false}}) {
    SCOPED_TRACE(row.name);
    auto secure = std::make_shared<kestrane::testing::MemoryMlsStorage>();
    auto state = std::make_shared<kestrane::testing::MemoryProtocolStateStore>();
    for (std::uint32_t run = 1; run <= 4; ++run) {
      ProtocolConfig config = testing::valid_config();
      config.encryption.enabled = false;
      config.encryption.require_encryption = false;
      CoreFixture f(config);
      f.add_transport(TransportType::Internet);
      f.factory.transports->carrier = TransportType::Internet;
      ASSERT_TRUE(f.core->initialize_mls(secure, state));
      f.start();
      core::Message m = testing::make_message(run, f.core->owners().installation.local_user_id());
      m.transport_peer_id = "alice";
      f.factory.transports->inbound.emplace_back(TransportType::Internet, std::move(m));
      while (f.core->receive_message()) {
      }
      ASSERT_EQ(f.log.of<event::MessageReceived>().size(), 1u);
      for (const auto& e : *f.log.events)
        if (auto key = handover_key_of(e)) f.core->owners().handover->handed_over(*key);
      if (row.stop) {
        ASSERT_TRUE(f.core->stop());
      }
    }
    std::size_t marks = 0;
    for (const auto& [key, value] : state->records) marks += key.first == persistence::kHandoverReceivedKeyType;
    EXPECT_EQ(marks, 0u);
  }
}

// Gives three answers by peer name: an error for broken, true for confirmed, and false for anyone
// else.
class ConfirmedPeers final : public testing::SessionsStub {
 public:
  std::expected<bool, ProtocolError> clear_stale_session_state(const std::string& peer) override {
    if (peer == "broken") return std::unexpected(ProtocolError::internal("unreadable"));
    return peer == "confirmed";
  }
};

TEST(Lifecycle, StartFlushesOnlyConfirmedSessionQueues) {
  CoreFixture f(testing::valid_config(), {std::make_shared<ConfirmedPeers>()});
  core::PendingMessage queued;
  queued.message_id = testing::make_id(1);
  for (const char* peer : {"confirmed", "pending", "broken"})
    f.core->owners().send_road.pending_sessions().restore(peer, {queued});
  // The capture has to be in place before the start, because the flushing it looks for happens
  // during it.
  base::log::CaptureSink capture;
  f.start();
  std::vector<std::string> flushed;
  for (const auto& r : capture.with_message("Flushing pending messages")) flushed.push_back(*r.field("recipient"));
  EXPECT_EQ(flushed, std::vector<std::string>{"confirmed"});
  // A peer whose state cannot be read gets one log line and no flush, and does not keep the
  // confirmed peer's queue from being flushed.
  EXPECT_EQ(capture.with_message("Failed to read session confirmation state while restoring pending messages").size(),
            1u);
}

}  // namespace
}  // namespace kestrane::protocol
