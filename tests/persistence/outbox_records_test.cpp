/*
 * Tests how unsent messages are written to the sealed "outbox" records and what a restore makes of
 * them. The fixture joins an in-memory store, a fake clock and a fixed record key in one
 * PersistContext. Tests either persist records through it or plant bytes straight into the store's
 * map, then restore. They check the returned entries, the refreshed flags that run parallel to
 * them, the events raised for lost messages, and what the store still holds. The pool passed to a
 * restore is a delete budget that the call spends in place, so its value afterwards is part of the
 * result.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/fake_env.h"
#include "base/log.h"
#include "core/message_fixture.h"
#include "persistence/outbox_records.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/event/session_events.h"
#include "testing/memory_stores.h"
#include "testing/system_random.h"

namespace kestrane::persistence {
namespace {

using protocol::ProtocolStateError;
using testing::MemoryProtocolStateStore;
using testing::StoreOp;

// In UTC this is 2027-01-15T08:00:00Z, the same instant that the hand-written JSON in these tests
// uses as a first send time.
constexpr std::int64_t kNowMs = 1'800'000'000'000;
constexpr std::int64_t kLifetimeMs = 3'600'000;  // L = 1 h

// The number becomes the last twelve hex digits of the id, padded with zeros, so ids sort as text
// in the order of their numbers. The listing tests depend on that order.
core::Message message(std::uint32_t n, std::string content = "hi") {
  auto id = base::Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012x}", n)).value();
  core::Message m = core::testing::blank_message(id, core::testing::user("alice"), core::testing::user("bob"),
                                                 core::testing::app("chat"));
  m.content = std::move(content);
  return m;
}

// The number is used twice: in the message id and as the record's send count. That is why the
// failure event for record 3 is later expected to carry a retry_count of 3.
OutboxRecord record(std::uint32_t n, std::int64_t first_ms, std::int64_t last_ms, bool relay_pushed = false) {
  return OutboxRecord{message(n), n, base::UtcDateTime::from_unix_ms(first_ms), base::UtcDateTime::from_unix_ms(last_ms),
                      core::TransportType::Ble, relay_pushed};
}

class OutboxRecords : public ::testing::Test {
 protected:
  // The clock is pinned so that ages given as "now minus x" hit the lifetime limits to the
  // millisecond. The key is the same for writing and reading, otherwise nothing written here would
  // open again.
  void SetUp() override {
    env_.set_wall_clock_ms(kNowMs);
    ctx_.state_store = &store_;
    ctx_.env = &env_;
    protocol::RecordKey key{};
    key.fill(0x21);
    ctx_.record_key = key;
  }
  // The store key of an outbox record is the display form of its message id, so it can be rebuilt
  // from the number alone.
  std::string id(std::uint32_t n) { return core::display_message_id(message(n).id); }
  bool stored(std::uint32_t n) { return store_.records.contains({"outbox", id(n)}); }
  // Seals arbitrary text under the same type and key it is filed under, so the record opens
  // normally and a test can reach the parsing step with bad content.
  void put_plain(std::string_view key, std::string_view json) {
    auto sealed = protocol::seal_record(*ctx_.record_key, "outbox", key, base::as_bytes(json), kestrane::testing::system_random());
    store_.records[{"outbox", std::string(key)}] = sealed.value();
  }
  // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. On an
  // error the caller gets an empty result and the test is already marked as failed.
  OutboxRestore restore(std::uint64_t& pool) {
    auto r = restore_outbox_records(ctx_, pool, kLifetimeMs);
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : OutboxRestore{};
  }

  // ctx_ points into the store and the environment, so it is declared after them and destroyed
  // first.
  base::FakeEnv env_;
  MemoryProtocolStateStore store_;
  PersistContext ctx_;
};

TEST_F(OutboxRecords, RoundTripsSealedAndInBothForms) {
  const OutboxRecord r = record(1, kNowMs - 1000, kNowMs - 500, true);
  persist_outbox_entry(ctx_, r);
  ASSERT_TRUE(stored(1));
  // The stored bytes begin with the seal's marker and not with the brace of a JSON object, which
  // shows the record was not written in the clear.
  EXPECT_EQ(base::as_chars(store_.records.at({"outbox", id(1)})).substr(0, 4), "KTS1");
  std::uint64_t pool = 512;
  auto restored = restore(pool);
  ASSERT_EQ(restored.restored.size(), 1u);
  // Comparing the serialized text covers each serialized field at once, including the relay flag
  // set to true above.
  EXPECT_EQ(restored.restored[0].to_json(), r.to_json());
  // Nothing was deleted, so the budget is untouched.
  EXPECT_EQ(pool, 512u);

  // The array form: five values read with relay_pushed false; four are corrupt.
  const std::string m = [] {
    std::string out;
    base::json::Writer w(out);
    message(2).serialize(w);
    return out;
  }();
  // The order is message, send count, first send, last send, transport. The second time has a
  // fraction of a second, which must parse too.
  auto five = OutboxRecord::from_json(
      fmt::format("[{},3,\"2027-01-15T08:00:00Z\",\"2027-01-15T08:00:01.5Z\",null]", m));
  ASSERT_TRUE(five.has_value()) << five.error().display();
  EXPECT_FALSE(five->relay_pushed);
  EXPECT_FALSE(five->last_transport.has_value());
  EXPECT_FALSE(OutboxRecord::from_json(fmt::format("[{},3,\"2027-01-15T08:00:00Z\",\"2027-01-15T08:00:01Z\"]", m)));
}

// A sealed message's origin is kept in the sealed record and read back; a
// record written without one (object or array form) still reads, without it.
TEST_F(OutboxRecords, TheOriginTravelsSealedAndOlderRecordsReadWithoutIt) {
  OutboxRecord r = record(1, kNowMs - 1000, kNowMs - 500);
  // The message carries the encrypted form while the origin below carries the readable text, so
  // the two can be told apart in the stored bytes.
  r.message.content = "__MLS_ENC__{}";
  core::PendingMessage origin;
  origin.content = "meet at nine";
  origin.message_id = r.message.id;
  origin.priority = core::MessagePriority::High;
  origin.content_type = core::ContentType::Image;
  r.origin = origin;
  persist_outbox_entry(ctx_, r);
  ASSERT_TRUE(stored(1));
  // The origin holds plain text, so finding it in the stored bytes would mean it had escaped the
  // sealing.
  EXPECT_EQ(base::as_chars(store_.records.at({"outbox", id(1)})).find("meet at nine"), std::string_view::npos);
  std::uint64_t pool = 512;
  auto restored = restore(pool);
  ASSERT_EQ(restored.restored.size(), 1u);
  ASSERT_TRUE(restored.restored[0].origin.has_value());
  EXPECT_EQ(restored.restored[0].origin->content, "meet at nine");
  EXPECT_EQ(restored.restored[0].origin->priority, core::MessagePriority::High);
  EXPECT_EQ(restored.restored[0].origin->content_type, core::ContentType::Image);

  const OutboxRecord plain = record(2, kNowMs - 1000, kNowMs - 500);
  const std::string json = plain.to_json();
  // An absent origin is left out of the object altogether and not written as null.
  EXPECT_EQ(json.find("\"origin\""), std::string::npos);
  std::string array;
  {
    // The inner scope ends the writer's life before the finished text is used.
    base::json::Writer w(array);
    w.begin_array();
    plain.message.serialize(w);
    w.unsigned_int(2);
    w.string("2027-01-15T08:00:00Z");
    w.string("2027-01-15T08:00:01Z");
    w.null();
    w.boolean(false);
    w.end_array();
  }
  // The third form cuts the closing brace off the object and appends an explicit null origin,
  // which must read the same as a missing one.
  for (const std::string& text : {json, array, json.substr(0, json.size() - 1) + ",\"origin\":null}"}) {
    auto read = OutboxRecord::from_json(text);
    ASSERT_TRUE(read.has_value()) << text;
    EXPECT_FALSE(read->origin.has_value()) << text;
  }
}

TEST_F(OutboxRecords, ChunksAndProbesAreNeverWritten) {
  OutboxRecord probe = record(1, kNowMs, kNowMs);
  probe.message.content = "__MLS_CONFIRM_PROBE__";
  persist_outbox_entry(ctx_, probe);
  // One underscore short of the probe marker, so this is ordinary content and must be stored. A
  // looser prefix match would lose it.
  OutboxRecord almost = record(2, kNowMs, kNowMs);
  almost.message.content = "__MLS_CONFIRM_PROBE_";
  persist_outbox_entry(ctx_, almost);
  // The content is still the ordinary "hi", so it is the content type alone that keeps this record
  // out.
  OutboxRecord chunk = record(3, kNowMs, kNowMs);
  chunk.message.content_type = core::ContentType::FileChunk;
  persist_outbox_entry(ctx_, chunk);
  EXPECT_FALSE(stored(1));
  EXPECT_TRUE(stored(2));
  EXPECT_FALSE(stored(3));
}

TEST_F(OutboxRecords, ListingFailureIsTheOnlyError) {
  // A listing that reports NotFound counts as an empty store, while LoadFailed below is passed on
  // as an error.
  store_.fail(StoreOp::ListKeys, ProtocolStateError(ProtocolStateError::Kind::NotFound, "none"));
  std::uint64_t pool = 512;
  EXPECT_TRUE(restore_outbox_records(ctx_, pool, kLifetimeMs).has_value());
  store_.fail(StoreOp::ListKeys, ProtocolStateError(ProtocolStateError::Kind::LoadFailed, "disk gone"));
  auto failed = restore_outbox_records(ctx_, pool, kLifetimeMs);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display().rfind("Failed to list outbox entries: ", 0), 0u) << failed.error().display();
}

// A record that cannot be read this session stays; one that can never be
// read is reported to the host, never dropped silently.
TEST_F(OutboxRecords, UnreadableRecordsAreKeptOrReported) {
  persist_outbox_entry(ctx_, record(1, kNowMs, kNowMs));
  // This record opens but its message is a number, so it fails in parsing; the next one fails
  // already at opening. Both routes must end in an event.
  put_plain(id(2), "{\"message\":1}");
  store_.records[{"outbox", "not-a-message-id"}] = base::to_bytes("garbage that does not open");
  base::log::CaptureSink logs;
  std::uint64_t pool = 512;
  auto restored = restore(pool);
  EXPECT_EQ(restored.restored.size(), 1u);
  EXPECT_FALSE(stored(2));
  ASSERT_EQ(restored.events.size(), 2u);
  std::vector<std::string> lost;
  for (const auto& e : restored.events) {
    // A key that parses as a message id gives MessageFailed. For other keys no message can be
    // named, so the raw key travels in peer_id of a diagnostic event.
    if (auto* f = e.get<protocol::event::MessageFailed>()) {
      lost.push_back(f->message_id);
      EXPECT_EQ(f->reason, "Outbox entry could not be recovered from protocol-state storage");
    } else if (auto* d = e.get<protocol::event::ConvergenceDiag>()) {
      lost.push_back(d->peer_id);
      EXPECT_EQ(d->stage, "pending_state_lost");
    }
  }
  // The events follow key order: the id starts with "0" and so sorts before "not-a-message-id".
  EXPECT_EQ(lost, (std::vector<std::string>{id(2), "not-a-message-id"}));
  EXPECT_EQ(logs.with_message("Dropping corrupted outbox entry").size(), 1u);

  // Without the record key the sealed records stay for a later launch.
  ctx_.clear_record_key();
  // A missing key must not be mistaken for damage, or each restart without it would report healthy
  // messages as lost.
  auto later = restore(pool);
  EXPECT_TRUE(later.restored.empty());
  EXPECT_TRUE(later.events.empty());
  EXPECT_TRUE(stored(1));
}

TEST_F(OutboxRecords, LifetimeRulesDropRefreshOrKeep) {
  const std::int64_t seven_days = 604'800'000;
  struct Case {
    std::int64_t first_ago, last_ago;
    bool relay;
    bool survives, refreshed, failed_event;
  };
  // A relay-pushed entry ends at exactly seven days after its first send. Otherwise an entry is
  // dropped once the first send is 4 L old (14,400,000 ms) and the last is L old. At 14,399,999 ms
  // it stays and gets a new last send time, and at 10 ms it is left as it is.
  const Case cases[] = {
      {seven_days, 0, true, false, false, false},             // relay window closed exactly: no event
      {seven_days - 1000, 0, true, true, false, false},       // a second inside the window
      {4 * kLifetimeMs, kLifetimeMs, false, false, false, true},  // both lifetimes passed
      {4 * kLifetimeMs - 1, kLifetimeMs, false, true, true, false},  // first send too recent: a new lifetime
      {10, 10, false, true, false, false},
  };
  for (std::uint32_t i = 0; i < std::size(cases); ++i)
    persist_outbox_entry(ctx_, record(i + 1, kNowMs - cases[i].first_ago, kNowMs - cases[i].last_ago, cases[i].relay));
  std::uint64_t pool = 512;
  auto restored = restore(pool);
  // Maps each id to its position, since refreshed[k] belongs to restored[k] and dropped entries
  // shift the positions.
  std::map<std::string, std::size_t> at;
  for (std::size_t k = 0; k < restored.restored.size(); ++k) at[core::display_message_id(restored.restored[k].message.id)] = k;
  for (std::uint32_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto it = at.find(id(i + 1));
    EXPECT_EQ(it != at.end(), cases[i].survives);
    EXPECT_EQ(stored(i + 1), cases[i].survives);
    if (it != at.end()) {
      EXPECT_EQ(bool(restored.refreshed[it->second]), cases[i].refreshed);
      if (cases[i].refreshed) {
        EXPECT_EQ(restored.restored[it->second].last_sent_at, base::UtcDateTime::from_unix_ms(kNowMs));
      }
    }
  }
  // Cases 1 and 3 are both dropped, but just the third raises an event, because the first had been
  // handed to a relay.
  ASSERT_EQ(restored.events.size(), 1u);
  const auto* failed = restored.events[0].get<protocol::event::MessageFailed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message_id, id(3));
  EXPECT_EQ(failed->reason, "Outbox lifetime exceeded");
  EXPECT_EQ(failed->retry_count, 3u);
}

// Record 7 was last sent 900 ms ago and the others from 99 ms ago up to 401 ms ahead of the clock,
// so with 501 entries against a cap of 500 it is the one to go.
TEST_F(OutboxRecords, CapacityCutsTheOldestSendsAndBudgetStopsLeaveRecords) {
  for (std::uint32_t i = 1; i <= 501; ++i)
    persist_outbox_entry(ctx_, record(i, kNowMs - 1000, i == 7 ? kNowMs - 900 : kNowMs - 100 + i));
  std::uint64_t pool = 512;
  auto restored = restore(pool);
  EXPECT_EQ(restored.restored.size(), 500u);
  EXPECT_FALSE(stored(7));
  ASSERT_EQ(restored.events.size(), 1u);
  ASSERT_TRUE(restored.events[0].get<protocol::event::MessageFailed>());
  EXPECT_EQ(restored.events[0].get<protocol::event::MessageFailed>()->reason, "Outbox capacity exceeded");
  // The one deletion cost one unit: 512 becomes 511.
  EXPECT_EQ(pool, 511u);

  // An empty pool reads nothing and says so.
  base::log::CaptureSink logs;
  // The store still holds 500 good records here, so the empty result comes from the budget alone.
  std::uint64_t empty = 0;
  auto none = restore(empty);
  EXPECT_TRUE(none.restored.empty());
  EXPECT_EQ(logs.with_message("Outbox restore spent its delete budget; the remaining entries are left on disk and "
                              "restored on a later launch")
                .size(),
            1u);
}

// A relay-pushed entry is dropped by the lifetime rule too, but is then
// logged as a closed relay-push window and raises nothing.
TEST_F(OutboxRecords, ARelayPushedEntryPastItsLifetimeGoesWithoutAnEvent) {
  // These are the ages of the third lifetime case, far inside the seven-day window, with the relay
  // flag as the difference.
  persist_outbox_entry(ctx_, record(1, kNowMs - 4 * kLifetimeMs, kNowMs - kLifetimeMs, true));
  base::log::CaptureSink logs;
  std::uint64_t pool = 512;
  auto restored = restore(pool);
  EXPECT_TRUE(restored.restored.empty());
  EXPECT_TRUE(restored.events.empty());
  EXPECT_FALSE(stored(1));
  const auto dropped = logs.with_message("outbox_entry_dropped");
  ASSERT_EQ(dropped.size(), 1u);
  // field() gives a null pointer for a field that was not logged, so this is checked before the
  // value is read.
  ASSERT_NE(dropped[0].field("repair_action"), nullptr);
  EXPECT_EQ(*dropped[0].field("repair_action"), "relay_push_window_closed");
}

TEST_F(OutboxRecords, AListingOverTwoThousandKeysIgnoresTheTail) {
  for (std::uint32_t i = 1; i <= 2'001; ++i) persist_outbox_entry(ctx_, record(i, kNowMs - 10, kNowMs - 10));
  // Taken as a baseline so that loads made before the restore do not count.
  const int loads_before = store_.calls(StoreOp::Load);
  base::log::CaptureSink logs;
  std::uint64_t pool = 512;
  auto restored = restore(pool);
  // The keys list in id order, so the last is message 2,001: neither read nor deleted.
  EXPECT_EQ(store_.calls(StoreOp::Load) - loads_before, 2'000);
  EXPECT_TRUE(stored(2'001));
  // Of the 2,000 entries read, 1,500 are over the cap. That is more than the budget of 512, and
  // the returned list is held to 500 all the same.
  EXPECT_EQ(restored.restored.size(), 500u) << "then the capacity cut";
  const auto tail = logs.with_message("Outbox store listed more entries than any legitimate run can produce; ignoring the tail");
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(*tail[0].field("listed"), "2001");
  EXPECT_EQ(*tail[0].field("cap"), "2000");
}

}  // namespace
}  // namespace kestrane::persistence
