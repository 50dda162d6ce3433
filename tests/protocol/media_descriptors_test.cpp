/*
 * Tests the stored form of a media transfer descriptor and the restore that rebuilds the in-memory
 * table from the state store. A fixture seeds records into a memory store under a fixed clock,
 * runs restore with a chosen delete budget, and the tests then compare the table, the store and
 * the captured log. Seeding has to come before restore, and a log sink has to exist before the
 * call whose messages it checks. The last test goes through two cores that share their stores.
 */
#include "protocol/media_descriptors.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "persistence/media_descriptor_records.h"
#include "persistence/persist_gate.h"
#include "protocol/state_restore.h"
#include "protocol_api/event/file_events.h"
#include "protocol_fakes.h"
#include "testing/memory_stores.h"

namespace kestrane::protocol {
namespace {

constexpr std::int64_t kMediaNowMs = 1'800'000'000'000;
// One hour. Against kMediaNowMs the expiry edge falls at 1,799,996,400,000 ms.
constexpr std::uint64_t kMediaLifetimeMs = 3'600'000;

// Leaves data_purpose and app_id unset, so the JSON of the result holds the seven required members
// and no optional one.
MediaTransferDescriptor media_descriptor_at(std::string file_id, std::int64_t queued_ms) {
  MediaTransferDescriptor d;
  d.file_id = std::move(file_id);
  d.recipient = "bob";
  d.file_name = "a.jpg";
  d.file_size = 10;
  d.file_checksum = "c0ffee";
  d.content_type = core::ContentType::Image;
  d.queued_at = base::UtcDateTime::from_unix_ms(queued_ms);
  return d;
}

struct MediaCore {
  // The body can use store although it is declared after f, because the member initialisers have
  // finished by then.
  MediaCore() : f(config()) {
    f.env->set_wall_clock_ms(kMediaNowMs);
    f.core->owners().installation.set_protocol_state_store(store, RecordKey{});
  }
  static ProtocolConfig config() {
    ProtocolConfig c = testing::valid_config();
    c.retry.outbox_max_lifetime_ms = kMediaLifetimeMs;
    return c;
  }
  void put(const std::string& key, const std::string& json) {
    // ASSERT_TRUE returns from this helper alone: a failed write marks the test as failed, yet the
    // caller runs on.
    ASSERT_TRUE(persistence::persist_protocol_state_record(f.core->owners().installation.persist_context(), *store, "media_descriptors", key,
                                                           base::as_bytes(json)));
  }
  bool stored(const std::string& key) const { return store->records.contains({"media_descriptors", key}); }
  std::expected<void, ProtocolError> restore(std::uint64_t counter = 512) {
    // The budget draws on pool itself, so after the call pool holds what is left of counter and a
    // test can tell how many deletes were spent.
    pool = counter;
    auto share = persistence::DeleteBudget::from_counter(pool);
    return f.core->owners().media.restore(share);
  }
  std::map<std::string, MediaTransferDescriptor>& table() {
    return f.core->owners().media.table();
  }

