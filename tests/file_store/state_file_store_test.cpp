/*
 * Exercises a store of protocol-state records through its own calls and through the files it
 * leaves on disk. Each test gets a fresh store in a scratch directory. Writes are taken into a
 * journal and reach the record files at a checkpoint, so a test that inspects or overwrites a
 * record file calls checkpoint() first. A load answers on two levels: the outer result says
 * whether the read worked, and the optional inside it says whether the record exists. The last
 * test leaves the store aside and checks the sealing of a framed record directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/log.h"
#include "file_store/state_file_store.h"
#include "protocol_api/storage/sealed_record.h"
#include "store_fixture.h"
#include "testing/system_random.h"

namespace kestrane::file_store {
namespace {

using protocol::ProtocolStateError;
using testing::read_file;
using testing::write_file;

// Members are destroyed in reverse order, so the store goes away before the environment it was
// given and the scratch directory it lives in.
class StateFileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = *create_store_dir(scratch_.path(), derive_storage_namespace("a", "b"));
    store_ = std::make_unique<StateFileStore>(root_, *open_store_lock(root_, kStateLockFile), env_);
  }
  // For records that must exist. On a failed or empty load it marks the test as failed and returns
  // empty bytes, so the caller's comparison can still run without dereferencing nothing.
  base::Bytes load_ok(std::string_view type, std::string_view id) {
    auto v = store_->load(type, id);
    EXPECT_TRUE(v && v->has_value());
    return v && v->has_value() ? **v : base::Bytes{};
  }

  testing::ScratchDir scratch_;
  std::shared_ptr<base::FakeEnv> env_ = std::make_shared<base::FakeEnv>();
  fs::path root_;
  std::unique_ptr<StateFileStore> store_;
};

TEST_F(StateFileStoreTest, RoundTripsAndKeyTypesAreSeparate) {
  // A key that was never stored is a successful load holding nothing, and removing it succeeds
  // too. None of these three calls may create the type's directory as a side effect.
  EXPECT_FALSE(store_->load("t", "never")->has_value());
  EXPECT_TRUE(store_->remove("t", "never"));
  EXPECT_TRUE(store_->list_keys("never_used")->empty());
  EXPECT_FALSE(fs::exists(store_->type_dir("never_used")));

  ASSERT_TRUE(store_->store("one", "shared", base::to_bytes("first")));
  ASSERT_TRUE(store_->store("two", "shared", base::to_bytes("second")));
  ASSERT_TRUE(store_->store("one", "empty", {}));
  EXPECT_EQ(load_ok("one", "shared"), base::to_bytes("first"));
  EXPECT_EQ(load_ok("two", "shared"), base::to_bytes("second"));
  // A stored empty value must come back as present with zero bytes, which is a different answer
  // from a missing record. Both levels are therefore checked before the contents.
  auto empty = store_->load("one", "empty");
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_TRUE((*empty)->empty());
  // The files follow the journal at a checkpoint.
  ASSERT_TRUE(store_->checkpoint());
  // The file is 16 bytes: 8 of fixed framing, 3 for the type "one", 5 for the id "empty" and none
  // for the value.
  EXPECT_EQ(fs::file_size(store_->record_path("one", "empty")), 8u + 3 + 5);

  ASSERT_TRUE(store_->store("one", "shared", base::to_bytes("replaced")));
  EXPECT_EQ(load_ok("one", "shared"), base::to_bytes("replaced"));
  // The replaced key is listed once, and "shared" stored under type "two" does not leak into this
  // list.
  EXPECT_EQ(*store_->list_keys("one"), (std::vector<std::string>{"empty", "shared"}));
  EXPECT_EQ(*store_->list_keys("two"), (std::vector<std::string>{"shared"}));

  ASSERT_TRUE(store_->remove("one", "shared"));
  EXPECT_FALSE(store_->load("one", "shared")->has_value());
  EXPECT_TRUE(fs::exists(store_->type_dir("one")));
}

// An atomic replacement puts a new file in place; a rewrite with the same
// bytes leaves the one there alone.
TEST_F(StateFileStoreTest, OnlyAChangedRecordIsReplaced) {
  // Checkpoints first, because a store call alone need not have touched the file. The inode number
  // then tells a replaced file from an untouched one: the old file still exists while its
  // replacement is written, so the two cannot share a number.
  auto inode = [&] {
    EXPECT_TRUE(store_->checkpoint());
    struct stat st {};
    EXPECT_EQ(::stat(store_->record_path("t", "id").c_str(), &st), 0);
    return st.st_ino;
  };
  ASSERT_TRUE(store_->store("t", "id", base::to_bytes("same")));
  const auto first = inode();
  ASSERT_TRUE(store_->store("t", "id", base::to_bytes("same")));
  EXPECT_EQ(inode(), first);
  ASSERT_TRUE(store_->store("t", "id", base::to_bytes("other")));
  EXPECT_NE(inode(), first);
  EXPECT_EQ(load_ok("t", "id"), base::to_bytes("other"));
  // The same value under another key is its own record.
  ASSERT_TRUE(store_->store("t", "id2", base::to_bytes("other")));
  EXPECT_EQ(load_ok("t", "id2"), base::to_bytes("other"));
}

TEST_F(StateFileStoreTest, SizeLimitsAreExact) {
  // The limit of 8,388,608 bytes (8 * 1024 * 1024) counts the value alone. With framing, type and
  // id this record's file is larger than that, and it is still accepted.
  const base::Bytes largest(8'388'608, 0x5A);
  ASSERT_TRUE(store_->store("t", "big", largest));
  EXPECT_EQ(load_ok("t", "big"), largest);
  auto refused = store_->store("t", "bigger", base::Bytes(8'388'609));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ProtocolStateError(ProtocolStateError::Kind::StoreFailed,
                                                "record is 8388609 bytes, over the 8388608 byte limit"));
  EXPECT_FALSE(fs::exists(store_->record_path("t", "bigger")));
  // The key limit is inclusive as well: an id of 4096 bytes is stored and one of 4097 is refused,
  // even with an empty value.
  EXPECT_TRUE(store_->store("t", std::string(4096, 'i'), {}));
  EXPECT_EQ(store_->store("t", std::string(4097, 'i'), {}).error().detail(), "key type or key id exceeds 4096 bytes");
}

TEST_F(StateFileStoreTest, UnreadableRecordsAreDroppedWithTheirReason) {
  ASSERT_TRUE(store_->store("t", "target", base::to_bytes("v")));
  // Moves the record out of the journal into its file. The loop below then damages that file
  // behind the store's back, and a load has to read it.
  ASSERT_TRUE(store_->checkpoint());
  const auto path = store_->record_path("t", "target");
  // A well-formed frame for the same type with another id, so what refuses it is the comparison
  // with the requested key and not the parsing.
  const base::Bytes other_key = *frame_record("t", "other", base::to_bytes("v"));
  // The short case has 7 bytes, one less than the fixed framing. The last case has 8,396,809
  // bytes, one more than the sum of the largest value (8,388,608), the framing (8) and a type and
  // id of 4096 bytes each.
  struct Case {
    const char* what;
    base::Bytes contents;
    const char* reason;
  } cases[] = {
      {"names another key", other_key, "record framing does not name the requested key"},
      {"short", base::Bytes(7, 'K'), "record framing does not name the requested key"},
      {"no magic", base::to_bytes("XXXX\0\1\0\1ti"), "record framing does not name the requested key"},
      {"not utf-8", *frame_record("t", "\xFF", {}), "record framing does not name the requested key"},
      {"over the ceiling", base::Bytes(8'396'809), "record is over the ceiling"},
  };
  for (const auto& c : cases) {
    // Puts a file back for each round, since the load in the round before deleted it.
    write_file(path, c.contents);
    // Created anew in each round, so the count of one below covers this round's load alone.
    base::log::CaptureSink logs;
    auto loaded = store_->load("t", "target");
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_EQ(loaded.error().display(),
              std::string("Protocol state entry corrupted: dropped unreadable protocol-state record: ") + c.reason);
    EXPECT_EQ(logs.with_message("dropping protocol-state record").size(), 1u);
    EXPECT_FALSE(fs::exists(path)) << c.what;
    // The damage is reported once. With the file gone, the next load succeeds and finds no record.
    EXPECT_FALSE(store_->load("t", "target")->has_value());
  }
}

TEST_F(StateFileStoreTest, ListingSkipsForeignEntriesAndSortsIds) {
  // Stored out of order, so the sorted result below cannot come from the order of the writes.
  for (auto id : {"zeta", "alpha", "mid"}) ASSERT_TRUE(store_->store("t", id, base::to_bytes("v")));
  ASSERT_TRUE(store_->checkpoint());
  const auto dir = store_->type_dir("t");
  // This entry and the next hold valid frames for type "t", so their file names alone must rule
  // them out; otherwise "stray" and "temp" would be listed. The two files after them have the
  // record prefix but contents that do not fit: one has no frame and the other names type "u".
  write_file(dir / "not_a_record", *frame_record("t", "stray", {}));
  write_file(dir / ".write-0000", *frame_record("t", "temp", {}));
  write_file(dir / "k_garbage", base::to_bytes("garbage"));
  write_file(dir / "k_othertype", *frame_record("u", "foreign", {}));
  fs::create_directory(dir / "k_subdir");
  // The target is a genuine record of this type, so a listing that followed links would come
  // across "alpha" a second time.
  fs::create_symlink(store_->record_path("t", "alpha"), dir / "k_link");
  EXPECT_EQ(*store_->list_keys("t"), (std::vector<std::string>{"alpha", "mid", "zeta"}));
}

TEST_F(StateFileStoreTest, AnUnreadableRecordFailsTheListing) {
  ASSERT_TRUE(store_->store("blocked_users", "peer", base::to_bytes("v")));
  // Without this the record could be answered from the journal, and the listing would have no file
  // to open.
  ASSERT_TRUE(store_->checkpoint());
  // Out of descriptors once the listing holds its directory open: the
  // record file cannot be opened, and the listing must say so.
  auto listed = testing::with_one_free_descriptor([&] { return store_->list_keys("blocked_users"); });
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), ProtocolStateError::Kind::LoadFailed);
  // With descriptors available again the same listing works. Failing to open a file is no proof of
  // damage, so the record must stay, unlike one whose contents were read and found bad.
  EXPECT_EQ(*store_->list_keys("blocked_users"), (std::vector<std::string>{"peer"}));
}

TEST_F(StateFileStoreTest, PairValueAndClosedStore) {
  EXPECT_FALSE(store_->read_pair_value()->has_value());
  PairId id{};
  id.fill(3);
  ASSERT_TRUE(store_->write_pair_value(id));
  EXPECT_EQ(**store_->read_pair_value(), id);
  // A pair file of 31 or 33 bytes reads as no value, not as an error. Writing the file directly
  // also shows that the value is read from disk again and not remembered from the write above.
  for (std::size_t length : {31u, 33u}) {
    write_file(root_ / kStatePairFile, base::Bytes(length, 1));
    EXPECT_FALSE(store_->read_pair_value()->has_value()) << length;
  }

  ASSERT_TRUE(store_->store("t", "kept", base::to_bytes("v")));
  // The journal is closed while the lock is still held, because closing can write record files. No
  // checkpoint is called in this test, yet the file of "kept" exists at the end.
  store_->close_journal();
  release_store_lock(store_->lock_slot());
  const std::string closed = "the store at " + root_.string() + " is closed";
  // Each record operation reports the closed store under its own kind of error, with listing
  // counted as a load. The refused removal must leave the record's file in place.
  EXPECT_EQ(store_->store("t", "x", {}).error(), ProtocolStateError(ProtocolStateError::Kind::StoreFailed, closed));
  EXPECT_EQ(store_->load("t", "kept").error(), ProtocolStateError(ProtocolStateError::Kind::LoadFailed, closed));
  EXPECT_EQ(store_->remove("t", "kept").error(), ProtocolStateError(ProtocolStateError::Kind::DeleteFailed, closed));
  EXPECT_EQ(store_->list_keys("t").error(), ProtocolStateError(ProtocolStateError::Kind::LoadFailed, closed));
  EXPECT_EQ(store_->write_pair_value(id).error().display(), closed);
  EXPECT_EQ(store_->read_pair_value().error().display(), closed);
  EXPECT_TRUE(fs::exists(store_->record_path("t", "kept")));
}

TEST_F(StateFileStoreTest, RecordOpensOnlyUnderItsKeyAndAddress) {
  protocol::RecordKey key{};
  key.fill(8);
  auto sealed = *protocol::seal_record(key, "outbox", "m1", base::to_bytes("secret"), kestrane::testing::system_random());
  auto record = *frame_record("outbox", "m1", sealed);
  auto frame = *parse_record_frame(record);
  EXPECT_TRUE(record_opens_under_key(record, frame, key));
  protocol::RecordKey other = key;
  // One flipped bit in the key must be enough to stop the record from opening.
  other[0] ^= 1;
  EXPECT_FALSE(record_opens_under_key(record, frame, other));
  // The same sealed bytes in a valid frame for "m2". Parsing and key are both fine, so the refusal
  // shows that the seal is bound to the id it was made for and a record cannot be moved to another
  // address.
  auto moved = *frame_record("outbox", "m2", sealed);
  EXPECT_FALSE(record_opens_under_key(moved, *parse_record_frame(moved), key));
}

}  // namespace
}  // namespace kestrane::file_store
