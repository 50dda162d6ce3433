// The outbox's records follow the live outbox: written when an entry is
// created, deleted when it settles, and read back by the next launch.

#include <gtest/gtest.h>

#include "base/log.h"
#include "persistence/outbox_records.h"
#include "delivery/outbox_persistence.h"
#include "delivery/send_verdicts.h"
#include "protocol_fakes.h"
#include "testing/memory_stores.h"

namespace kestrane::protocol {
namespace {

using kestrane::testing::MemoryMlsStorage;
using kestrane::testing::MemoryProtocolStateStore;
using kestrane::testing::StoreOp;
using testing::make_id;
using testing::make_message;

struct OutboxStores {
  std::shared_ptr<MemoryMlsStorage> secure = std::make_shared<MemoryMlsStorage>();
  std::shared_ptr<MemoryProtocolStateStore> state = std::make_shared<MemoryProtocolStateStore>();
  bool stored(std::uint32_t n) const { return state->records.contains({"outbox", core::display_message_id(make_id(n))}); }
};

// One launch over the stores with the real send road.
struct Launch : testing::CoreFixture {
  explicit Launch(OutboxStores& s) {
    if (!core->initialize_mls(s.secure, s.state)) throw std::runtime_error("initialize_mls refused");
  }
  delivery::SendRoad& road = core->owners().send_road;
};

core::Message message_of(core::Message m, core::ContentType type, std::string content = "hi") {
  m.content_type = type;
  m.content = std::move(content);
  return m;
}

TEST(OutboxPersistence, WhatIsAdmittedComesBackAfterARestartAndWhatSettledDoesNot) {
  OutboxStores s;
  {
    Launch first(s);
    first.road.enforce_outbox_capacity(make_message(1));
    first.road.record_outbox_entry(make_message(2), TransportType::Ble, 1);
    first.road.record_outbox_entry(make_message(3), TransportType::Internet, 1);
    // Never mirrored: a media chunk, a confirmation probe, a message without acknowledgement.
    first.road.enforce_outbox_capacity(message_of(make_message(4), core::ContentType::FileChunk));
    first.road.record_outbox_entry(message_of(make_message(5), core::ContentType::Text, "__MLS_CONFIRM_PROBE__x"),
                                        TransportType::Ble, 1);
    first.road.enforce_outbox_capacity(make_message(6, "bob", false));
    // A probe's prefix alone is an ordinary message.
    first.road.enforce_outbox_capacity(message_of(make_message(7), core::ContentType::Text, "__MLS_CONFIRM_PROBE_"));
    for (std::uint32_t n : {1u, 2u, 3u, 7u}) EXPECT_TRUE(s.stored(n)) << n;
    for (std::uint32_t n : {4u, 5u, 6u}) EXPECT_FALSE(s.stored(n)) << n;
    // Settled by its acknowledgement: the record goes with the entry.
    ASSERT_TRUE(first.core->owners().send_road.retire_message(make_id(3)));
    EXPECT_FALSE(s.stored(3));
  }
  Launch again(s);
  for (std::uint32_t n : {1u, 2u, 7u}) EXPECT_TRUE(again.core->owners().send_road.outbox().contains(make_id(n))) << n;
  for (std::uint32_t n : {3u, 4u, 5u, 6u})
    EXPECT_FALSE(again.core->owners().send_road.outbox().contains(make_id(n))) << n;
  const delivery::OutboxEntry* e = again.core->owners().send_road.outbox().find(make_id(2));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->attempt_count, 1u);
  EXPECT_EQ(e->last_transport, TransportType::Ble);
}

// The record reflects the entry's creation; later sends live in memory, and
// a relay push is written once.
TEST(OutboxPersistence, ARefreshIsNotWrittenButARelayPushIs) {
  OutboxStores s;
  Launch f(s);
  f.road.record_outbox_entry(make_message(1), TransportType::Ble, 1);
  const int writes = s.state->calls(StoreOp::Store);
  f.road.record_outbox_entry(make_message(1), TransportType::Internet, 2);
  EXPECT_EQ(s.state->calls(StoreOp::Store), writes);
  ASSERT_TRUE(f.core->owners().send_road.handle_send_failed(core::display_message_id(make_id(1)), "relay_pushed", TransportType::Internet));
  EXPECT_EQ(s.state->calls(StoreOp::Store), writes + 1);
  ASSERT_TRUE(f.core->owners().send_road.handle_send_failed(core::display_message_id(make_id(1)), "relay_pushed", TransportType::Internet));
  EXPECT_EQ(s.state->calls(StoreOp::Store), writes + 1);
  Launch again(s);
  const delivery::OutboxEntry* e = again.core->owners().send_road.outbox().find(make_id(1));
  ASSERT_NE(e, nullptr);
  // Written again from the live entry, its later send included.
  EXPECT_TRUE(e->relay_pushed);
  EXPECT_EQ(e->attempt_count, 2u);
}

// An eviction deletes the victim's record; a failed delete is logged and the
// entry still goes.
TEST(OutboxPersistence, EvictionDeletesAndAFailedDeleteIsOnlyLogged) {
  OutboxStores s;
  Launch f(s);
  for (std::uint32_t n = 1; n <= delivery::kOutboxCapacity; ++n) {
    f.env->set_wall_clock_ms(n);
    f.road.enforce_outbox_capacity(make_message(n));
  }
  ASSERT_TRUE(s.stored(1));
  f.env->set_wall_clock_ms(10'000);
  f.road.enforce_outbox_capacity(make_message(9'999));
  EXPECT_FALSE(s.stored(1));
  EXPECT_TRUE(s.stored(9'999));

  base::log::CaptureSink logs;
  s.state->fail(StoreOp::Remove, ProtocolStateError(ProtocolStateError::Kind::DeleteFailed, "read-only"));
  ASSERT_TRUE(delivery::clear_persisted_outbox_entry(f.core->owners().send_road.outbox(), f.core->owners().installation.state_store(), make_id(2)));
  EXPECT_FALSE(f.core->owners().send_road.outbox().contains(make_id(2)));
  EXPECT_TRUE(s.stored(2));
  const auto failed = logs.with_message("Failed to clear persisted outbox entry");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].target, "kestrane::protocol::storage");
  EXPECT_EQ(*failed[0].field("message_id"), core::display_message_id(make_id(2)));
}

// Before initialisation there is no store: entries live in memory only, and
// the restore writes them once the store is bound.
TEST(OutboxPersistence, EntriesAdmittedBeforeTheStoreAreWrittenByTheRestore) {
  OutboxStores s;
  testing::CoreFixture f;
  f.core->owners().send_road.enforce_outbox_capacity(make_message(1));
  EXPECT_TRUE(s.state->records.empty());
  ASSERT_TRUE(f.core->initialize_mls(s.secure, s.state));
  EXPECT_TRUE(s.stored(1));
}

}  // namespace
}  // namespace kestrane::protocol
