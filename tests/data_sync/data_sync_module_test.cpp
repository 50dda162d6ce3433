// The module's rules on received frames, over a real core's context: the
// data layer keeps its records in an in-memory store of its own, and the
// peer "bob" is a second data layer that produces the blobs.
#include "data_sync/data_sync_module.h"
#include "data_sync_maker.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/base64.h"
#include "base/fake_env.h"
#include "base/hex.h"
#include "base/log.h"
#include "core/data_purpose.h"
#include "crypto/sha256.h"
#include "data_store/versions.h"
#include "persistence/persist_gate.h"
#include "persistence/read_gate.h"
#include "protocol/protocol_fakes.h"
#include "protocol_api/event/data_events.h"
#include "testing/memory_stores.h"

namespace kestrane::data_sync {
namespace {

using data_store::DataValue;

// Counts the durable writes that reach the store; replication bookkeeping
// fails to load while `sync_unreadable` holds.
class CountingStore final : public kestrane::testing::MemoryProtocolStateStore {
 public:
  // The count rises before the base class is called, so it counts attempts, whatever result comes
  // back. The tests compare the counter before and after a step rather than its absolute value,
  // because setup such as put_record writes through this store as well.
  protocol::StateResult<void> store(std::string_view type, std::string_view id, base::ByteView value) override {
    ++writes;
    return MemoryProtocolStateStore::store(type, id, value);
  }
  protocol::StateResult<std::optional<base::Bytes>> load(std::string_view type, std::string_view id) override {
    // Just the "data_sync" type fails, so documents stay loadable while the bookkeeping is not.
    // The result is an error rather than an empty optional: the module has to tell "cannot be read
    // now" from "no such record".
    if (sync_unreadable && type == "data_sync")
      return std::unexpected(protocol::ProtocolStateError(protocol::ProtocolStateError::Kind::LoadFailed, "busy"));
    return MemoryProtocolStateStore::load(type, id);
  }
  int writes = 0;
  bool sync_unreadable = false;
};

protocol::ProtocolConfig data_config() {
  protocol::ProtocolConfig c = protocol::testing::valid_config();
  c.data.enabled = true;
  return c;
}

// Has to produce the same key the module derives for a blob, since tests plant it in a SyncRecord
// and expect the module to recognise the blob. It hashes the decoded bytes, not the base64 text of
// the frame, and keeps the first 16 digest bytes, which gives 32 hex characters.
std::string change_key(const base::Bytes& blob) {
  const crypto::Sha256Digest d = crypto::sha256(blob);
  return base::to_hex(base::ByteView(d.data(), 16));
}

// Two replicas of one conversation: the module under test files it under the space "bob", while
// peer_ files its own copy under "alice". Blobs exported from peer_ are handed to the module as
// frames from "bob", so a test can compare doc_json on both sides. The two sides have separate
// stores and separate fake clocks; moving fixture_.env does not move env_.
class DataSyncModuleTest : public ::testing::Test {
 protected:
  DataSyncModuleTest() {
    protocol::RecordKey key{};
    key.fill(9);
    // The store goes in before a test body runs, so what the module loads or persists in a test
    // passes through store_. Tests can then count the writes, plant records and make loads fail.
    fixture_.core->owners().installation.set_protocol_state_store(store_, key);
    peer_ctx_.state_provider = peer_store_;
    peer_ctx_.record_key = protocol::RecordKey{};
    peer_ctx_.env = env_.get();
  }
  protocol::ModuleContext& ctx() { return fixture_.core->owners().context; }
  data_store::DataContext local() { return module_->data_context(); }
  void frame(const SyncBody& body) { module_->handle_sync_frame("bob", "bob", write_sync_frame(body)); }
  // Skips the encoder that frame() uses, so a test can deliver text that write_sync_frame would
  // not produce, such as a lone "{".
  void raw_frame(std::string_view text) { module_->handle_sync_frame("bob", "bob", text); }
  // What the peer holds of its document "d" past `since`.
  base::Bytes peer_updates(const base::Bytes& since) {
    // Needs a document the peer has already opened, because the entry is dereferenced unchecked;
    // callers insert and flush first. std::get throws if the export comes back as anything but an
    // UpdateDelta.
    auto exported = peer_.find_entry("alice", "d")->handle->export_updates_since(since);
    return std::get<data_store::UpdateDelta>(*exported).bytes;
  }
  // doc_version gives base64 text; decoding it yields the encoded version vector that peer_updates
  // takes as `since`. Passing this replica's version there makes the peer export just what the
  // replica lacks.
  base::Bytes local_version(const std::string& doc) {
    return *base::base64_decode(*module_->layer().doc_version(local(), "bob", doc));
  }
  std::string json(const std::string& doc) { return *module_->layer().doc_json(local(), "bob", doc); }
  // Goes through the persistence gate with the core's own persist context, so the module can read
  // the record back as one of its own. An ASSERT in a helper returns from the helper alone; the
  // calling test runs on after a failure here.
  void put_record(const SyncRecord& r) {
    const std::string text = write_sync_record(r);
    ASSERT_TRUE(persistence::persist_protocol_state_record(ctx().storage().persist_context(), *store_, "data_sync", "bob",
                                                           base::as_bytes(text)));
  }
  // Counts what has been captured since the last logs_.clear(), including lines from a second
  // module made inside a test. Tests that do not clear must therefore compare against an earlier
  // count or expect the running total.
  std::size_t logged(std::string_view message) const { return logs_.with_message(message).size(); }

