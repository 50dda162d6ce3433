// Compaction of documents whose history outgrows one record: the snapshot
// spread over parts, the history trimmed where every peer is known to hold
// the document, a failed compaction told and backed off, trimmed snapshots
// taken from peers, and the remote ceiling on what storing a document takes.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fake_env.h"
#include "data_store/data_layer.h"
#include "data_store/snapshot_records.h"
#include "data_store/versions.h"
#include "protocol_api/event/data_events.h"
#include "testing/memory_stores.h"

namespace kestrane::data_store {
namespace {

using protocol::ProtocolError;
using testing::MemoryProtocolStateStore;
using testing::StoreOp;

// A data layer over an in-memory store, whose peers' holding the test sets.
class CompactionTest : public ::testing::Test {
 protected:
  CompactionTest() {
    ctx_.state_provider = store_;
    ctx_.record_key = protocol::RecordKey{};
    ctx_.record_key->fill(3);
    ctx_.env = env_.get();
    ctx_.emit = [this](protocol::ProtocolEvent e) { events_.push_back(std::move(e)); };
    ctx_.peers_hold = [this](const std::string&, const std::string&, const vorn::VersionVector&) { return held_; };
  }
  std::unique_ptr<DataLayer> reopen() { return std::make_unique<DataLayer>(true, env_); }
  std::size_t count(std::string_view type) const {
    std::size_t n = 0;
    for (const auto& [key, value] : store_->records) n += key.first == type;
    return n;
  }
  std::uint64_t stored_bytes() const {
    std::uint64_t n = 0;
    for (const auto& [key, value] : store_->records) n += key.first.starts_with("data_") ? value.size() : 0;
    return n;
  }
  // Text that does not compress, so history takes what it says.
  std::string noise(std::size_t bytes) {
    std::string out(bytes, 'a');
    for (char& c : out) {
      seed_ = seed_ * 6364136223846793005ULL + 1442695040888963407ULL;
      c = static_cast<char>('a' + (seed_ >> 59) % 26);
    }
    return out;
  }
  // Inserts `bytes` of text and deletes it again, flushing each.
  void churn(DataLayer& layer, std::size_t bytes, int times) {
    for (int i = 0; i < times; ++i) {
      ASSERT_TRUE(layer.text_insert(ctx_, "s", "d", "t", 0, noise(bytes)));
      ASSERT_TRUE(layer.flush_doc(ctx_, "s", "d"));
      ASSERT_TRUE(layer.text_delete(ctx_, "s", "d", "t", 0, static_cast<std::uint32_t>(bytes)));
      ASSERT_TRUE(layer.flush_doc(ctx_, "s", "d"));
    }
  }
  vorn::VersionVector version(DataLayer& layer) {
    return layer.find_entry("s", "d")->handle->current_version_vector();
  }
  // A peer's replica of "s"/"d" over a store of its own, which starts with `text`.
  DataContext peer_context() {
    DataContext c = ctx_;
    c.state_provider = std::make_shared<MemoryProtocolStateStore>();
    c.emit = nullptr;
    return c;
  }
  void start_peer(DataLayer& peer, const DataContext& peer_ctx, const std::string& text) {
    ASSERT_TRUE(peer.text_insert(peer_ctx, "s", "d", "t", 0, text));
    ASSERT_TRUE(peer.flush_doc(peer_ctx, "s", "d"));
  }
  std::vector<std::string> unsyncable_reasons() const {
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (const auto* u = e.get<protocol::event::DataDocUnsyncable>()) out.push_back(u->reason);
    return out;
  }

