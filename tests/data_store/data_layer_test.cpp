/*
 * Checks how a DataLayer turns document edits into sealed records and rebuilds the documents from
 * them. An edit waits in memory until a flush writes it as a numbered delta; compaction replaces
 * deltas with one snapshot, and removal leaves a record that outlives the document. Most tests act
 * through one layer and then open a second over the same in-memory store, so what the second one
 * reads must have come from the records alone. Others damage, restore or refuse records between
 * the two steps, to pin down what a load, a flush or a removal does when it is interrupted.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/fake_env.h"
#include "data_store/data_layer.h"
#include "data_store/versions.h"
#include "testing/memory_stores.h"

namespace kestrane::data_store {
namespace {

using protocol::ProtocolError;
using testing::MemoryProtocolStateStore;
using testing::StoreOp;

// One data layer over an in-memory store with a record key, and a second
// "process" that reopens the same records.
class DataLayerTest : public ::testing::Test {
 protected:
  // The members are already built when this body runs, so it only wires them into the context. The
  // context gets a plain pointer to the environment, which the fixture's shared pointer keeps
  // alive. Events from both the first layer and a reopened one land in the same list, because both
  // are called with this context.
  DataLayerTest() {
    ctx_.state_provider = store_;
    ctx_.record_key = protocol::RecordKey{};
    ctx_.record_key->fill(7);
    ctx_.env = env_.get();
    ctx_.emit = [this](protocol::ProtocolEvent e) { events_.push_back(std::move(e)); };
  }
  // The new layer starts with nothing in memory and shares only the environment. It meets the old
  // records through the store in the context passed to its calls, which is how a restart is
  // imitated.
  std::unique_ptr<DataLayer> reopen() { return std::make_unique<DataLayer>(true, env_); }
  // Record keys are pairs of type and id, and only the type is compared, so the count spans all
  // spaces and documents.
  std::size_t count(std::string_view type) {
    std::size_t n = 0;
    for (const auto& [key, value] : store_->records) n += key.first == type;
    return n;
  }
  std::size_t changed_events() {
    std::size_t n = 0;
    for (const auto& e : events_) n += e.kind() == protocol::EventKind::DataChanged;
    return n;
  }

  // Declaration order matters here: the initializer of layer_ uses env_, so env_ must stay above
  // it.
  std::shared_ptr<base::FakeEnv> env_ = std::make_shared<base::FakeEnv>();
  std::shared_ptr<MemoryProtocolStateStore> store_ = std::make_shared<MemoryProtocolStateStore>();
  DataContext ctx_;
  std::vector<protocol::ProtocolEvent> events_;
  std::unique_ptr<DataLayer> layer_ = std::make_unique<DataLayer>(true, env_);
};

// Ids carry the sequence as 16 lower-case hex digits with leading zeros, so 255 ends in 00ff and
// the text order of the ids equals their numeric order.
TEST(DataRecordKeys, KeyIdsAndSequenceNumbers) {
  EXPECT_EQ(delta_key_id("s", "d", 0), "s/d/0000000000000000");
  EXPECT_EQ(delta_key_id("s", "d", 255), "s/d/00000000000000ff");
  EXPECT_EQ(doc_key_id("team:1", "notes"), "team:1/notes");
  struct Case {
    const char* key;
    std::optional<std::uint64_t> seq;
  };
  // Parsing is looser than writing: upper case, a leading plus and short numbers pass, so 1A gives
  // 1*16+10 = 26. No digits, a minus sign or other letters give no number. Sixteen f digits are
  // the largest 64-bit value, and the 17-digit entry is one above it and is refused rather than
  // wrapped. The document part must match in full, so s/dd is not taken for s/d.
  const Case cases[] = {
      {"s/d/1A", 26},          {"s/d/+1a", 26},   {"s/d/", std::nullopt},   {"s/d/+", std::nullopt},
      {"s/d/-1", std::nullopt}, {"s/d/xyz", std::nullopt}, {"s/d/10000000000000000", std::nullopt},
      {"s/d/ffffffffffffffff", ~0ULL}, {"s/dd/0000000000000000", std::nullopt}, {"s/d", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_delta_seq(c.key, "s", "d"), c.seq) << c.key;
}

// The names come from a set, so the same documents give the same record text whatever order they
// were added in.
TEST(DataRecordKeys, SpaceRecord) {
  EXPECT_EQ(write_space_record({}), "{\"docs\":[]}");
  EXPECT_EQ(write_space_record({"b", "a"}), "{\"docs\":[\"a\",\"b\"]}");
  struct Case {
    const char* json;
    bool ok;
    std::set<std::string> docs;
  };
  // Unknown fields are skipped, a missing list reads as empty, repeated names collapse, and an
  // array holding the fields by position is accepted too. A repeated field, text after the end or
  // a name that is not a string makes the whole record unreadable.
  const Case cases[] = {
      {" { \"other\" : 1 , \"docs\" : [ \"b\" , \"a\" , \"a\" ] } ", true, {"a", "b"}},
      {"{}", true, {}},
      {"[[\"x\"]]", true, {"x"}},
      {"{\"docs\":[],\"docs\":[]}", false, {}},
      {"{\"docs\":[]} x", false, {}},
      {"{\"docs\":[1]}", false, {}},
  };
  for (const auto& c : cases) {
    auto r = read_space_record(c.json);
    ASSERT_EQ(r.has_value(), c.ok) << c.json;
    // A refused record holds an error, and reading its value would be undefined, so the set is
    // compared only on success.
    if (c.ok) {
      EXPECT_EQ(*r, c.docs);
    }
  }
}

// Four edits to four containers share one delta and one change event, because the flush writes
// what has gathered since the last one. A second flush finds nothing pending and must add neither
// a record nor an event.
TEST_F(DataLayerTest, FlushWritesOneDeltaAndReloadRestoresEverything) {
  ASSERT_TRUE(layer_->text_insert(ctx_, "s", "d", "t", 0, "hello"));
  ASSERT_TRUE(layer_->map_set(ctx_, "s", "d", "m", "k", DataValue::text("v")));
  ASSERT_TRUE(layer_->list_push(ctx_, "s", "d", "l", DataValue::integer(1)));
  ASSERT_TRUE(layer_->counter_increment(ctx_, "s", "d", "c", 2));
  EXPECT_EQ(count(kDeltaKeyType), 0u);
  ASSERT_TRUE(layer_->flush_doc(ctx_, "s", "d"));
  EXPECT_EQ(count(kDeltaKeyType), 1u);
  EXPECT_EQ(changed_events(), 1u);
  ASSERT_TRUE(layer_->flush_doc(ctx_, "s", "d"));
  EXPECT_EQ(count(kDeltaKeyType), 1u);
  EXPECT_EQ(changed_events(), 1u);
  // Records are sealed: no document text in the clear.
  for (const auto& [key, value] : store_->records)
    EXPECT_EQ(std::string(value.begin(), value.end()).find("hello"), std::string::npos);
  // Content and version are taken before the reopen so that the reloaded document can be compared
  // on both. Equal text alone would not show that the edit history came back.
  const std::string json = *layer_->doc_json(ctx_, "s", "d");
  const std::string version = *layer_->doc_version(ctx_, "s", "d");

  auto again = reopen();
  EXPECT_EQ(*again->doc_json(ctx_, "s", "d"), json);
  EXPECT_EQ(*again->doc_version(ctx_, "s", "d"), version);
  EXPECT_EQ(*again->list_docs(ctx_, "s"), (std::vector<std::string>{"d"}));
  EXPECT_EQ(*again->list_spaces(ctx_), (std::vector<std::string>{"s"}));
  ASSERT_TRUE(again->flush_doc(ctx_, "s", "d"));
  EXPECT_EQ(count(kDeltaKeyType), 1u);  // a reload with no edit writes nothing
  // The load found delta 0, so the next one must be number 1; starting again at 0 would overwrite
  // "hello". Position 5 is the end of that five-letter text.
  ASSERT_TRUE(again->text_insert(ctx_, "s", "d", "t", 5, "!"));
  ASSERT_TRUE(again->flush_doc(ctx_, "s", "d"));
  EXPECT_TRUE(store_->records.contains({std::string(kDeltaKeyType), "s/d/0000000000000001"}));
  EXPECT_EQ(*reopen()->text_value(ctx_, "s", "d", "t"), "hello!");
}

// A single-document call reports a disabled layer or an absent store as an error, while
// flush_all_docs succeeds in both cases because it has nothing it could write. Bad names are
// refused for the space as well as the document, and none of these calls may leave a record
// behind.
TEST_F(DataLayerTest, SwitchStorageAndNames) {
  DataLayer off(false, env_);
  EXPECT_EQ(off.flush_doc(ctx_, "s", "d").error(), ProtocolError::data_layer_disabled());
  EXPECT_EQ(off.map_set(ctx_, "s", "d", "m", "k", DataValue::null()).error(), ProtocolError::data_layer_disabled());
  // Only the copy loses its store; the fixture's context is still needed intact further down.
  DataContext bare = ctx_;
  bare.state_provider = nullptr;
  EXPECT_EQ(layer_->text_value(bare, "s", "d", "t").error(), ProtocolError::data_layer_no_storage());
  EXPECT_TRUE(layer_->flush_all_docs(bare));
  EXPECT_TRUE(off.flush_all_docs(ctx_));
  EXPECT_EQ(layer_->flush_doc(ctx_, "..", "d").error().display(), "invalid name \"..\": must not be . or ..");
  EXPECT_EQ(layer_->flush_doc(ctx_, "s", ".").error().display(), "invalid name \".\": must not be . or ..");
  EXPECT_EQ(layer_->list_docs(ctx_, "").error().kind(), ProtocolError::Kind::InvalidArgument);
  EXPECT_TRUE(store_->records.empty());
}

// Four flushes give deltas 0 to 3, each holding one letter, and each case then spoils one of them.
// The load must still succeed, but the entry is barred from compaction: a snapshot made from an
// incomplete history, followed by deleting the deltas, would turn a gap into a lasting loss.
TEST_F(DataLayerTest, LoadGoesOnPastMissingAndDamagedDeltasWithCompactionOff) {
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(layer_->text_insert(ctx_, "s", "d", "t", static_cast<std::uint32_t>(i), std::string(1, 'a' + i)));
    ASSERT_TRUE(layer_->flush_doc(ctx_, "s", "d"));
  }
  ASSERT_EQ(count(kDeltaKeyType), 4u);
  struct Case {
    const char* name;
    std::function<void(MemoryProtocolStateStore&)> harm;
    // One above the highest number found among the keys, including keys whose record cannot be
    // read, so that a new delta never lands on an existing one. With delta 2 gone, 3 is still the
    // highest and the next is 4.
    std::uint64_t next_seq;
    std::size_t deltas_left;
  };
  const Case cases[] = {
      {"missing", [](MemoryProtocolStateStore& s) { s.records.erase({"data_delta_log", "s/d/0000000000000002"}); }, 4,
       3},
      {"bit flip", [](MemoryProtocolStateStore& s) { s.records[{"data_delta_log", "s/d/0000000000000001"}][40] ^= 1; },
       4, 4},
      {"short key only",
       [](MemoryProtocolStateStore& s) {
         // Moves delta 3 to the short key 1a, which is 26 in hex. The next number must then be 27,
         // although only four records exist.
         auto v = s.records[{"data_delta_log", "s/d/0000000000000003"}];
         s.records.erase({"data_delta_log", "s/d/0000000000000003"});
         s.records[{"data_delta_log", "s/d/1a"}] = v;
       },
       27, 4},
  };
  // Each case starts from this copy, so the damage of one does not carry over into the next.
  const auto saved = store_->records;
  for (const auto& c : cases) {
    store_->records = saved;
    c.harm(*store_);
    auto again = reopen();
    ASSERT_TRUE(again->text_value(ctx_, "s", "d", "t")) << c.name;
    // find_entry is given no context to load from, so the read above has to come first and bring
    // the document into memory.
    DocEntry* e = again->find_entry("s", "d");
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->compaction_allowed) << c.name;
    EXPECT_EQ(e->next_seq, c.next_seq) << c.name;
    // Never deleted on read, never deleted by a compaction that may not run.
    ASSERT_TRUE(again->compact_doc(ctx_, store_, "s", "d"));
    EXPECT_EQ(count(kDeltaKeyType), c.deltas_left) << c.name;
    EXPECT_EQ(count(kDocsKeyType), 0u);
  }
}

// New edits must still be stored as deltas beside a snapshot that cannot be read. The damaged
// bytes stay exactly as they were, since overwriting them would end any chance of recovering the
// content, and an event tells the host about the document.
TEST_F(DataLayerTest, DamagedSnapshotStaysStoredAndIsReported) {
  ASSERT_TRUE(layer_->text_insert(ctx_, "s", "d", "t", 0, "base"));
  ASSERT_TRUE(layer_->flush_doc(ctx_, "s", "d"));
  ASSERT_TRUE(layer_->compact_doc(ctx_, store_, "s", "d"));
  ASSERT_EQ(count(kDocsKeyType), 1u);
  ASSERT_EQ(count(kDeltaKeyType), 0u);
  // The count checks above make sure the snapshot exists; indexing a missing key would create an
  // empty value with no byte 30 to change.
  store_->records[{"data_docs", "s/d"}][30] ^= 0x10;
  const auto damaged = store_->records[{"data_docs", "s/d"}];
  auto again = reopen();
  ASSERT_TRUE(again->text_insert(ctx_, "s", "d", "t", 0, "x"));
  ASSERT_TRUE(again->flush_doc(ctx_, "s", "d"));
  EXPECT_EQ((store_->records[{"data_docs", "s/d"}]), damaged);
  EXPECT_FALSE(again->find_entry("s", "d")->compaction_allowed);
  bool reported = false;
  for (const auto& e : events_) reported |= e.kind() == protocol::EventKind::DataDocUnsyncable;
  EXPECT_TRUE(reported);
}

// Compaction writes the snapshot before it deletes the deltas, so a stop in between leaves the
// same edits stored twice. Loading both must give "abcd" once and not repeat a part. Deltas 0 and
// 1 are back, so the next number is 2, and with no gap compaction stays allowed.
TEST_F(DataLayerTest, CrashBetweenSnapshotAndDeltaDeletesLoadsBoth) {
  ASSERT_TRUE(layer_->text_insert(ctx_, "s", "d", "t", 0, "ab"));
  ASSERT_TRUE(layer_->flush_doc(ctx_, "s", "d"));
  ASSERT_TRUE(layer_->text_insert(ctx_, "s", "d", "t", 2, "cd"));
  ASSERT_TRUE(layer_->flush_doc(ctx_, "s", "d"));
  // A full copy taken before compaction, because that call removes the deltas from the store.
  const auto deltas = store_->records;
  ASSERT_TRUE(layer_->compact_doc(ctx_, store_, "s", "d"));
  // The run stopped before the deletes: snapshot and old deltas together.
  for (const auto& [key, value] : deltas) store_->records[key] = value;
  auto again = reopen();
  EXPECT_EQ(*again->text_value(ctx_, "s", "d", "t"), "abcd");
  EXPECT_TRUE(again->find_entry("s", "d")->compaction_allowed);
  EXPECT_EQ(again->find_entry("s", "d")->next_seq, 2u);
}

// The snapshot has to keep the edit history and not just the final text. The peer's change builds
// on the version with only "base", which is older than the snapshot, and it can be merged only if
// that older point is still known.
TEST_F(DataLayerTest, CompactionKeepsHistoryForConcurrentEdits) {
  ASSERT_TRUE(layer_->text_insert(ctx_, "s", "d", "t", 0, "base"));
  ASSERT_TRUE(layer_->flush_doc(ctx_, "s", "d"));
  // Exported before " mine" is added, so the peer starts from a state that lacks that edit.
  const base::Bytes shared = *layer_->export_raw(ctx_, "s", "d");
  ASSERT_TRUE(layer_->text_insert(ctx_, "s", "d", "t", 4, " mine"));
  ASSERT_TRUE(layer_->flush_doc(ctx_, "s", "d"));
  ASSERT_TRUE(layer_->compact_doc(ctx_, store_, "s", "d"));
  // A peer that saw only the shared version edits offline.
  DocHandle peer(*env_, 99);
  ASSERT_TRUE(peer.import(shared));
  ASSERT_TRUE(peer.text_insert("t", 0, "theirs "));
  // The end version of the shared blob is the point both sides have in common, so the export
  // carries only the peer's own insert.
  auto since = blob_end_version(shared);
  ASSERT_TRUE(since);
  auto theirs = peer.export_updates_since(*since);
  ASSERT_TRUE(theirs);
  ASSERT_TRUE(std::holds_alternative<UpdateDelta>(*theirs));
  auto again = reopen();
  ASSERT_TRUE(again->text_value(ctx_, "s", "d", "t"));
  auto held_back = again->find_entry("s", "d")->handle->import(std::get<UpdateDelta>(*theirs).bytes);
  ASSERT_TRUE(held_back) << held_back.error().display();
  // False means that no part of the update is waiting for missing history. Both edits then show
  // around the common text: "theirs " in front and " mine" behind.
  EXPECT_FALSE(*held_back);
  EXPECT_EQ(*again->text_value(ctx_, "s", "d", "t"), "theirs base mine");
}

// The wipe goes by record type: types starting with data_ go, including the two put in by hand
// below, and the custody record stays. The layer must also drop what it holds in memory, or a
// later flush could bring wiped documents back.
TEST_F(DataLayerTest, WipeTakesOnlyDataRecords) {
  ASSERT_TRUE(layer_->create_doc(ctx_, "s", "d"));
  ASSERT_TRUE(layer_->text_insert(ctx_, "s", "d", "t", 0, "x"));
  ASSERT_TRUE(layer_->flush_doc(ctx_, "s", "d"));
  ASSERT_TRUE(layer_->compact_doc(ctx_, store_, "s", "d"));
  store_->records[{"custody_entries", "held"}] = base::Bytes{1, 2, 3};
  store_->records[{"data_sync", "s"}] = base::Bytes{1};
  store_->records[{"data_doc_meta", "s/d"}] = base::Bytes{1};
  ASSERT_TRUE(layer_->wipe_all(ctx_));
  for (const auto& [key, value] : store_->records) EXPECT_FALSE(key.first.starts_with("data_")) << key.first;
  EXPECT_TRUE(store_->records.contains({"custody_entries", "held"}));
  EXPECT_EQ(layer_->find_entry("s", "d"), nullptr);
  EXPECT_TRUE(layer_->list_spaces(ctx_)->empty());
}

// A failed write must lose neither the edit nor its sequence number. Deletion afterwards has to
// clear the deltas and the document's place in the list, both for this layer and for a reopened
// one.
TEST_F(DataLayerTest, DeleteDocAndFailedWrites) {
  ASSERT_TRUE(layer_->create_doc(ctx_, "s", "d"));
  ASSERT_TRUE(layer_->text_insert(ctx_, "s", "d", "t", 0, "ab"));
  ASSERT_TRUE(layer_->flush_doc(ctx_, "s", "d"));
  ASSERT_TRUE(layer_->text_insert(ctx_, "s", "d", "t", 2, "c"));
  // The error strikes one store call only; the later flush succeeds without anything being reset.
  store_->fail(StoreOp::Store, protocol::ProtocolStateError(protocol::ProtocolStateError::Kind::StoreFailed, "disk"));
  auto failed = layer_->flush_doc(ctx_, "s", "d");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("failed to persist document delta: ")) << failed.error().display();
  ASSERT_TRUE(layer_->text_insert(ctx_, "s", "d", "t", 3, "d"));
  ASSERT_TRUE(layer_->flush_doc(ctx_, "s", "d"));
  // Delta 0 came from the first flush. The failed attempt did not use up number 1, so "c" and "d"
  // now go out together under it, and no gap is left that would look like a lost delta on load.
  EXPECT_TRUE(store_->records.contains({"data_delta_log", "s/d/0000000000000001"}));
  EXPECT_EQ(*reopen()->text_value(ctx_, "s", "d", "t"), "abcd");
  ASSERT_TRUE(layer_->delete_doc(ctx_, "s", "d"));
  EXPECT_EQ(count(kDeltaKeyType), 0u);
  EXPECT_TRUE(layer_->list_docs(ctx_, "s")->empty());
  EXPECT_TRUE(reopen()->list_docs(ctx_, "s")->empty());
}

// flush_all reports the first document it could not write, a refused space
// or a failed store, and still writes the others; a refused space's
// document with nothing to write is no failure.
TEST_F(DataLayerTest, FlushAllReportsWhatItCouldNotWrite) {
  // Stands in for a caller's check on whether a space may be written; only the space "left" is
  // refused.
  const WriteAdmission admit = [](const std::string& space) -> std::expected<void, ProtocolError> {
    if (space != "left") return {};
    return std::unexpected(ProtocolError::with_text(ProtocolError::Kind::GroupNotFound, space));
  };
  ASSERT_TRUE(layer_->text_insert(ctx_, "left", "stored", "t", 0, "old"));
  ASSERT_TRUE(layer_->flush_doc(ctx_, "left", "stored"));
  // Leaves one unsaved edit in each space. The armed store failure then hits "a", "b" is still
  // written, and "left" is refused, so two documents fail and the error of the first is returned.
  for (const char* space : {"a", "b", "left"}) ASSERT_TRUE(layer_->text_insert(ctx_, space, "d", "t", 0, space));
  store_->fail(StoreOp::Store, protocol::ProtocolStateError(protocol::ProtocolStateError::Kind::StoreFailed, "disk"));
  auto failed = layer_->flush_all_docs(ctx_, admit);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("failed to persist document delta: ")) << failed.error().display();
  EXPECT_EQ(*reopen()->text_value(ctx_, "b", "d", "t"), "b");
  EXPECT_EQ(*reopen()->text_value(ctx_, "a", "d", "t"), "");
  // The failure is spent, so "a" is written from its kept edit and the refusal of "left" becomes
  // the first error.
  failed = layer_->flush_all_docs(ctx_, admit);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Group not found: left");
  EXPECT_EQ(*reopen()->text_value(ctx_, "a", "d", "t"), "a");
  EXPECT_EQ(*reopen()->text_value(ctx_, "left", "d", "t"), "");
  // The refused edit is missing from the store but still in memory, which is why the flush without
  // a check below can write it.
  EXPECT_EQ(*layer_->text_value(ctx_, "left", "d", "t"), "left");
  EXPECT_TRUE(layer_->flush_all_docs(ctx_));
  EXPECT_EQ(*reopen()->text_value(ctx_, "left", "d", "t"), "left");
  // Passes although the check still refuses "left": that space has no unsaved edits any more.
  EXPECT_TRUE(layer_->flush_all_docs(ctx_, admit));
}

// A move is all or nothing. Both documents hold unsaved edits, and each is written to the new
// store as a snapshot; the layer adopts that store only after the writes succeed.
TEST_F(DataLayerTest, MoveIntoAnotherStoreRollsBack) {
  ASSERT_TRUE(layer_->text_insert(ctx_, "s", "a", "t", 0, "x"));
  ASSERT_TRUE(layer_->text_insert(ctx_, "s", "b", "t", 0, "y"));
  auto target = std::make_shared<MemoryProtocolStateStore>();
  // The second write fails: nothing stays in the new store and the old one stays in use.
  struct FailSecond : MemoryProtocolStateStore {
    // Counts store calls so that exactly the second fails. The first document is then already
    // written, which gives the rollback something to take out.
    int writes = 0;
    protocol::StateResult<void> store(std::string_view t, std::string_view i, base::ByteView v) override {
      if (++writes == 2)
        return std::unexpected(protocol::ProtocolStateError(protocol::ProtocolStateError::Kind::StoreFailed, "full"));
      return MemoryProtocolStateStore::store(t, i, v);
    }
  };
  auto failing = std::make_shared<FailSecond>();
  EXPECT_FALSE(layer_->open_with_storage(ctx_, failing));
  EXPECT_TRUE(failing->records.empty());
  EXPECT_EQ(layer_->own_provider(), nullptr);
  ASSERT_TRUE(layer_->open_with_storage(ctx_, target));
  EXPECT_TRUE(target->records.contains({"data_docs", "s/a"}));
  EXPECT_TRUE(target->records.contains({"data_docs", "s/b"}));
  // A snapshot already holds the pending edits, so they must no longer count as unsaved, or the
  // same changes would be stored a second time as a delta.
  ASSERT_TRUE(layer_->flush_doc(ctx_, "s", "a"));  // the moved changes are not written again
  EXPECT_FALSE(target->records.contains({"data_delta_log", "s/a/0000000000000000"}));
  EXPECT_TRUE(store_->records.empty());
  // A fresh layer has not been moved, so it reads from the store named in its context, which must
  // therefore be the new one.
  DataContext moved = ctx_;
  moved.state_provider = target;
  EXPECT_EQ(*reopen()->text_value(moved, "s", "b", "t"), "y");
}

// After a removal the name stays blocked, across a reopen too, until create_doc is called, which
// starts an empty document. The floor is the version the removal covers; it is kept so that edits
// from before the removal can be told from later ones.
TEST_F(DataLayerTest, RemovalKeepsADocumentRemovedUntilCreatedAgain) {
  ASSERT_TRUE(layer_->create_doc(ctx_, "s", "d"));
  ASSERT_TRUE(layer_->text_insert(ctx_, "s", "d", "t", 0, "abc"));
  ASSERT_TRUE(layer_->remove_doc(ctx_, "s", "d"));  // flushes first, so the floor covers the edit
  const char* removed_text = "document s/d was removed; create it again to reuse the name";
  EXPECT_EQ(layer_->text_value(ctx_, "s", "d", "t").error(), ProtocolError::invalid_state(removed_text));
  EXPECT_EQ(count(kDocsKeyType) + count(kDeltaKeyType), 0u);
  EXPECT_TRUE(layer_->list_docs(ctx_, "s")->empty());
  auto again = reopen();
  EXPECT_EQ(again->flush_doc(ctx_, "s", "d").error(), ProtocolError::invalid_state(removed_text));
  auto floor = again->removal_floor("s", "d");
  ASSERT_TRUE(floor);
  ASSERT_TRUE(again->create_doc(ctx_, "s", "d"));
  EXPECT_EQ(*again->text_value(ctx_, "s", "d", "t"), "");
  EXPECT_EQ(*again->list_docs(ctx_, "s"), (std::vector<std::string>{"d"}));
  ASSERT_TRUE(again->text_insert(ctx_, "s", "d", "t", 0, "new"));
  ASSERT_TRUE(again->remove_doc(ctx_, "s", "d"));
  // The floor only grows: the old one merged with the new version.
  auto merged = again->removal_floor("s", "d");
  ASSERT_TRUE(merged);
  // The first argument is checked for covering the second. It holds one way and fails the other,
  // so the merged floor includes the old one and is strictly larger.
  EXPECT_TRUE(*compare_encoded_version_vectors(*merged, *floor));
  EXPECT_FALSE(*compare_encoded_version_vectors(*floor, *merged));
  std::size_t removed_events = 0;
  for (const auto& e : events_) removed_events += e.kind() == protocol::EventKind::DataDocRemoved;
  EXPECT_EQ(removed_events, 2u);
  // Removing what is not held does nothing.
  EXPECT_TRUE(again->remove_doc(ctx_, "s", "never"));
  EXPECT_TRUE(again->remove_space(ctx_, "empty"));
}

// A document that is not held reads as an empty one, and removing it succeeds. Neither may create
// an entry, an index record, an event or an offer, or a mere lookup would make documents appear.
TEST_F(DataLayerTest, AReadOrRemovalOfWhatIsNotHeldChangesNothing) {
  std::vector<std::pair<std::string, std::string>> offers;
  // The reason arrives as a view, so the list stores its own copy of the text for the checks after
  // the call.
  ctx_.offer = [&](const std::string& space, std::string_view reason) { offers.emplace_back(space, reason); };
  ASSERT_TRUE(layer_->create_doc(ctx_, "s", "held"));
  const auto before = store_->records;
  EXPECT_EQ(*layer_->doc_json(ctx_, "s", "ghost"), "{}");
  EXPECT_EQ(*layer_->text_value(ctx_, "s", "ghost", "t"), "");
  EXPECT_EQ(*layer_->list_len(ctx_, "s", "ghost", "l"), 0u);
  EXPECT_EQ(*layer_->counter_value(ctx_, "s", "ghost", "c"), 0.0);
  EXPECT_FALSE(*layer_->map_get(ctx_, "s", "ghost", "m", "k"));
  EXPECT_EQ(*layer_->doc_version(ctx_, "s", "ghost"), "AA==");
  EXPECT_TRUE(layer_->doc_size(ctx_, "s", "ghost"));
  EXPECT_TRUE(layer_->export_raw(ctx_, "s", "ghost"));
  EXPECT_TRUE(layer_->remove_doc(ctx_, "s", "ghost"));
  EXPECT_TRUE(layer_->remove_doc(ctx_, "other", "ghost"));
  EXPECT_TRUE(layer_->remove_space(ctx_, "nothing"));
  EXPECT_EQ(*layer_->list_docs(ctx_, "s"), (std::vector<std::string>{"held"}));
  EXPECT_EQ(layer_->find_entry("s", "ghost"), nullptr);
  EXPECT_EQ(store_->records, before);
  // The list was not cleared after create_doc, so this also shows that creating a document raises
  // no change event.
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(offers.empty());
  EXPECT_TRUE(reopen()->list_docs(ctx_, "s")->size() == 1);

  // A removal of what is held is offered, once the index is written.
  ASSERT_TRUE(layer_->remove_doc(ctx_, "s", "held"));
  EXPECT_EQ(offers, (std::vector<std::pair<std::string, std::string>>{{"s", "document_removed"}}));
  // A space removal is offered whatever became of its documents: here the
  // record deletion fails, which the call reports after the offer.
  offers.clear();
  ASSERT_TRUE(layer_->create_doc(ctx_, "s", "a"));
  store_->fail(StoreOp::Remove, protocol::ProtocolStateError(protocol::ProtocolStateError::Kind::DeleteFailed, "x"));
  auto partly = layer_->remove_space(ctx_, "s");
  ASSERT_FALSE(partly);
  EXPECT_TRUE(partly.error().display().starts_with("document s/a is removed, but not every record could be deleted"))
      << partly.error().display();
  // One offer for the whole space and none for the single document in it, even though the call
  // ended in an error.
  EXPECT_EQ(offers, (std::vector<std::pair<std::string, std::string>>{{"s", "space_removed"}}));
}

// Removing a space leaves one removal record per document, here two. Those records decide on the
// next open: documents that are listed again or still have deltas are treated as removed, and the
// leftovers are deleted.
TEST_F(DataLayerTest, RemoveSpaceAndUnfinishedRemovals) {
  ASSERT_TRUE(layer_->create_doc(ctx_, "s", "a"));
  ASSERT_TRUE(layer_->create_doc(ctx_, "s", "b"));
  ASSERT_TRUE(layer_->text_insert(ctx_, "s", "a", "t", 0, "x"));
  ASSERT_TRUE(layer_->flush_doc(ctx_, "s", "a"));
  // Taken before the removal, so it holds the index and the delta but no removal records. Putting
  // it back leaves those records in place, as if the run had stopped just after writing them.
  const auto before = store_->records;
  ASSERT_TRUE(layer_->remove_space(ctx_, "s"));
  EXPECT_TRUE(layer_->list_docs(ctx_, "s")->empty());
  EXPECT_EQ(count(kDocMetaKeyType), 2u);
  // A run that stopped after the removal record: the next open finishes it.
  for (const auto& [key, value] : before) store_->records[key] = value;
  auto again = reopen();
  EXPECT_TRUE(again->list_docs(ctx_, "s")->empty());
  EXPECT_EQ(count(kDeltaKeyType), 0u);
  struct Case {
    const char* json;
    bool ok;
    DocMeta meta;
  };
  // The version field is required and must be a string, while a missing alive flag reads as false,
  // so a short record keeps the document removed. Unknown fields and the positional array form are
  // accepted; a repeated field is refused.
  const Case cases[] = {
      {"{\"gone\":\"AA==\",\"alive\":false}", true, {"AA==", false}},
      {" {\"alive\":true,\"x\":1,\"gone\":\"AA==\"} ", true, {"AA==", true}},
      {"{\"gone\":\"AA==\"}", true, {"AA==", false}},
      {"[\"AA==\",true]", true, {"AA==", true}},
      {"[\"AA==\"]", true, {"AA==", false}},
      {"{\"alive\":true}", false, {}},
      {"{\"gone\":\"a\",\"gone\":\"b\"}", false, {}},
      {"{\"gone\":1}", false, {}},
  };
  for (const auto& c : cases) {
    auto m = read_doc_meta_record(c.json);
    ASSERT_EQ(m.has_value(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(*m, c.meta) << c.json;
    }
  }
  EXPECT_EQ(write_doc_meta_record({"AA==", false}), "{\"gone\":\"AA==\",\"alive\":false}");
}

}  // namespace
}  // namespace kestrane::data_store