  // Declared first so that it is built before the other members and destroyed after them, which
  // lets it capture lines they log while being set up or torn down.
  base::log::CaptureSink logs_;
  std::shared_ptr<base::FakeEnv> env_ = std::make_shared<base::FakeEnv>();
  std::shared_ptr<DataSyncModule> module_;
  // Must stay below module_: the maker holds a reference to that pointer and fills it in when the
  // fixture builds its modules. Were module_ declared later, its own initialisation would reset
  // the pointer to null afterwards.
  protocol::testing::CoreFixture fixture_{data_config(), testing::with_data_sync(module_)};
  std::shared_ptr<CountingStore> store_ = std::make_shared<CountingStore>();
  std::shared_ptr<CountingStore> peer_store_ = std::make_shared<CountingStore>();
  data_store::DataContext peer_ctx_;
  data_store::DataLayer peer_{true, env_};
  // The version of a replica that has seen nothing. Exporting since it yields the document's whole
  // history.
  const base::Bytes empty_ = data_store::encode_version_vector({});
};

TEST_F(DataSyncModuleTest, APeersChangesApplyWithAtMostTwoWritesEach) {
  ASSERT_TRUE(peer_.text_insert(peer_ctx_, "alice", "d", "t", 0, "hello"));
  ASSERT_TRUE(peer_.flush_doc(peer_ctx_, "alice", "d"));
  frame(DeltaBody{"d", base::base64_encode(peer_updates(empty_))});
  EXPECT_EQ(json("d"), *peer_.doc_json(peer_ctx_, "alice", "d"));
  EXPECT_EQ(fixture_.log.of<protocol::event::DataChanged>().size(), 1u);

  const base::Bytes seen = local_version("d");
  ASSERT_TRUE(peer_.text_insert(peer_ctx_, "alice", "d", "t", 5, " world"));
  ASSERT_TRUE(peer_.counter_increment(peer_ctx_, "alice", "d", "c", 2));
  ASSERT_TRUE(peer_.flush_doc(peer_ctx_, "alice", "d"));
  // Exported against the module's version, so the blob carries the text insert and the counter
  // increment but not "hello". Both operations travel in one blob, and the write bound below holds
  // for the two together.
  const base::Bytes second = peer_updates(seen);
  const int before = store_->writes;
  frame(DeltaBody{"d", base::base64_encode(second)});
  EXPECT_LE(store_->writes - before, 2);
  EXPECT_EQ(json("d"), *peer_.doc_json(peer_ctx_, "alice", "d"));
  // The same change again brings nothing and is not logged as applied.
  const std::size_t applied = logged("Applied a remote change");
  frame(DeltaBody{"d", base::base64_encode(second)});
  EXPECT_EQ(logged("Applied a remote change"), applied);
}

TEST_F(DataSyncModuleTest, AFreshReplicaStoresACarriedSnapshotAsItCameWithTwoWrites) {
  ASSERT_TRUE(peer_.text_insert(peer_ctx_, "alice", "d", "t", 0, "the whole history"));
  ASSERT_TRUE(peer_.counter_increment(peer_ctx_, "alice", "d", "c", 3));
  ASSERT_TRUE(peer_.flush_doc(peer_ctx_, "alice", "d"));
  const base::Bytes snapshot = *peer_.export_raw(peer_ctx_, "alice", "d");
  const int before = store_->writes;
  // A carried transfer takes the raw snapshot bytes with a purpose naming the document, so there
  // is no JSON frame, no base64 and no frame budget on this path.
  module_->receive_carried_transfer("bob", core::DataPurpose{core::DataPurpose::Snapshot{"d"}}, snapshot);
  // The in-flight mark, then the snapshot itself; nothing exported again.
  EXPECT_EQ(store_->writes - before, 2);
  EXPECT_TRUE(store_->records.contains({"data_docs", "bob/d"}));
  for (const auto& [key, value] : store_->records) EXPECT_NE(key.first, "data_delta_log");
  EXPECT_EQ(fixture_.log.of<protocol::event::DataChanged>().size(), 1u);
  // A new layer has nothing in memory and must load "d" from the store, so equal JSON shows that
  // the stored snapshot is enough to rebuild the document.
  data_store::DataLayer again(true, env_);
  EXPECT_EQ(*again.doc_json(local(), "bob", "d"), *peer_.doc_json(peer_ctx_, "alice", "d"));
}

// The cases run roughly from the outermost check to the innermost: JSON, version, body, document
// name, encoded length, base64, decoded length, and then the engine itself. Each is well formed up
// to the check it is meant to trip, so its log line shows which one refused it.
TEST_F(DataSyncModuleTest, HostileFramesAreRefusedWithTheirLogLines) {
  ASSERT_TRUE(peer_.text_insert(peer_ctx_, "alice", "d", "t", 0, "x"));
  ASSERT_TRUE(peer_.flush_doc(peer_ctx_, "alice", "d"));
  base::Bytes corrupt = peer_updates(empty_);
  // Flips one bit in the middle of a real export. The blob still decodes from base64 and fits the
  // budget, so it gets as far as the engine before it is refused.
  corrupt[corrupt.size() / 2] ^= 0x40;
  struct Case {
    const char* name;
    std::string frame;
    const char* line;
  };
  // The two size cases need two separate checks. 32769 bytes are 10923 groups of three and encode
  // to 43692 characters, exactly as many as 32768 bytes do, so text length cannot tell them apart
  // and the decoded size must be checked. The 43695-character text is already refused on its
  // length.
  const Case cases[] = {
      {"not JSON", "{", "Malformed sync frame"},
      {"a later version", R"({"v":2,"k":"vv","docs":{}})", "Sync frame from an unsupported version"},
      {"no kind", R"({"v":1})", "Unreadable sync frame body"},
      {"an invalid name", write_sync_frame(DeltaBody{"../x", "AA=="}), "Sync frame names an invalid document"},
      {"an oversized blob", write_sync_frame(DeltaBody{"d", std::string(43695, 'A')}),
       "Sync frame carries an oversized blob"},
      {"bad base64", write_sync_frame(DeltaBody{"d", "A*=="}), "Undecodable blob in a sync frame"},
      {"over the frame budget", write_sync_frame(DeltaBody{"d", base::base64_encode(base::Bytes(32769, 1))}),
       "Sync blob over the frame budget"},
      {"a corrupt engine blob", write_sync_frame(DeltaBody{"d", base::base64_encode(corrupt)}),
       "Remote change refused"},
      {"a chunk on a one-to-one session", write_sync_frame(ChunkBody{"h", 0, 1, ""}),
       "A blob chunk arrived on a 1:1 session, where bytes ride the media path"},
  };
  const int writes = store_->writes;
  for (const auto& c : cases) {
    // Clearing per case makes the expected count of one belong to this frame alone.
    logs_.clear();
    raw_frame(c.frame);
    EXPECT_EQ(logged(c.line), 1u) << c.name;
  }
  // Not even the in-flight mark: an unreadable blob is refused before it.
  EXPECT_EQ(store_->writes, writes);
  EXPECT_FALSE(module_->layer().find_entry("bob", "../x"));
  auto listed = module_->layer().list_docs(local(), "bob");
  ASSERT_TRUE(listed);
  // Only the corrupt blob's document was opened, and it holds nothing.
  EXPECT_EQ(json("d"), "{}");
}

TEST_F(DataSyncModuleTest, AFloorRemovesOnlyWhatThisReplicaHolds) {
  ASSERT_TRUE(peer_.text_insert(peer_ctx_, "alice", "d", "t", 0, "shared"));
  ASSERT_TRUE(peer_.flush_doc(peer_ctx_, "alice", "d"));
  const base::Bytes first = peer_updates(empty_);
  frame(DeltaBody{"d", base::base64_encode(first)});
  const base::Bytes held = local_version("d");

  // Huge counters for every writer and one nobody wrote: nothing goes.
  vorn::VersionVector forged = *data_store::decode_encoded_version(held);
  // Walks a temporary copy because set() changes `forged` inside the loop, and changing a
  // container while iterating over it could invalidate the iterator. The copy lives until the loop
  // ends.
  for (auto& [peer, counter] : vorn::VersionVector(forged)) forged.set(peer, 0x7ffffff0);
  forged.set(12345, 0x7ffffff0);
  frame(VersionsBody{false, false, {}, {{"d", base::base64_encode(data_store::encode_version_vector(forged))}}, {}});
  EXPECT_EQ(*module_->layer().text_value(local(), "bob", "d", "t"), "shared");
  EXPECT_TRUE(fixture_.log.of<protocol::event::DataDocRemoved>().empty());
  // The floor kept is no more than what this replica holds, so new content still lands.
  auto kept = module_->layer().removal_floor("bob", "d");
  ASSERT_TRUE(kept);
  // The argument order matters: the version held comes first and must cover the floor, which comes
  // second. Had the forged counters been kept as they came, the floor would exceed what is held
  // and later edits by the same writers would count as already removed.
  EXPECT_TRUE(*data_store::compare_encoded_version_vectors(held, *kept));

  // The peer's honest floor names exactly this version: the document goes.
  frame(VersionsBody{false, false, {}, {{"d", base::base64_encode(held)}}, {}});
  // The log covers the whole test, so exactly one event also confirms that the forged floor
  // removed nothing.
  auto removed = fixture_.log.of<protocol::event::DataDocRemoved>();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].by, protocol::DocRemovedBy::Peer);
  EXPECT_EQ(module_->layer().list_docs(local(), "bob")->size(), 0u);
  // What the floor covers stays out.
  frame(DeltaBody{"d", base::base64_encode(first)});
  EXPECT_EQ(logged("Refusing a blob that carries only content a removal covers"), 1u);
  EXPECT_EQ(module_->layer().list_docs(local(), "bob")->size(), 0u);