  std::shared_ptr<base::FakeEnv> env_ = std::make_shared<base::FakeEnv>();
  std::shared_ptr<MemoryProtocolStateStore> store_ = std::make_shared<MemoryProtocolStateStore>();
  DataContext ctx_;
  std::vector<protocol::ProtocolEvent> events_;
  std::optional<vorn::VersionVector> held_;
  std::uint64_t seed_ = 1;
  std::unique_ptr<DataLayer> layer_ = reopen();
};

TEST_F(CompactionTest, AHistoryOverOneRecordIsStoredInPartsAndReloads) {
  // Five times a megabyte in and out: a long history over a short text,
  // which no peer is known to hold, so all of it is kept.
  ASSERT_TRUE(layer_->text_insert(ctx_, "s", "d", "t", 0, "kept"));
  churn(*layer_, 1048576, 5);
  ASSERT_TRUE(layer_->compact_doc(ctx_, store_, "s", "d"));
  EXPECT_EQ(count(kDeltaKeyType), 0u);
  ASSERT_EQ(count(kDocsKeyType), 3u);  // the manifest and two parts
  EXPECT_TRUE(store_->records.contains({"data_docs", snapshot_part_key_id("s", "d", 1, 1)}));
  const std::string version = *layer_->doc_version(ctx_, "s", "d");
  auto again = reopen();
  EXPECT_EQ(*again->text_value(ctx_, "s", "d", "t"), "kept");
  EXPECT_EQ(*again->doc_version(ctx_, "s", "d"), version);
  EXPECT_TRUE(again->find_entry("s", "d")->compaction_allowed);
  // Moved into a store of its own, it goes in parts there too.
  auto moved_to = std::make_shared<MemoryProtocolStateStore>();
  {
    auto mover = reopen();
    ASSERT_TRUE(mover->text_value(ctx_, "s", "d", "t"));
    auto moved = mover->open_with_storage(ctx_, moved_to);
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_TRUE(moved_to->records.contains({"data_docs", snapshot_part_key_id("s", "d", 1, 1)}));
    DataContext there = ctx_;
    there.state_provider = moved_to;
    EXPECT_EQ(*reopen()->doc_version(there, "s", "d"), version);
  }

  // The next compaction writes a new generation and drops the old parts.
  churn(*again, 1048576, 1);
  ASSERT_TRUE(again->compact_doc(ctx_, store_, "s", "d"));
  ASSERT_EQ(count(kDocsKeyType), 3u);
  EXPECT_TRUE(store_->records.contains({"data_docs", snapshot_part_key_id("s", "d", 2, 0)}));
  EXPECT_FALSE(store_->records.contains({"data_docs", snapshot_part_key_id("s", "d", 1, 0)}));

  // A part gone for good: the snapshot is unreadable, the document opens
  // from what else is stored, and nothing may compact over it.
  store_->records.erase({"data_docs", snapshot_part_key_id("s", "d", 2, 1)});
  auto damaged = reopen();
  ASSERT_TRUE(damaged->text_value(ctx_, "s", "d", "t"));
  EXPECT_FALSE(damaged->find_entry("s", "d")->compaction_allowed);

  // Removal takes the parts with the rest.
  ASSERT_TRUE(damaged->remove_doc(ctx_, "s", "d"));
  EXPECT_EQ(count(kDocsKeyType), 0u);
}

TEST_F(CompactionTest, AStopBeforeTheManifestLeavesThePreviousSnapshotWhole) {
  // A store whose snapshot head cannot be written while `refuse` holds.
  struct RefusingHead : MemoryProtocolStateStore {
    bool refuse = false;
    protocol::StateResult<void> store(std::string_view t, std::string_view i, base::ByteView v) override {
      if (refuse && t == "data_docs" && i == "s/d")
        return std::unexpected(protocol::ProtocolStateError(protocol::ProtocolStateError::Kind::StoreFailed, "full"));
      return MemoryProtocolStateStore::store(t, i, v);
    }
  };
  auto store = std::make_shared<RefusingHead>();
  ctx_.state_provider = store;
  auto layer = reopen();
  ASSERT_TRUE(layer->text_insert(ctx_, "s", "d", "t", 0, "first"));
  churn(*layer, 1048576, 5);
  ASSERT_TRUE(layer->compact_doc(ctx_, store, "s", "d"));
  const auto before = store->records;
  churn(*layer, 1048576, 1);
  // The new parts are written, their manifest is not.
  store->refuse = true;
  auto failed = layer->compact_doc(ctx_, store, "s", "d");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("failed to persist compacted document: "));
  EXPECT_EQ(store->records.at({"data_docs", "s/d"}), before.at({"data_docs", "s/d"}));
  EXPECT_TRUE(store->records.contains({"data_docs", snapshot_part_key_id("s", "d", 2, 0)}));
  EXPECT_EQ(*reopen()->text_value(ctx_, "s", "d", "t"), "first");
  // The next write that succeeds leaves only its own parts.
  store->refuse = false;
  auto again = reopen();
  ASSERT_TRUE(again->text_value(ctx_, "s", "d", "t"));
  ASSERT_TRUE(again->compact_doc(ctx_, store, "s", "d"));
  for (const auto& [key, value] : store->records) {
    if (key.first == "data_docs" && key.second != "s/d") {
      EXPECT_TRUE(key.second.starts_with("s/d/0000000000000002-")) << key.second;
    }
  }
}

TEST_F(CompactionTest, HistoryIsTrimmedWhereEveryPeerHoldsTheDocument) {
  ASSERT_TRUE(layer_->text_insert(ctx_, "s", "d", "t", 0, "base"));
  ASSERT_TRUE(layer_->flush_doc(ctx_, "s", "d"));
  // A peer holds the document as it is now.
  DocHandle peer(*env_, 77);
  ASSERT_TRUE(peer.import(*layer_->export_raw(ctx_, "s", "d")));
  held_ = peer.current_version_vector();
  churn(*layer_, 65536, 8);
  const std::uint64_t before = stored_bytes();
  ASSERT_TRUE(layer_->compact_doc(ctx_, store_, "s", "d"));
  // The churn after the peer's version stays, the history before it goes:
  // in memory as in storage.
  EXPECT_EQ(layer_->find_entry("s", "d")->handle->shallow_root(), *held_);
  EXPECT_LT(stored_bytes(), before);

  // The peer's offline edit on the version it holds still merges, after a
  // restart too; so does its next change after that.
  ASSERT_TRUE(peer.text_insert("t", 4, " theirs"));
  auto theirs = peer.export_updates_since(encode_version_vector(*held_));
  ASSERT_TRUE(theirs && std::holds_alternative<UpdateDelta>(*theirs));
  auto again = reopen();
  auto applied = again->import_remote_change(ctx_, "s", "d", std::get<UpdateDelta>(*theirs).bytes);
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(*applied, ApplyOutcome::Applied);
  EXPECT_EQ(*again->text_value(ctx_, "s", "d", "t"), "base theirs");
  const vorn::VersionVector seen = peer.current_version_vector();
  ASSERT_TRUE(peer.text_insert("t", 0, ">"));
  auto next = peer.export_updates_since(encode_version_vector(seen));
  ASSERT_TRUE(next && std::holds_alternative<UpdateDelta>(*next));
  EXPECT_EQ(*again->import_remote_change(ctx_, "s", "d", std::get<UpdateDelta>(*next).bytes), ApplyOutcome::Applied);
  EXPECT_EQ(*again->text_value(ctx_, "s", "d", "t"), ">base theirs");

  // A change built on a version before the trim cannot merge any more: a
  // snapshot is asked for instead.
  DocHandle stale(*env_, 78);
  ASSERT_TRUE(stale.text_insert("t", 0, "elsewhere"));
  auto from_nothing = stale.export_updates_since(encode_version_vector({}));
  ASSERT_TRUE(from_nothing && std::holds_alternative<UpdateDelta>(*from_nothing));
  DocHandle old(*env_, 79);
  ASSERT_TRUE(old.import(*layer_->export_raw(ctx_, "s", "d")));
  EXPECT_EQ(*again->find_entry("s", "d")->handle->check_blob(std::get<UpdateDelta>(*from_nothing).bytes),
            (BlobCheck{false, true, false}));
}

TEST_F(CompactionTest, WithoutKnowingThePeersTheWholeHistoryStays) {
  ASSERT_TRUE(layer_->text_insert(ctx_, "s", "d", "t", 0, "base"));
  ASSERT_TRUE(layer_->flush_doc(ctx_, "s", "d"));
  churn(*layer_, 4096, 4);
  ASSERT_TRUE(layer_->compact_doc(ctx_, store_, "s", "d"));
  EXPECT_TRUE(layer_->find_entry("s", "d")->handle->shallow_root().empty());
  EXPECT_TRUE(reopen()->text_value(ctx_, "s", "d", "t"));
}

TEST_F(CompactionTest, AFailedCompactionIsToldAndNotRetriedOnEveryCommit) {
  ASSERT_TRUE(layer_->text_insert(ctx_, "s", "d", "t", 0, "base"));
  ASSERT_TRUE(layer_->flush_doc(ctx_, "s", "d"));
  // The snapshot record cannot be written; delta records can.
  struct NoSnapshots : MemoryProtocolStateStore {
    int snapshot_writes = 0;
    protocol::StateResult<void> store(std::string_view t, std::string_view i, base::ByteView v) override {
      if (t == "data_docs") {
        ++snapshot_writes;
        return std::unexpected(protocol::ProtocolStateError(protocol::ProtocolStateError::Kind::StoreFailed, "no"));
      }
      return MemoryProtocolStateStore::store(t, i, v);
    }
  };
  auto store = std::make_shared<NoSnapshots>();
  ctx_.state_provider = store;
  auto layer = reopen();
  int flushes = 0;
  // Every flush succeeds: its changes are stored as delta records.
  while (store->snapshot_writes == 0) {
    ASSERT_TRUE(layer->text_insert(ctx_, "s", "d", "t", 0, std::string(4096, 'x')));
    ASSERT_TRUE(layer->flush_doc(ctx_, "s", "d"));
    ASSERT_LT(++flushes, 100);
  }
  EXPECT_EQ(unsyncable_reasons(), std::vector<std::string>{kCompactionFailed});
  const std::uint64_t log = layer->find_entry("s", "d")->log_bytes;
  // Not tried again until the log has grown as much again.
  while (layer->find_entry("s", "d")->log_bytes < 2 * log) {
    EXPECT_EQ(store->snapshot_writes, 1);
    ASSERT_TRUE(layer->text_insert(ctx_, "s", "d", "t", 0, std::string(4096, 'z')));
    ASSERT_TRUE(layer->text_delete(ctx_, "s", "d", "t", 0, 4096));
    ASSERT_TRUE(layer->flush_doc(ctx_, "s", "d"));
  }
  ASSERT_TRUE(layer->text_insert(ctx_, "s", "d", "t", 0, std::string(4096, 'y')));
  ASSERT_TRUE(layer->flush_doc(ctx_, "s", "d"));
  EXPECT_EQ(store->snapshot_writes, 2);
  EXPECT_TRUE(reopen()->text_value(ctx_, "s", "d", "t"));
}

TEST_F(CompactionTest, ATrimmedSnapshotFromAPeerIsStoredAsOne) {
  // The peer's document: a long churn, then trimmed to where it is.
  DataLayer peer(true, env_);
  const DataContext peer_ctx = peer_context();
  start_peer(peer, peer_ctx, "shared");
  const base::Bytes old_whole = *peer.export_raw(peer_ctx, "s", "d");
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(peer.text_insert(peer_ctx, "s", "d", "t", 0, std::string(8192, 'p')));
    ASSERT_TRUE(peer.text_delete(peer_ctx, "s", "d", "t", 0, 8192));
  }
  ASSERT_TRUE(peer.text_insert(peer_ctx, "s", "d", "t", 6, "!"));
  const base::Bytes state = *peer.export_state(peer_ctx, "s", "d");

