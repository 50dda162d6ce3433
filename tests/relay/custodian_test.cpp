/*
 * Drives the relay's custody of sealed frames from deposit to erasure, through a core fixture with
 * fake transports, stub sessions and an in-memory record store. A deposit passes a series of
 * refusal checks, may evict older frames, is written to the store and answered with a signed
 * receipt. Held frames are later queued toward neighbours, restored from the store after a launch,
 * or erased. Other tests cover receipts this node gets from custodians of its own messages. Most
 * checks read the shared counters, which add up over a test, so the order of deposits matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "mls/mls_manager.h"
#include "relay/custodian.h"
#include "relay/relay_module.h"
#include "relay/custody_receipt.h"
#include "protocol/protocol_fakes.h"
#include "persistence/persist_gate.h"
#include "testing/memory_stores.h"

namespace kestrane::relay {
namespace {

// The module runs over a core's context: the core's vocabulary is the tests' too.
using namespace ::kestrane::protocol;
namespace testing = ::kestrane::protocol::testing;

using testing::make_id;
using testing::user;

// Starts with the eleven-byte marker the sealed check looks for; the text after it is never
// decrypted in these tests.
constexpr const char* kSealed = "__MLS_ENC__ciphertext";

// Sessions as the custodian asks about them: who is confirmed, who takes
// receipts, and a signature that only marks the message.
class StubSessions : public testing::SessionsStub {
 public:
  bool session_confirmed(const std::string& peer) override { return confirmed.contains(peer); }
  bool advertises_custody_receipts(const std::string& peer) override {
    return receipt_peers.contains(peer);
  }
  std::expected<void, ProtocolError> sign_control_message(core::Message& m) override {
    // Fails before the metadata is touched, so a message that could not be signed carries no
    // signature.
    if (fail_sign) return std::unexpected(ProtocolError::internal("no key"));
    m.metadata["__ctrl_sig"] = "sig";
    return {};
  }
  // Dave alone is confirmed and takes receipts by default. Other names count as strangers until a
  // test adds them, and strangers get the smaller stranger limits.
  std::set<std::string> confirmed{"dave"};
  std::set<std::string> receipt_peers{"dave"};
  bool fail_sign = false;
};

// The limits are small enough to reach with a few frames: two per confirmed depositor, three in
// the whole store and one for a stranger. The byte limits are far above the size of the sample
// frames, so entry counts decide unless a test enlarges the content.
ProtocolConfig custody_config() {
  ProtocolConfig c = testing::valid_config();
  c.user_id = "relay";
  c.custody.enabled = true;
  c.custody.max_entries_per_depositor = 2;
  c.custody.max_bytes_per_depositor = 70'000;
  c.custody.max_entries = 3;
  c.custody.max_bytes = 200'000;
  c.custody.stranger_max_entries = 1;
  c.custody.stranger_max_bytes = 65'536;
  return c;
}

// A sealed frame from `from` to `to` as relay admission queues it.
router::RelayQueueEntry frame(std::uint32_t n, std::string from = "dave", std::string to = "bob") {
  core::Message m = testing::make_message(n, to);
  m.sender = user(from);
  m.content = kSealed;
  // The sender and the previous hop are the same name, which marks the frame as coming straight
  // from its depositor. Changing one of them alone leads to the not_depositor refusal.
  return router::RelayQueueEntry{std::move(m), {}, from, std::string(kDataCustodyClass), std::nullopt, 0};
}

struct CustodyFixture : ::testing::Test {
  explicit CustodyFixture(ProtocolConfig c = custody_config()) : f(std::move(c), {sessions}) {
    f.core->owners().installation.set_protocol_state_store(store, RecordKey{});
    // The lock holds no manager. Installing it is enough for receipts to go out, because the stub
    // sessions do the signing; CustodyReceiptWithoutMls shows the result when it is left out.
    f.core->owners().installation.install_mls(std::make_shared<MlsLock>(std::unique_ptr<mls::MlsManager>()));
    // These are the link peers that a receipt or a redelivery can reach. Frank, carol and yann are
    // absent from the list, so redelivery toward yann queues nothing.
    f.factory.transports->links = {LinkNeighbor{"dave", -60, TransportType::Ble},
                                   LinkNeighbor{"bob", std::nullopt, TransportType::Ble},
                                   LinkNeighbor{"erin", std::nullopt, TransportType::WifiDirect}};
  }
  CustodyStore& custody() { return f.relay_module->custody(); }
  const CustodyCounters& counters() { return custody().counters(); }
  void record_receipt(const std::string& custodian, std::string_view body, std::uint64_t timestamp_ms) {
    f.relay_module->record_custody_receipt(custodian, body, timestamp_ms);
  }
  // Looks at the persisted record, while custody().holds looks at memory; tests use both to show
  // that the two change together.
  bool stored(std::uint32_t n) {
    return store->records.contains({std::string(kCustodyEntriesKeyType), core::display_message_id(make_id(n))});
  }

  // Must stay declared before f, because members are initialised in declaration order and f is
  // built from this pointer.
  std::shared_ptr<StubSessions> sessions = std::make_shared<StubSessions>();
  testing::CoreFixture f;
  std::shared_ptr<::kestrane::testing::MemoryProtocolStateStore> store =
      std::make_shared<::kestrane::testing::MemoryProtocolStateStore>();
};

TEST_F(CustodyFixture, RefusalsAreTestedInOrderAndCounted) {
  struct Case {
    const char* name;
    std::function<void(router::RelayQueueEntry&)> shape;
    // A pointer to member lets one loop read a different counter for each row.
    std::uint64_t CustodyCounters::*counter;
    const char* code;
  };
  // Each row starts from an acceptable frame and spoils one thing. The ten-byte content is the
  // marker without its last underscore, so it is treated like plain text.
  const std::vector<Case> cases = {
      {"no class", [](auto& e) { e.custody_class.reset(); }, &CustodyCounters::refused_no_request, "no_request"},
      {"other class", [](auto& e) { e.custody_class = "bulk"; }, &CustodyCounters::refused_unknown_class,
       "unknown_class"},
      {"ten bytes", [](auto& e) { e.message.content = "__MLS_ENC_"; }, &CustodyCounters::refused_not_sealed,
       "not_sealed"},
      {"plain", [](auto& e) { e.message.content = "hello there"; }, &CustodyCounters::refused_not_sealed,
       "not_sealed"},
      {"no hop", [](auto& e) { e.previous_hop.reset(); }, &CustodyCounters::refused_unproven_peer, "unproven_peer"},
      {"relayed by another", [](auto& e) { e.previous_hop = "erin"; }, &CustodyCounters::refused_not_depositor,
       "not_depositor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    router::RelayQueueEntry e = frame(1);
    c.shape(e);
    // Taken anew for each row, since the two not_sealed rows raise the same counter.
    const std::uint64_t before = counters().*c.counter;
    base::log::CaptureSink capture;
    f.relay_module->deposit_into_custody(std::move(e));
    EXPECT_EQ(counters().*c.counter, before + 1);
    auto logs = capture.with_message("Frame abandoned at the drop point and not taken into custody");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(*logs[0].field("reason"), c.code);
  }
  EXPECT_TRUE(custody().empty());
  EXPECT_EQ(counters().accepted, 0u);
}

// The marker with nothing after it is accepted: the check looks at the prefix and does not ask for
// a body.
TEST_F(CustodyFixture, ExactlyElevenBytesOfMarkerIsSealed) {
  router::RelayQueueEntry e = frame(1);
  e.message.content = "__MLS_ENC__";
  f.relay_module->deposit_into_custody(std::move(e));
  EXPECT_EQ(counters().accepted, 1u);
}

TEST(CustodyGate, DisabledAndStrangerAndBattery) {
  ProtocolConfig off = custody_config();
  off.custody.enabled = false;
  // Built without the fixture's store or sessions; the switch alone decides this refusal.
  testing::CoreFixture a(off);
  a.relay_module->deposit_into_custody(frame(1));
  EXPECT_EQ(a.relay_module->custody().counters().refused_disabled, 1u);

  // Strangers are refused before the battery is looked at.
  ProtocolConfig no_strangers = custody_config();
  no_strangers.custody.stranger_max_entries = 0;
  no_strangers.custody.stranger_max_bytes = 0;
  testing::CoreFixture b(no_strangers);
  // Both refusal reasons hold for this frame: strangers have no allowance and the battery is at 5.
  // Only the stranger counter moves, which fixes the order of the two checks.
  b.add_transport(TransportType::Ble).metrics_value.battery_level = 5;
  b.relay_module->deposit_into_custody(frame(1, "carol"));
  EXPECT_EQ(b.relay_module->custody().counters().refused_stranger, 1u);
  EXPECT_EQ(b.relay_module->custody().counters().refused_battery, 0u);

  // With the stranger allowance back at one entry, the same frame gets past the stranger check and
  // is stopped by the battery.
  testing::CoreFixture c(custody_config());
  c.add_transport(TransportType::Ble).metrics_value.battery_level = 5;
  c.relay_module->deposit_into_custody(frame(1, "carol"));
  EXPECT_EQ(c.relay_module->custody().counters().refused_battery, 1u);
}

TEST_F(CustodyFixture, AcceptanceStoresTheRecordAndSendsASignedReceipt) {
  base::log::CaptureSink capture;
  f.relay_module->deposit_into_custody(frame(1));
  ASSERT_TRUE(custody().holds(make_id(1)));
  EXPECT_EQ(counters().accepted, 1u);
  EXPECT_TRUE(stored(1));

  const auto& sends = f.factory.transports->link_sends;
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].first, "dave");
  const core::Message& receipt = sends[0].second;
  EXPECT_EQ(receipt.priority, core::MessagePriority::Low);
  EXPECT_EQ(receipt.metadata.at("__ctrl_sig"), "sig");
  // The hold of 21600000 ms is six hours (6 × 60 × 60 × 1000). The test config does not set it, so
  // changing the default hold changes this text.
  EXPECT_EQ(receipt.content, "__CUSTODY_RECEIPT__{\"v\":1,\"id\":\"" + core::display_message_id(make_id(1)) +
                                 "\",\"hold_ms\":21600000}");
  EXPECT_EQ(counters().receipts_sent, 1u);
  EXPECT_TRUE(f.relay_module->relay_state().seen().contains(core::display_message_id(receipt.id)));
  auto logs = capture.with_message("Took a frame into custody");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(*logs[0].field("evicted"), "0");

  // A second deposit of the same frame is absorbed: no receipt, copy unchanged.
  router::RelayQueueEntry again = frame(1);
  again.message.content = "__MLS_ENC__other";
  f.relay_module->deposit_into_custody(std::move(again));
  EXPECT_EQ(counters().absorbed, 1u);
  EXPECT_EQ(custody().find(make_id(1))->message.content, kSealed);
  EXPECT_EQ(sends.size(), 1u);
}

TEST_F(CustodyFixture, ReceiptsWithheldOrDropped) {
  // Three separate causes follow, each raising receipts_not_sent by one: the peer does not take
  // receipts, signing fails, and the link send fails.
  sessions->receipt_peers.clear();
  f.relay_module->deposit_into_custody(frame(1));
  EXPECT_EQ(counters().receipts_not_sent, 1u);

  sessions->receipt_peers = {"dave"};
  sessions->fail_sign = true;
  f.relay_module->deposit_into_custody(frame(2));
  EXPECT_EQ(counters().receipts_not_sent, 2u);

  sessions->fail_sign = false;
  f.factory.transports->failing_links = {"dave"};
  base::log::CaptureSink capture;
  // This third frame exceeds dave's limit of two, so his oldest is evicted. The accepted counter
  // adds up admissions and still reaches 3.
  f.relay_module->deposit_into_custody(frame(3));
  EXPECT_EQ(counters().receipts_not_sent, 3u);
  EXPECT_EQ(capture.with_message("Dropped a custody receipt: the arrival link is gone").size(), 1u);
  EXPECT_EQ(counters().accepted, 3u);  // the frames stay held regardless
  EXPECT_EQ(counters().receipts_sent, 0u);
}

// Sessions, link and depositor are all in order here, so the missing MLS installation is what
// withholds the receipt. No record store is set either, and the frame is still accepted.
TEST(CustodyReceiptWithoutMls, CountsItNotSent) {
  auto sessions = std::make_shared<StubSessions>();
  testing::CoreFixture f(custody_config(), {sessions});
  f.factory.transports->links = {LinkNeighbor{"dave", std::nullopt, TransportType::Ble}};
  f.relay_module->deposit_into_custody(frame(1));
  EXPECT_EQ(f.relay_module->custody().counters().accepted, 1u);
  EXPECT_EQ(f.relay_module->custody().counters().receipts_not_sent, 1u);
  EXPECT_TRUE(f.factory.transports->link_sends.empty());
}

TEST_F(CustodyFixture, DepositorQuotaEvictsItsOwnOldestFrame) {
  // Frames 1 and 3 are dave's and frame 2 is erin's, which fills the store at three. Frame 4 must
  // push out dave's frame 1 and not touch erin's, although both limits are reached.
  f.relay_module->deposit_into_custody(frame(1));
  f.relay_module->deposit_into_custody(frame(2, "erin"));
  f.relay_module->deposit_into_custody(frame(3));
  base::log::CaptureSink capture;
  f.relay_module->deposit_into_custody(frame(4));  // dave holds 2 already: his oldest goes
  EXPECT_FALSE(custody().holds(make_id(1)));
  EXPECT_FALSE(stored(1));
  EXPECT_TRUE(custody().holds(make_id(2)));
  EXPECT_TRUE(custody().holds(make_id(4)));
  EXPECT_EQ(counters().evicted, 1u);
  EXPECT_EQ(*capture.with_message("Took a frame into custody")[0].field("evicted"), "1");

  // The store-wide limit (3) takes the oldest frame of anyone: erin's.
  sessions->confirmed.insert("frank");
  f.relay_module->deposit_into_custody(frame(5, "frank"));
  EXPECT_FALSE(custody().holds(make_id(2)));
  EXPECT_EQ(custody().stats().held_entries, 3u);
}

TEST(CustodyQuota, RefuseWhenFullAndOversizedFrames) {
  ProtocolConfig c = custody_config();
  c.custody.refuse_when_full = true;
  testing::CoreFixture f(c, {std::make_shared<StubSessions>()});
  f.relay_module->deposit_into_custody(frame(1));
  f.relay_module->deposit_into_custody(frame(2));
  f.relay_module->deposit_into_custody(frame(3));
  // The third frame is turned away instead of replacing frame 1, so the evicted counter stays at
  // zero.
  EXPECT_EQ(f.relay_module->custody().counters().refused_depositor_full, 1u);
  EXPECT_EQ(f.relay_module->custody().counters().evicted, 0u);

  // Larger than the depositor's byte limit on its own: refused at once.
  router::RelayQueueEntry big = frame(4, "erin");
  // The content is 70,000 bytes plus the sealed prefix, which is over both the confirmed and the
  // stranger byte limit.
  big.message.content = std::string(kSealed) + std::string(70'000, 'x');
  f.relay_module->deposit_into_custody(std::move(big));
  EXPECT_EQ(f.relay_module->custody().counters().refused_depositor_full, 2u);
}

TEST_F(CustodyFixture, RecordingReceipts) {
  const std::string id = core::display_message_id(make_id(7));
  // A receipt is recorded for a message that is still in the outbox, so message 7 has to be
  // admitted first.
  f.core->owners().send_road.outbox().admit(delivery::OutboxEntry{testing::make_message(7), 1, 0, 0, std::nullopt, false});
  const std::int64_t now = f.env->wall_clock_ms();
  struct Case {
    std::string body;
    const char* error;  // nullptr: refused silently
  };
  // In order: an unsupported version, a version given as text, a missing hold, a body that is not
  // JSON, an empty id, and an id that does not parse. The last is counted as refused but logs
  // nothing.
  const std::vector<Case> refused = {
      {"{\"v\":2,\"id\":\"" + id + "\",\"hold_ms\":5}", "UnknownVersion"},
      {"{\"v\":\"1\",\"id\":\"" + id + "\",\"hold_ms\":5}", "Malformed"},
      {"{\"v\":1,\"id\":\"" + id + "\"}", "Malformed"},
      {"not json", "Malformed"},
      {"{\"v\":1,\"id\":\"\",\"hold_ms\":5}", "EmptyId"},
      {"{\"v\":1,\"id\":\"nope\",\"hold_ms\":5}", nullptr},
  };
  std::uint64_t expected_refused = 0;
  for (const Case& c : refused) {
    SCOPED_TRACE(c.body);
    base::log::CaptureSink capture;
    record_receipt("erin", c.body, static_cast<std::uint64_t>(now));
    EXPECT_EQ(counters().receipts_refused, ++expected_refused);
    auto logs = capture.with_message("Refused a malformed custody receipt");
    if (c.error) {
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_EQ(*logs[0].field("error"), c.error);
    } else {
      EXPECT_TRUE(capture.records().empty());
    }
  }

  base::log::CaptureSink capture;
  // Well formed, but message 8 was not admitted to the outbox. It is logged and leaves
  // receipts_recorded alone, which is why that counter reads 2 further down.
  record_receipt("erin",
                         "{\"v\":1,\"id\":\"" + core::display_message_id(make_id(8)) + "\",\"hold_ms\":5}",
                         static_cast<std::uint64_t>(now));
  EXPECT_EQ(capture.with_message("Custody receipt names nothing in the outbox").size(), 1u);

  // A hold beyond the outbox lifetime is cut to it; a future stamp starts now.
  const std::int64_t lifetime = f.core->owners().config.retry.outbox_max_lifetime_ms;
  // The stamp lies 1,000,000 ms ahead, so the hold starts at now, and its length is cut to the
  // outbox lifetime, giving now + lifetime. The members also come in another order, which must not
  // matter.
  record_receipt("erin", "{\"hold_ms\":99999999999999,\"id\":\"" + id + "\",\"v\":1}",
                         static_cast<std::uint64_t>(now + 1'000'000));
  EXPECT_EQ(f.relay_module->custody_holders().hold_until(make_id(7), "erin"), now + lifetime);
  // A second receipt replaces the first, even when earlier.
  record_receipt("erin", "{\"v\":1,\"id\":\"" + id + "\",\"hold_ms\":10}",
                         static_cast<std::uint64_t>(now - 5));
  // The stamp is in the past and is kept: now - 5 plus a hold of 10 gives now + 5. The newest
  // receipt wins, not the longest hold.
  EXPECT_EQ(f.relay_module->custody_holders().hold_until(make_id(7), "erin"), now + 5);
  EXPECT_EQ(counters().receipts_recorded, 2u);
  // A stamp near the top saturates.
  record_receipt("zed", "{\"v\":1,\"id\":\"" + id + "\",\"hold_ms\":10}",
                         std::numeric_limits<std::uint64_t>::max());
  // The largest 64-bit stamp counts as a future one, so the hold runs from now and ends at now +
  // 10 with no overflow.
  EXPECT_EQ(f.relay_module->custody_holders().hold_until(make_id(7), "zed"), now + 10);
}

TEST(CustodyHolderTable, SixtyFifthCustodianDisplacesTheEarliestAndPruneEnds) {
  CustodyHolders h;
  // Holds end at 1000 for c0 up to 1063 for c63, so c0 is the earliest and makes room for the 65th
  // custodian.
  for (int i = 0; i < 64; ++i) h.record(make_id(1), "c" + std::to_string(i), 1000 + i);
  h.record(make_id(1), "late", 5000);
  EXPECT_EQ(h.custodians_of(make_id(1)), 64u);
  EXPECT_FALSE(h.hold_until(make_id(1), "c0"));
  EXPECT_TRUE(h.hold_until(make_id(1), "late"));
  // A hold that ends exactly at the prune time is dropped, so even the entry ending at 5000 goes.
  h.prune(5000);
  EXPECT_EQ(h.size(), 0u);
}

// ---- restore, expiry, redelivery, erase ---------------------------------

std::string record_json(std::uint32_t n, std::int64_t accepted_at, std::string depositor = "dave") {
  core::Message m = frame(n, depositor).message;
  // The version 1 and the class "data" make a record that restore accepts; tests spoil the text
  // afterwards.
  return CustodyRecord{1, std::move(depositor), m, static_cast<std::uint64_t>(accepted_at), "data"}.to_json();
}

struct RestoreFixture : CustodyFixture {
  // Takes the key apart from the JSON, so a record can be filed under an id that is not its own. A
  // failed ASSERT returns from this helper but does not stop the calling test.
  void put(const std::string& key, const std::string& json) {
    const std::string sealed_id = key;
    auto ctx = f.core->owners().installation.persist_context();
    // Stored through the same gate as a deposit, so the record is sealed.
    ASSERT_TRUE(persistence::persist_protocol_state_record(ctx, *store, kCustodyEntriesKeyType, sealed_id,
                                                           base::as_bytes(json)));
  }
  void put(std::uint32_t n, const std::string& json) { put(core::display_message_id(make_id(n)), json); }
};

TEST_F(RestoreFixture, RestoreSortsJudgesAndDropsBadRecords) {
  const std::int64_t now = f.env->wall_clock_ms();
  const std::int64_t hold = custody().hold_ms();
  put(1, record_json(1, now - hold));      // exactly the hold: restored
  put(2, record_json(2, now - hold - 1));  // a millisecond older: expired
  put(3, "{not json");
  std::string v2 = record_json(4, now);
  // The replaced text, "version":1 with its quotes, is 11 characters long. This relies on the JSON
  // being written without spaces around the colon.
  v2.replace(v2.find("\"version\":1"), 11, "\"version\":2");
  put(4, v2);
  put(5, record_json(6, now));  // filed under another id
  put(7, record_json(7, now - 10));

  // Four records have to be deleted below, so a budget of 100 never limits this test.
  std::uint64_t counter = 100;
  auto budget = persistence::DeleteBudget::from_counter(counter);
  base::log::CaptureSink capture;
  f.relay_module->restore_custody_records(&budget);
  EXPECT_TRUE(custody().holds(make_id(1)));
  EXPECT_TRUE(custody().holds(make_id(7)));
  EXPECT_EQ(custody().stats().held_entries, 2u);
  // Record 1 was accepted a full hold ago and record 7 only 10 ms ago, so restore must order by
  // the stored acceptance time.
  EXPECT_EQ(custody().held_in_order().front(), make_id(1));  // oldest first
  for (std::uint32_t n : {2u, 3u, 4u, 5u}) EXPECT_FALSE(stored(n)) << n;
  EXPECT_EQ(capture.with_message("Dropping a corrupted custody record").size(), 1u);
  EXPECT_EQ(capture.with_message("Dropping a custody record of an unknown version").size(), 1u);
  EXPECT_EQ(capture.with_message("Dropping a custody record filed under another id").size(), 1u);
  auto summary = capture.with_message("Restored custody records");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(*summary[0].field("restored"), "2");
  EXPECT_EQ(*summary[0].field("expired"), "1");
  EXPECT_EQ(*summary[0].field("deferred"), "0");
  EXPECT_EQ(counters().accepted, 0u);  // restored frames were not accepted now

  // A second restore leaves the held frames and their records alone.
  f.relay_module->restore_custody_records(&budget);
  EXPECT_EQ(custody().stats().held_entries, 2u);
  EXPECT_TRUE(stored(1));
  EXPECT_TRUE(stored(7));
}

TEST_F(RestoreFixture, ExhaustedDeleteBudgetLeavesRecordsStored) {
  const std::int64_t now = f.env->wall_clock_ms();
  put(3, "{not json");
  put(2, record_json(2, now - custody().hold_ms() - 1));
  // With a budget of zero, neither the corrupted nor the expired record may be deleted, and
  // neither is held.
  std::uint64_t counter = 0;
  auto budget = persistence::DeleteBudget::from_counter(counter);
  base::log::CaptureSink capture;
  f.relay_module->restore_custody_records(&budget);
  EXPECT_TRUE(stored(2));
  EXPECT_TRUE(stored(3));
  // Two records stay in the store but deferred reads 1, so the field is not a count of all records
  // left behind.
  EXPECT_EQ(*capture.with_message("Restored custody records")[0].field("deferred"), "1");
}

TEST_F(RestoreFixture, QuotasKeepTheOldestAndTheScanIsBounded) {
  const std::int64_t now = f.env->wall_clock_ms();
  // Entry limit at restore: max(2, 1) per depositor; the store holds 3.
  put(1, record_json(1, now - 30));
  put(2, record_json(2, now - 20));
  put(3, record_json(3, now - 10));
  // Restore keeps the two oldest of dave's three frames and deletes the newest, the opposite of a
  // live deposit, which evicts the oldest. A null budget does not prevent the deletion.
  f.relay_module->restore_custody_records(nullptr);
  EXPECT_TRUE(custody().holds(make_id(1)));
  EXPECT_TRUE(custody().holds(make_id(2)));
  EXPECT_FALSE(custody().holds(make_id(3)));
  EXPECT_FALSE(stored(3));
}

TEST(CustodyRestoreDisabled, ErasesWhatAnEarlierRunLeft) {
  ProtocolConfig c = custody_config();
  c.custody.enabled = false;
  testing::CoreFixture f(c);
  auto store = std::make_shared<::kestrane::testing::MemoryProtocolStateStore>();
  f.core->owners().installation.set_protocol_state_store(store, RecordKey{});
  // The values are empty and could not be read as records; erasing goes by the key type and does
  // not need their content.
  store->records[{"custody_entries", "a"}] = {};
  store->records[{"custody_entries", "b"}] = {};
  // One delete is allowed for two records, so one is erased and the other is reported as deferred.
  std::uint64_t counter = 1;
  auto budget = persistence::DeleteBudget::from_counter(counter);
  base::log::CaptureSink capture;
  f.relay_module->restore_custody_records(&budget);
  EXPECT_EQ(store->records.size(), 1u);
  auto logs = capture.with_message("Erased custody records left by a launch with custody enabled");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(*logs[0].field("erased"), "1");
  EXPECT_EQ(*logs[0].field("deferred"), "1");
}

TEST_F(CustodyFixture, RedeliveryQueuesEligibleFramesTowardANeighbor) {
  f.relay_module->deposit_into_custody(frame(1, "dave", "bob"));
  f.relay_module->deposit_into_custody(frame(2, "dave", "zoe"));
  // Confirming bob lets his own deposit in under the confirmed limits.
  sessions->confirmed.insert("bob");
  f.relay_module->deposit_into_custody(frame(3, "bob", "zoe"));  // bob's own frame is never offered to him
  // Frame 1 is addressed to bob and frame 2 is for zoe but may travel through him, so both are
  // queued, the recipient's own frame first.
  f.relay_module->queue_custody_redeliveries("bob");
  auto& queue = f.relay_module->relay_state().queue();
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].message.id, make_id(1));
  EXPECT_EQ(queue[0].redelivery_target, "bob");
  EXPECT_EQ(custody().find(make_id(1))->queued_toward, "bob");

  // Already queued: not again until that attempt ends.
  f.relay_module->queue_custody_redeliveries("bob");
  EXPECT_EQ(queue.size(), 2u);

  // Offered to bob already: not to bob again, unless he is the recipient.
  f.relay_module->custody().release_custody_redelivery(queue[1].message.id);
  queue.pop_back();
  f.relay_module->queue_custody_redeliveries("bob");
  // Frame 1 remains from the first call. Frame 2 is free again but was already offered to bob, so
  // it is not added.
  EXPECT_EQ(queue.size(), 1u);

  f.relay_module->custody_redelivered(make_id(1));
  EXPECT_FALSE(custody().holds(make_id(1)));
  EXPECT_FALSE(stored(1));
  // Handing a frame to another carrier has its own counter and does not count as a delivery.
  f.relay_module->custody().custody_handed_on(make_id(2));
  EXPECT_EQ(counters().delivered, 1u);
  EXPECT_EQ(counters().handed_on, 1u);
  f.relay_module->custody_redelivered(make_id(1));  // gone: counts nothing
  EXPECT_EQ(counters().delivered, 1u);

  // Not a link peer: nothing.
  queue.clear();
  // Frame 3 is still held, so the queue stays empty because yann has no link and not for want of
  // frames.
  f.relay_module->queue_custody_redeliveries("yann");
  EXPECT_TRUE(queue.empty());
}

TEST_F(CustodyFixture, DiscoveryOfTheRecipientQueuesItsHeldFrameUnlessBlocked) {
  f.relay_module->deposit_into_custody(frame(1, "dave", "bob"));
  // The block is checked at discovery. The attempt while blocked must leave the frame unmarked, or
  // the discovery after unblocking would queue nothing.
  f.core->owners().peers.block("bob");
  f.core->owners().edges.neighbor_discovered("bob", std::nullopt);
  EXPECT_TRUE(f.relay_module->relay_state().queue().empty());
  f.core->owners().peers.unblock("bob");
  f.core->owners().edges.neighbor_discovered("bob", std::nullopt);
  ASSERT_EQ(f.relay_module->relay_state().queue().size(), 1u);
  EXPECT_EQ(f.relay_module->relay_state().queue()[0].redelivery_target, "bob");
}

TEST_F(CustodyFixture, RecipientIsOfferedEvenAfterSixtyFourOthers) {
  f.relay_module->deposit_into_custody(frame(1, "dave", "bob"));
  CustodyEntry* e = custody().find(make_id(1));
  // Fills the list of peers already offered the frame to 64 names. Erin is not among them and is
  // still passed over, while the recipient is exempt from the limit.
  for (int i = 0; i < 64; ++i) e->offered_to.insert("n" + std::to_string(i));
  f.relay_module->queue_custody_redeliveries("erin");
  EXPECT_TRUE(f.relay_module->relay_state().queue().empty());
  f.relay_module->queue_custody_redeliveries("bob");
  EXPECT_EQ(f.relay_module->relay_state().queue().size(), 1u);
}

TEST_F(CustodyFixture, EraseKeepsGoingAfterAFailedDeleteAndZeroesEverything) {
  f.relay_module->deposit_into_custody(frame(1));
  f.relay_module->deposit_into_custody(frame(2, "erin"));
  store->records[{"custody_entries", "left-by-an-earlier-run"}] = {};
  f.relay_module->custody_holders().record(make_id(9), "erin", f.env->wall_clock_ms() + 1000);
  f.relay_module->relay_state().queue().push_back(frame(3));
  // Both held frames are for bob, so two redelivery entries join the ordinary one and the queue
  // holds three.
  f.relay_module->queue_custody_redeliveries("bob");
  ASSERT_EQ(f.relay_module->relay_state().queue().size(), 3u);

  // The armed failure hits one delete. Erasing carries on and empties the store, yet the call
  // still returns the error, so an error here does not mean that records remain.
  store->fail(::kestrane::testing::StoreOp::Remove,
              ProtocolStateError(ProtocolStateError::Kind::DeleteFailed, "disk gone"));
  auto r = f.relay_module->erase_custody();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "failed to delete every custody record: " +
                                     ProtocolStateError(ProtocolStateError::Kind::DeleteFailed, "disk gone").display());
  EXPECT_EQ(store->records.size(), 0u);  // the listing pass removed the rest
  EXPECT_EQ(custody().stats(), CustodyStats{});
  EXPECT_EQ(custody().stats().fields(), std::vector<std::uint64_t>(22, 0));
  EXPECT_EQ(f.relay_module->custody_holders().size(), 0u);
  // Entries with a redelivery target belong to custody and are removed with it.
  ASSERT_EQ(f.relay_module->relay_state().queue().size(), 1u);  // the ordinary relay entry stays
  EXPECT_FALSE(f.relay_module->relay_state().queue()[0].redelivery_target);

  // Erasing again with nothing left succeeds, so a caller can repeat the call after a failure.
  EXPECT_TRUE(f.relay_module->erase_custody());
}

}  // namespace
}  // namespace kestrane::relay