  // A change past the floor brings it back; its history went with the
  // removal, so the gap is asked for, and the whole history lands.
  ASSERT_TRUE(peer_.text_insert(peer_ctx_, "alice", "d", "t", 6, " again"));
  ASSERT_TRUE(peer_.flush_doc(peer_ctx_, "alice", "d"));
  // Index 6 is the end of "shared", and this export holds only the " again" insert. It builds on
  // operations that left with the removal, so it can be parked but not yet applied.
  frame(DeltaBody{"d", base::base64_encode(peer_updates(held))});
  EXPECT_EQ(logged("Remote change parked; asking for the gap"), 1u);
  EXPECT_EQ(module_->layer().list_docs(local(), "bob")->size(), 1u);
  frame(DeltaBody{"d", base::base64_encode(peer_updates(empty_))});
  EXPECT_EQ(*module_->layer().text_value(local(), "bob", "d", "t"), "shared again");
  // Still one refusal, from the earlier frame. The full history contains covered content too, but
  // it also reaches past the floor, and a blob is refused only when everything in it is covered.
  EXPECT_EQ(logged("Refusing a blob that carries only content a removal covers"), 1u);
}

// The bookkeeping works in two steps. A key left in in_flight means the last run did not finish
// that apply, and the blob gets one retry. If the same key is also in `interrupted`, the retry has
// been used up and the blob is quarantined.
TEST_F(DataSyncModuleTest, AnInterruptedApplyIsRetriedOnceBeforeItIsQuarantined) {
  ASSERT_TRUE(peer_.text_insert(peer_ctx_, "alice", "d", "t", 0, "one"));
  ASSERT_TRUE(peer_.flush_doc(peer_ctx_, "alice", "d"));
  const base::Bytes blob = peer_updates(empty_);

  // A previous run died importing this blob once: it is tried again.
  SyncRecord died;
  // Planted before the first frame from "bob", so the module finds it when it first needs the
  // bookkeeping, just as it would after a restart.
  died.in_flight = change_key(blob);
  put_record(died);
  frame(DeltaBody{"d", base::base64_encode(blob)});
  EXPECT_EQ(logged("A previous run did not survive applying a remote change; it gets one more try"), 1u);
  EXPECT_EQ(*module_->layer().text_value(local(), "bob", "d", "t"), "one");

  // A blob that already killed one run and kills another is refused for good.
  ASSERT_TRUE(peer_.text_insert(peer_ctx_, "alice", "d", "t", 3, " two"));
  ASSERT_TRUE(peer_.flush_doc(peer_ctx_, "alice", "d"));
  const base::Bytes bad = peer_updates(local_version("d"));
  module_->closing();
  DataSyncModule restarted(true, fixture_.env, DataSyncViews::from(ctx()));
  SyncRecord twice;
  twice.in_flight = change_key(bad);
  twice.interrupted = change_key(bad);
  put_record(twice);
  // One frame produces both log lines: the planted record moves the key into quarantine, and the
  // blob being delivered is then refused under it. The text stays "one" because " two" is not
  // applied.
  restarted.handle_sync_frame("bob", "bob", write_sync_frame(DeltaBody{"d", base::base64_encode(bad)}));
  EXPECT_EQ(logged("A previous run did not survive applying a remote change; quarantining it"), 1u);
  EXPECT_EQ(logged("Refusing a quarantined blob"), 1u);
  EXPECT_EQ(*restarted.layer().text_value(restarted.data_context(), "bob", "d", "t"), "one");
}