  struct Case {
    const char* name;
    std::optional<base::Bytes> before;  // what this replica held first
  };
  const Case cases[] = {{"a replica holding nothing", std::nullopt}, {"a replica behind it", old_whole}};
  for (const Case& c : cases) {
    store_->records.clear();
    auto layer = reopen();
    if (c.before) {
      ASSERT_EQ(*layer->import_remote_change(ctx_, "s", "d", *c.before), ApplyOutcome::Applied);
    }
    auto applied = layer->import_remote_change(ctx_, "s", "d", state);
    ASSERT_TRUE(applied) << c.name << ": " << applied.error().display();
    EXPECT_EQ(*applied, ApplyOutcome::Applied) << c.name;
    // No delta record could carry it: the document is stored as a snapshot.
    EXPECT_EQ(count(kDeltaKeyType), 0u) << c.name;
    EXPECT_EQ(count(kDocsKeyType), 1u) << c.name;
    EXPECT_EQ(*reopen()->text_value(ctx_, "s", "d", "t"), "shared!") << c.name;
    ASSERT_TRUE(layer->text_insert(ctx_, "s", "d", "t", 0, "+"));
    ASSERT_TRUE(layer->flush_doc(ctx_, "s", "d"));
    EXPECT_EQ(*reopen()->text_value(ctx_, "s", "d", "t"), "+shared!") << c.name;
  }