  testing::CoreFixture f;
  std::shared_ptr<kestrane::testing::MemoryProtocolStateStore> store =
      std::make_shared<kestrane::testing::MemoryProtocolStateStore>();
  std::uint64_t pool = 0;
};

TEST(MediaDescriptorRecord, OptionalMembersAndLenientContentType) {
  const MediaTransferDescriptor d = media_descriptor_at("f1", 1'700'000'000'000);
  const std::string json = d.to_json();
  // Compared as exact text, because a round trip alone would still pass if a member were renamed
  // in both directions.
  EXPECT_EQ(json,
            "{\"file_id\":\"f1\",\"recipient\":\"bob\",\"file_name\":\"a.jpg\",\"file_size\":10,\"file_checksum\":"
            "\"c0ffee\",\"content_type\":\"image\",\"queued_at\":\"2023-11-14T22:13:20Z\"}");
  EXPECT_EQ(MediaTransferDescriptor::from_json(json).value(), d);

  MediaTransferDescriptor full = d;
  full.data_purpose = core::DataPurpose{core::DataPurpose::Snapshot{"doc"}};
  full.app_id = "app";
  EXPECT_EQ(MediaTransferDescriptor::from_json(full.to_json()).value(), full);

  struct Case {
    const char* text;
    bool ok;
    core::ContentType type;
  };
  // The first two rows use the array form, with values in member order: an unknown content type
  // reads as File, and a time may have a space for the T and an offset. The refused rows lack
  // queued_at, lack file_checksum, repeat file_id, give content_type as a number, or carry text
  // after the closing bracket.
  const Case cases[] = {
      {R"(["f","bob","a",1,"c","sticker","2023-11-14T22:13:20Z"])", true, core::ContentType::File},
      {R"(["f","bob","a",1,"c","video","2023-11-14 22:13:20+01:00",null])", true, core::ContentType::Video},
      {R"(["f","bob","a",1,"c","video"])", false, {}},
      {R"({"file_id":"f","recipient":"bob","file_name":"a","file_size":1,"content_type":"text","queued_at":"2023-11-14T22:13:20Z"})",
       false, {}},
      {R"({"file_id":"f","file_id":"g","recipient":"bob","file_name":"a","file_size":1,"file_checksum":"c","content_type":"text","queued_at":"2023-11-14T22:13:20Z"})",
       false, {}},
      {R"(["f","bob","a",1,"c",7,"2023-11-14T22:13:20Z"])", false, {}},
      {R"(["f","bob","a",1,"c","text","2023-11-14T22:13:20Z"] x)", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = MediaTransferDescriptor::from_json(c.text);
    ASSERT_EQ(read.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(read->content_type, c.type);
    }
  }
}

TEST(MediaDescriptorRestore, DropsCorruptAndExpiredAndKeysByFileId) {
  MediaCore m;
  // A record exactly as old as the lifetime is expired: queued at cutoff it goes, one millisecond
  // later it stays.
  const std::int64_t cutoff = kMediaNowMs - static_cast<std::int64_t>(kMediaLifetimeMs);
  m.put("expired", media_descriptor_at("expired", cutoff).to_json());
  m.put("young", media_descriptor_at("young", cutoff + 1).to_json());
  // Stored under K but naming file F, which tells the two possible table keys apart.
  m.put("K", media_descriptor_at("F", kMediaNowMs).to_json());
  m.put("corrupt", "{");
  base::log::CaptureSink logs;
  ASSERT_TRUE(m.restore());
  EXPECT_FALSE(m.stored("expired"));
  EXPECT_FALSE(m.stored("corrupt"));
  EXPECT_TRUE(m.stored("young"));
  EXPECT_TRUE(m.table().contains("young"));
  EXPECT_TRUE(m.table().contains("F"));
  EXPECT_FALSE(m.table().contains("K"));
  EXPECT_EQ(m.table().size(), 2u);
  EXPECT_EQ(logs.with_message("Dropping corrupted media descriptor").size(), 1u);
  auto restored = logs.with_message("Restored media transfer descriptors from storage");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(*restored[0].field("count"), "2");
}

// 20 kept: the 16 newest stay, equal times keep their listing order.
TEST(MediaDescriptorRestore, KeepsTheSixteenNewest) {
  MediaCore m;
  for (int i = 0; i < 20; ++i) {
    char key[8];
    std::snprintf(key, sizeof key, "f%02d", i);
    // f03 and f04 share the time at the cut; f03 is listed first.
    const int age = i == 4 ? 3 : i;
    // The oldest record is 20 seconds old, far inside the hour, so nothing expires and the cap
    // alone decides. f05 to f19 fill 15 places; the last is between f03 and f04, both 17 seconds
    // old.
    m.put(key, media_descriptor_at(key, kMediaNowMs - 20'000 + age * 1000).to_json());
  }
  ASSERT_TRUE(m.restore());
  EXPECT_EQ(m.table().size(), 16u);
  for (const char* gone : {"f00", "f01", "f02", "f04"}) {
    EXPECT_FALSE(m.table().contains(gone)) << gone;
    EXPECT_FALSE(m.stored(gone)) << gone;
  }
  EXPECT_TRUE(m.table().contains("f03"));
  // One unit of budget per deleted record.
  EXPECT_EQ(m.pool, 512u - 4u);
}

TEST(MediaDescriptorRestore, AnEmptyShareLeavesRecordsAndWarnsOnce) {
  MediaCore m;
  m.put("corrupt", "[]");
  m.put("expired", media_descriptor_at("expired", 0).to_json());
  base::log::CaptureSink logs;
  // With no budget restore still succeeds, and two records due for removal yield a single warning.
  ASSERT_TRUE(m.restore(0));
  EXPECT_TRUE(m.stored("corrupt"));
  EXPECT_TRUE(m.stored("expired"));
  EXPECT_EQ(logs.with_message("Media descriptor prune hit its share of the launch delete budget; the rest is left on "
                              "disk for a later launch")
                .size(),
            1u);
}

TEST(MediaDescriptorRestore, ListingFailureFailsAndClearWorksWithoutAStore) {
  MediaCore m;
  m.store->fail(kestrane::testing::StoreOp::ListKeys, ProtocolStateError(ProtocolStateError::Kind::LoadFailed, "EIO"));
  auto failed = m.restore();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "Failed to list media descriptors: " +
                ProtocolStateError(ProtocolStateError::Kind::LoadFailed, "EIO").display());

  testing::CoreFixture bare;
  // No state store is attached here, so persisting and clearing have to cope without one.
  bare.core->owners().context.media().persist(media_descriptor_at("f", kMediaNowMs));
  clear_media_descriptor(bare.core->owners().media.table(), bare.core->owners().installation.persist_context(), "f");
  EXPECT_TRUE(bare.core->owners().media.table().empty());
}

// Written through the core, read back by a restart.
TEST(MediaDescriptorRestore, ComesBackAtInitialisation) {
  auto secure = std::make_shared<kestrane::testing::MemoryMlsStorage>();
  auto state = std::make_shared<kestrane::testing::MemoryProtocolStateStore>();
  MediaTransferDescriptor d = media_descriptor_at("f1", 0);
  {
    // The scope destroys the first core before the second is made. The secure store holds the
    // record key and the state store the descriptor, so both have to outlive it.
    testing::CoreFixture first;
    ASSERT_TRUE(first.core->initialize_mls(secure, state).has_value());
    d.queued_at = base::UtcDateTime::from_unix_ms(first.env->wall_clock_ms());
    first.core->owners().context.media().persist(d);
  }
  testing::CoreFixture next;
  ASSERT_TRUE(next.core->initialize_mls(secure, state).has_value());
  ASSERT_TRUE(next.core->owners().media.table().contains("f1"));
  EXPECT_EQ(next.core->owners().media.table().at("f1"), d);
  next.start();
  auto resend = next.log.of<event::MediaResendRequired>();
  ASSERT_EQ(resend.size(), 1u);
  EXPECT_EQ(resend[0].file_id, "f1");
}

}  // namespace
}  // namespace kestrane::protocol