TEST_F(DataSyncModuleTest, AnApplyThatWasStoredIsNotTakenForAnInterruptedOne) {
  ASSERT_TRUE(peer_.text_insert(peer_ctx_, "alice", "d", "t", 0, "one"));
  ASSERT_TRUE(peer_.flush_doc(peer_ctx_, "alice", "d"));
  frame(DeltaBody{"d", base::base64_encode(peer_updates(empty_))});
  module_->closing();
  // A new process over the same records: the mark left in storage belongs to
  // an apply whose change was stored.
  DataSyncModule restarted(true, fixture_.env, DataSyncViews::from(ctx()));
  // Read from the new module, so it also shows that the first change was stored. The export that
  // follows holds just " two", a different blob from the one whose mark may remain.
  const base::Bytes seen = *base::base64_decode(*restarted.layer().doc_version(restarted.data_context(), "bob", "d"));
  ASSERT_TRUE(peer_.text_insert(peer_ctx_, "alice", "d", "t", 3, " two"));
  ASSERT_TRUE(peer_.flush_doc(peer_ctx_, "alice", "d"));
  restarted.handle_sync_frame("bob", "bob",
                              write_sync_frame(DeltaBody{"d", base::base64_encode(peer_updates(seen))}));
  EXPECT_EQ(logged("A previous run did not survive applying a remote change; it gets one more try"), 0u);
  EXPECT_EQ(*restarted.layer().text_value(restarted.data_context(), "bob", "d", "t"), "one two");
}