  // A replica holding a change the snapshot lacks keeps its document.
  store_->records.clear();
  auto diverged = reopen();
  ASSERT_EQ(*diverged->import_remote_change(ctx_, "s", "d", old_whole), ApplyOutcome::Applied);
  ASSERT_TRUE(diverged->text_insert(ctx_, "s", "d", "t", 0, "mine "));
  ASSERT_TRUE(diverged->flush_doc(ctx_, "s", "d"));
  EXPECT_EQ(*diverged->import_remote_change(ctx_, "s", "d", state), ApplyOutcome::NeedsSnapshot);
  EXPECT_EQ(*diverged->text_value(ctx_, "s", "d", "t"), "mine shared");
}

TEST_F(CompactionTest, TheRemoteCeilingCountsWhatStoringTheDocumentTakes) {
  DataLayer peer(true, env_);
  const DataContext peer_ctx = peer_context();
  start_peer(peer, peer_ctx, "x");
  const base::Bytes first = *peer.export_raw(peer_ctx, "s", "d");
  ASSERT_EQ(*layer_->import_remote_change(ctx_, "s", "d", first), ApplyOutcome::Applied);
  const base::Bytes seen = encode_version_vector(version(*layer_));
  ASSERT_TRUE(peer.text_insert(peer_ctx, "s", "d", "t", 1, "y"));
  auto change = peer.find_entry("s", "d")->handle->export_updates_since(seen);
  ASSERT_TRUE(change && std::holds_alternative<UpdateDelta>(*change));
  const base::Bytes& blob = std::get<UpdateDelta>(*change).bytes;

  // Stored records at the ceiling (a history no peer lets go of): refused.
  layer_->find_entry("s", "d")->snapshot_bytes = kRemoteStoredCeiling;
  auto refused = layer_->import_remote_change(ctx_, "s", "d", blob);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ProtocolError::Kind::DocumentTooLarge);
  EXPECT_EQ(unsyncable_reasons(), std::vector<std::string>{kOverRemoteCeiling});
  EXPECT_EQ(*layer_->text_value(ctx_, "s", "d", "t"), "x");
  // Once the peers are known to hold it, the history is trimmed first and
  // the change fits.
  held_ = version(*layer_);
  auto taken = layer_->import_remote_change(ctx_, "s", "d", blob);
  ASSERT_TRUE(taken) << taken.error().display();
  EXPECT_EQ(*layer_->text_value(ctx_, "s", "d", "t"), "xy");
  EXPECT_LT(layer_->find_entry("s", "d")->snapshot_bytes, kRemoteStoredCeiling);
}

}  // namespace
}  // namespace kestrane::data_store