TEST_F(DataSyncModuleTest, AnApplyThatLeavesChangesWaitingIsNotTakenForAnInterruptedOne) {
  ASSERT_TRUE(peer_.text_insert(peer_ctx_, "alice", "d", "t", 0, "one"));
  ASSERT_TRUE(peer_.flush_doc(peer_ctx_, "alice", "d"));
  // The peer's version after "one" and before " two". Exporting since it leaves out the operation
  // that " two" depends on, which creates the gap.
  const base::Bytes first = *base::base64_decode(*peer_.doc_version(peer_ctx_, "alice", "d"));
  ASSERT_TRUE(peer_.text_insert(peer_ctx_, "alice", "d", "t", 3, " two"));
  ASSERT_TRUE(peer_.flush_doc(peer_ctx_, "alice", "d"));
  // Only the second change arrives: it waits on the first, which is asked for.
  const base::Bytes second = peer_updates(first);
  frame(DeltaBody{"d", base::base64_encode(second)});
  ASSERT_EQ(logged("Remote change parked; asking for the gap"), 1u);
  // Two later runs see the same change again: nothing crashed, so neither
  // takes it for an apply that did not return.
  for (int run = 0; run < 2; ++run) {
    module_->closing();
    DataSyncModule restarted(true, fixture_.env, DataSyncViews::from(ctx()));
    // Two passes are needed because a mistaken verdict would build up over runs: the first would
    // log a retry and the second would quarantine the blob. One pass could not show the second
    // step.
    restarted.handle_sync_frame("bob", "bob", write_sync_frame(DeltaBody{"d", base::base64_encode(second)}));
  }
  EXPECT_EQ(logged("A previous run did not survive applying a remote change; it gets one more try"), 0u);
  EXPECT_EQ(logged("Refusing a quarantined blob"), 0u);
}

TEST_F(DataSyncModuleTest, BookkeepingThatCannotBeReadNowIsLeftAsItIs) {
  SyncRecord kept;
  // A 32-character entry has the same length as the keys change_key makes.
  kept.quarantined = {std::string(32, 'a')};
  put_record(kept);
  const auto stored = store_->records.at({"data_sync", "bob"});
  ASSERT_TRUE(peer_.text_insert(peer_ctx_, "alice", "d", "t", 0, "x"));
  ASSERT_TRUE(peer_.flush_doc(peer_ctx_, "alice", "d"));
  const base::Bytes blob = peer_updates(empty_);
  store_->sync_unreadable = true;
  frame(DeltaBody{"d", base::base64_encode(blob)});
  EXPECT_EQ(logged("Replication bookkeeping cannot be read now; the change waits for a later offer"), 1u);
  // A failed read must not be treated as an absent record. If it were, the module would start from
  // an empty record and its next write would wipe the quarantine list.
  EXPECT_EQ(store_->records.at({"data_sync", "bob"}), stored);
  EXPECT_EQ(json("d"), "{}");
  // Readable again: the change applies and the quarantine list is still there.
  store_->sync_unreadable = false;
  frame(DeltaBody{"d", base::base64_encode(blob)});
  EXPECT_EQ(json("d"), *peer_.doc_json(peer_ctx_, "alice", "d"));
  auto record = persistence::load_protocol_state_record(ctx().storage().persist_context(), *store_, "data_sync", "bob", nullptr);
  ASSERT_TRUE(record && std::holds_alternative<persistence::ReadFound>(*record));
  auto read = read_sync_record(base::as_chars(std::get<persistence::ReadFound>(*record).value));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->quarantined, kept.quarantined);
}

// A record that no longer reads (damaged, or of a form this build does not
// take) still names the blobs it quarantined: they stay refused, and the
// record written over it keeps them.
TEST_F(DataSyncModuleTest, ARecordThatNoLongerReadsKeepsWhatItQuarantined) {
  ASSERT_TRUE(peer_.text_insert(peer_ctx_, "alice", "d", "t", 0, "one"));
  ASSERT_TRUE(peer_.flush_doc(peer_ctx_, "alice", "d"));
  const base::Bytes bad = peer_updates(empty_);
  const std::string key = change_key(bad);
  // Three ways to spoil the record around a readable key: a duplicated in_flight member, a number
  // among the quarantined strings, and text cut off after "doc". In each, the key comes before the
  // damage.
  const std::string damaged[] = {
      R"({"quarantined":[")" + key + R"("],"in_flight":"a","in_flight":"b"})",
      R"({"quarantined":[")" + key + R"(",7]})",
      R"({"quarantined":[")" + key + R"("],"doc":)",
  };
  for (const std::string& text : damaged) {
    SCOPED_TRACE(text);
    // The sink is not cleared between passes, so each pass expects its own refusal on top of the
    // earlier ones.
    const std::size_t refused = logged("Refusing a quarantined blob");
    module_->closing();
    DataSyncModule restarted(true, fixture_.env, DataSyncViews::from(ctx()));
    // Overwrites the record the previous pass left in good form, and does so before this module
    // handles its first frame.
    ASSERT_TRUE(persistence::persist_protocol_state_record(ctx().storage().persist_context(), *store_, "data_sync",
                                                           "bob", base::as_bytes(text)));
    restarted.handle_sync_frame("bob", "bob", write_sync_frame(DeltaBody{"d", base::base64_encode(bad)}));
    EXPECT_EQ(logged("Refusing a quarantined blob"), refused + 1);
    EXPECT_EQ(*restarted.layer().text_value(restarted.data_context(), "bob", "d", "t"), "");
    // Another blob applies, and the record written for it keeps the key.
    data_store::DocHandle other(*env_, 77);
    ASSERT_TRUE(other.text_insert("u", 0, "other"));
    restarted.handle_sync_frame("bob", "bob",
                                write_sync_frame(DeltaBody{"e", base::base64_encode(*other.export_snapshot())}));
    EXPECT_EQ(*restarted.layer().text_value(restarted.data_context(), "bob", "e", "u"), "other");
    auto record =
        persistence::load_protocol_state_record(ctx().storage().persist_context(), *store_, "data_sync", "bob", nullptr);
    ASSERT_TRUE(record && std::holds_alternative<persistence::ReadFound>(*record));
    auto read = read_sync_record(base::as_chars(std::get<persistence::ReadFound>(*record).value));
    ASSERT_TRUE(read);
    // The rewritten record parses again and holds the key alone; the stray 7 from the second case
    // is not carried over.
    EXPECT_EQ(read->quarantined, std::vector<std::string>{key});
    // Removes "e" so that the next pass starts without it and its blob again has something to
    // apply, which is what makes the module write the record.
    ASSERT_TRUE(restarted.layer().delete_doc(restarted.data_context(), "bob", "e"));
  }
}

TEST_F(DataSyncModuleTest, OnlyARemovalOfWhatIsHeldIsOffered) {
  // Registers "bob" as a data peer. Without one there would be no audience for an offer, and the
  // zero count below would prove nothing.
  module_->data_versions().note("bob", base::Bytes{1, 2, 3, 4, 5, 6, 7});
  ASSERT_TRUE(module_->remove_doc("bob", "never"));
  EXPECT_TRUE(module_->remove_space("bob"));
  EXPECT_EQ(logged("Offering document versions"), 0u);
  EXPECT_FALSE(module_->layer().find_entry("bob", "never"));
  ASSERT_TRUE(module_->create_doc("bob", "d"));
  ASSERT_TRUE(module_->remove_doc("bob", "d"));
  EXPECT_EQ(logged("Offering document versions"), 1u);
}

TEST_F(DataSyncModuleTest, AnAttachmentTooLargeForOneEventIsRefusedAtBothEnds) {
  module_->data_versions().note("bob", base::Bytes{1, 2, 3, 4, 5, 6, 7});
  // One byte past the ceiling: 4194304 + 1 = 4194305, the figure the error text repeats.
  const base::Bytes over(kCarriedAttachmentCeiling + 1, 7);
  auto provided = module_->provide_attachment("bob", "bob", attachment_hash(over), over);
  ASSERT_FALSE(provided);
  EXPECT_EQ(provided.error().display(), "an attachment carried over a 1:1 session is at most 4194304 bytes, and these "
                                        "are 4194305: it reaches the peer whole in one event");
  // Bytes of that size coming for a question this device put: refused at
  // their first chunk, and the question ends at the next tick.
  const std::string hash = attachment_hash(base::Bytes{1});
  ASSERT_TRUE(module_->fetch_attachment("bob", hash));
  const core::DataPurpose purpose{core::DataPurpose::Attachment{hash}};
  // Admission is decided from the purpose and the size, before any bytes are handed over. A size
  // equal to the ceiling passes and the next one up does not.
  EXPECT_EQ(module_->admit_carried_transfer("bob", purpose, kCarriedAttachmentCeiling),
            protocol::CarriedAdmission::Admitted);
  EXPECT_EQ(module_->admit_carried_transfer("bob", purpose, kCarriedAttachmentCeiling + 1),
            protocol::CarriedAdmission::OverCeiling);
  // The refusal drops the fetch at once, but the event that tells the application is published by
  // the following tick().
  EXPECT_EQ(module_->blob_fetches().size(), 0u);
  ASSERT_TRUE(module_->tick());
  auto ended = fixture_.log.of<protocol::event::DataAttachmentUnavailable>();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, "too_large");
  EXPECT_EQ(ended[0].hash, hash);
}

TEST_F(DataSyncModuleTest, LocalCommitsSettleIntoOneOfferAfterThreeQuietSeconds) {
  module_->data_versions().note("bob", base::Bytes{1, 2, 3, 4, 5, 6, 7});
  ASSERT_TRUE(module_->layer().text_insert(local(), "bob", "d", "t", 0, "a"));
  ASSERT_TRUE(module_->layer().flush_doc(local(), "bob", "d"));
  // With the first commit at 0 ms and the second at 2000, the offer is due at 5000. The tick at
  // 4999 must leave it pending and the one at 5000 must send it; a timer that ignored the second
  // commit would have fired from 3000.
  fixture_.env->advance_ms(2000);
  ASSERT_TRUE(module_->layer().text_insert(local(), "bob", "e", "t", 0, "b"));
  ASSERT_TRUE(module_->layer().flush_doc(local(), "bob", "e"));
  ASSERT_EQ(module_->pending_settles().size(), 1u);
  EXPECT_EQ(module_->pending_settles().at("bob").docs, (std::set<std::string>{"d", "e"}));
  // Due three seconds after the second commit, not after the first.
  fixture_.env->advance_ms(2999);
  ASSERT_TRUE(module_->tick());
  EXPECT_EQ(module_->pending_settles().size(), 1u);
  fixture_.env->advance_ms(1);
  ASSERT_TRUE(module_->tick());
  EXPECT_TRUE(module_->pending_settles().empty());
  EXPECT_EQ(logged("Local commits went quiet; offering their versions"), 1u);

  // A commit that holds the peer's change is pushed to nobody and arms nothing.
  ASSERT_TRUE(peer_.text_insert(peer_ctx_, "alice", "d", "t", 0, "x"));
  ASSERT_TRUE(peer_.flush_doc(peer_ctx_, "alice", "d"));
  frame(DeltaBody{"d", base::base64_encode(peer_updates(empty_))});
  EXPECT_TRUE(module_->pending_settles().empty());
  // Without a data peer there is no audience: nothing is armed.
  module_->data_versions().forget("bob");
  ASSERT_TRUE(module_->layer().text_insert(local(), "bob", "d", "t", 0, "c"));
  ASSERT_TRUE(module_->layer().flush_doc(local(), "bob", "d"));
  EXPECT_TRUE(module_->pending_settles().empty());
}

// A trailing "*" matches by prefix, other patterns match the whole name, and case counts. A space
// with no list set, like "other", admits every document, whereas an explicitly empty list admits
// none.
TEST_F(DataSyncModuleTest, InterestPatterns) {
  EXPECT_TRUE(module_->set_interest("bob", {"notes*", "todo"}));
  EXPECT_TRUE(module_->interest_admits_doc("bob", "notes-2"));
  EXPECT_TRUE(module_->interest_admits_doc("bob", "todo"));
  EXPECT_FALSE(module_->interest_admits_doc("bob", "Notes"));
  EXPECT_TRUE(module_->interest_admits_doc("other", "anything"));
  // All 33 entries are the same "a", so the limit applies to the list as given, before any
  // duplicates could be merged.
  auto too_many = module_->set_interest("bob", std::vector<std::string>(33, "a"));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().display(), "at most 32 interest patterns per space, got 33");
  EXPECT_TRUE(module_->interest_admits_doc("bob", "todo"));  // the earlier list stays
  auto empty = module_->set_interest("bob", {""});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().display().ends_with("must not be empty")) << empty.error().display();
  EXPECT_TRUE(module_->set_interest("bob", {"*"}));
  EXPECT_TRUE(module_->interest_admits_doc("bob", "Notes"));

  // A blob outside the interest is refused before anything is read of it.
  EXPECT_TRUE(module_->set_interest("bob", {}));
  ASSERT_TRUE(peer_.text_insert(peer_ctx_, "alice", "d", "t", 0, "x"));
  ASSERT_TRUE(peer_.flush_doc(peer_ctx_, "alice", "d"));
  frame(DeltaBody{"d", base::base64_encode(peer_updates(empty_))});
  EXPECT_EQ(logged("Refusing a blob for a document outside this space's interest"), 1u);
  // No entry exists, so the refusal came before the document was opened or created.
  EXPECT_FALSE(module_->layer().find_entry("bob", "d"));
}

}  // namespace
}  // namespace kestrane::data_sync
