#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <cmath>
#include <limits>

#include "base/base64.h"
#include "base/fake_env.h"
#include "data_store/data_layer.h"
#include "data_store/snapshot_records.h"
#include "data_store/versions.h"
#include "engine/doc/counter_handler.h"
#include "engine/doc/vorn_doc.h"
#include "forged_blobs.h"
#include "persistence/persist_context.h"
#include "testing/memory_stores.h"

namespace kestrane::data_store {
namespace {

using protocol::ProtocolError;
using testing::MemoryProtocolStateStore;

// One replica: a data layer over its own in-memory store.
struct Replica {
  explicit Replica(std::shared_ptr<base::FakeEnv> env) : env(env), layer(true, env) {
    ctx.state_provider = store;
    ctx.record_key = protocol::RecordKey{};
    ctx.record_key->fill(3);
    ctx.env = env.get();
    ctx.emit = [this](protocol::ProtocolEvent e) { events.push_back(std::move(e)); };
    ctx.committed = [this](const CommitNotice& n) { origins.push_back(n.origin.value_or("local")); };
  }
  std::size_t records(std::string_view type) const {
    std::size_t n = 0;
    for (const auto& [key, value] : store->records) n += key.first == type;
    return n;
  }
  base::Bytes version(const std::string& space, const std::string& doc) {
    return *base::base64_decode(*layer.doc_version(ctx, space, doc));
  }
  // What this replica has that a peer at `since` lacks.
  base::Bytes updates_since(const std::string& space, const std::string& doc, const base::Bytes& since) {
    auto exported = layer.find_entry(space, doc)->handle->export_updates_since(since);
    return std::get<UpdateDelta>(*exported).bytes;
  }
  DocHandle& handle(const std::string& space, const std::string& doc) { return *layer.find_entry(space, doc)->handle; }
  // Brings this replica's document up to `from`'s, as a catch-up would:
  // what it lacks, or a whole snapshot where the history does not reach.
  void catch_up_from(Replica& from, const std::string& from_space, const std::string& space, const std::string& doc) {
    auto exported = from.handle(from_space, doc).export_updates_since(version(space, doc));
    ASSERT_TRUE(exported);
    if (std::holds_alternative<UpToDate>(*exported)) return;
    const base::Bytes blob = std::holds_alternative<UpdateDelta>(*exported) ? std::get<UpdateDelta>(*exported).bytes
                                                                           : *from.layer.export_raw(from.ctx, from_space, doc);
    auto applied = layer.import_remote_change(ctx, space, doc, blob);
    ASSERT_TRUE(applied) << applied.error().display();
  }
  std::size_t events_of(protocol::EventKind kind) const {
    std::size_t n = 0;
    for (const auto& e : events) n += e.kind() == kind;
    return n;
  }

  std::shared_ptr<base::FakeEnv> env;
  std::shared_ptr<MemoryProtocolStateStore> store = std::make_shared<MemoryProtocolStateStore>();
  DataContext ctx;
  DataLayer layer;
  std::vector<protocol::ProtocolEvent> events;
  std::vector<std::string> origins;
};

class RemoteChangesTest : public ::testing::Test {
 protected:
  std::shared_ptr<base::FakeEnv> env_ = std::make_shared<base::FakeEnv>();
  Replica a_{env_};
  Replica b_{env_};
  const base::Bytes empty_ = encode_version_vector({});
};

TEST_F(RemoteChangesTest, ConcurrentEditsConvergeAndARepeatWritesNothing) {
  ASSERT_TRUE(a_.layer.text_insert(a_.ctx, "b", "notes", "body", 0, "hello"));
  ASSERT_TRUE(a_.layer.counter_increment(a_.ctx, "b", "notes", "hits", 2));
  ASSERT_TRUE(a_.layer.flush_doc(a_.ctx, "b", "notes"));
  ASSERT_TRUE(b_.layer.map_set(b_.ctx, "a", "notes", "meta", "title", DataValue::text("t")));
  ASSERT_TRUE(b_.layer.counter_increment(b_.ctx, "a", "notes", "hits", 3));
  ASSERT_TRUE(b_.layer.flush_doc(b_.ctx, "a", "notes"));

  const base::Bytes to_b = a_.updates_since("b", "notes", empty_);
  const base::Bytes to_a = b_.updates_since("a", "notes", empty_);
  EXPECT_EQ(*b_.layer.import_remote_change(b_.ctx, "a", "notes", to_b), ApplyOutcome::Applied);
  EXPECT_EQ(*a_.layer.import_remote_change(a_.ctx, "b", "notes", to_a), ApplyOutcome::Applied);
  EXPECT_EQ(*a_.layer.doc_json(a_.ctx, "b", "notes"), *b_.layer.doc_json(b_.ctx, "a", "notes"));
  EXPECT_EQ(*a_.layer.counter_value(a_.ctx, "b", "notes", "hits"), 5);
  EXPECT_TRUE(*compare_encoded_version_vectors(a_.version("b", "notes"), b_.version("a", "notes")));
  EXPECT_TRUE(*compare_encoded_version_vectors(b_.version("a", "notes"), a_.version("b", "notes")));
  // The remote commit is stored, raised and named by its space.
  EXPECT_EQ(b_.records(kDeltaKeyType), 2u);
  EXPECT_EQ(b_.events_of(protocol::EventKind::DataChanged), 2u);
  EXPECT_EQ(b_.origins, (std::vector<std::string>{"local", "a"}));

  const std::size_t before = b_.store->records.size();
  EXPECT_EQ(*b_.layer.import_remote_change(b_.ctx, "a", "notes", to_b), ApplyOutcome::AlreadyIncluded);
  EXPECT_EQ(b_.store->records.size(), before);
  EXPECT_EQ(b_.events_of(protocol::EventKind::DataChanged), 2u);
}

TEST_F(RemoteChangesTest, AChangeMissingItsPredecessorIsStoredAndTheGapFillsLater) {
  ASSERT_TRUE(a_.layer.text_insert(a_.ctx, "b", "d", "t", 0, "one"));
  ASSERT_TRUE(a_.layer.flush_doc(a_.ctx, "b", "d"));
  const base::Bytes first = a_.updates_since("b", "d", empty_);
  const base::Bytes after_first = a_.version("b", "d");
  ASSERT_TRUE(a_.layer.text_insert(a_.ctx, "b", "d", "t", 3, " two"));
  ASSERT_TRUE(a_.layer.flush_doc(a_.ctx, "b", "d"));
  const base::Bytes second = a_.updates_since("b", "d", after_first);

  ASSERT_TRUE(b_.layer.create_doc(b_.ctx, "a", "d"));
  EXPECT_EQ(*b_.layer.import_remote_change(b_.ctx, "a", "d", second), ApplyOutcome::AppliedWithPending);
  EXPECT_TRUE(b_.layer.find_entry("a", "d")->compaction_allowed);
  EXPECT_EQ(*b_.layer.import_remote_change(b_.ctx, "a", "d", first), ApplyOutcome::Applied);
  EXPECT_EQ(*b_.layer.text_value(b_.ctx, "a", "d", "t"), "one two");
  // Every applied change is in storage: a new process reads it back.
  DataLayer again(true, env_);
  EXPECT_EQ(*again.text_value(b_.ctx, "a", "d", "t"), "one two");
}

TEST_F(RemoteChangesTest, APeersOfflineEditsStillMergeAfterACompaction) {
  ASSERT_TRUE(a_.layer.text_insert(a_.ctx, "b", "d", "t", 0, "base"));
  ASSERT_TRUE(a_.layer.flush_doc(a_.ctx, "b", "d"));
  ASSERT_EQ(*b_.layer.import_remote_change(b_.ctx, "a", "d", a_.updates_since("b", "d", empty_)),
            ApplyOutcome::Applied);
  const base::Bytes common = b_.version("a", "d");
  // Apart: both edit; A compacts and is reloaded from what it wrote.
  ASSERT_TRUE(b_.layer.text_insert(b_.ctx, "a", "d", "t", 4, " from-b"));
  ASSERT_TRUE(b_.layer.flush_doc(b_.ctx, "a", "d"));
  ASSERT_TRUE(a_.layer.text_insert(a_.ctx, "b", "d", "t", 0, "from-a "));
  ASSERT_TRUE(a_.layer.flush_doc(a_.ctx, "b", "d"));
  ASSERT_TRUE(a_.layer.compact_doc(a_.ctx, a_.store, "b", "d"));
  EXPECT_EQ(a_.records(kDeltaKeyType), 0u);
  DataLayer reloaded(true, env_);
  const base::Bytes from_b = b_.updates_since("a", "d", common);
  EXPECT_EQ(*reloaded.import_remote_change(a_.ctx, "b", "d", from_b), ApplyOutcome::Applied);
  EXPECT_EQ(*reloaded.text_value(a_.ctx, "b", "d", "t"), "from-a base from-b");
}

// The snapshot record of a document as stored: the bytes its reader gives back.
base::Bytes stored_snapshot(const Replica& r, const std::string& space, const std::string& doc) {
  persistence::PersistContext pctx;
  pctx.state_store = r.store.get();
  pctx.record_key = r.ctx.record_key;
  pctx.env = r.ctx.env;
  auto read = read_snapshot_record(pctx, *r.store, space, doc);
  if (!read || !std::holds_alternative<SnapshotFound>(*read)) return {};
  return std::get<SnapshotFound>(*read).blob;
}

TEST_F(RemoteChangesTest, AReplicaThatIsAPeersSnapshotStoresThatSnapshotAsItCame) {
  ASSERT_TRUE(a_.layer.text_insert(a_.ctx, "b", "d", "t", 0, "base"));
  ASSERT_TRUE(a_.layer.counter_increment(a_.ctx, "b", "d", "c", 2));
  ASSERT_TRUE(a_.layer.flush_doc(a_.ctx, "b", "d"));
  // A replica that holds nothing takes a trimmed snapshot as it is; a whole
  // snapshot that comes later merges into it, and only what it brought is
  // stored.
  const base::Bytes trimmed = *a_.layer.export_state(a_.ctx, "b", "d");
  ASSERT_TRUE(a_.layer.text_insert(a_.ctx, "b", "d", "t", 4, " more"));
  ASSERT_TRUE(a_.layer.flush_doc(a_.ctx, "b", "d"));
  const base::Bytes whole = *a_.layer.export_raw(a_.ctx, "b", "d");
  EXPECT_EQ(*b_.layer.import_remote_change(b_.ctx, "a", "d", trimmed), ApplyOutcome::Applied);
  EXPECT_EQ(stored_snapshot(b_, "a", "d"), trimmed);
  EXPECT_EQ(b_.records(kDeltaKeyType), 0u);
  EXPECT_EQ(*b_.layer.import_remote_change(b_.ctx, "a", "d", whole), ApplyOutcome::Applied);
  EXPECT_EQ(stored_snapshot(b_, "a", "d"), trimmed);
  EXPECT_EQ(b_.records(kDeltaKeyType), 1u);
  EXPECT_EQ(b_.events_of(protocol::EventKind::DataChanged), 2u);
  EXPECT_EQ(b_.origins, (std::vector<std::string>{"a", "a"}));
  EXPECT_TRUE(std::holds_alternative<UpToDate>(
      *b_.layer.find_entry("a", "d")->handle->export_updates_since(a_.version("b", "d"))));
  DataLayer again(true, env_);
  EXPECT_EQ(*again.doc_json(b_.ctx, "a", "d"), *a_.layer.doc_json(a_.ctx, "b", "d"));
  EXPECT_EQ(*base::base64_decode(*again.doc_version(b_.ctx, "a", "d")), a_.version("b", "d"));
}

TEST_F(RemoteChangesTest, ASnapshotIntoADocumentWithUnstoredEditsKeepsTheEdits) {
  ASSERT_TRUE(a_.layer.text_insert(a_.ctx, "b", "d", "t", 0, "theirs"));
  ASSERT_TRUE(a_.layer.flush_doc(a_.ctx, "b", "d"));
  // Typed here and not flushed: the document looks empty to its version.
  ASSERT_TRUE(b_.layer.text_insert(b_.ctx, "a", "d", "mine", 0, "ours"));
  EXPECT_EQ(*b_.layer.import_remote_change(b_.ctx, "a", "d", *a_.layer.export_raw(a_.ctx, "b", "d")),
            ApplyOutcome::Applied);
  DataLayer again(true, env_);
  EXPECT_EQ(*again.text_value(b_.ctx, "a", "d", "mine"), "ours");
  EXPECT_EQ(*again.text_value(b_.ctx, "a", "d", "t"), "theirs");
}

TEST_F(RemoteChangesTest, ASnapshotThatCouldNotBeStoredIsWrittenByTheNextFlush) {
  ASSERT_TRUE(a_.layer.text_insert(a_.ctx, "b", "d", "t", 0, "theirs"));
  ASSERT_TRUE(a_.layer.flush_doc(a_.ctx, "b", "d"));
  b_.store->fail(testing::StoreOp::Store,
                 protocol::ProtocolStateError(protocol::ProtocolStateError::Kind::StoreFailed, "disk"));
  auto failed = b_.layer.import_remote_change(b_.ctx, "a", "d", *a_.layer.export_raw(a_.ctx, "b", "d"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("failed to persist compacted document: "))
      << failed.error().display();
  EXPECT_EQ(b_.events_of(protocol::EventKind::DataChanged), 0u);
  ASSERT_TRUE(b_.layer.flush_doc(b_.ctx, "a", "d"));
  DataLayer again(true, env_);
  EXPECT_EQ(*again.text_value(b_.ctx, "a", "d", "t"), "theirs");
}

TEST_F(RemoteChangesTest, BadInputTouchesNothing) {
  ASSERT_TRUE(a_.layer.text_insert(a_.ctx, "b", "d", "t", 0, "x"));
  ASSERT_TRUE(a_.layer.flush_doc(a_.ctx, "b", "d"));
  base::Bytes damaged = a_.updates_since("b", "d", empty_);
  damaged[damaged.size() / 2] ^= 0x5a;
  auto refused = b_.layer.import_remote_change(b_.ctx, "a", "d", damaged);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "data_corrupt");
  EXPECT_EQ(b_.records(kDeltaKeyType), 0u);
  EXPECT_FALSE(b_.layer.import_remote_change(b_.ctx, "..", "d", damaged));
  EXPECT_FALSE(b_.layer.import_remote_change(b_.ctx, "a", "bad/name", damaged));
  DataLayer off(false, env_);
  EXPECT_EQ(off.import_remote_change(b_.ctx, "a", "d", damaged).error(), ProtocolError::data_layer_disabled());
}

TEST_F(RemoteChangesTest, APeerCannotGrowADocumentPastTheRemoteCeiling) {
  // A peer's own replica has no cap on what it sends; build one directly.
  DocHandle big(*env_, 99);
  std::string chunk(900 * 1024, 'a');
  for (std::size_t i = 0; i < 5; ++i) {
    for (std::size_t j = 0; j < chunk.size(); j += 7) chunk[j] = static_cast<char>('a' + (i * 31 + j) % 26);
    ASSERT_TRUE(big.map_set("m", "k" + std::to_string(i), DataValue::text(chunk)));
  }
  ASSERT_TRUE(big.commit());
  auto exported = big.export_updates_since(empty_);
  const base::Bytes blob = std::get<UpdateDelta>(*exported).bytes;
  ASSERT_GT(blob.size(), kRemoteSizeCeiling);

  auto refused = b_.layer.import_remote_change(b_.ctx, "a", "d", blob);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ProtocolError::Kind::DocumentTooLarge);
  EXPECT_EQ(b_.events_of(protocol::EventKind::DataDocUnsyncable), 1u);
  EXPECT_EQ(b_.records(kDeltaKeyType), 0u);
}

// A peer's snapshot whose op log states a version its history does not
// hold (here: every change of ours, an edit never sent included) is
// refused as corrupt, whatever it shares with us: nothing of ours goes, in
// memory or in storage.
TEST_F(RemoteChangesTest, ASnapshotStatingAVersionItsHistoryLacksIsRefusedAndErasesNothing) {
  ASSERT_TRUE(a_.layer.text_insert(a_.ctx, "b", "d", "t", 0, "base"));
  ASSERT_TRUE(a_.layer.flush_doc(a_.ctx, "b", "d"));
  const base::Bytes shared = a_.updates_since("b", "d", empty_);
  ASSERT_TRUE(a_.layer.text_insert(a_.ctx, "b", "d", "t", 4, " unsent"));
  ASSERT_TRUE(a_.layer.flush_doc(a_.ctx, "b", "d"));
  const vorn::VersionVector ours = a_.handle("b", "d").current_version_vector();

  struct Row {
    const char* name;
    bool shares_history;
    bool trimmed;
  };
  const Row rows[] = {{"a trimmed snapshot of our shared history", true, true},
                      {"a whole snapshot of our shared history", true, false},
                      {"a trimmed snapshot of another history", false, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Replica peer(env_);
    if (row.shares_history) {
      ASSERT_TRUE(peer.layer.import_remote_change(peer.ctx, "a", "d", shared));
    }
    ASSERT_TRUE(peer.layer.text_insert(peer.ctx, "a", "d", "t", 0, "theirs "));
    ASSERT_TRUE(peer.layer.flush_doc(peer.ctx, "a", "d"));
    vorn::VersionVector claimed = peer.handle("a", "d").current_version_vector();
    claimed.merge(ours);
    const base::Bytes honest =
        row.trimmed ? *peer.layer.export_state(peer.ctx, "a", "d") : *peer.layer.export_raw(peer.ctx, "a", "d");
    auto refused = a_.layer.import_remote_change(a_.ctx, "b", "d", forged::with_stated_version(honest, claimed));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "data_corrupt");
    EXPECT_EQ(*a_.layer.text_value(a_.ctx, "b", "d", "t"), "base unsent");
    EXPECT_EQ(a_.handle("b", "d").current_version_vector(), ours);
    DataLayer again(true, env_);
    EXPECT_EQ(*again.text_value(a_.ctx, "b", "d", "t"), "base unsent");
  }
}

// A stated version of our own changes past their end is refused: our next
// edits are numbered on from our own, and a third replica still gets them.
TEST_F(RemoteChangesTest, AVersionClaimingOurOwnChangesPastTheirEndLeavesOurEditsReachingOthers) {
  ASSERT_TRUE(a_.layer.text_insert(a_.ctx, "b", "d", "t", 0, "one"));
  ASSERT_TRUE(a_.layer.flush_doc(a_.ctx, "b", "d"));
  ASSERT_TRUE(b_.layer.import_remote_change(b_.ctx, "a", "d", a_.updates_since("b", "d", empty_)));
  ASSERT_TRUE(b_.layer.text_insert(b_.ctx, "a", "d", "t", 3, " two"));
  ASSERT_TRUE(b_.layer.flush_doc(b_.ctx, "a", "d"));
  const vorn::PeerID self = a_.handle("b", "d").peer_id();
  vorn::VersionVector claimed = b_.handle("a", "d").current_version_vector();
  claimed.set(self, claimed.get(self) + 1000);
  for (const base::Bytes& honest : {*b_.layer.export_state(b_.ctx, "a", "d"), *b_.layer.export_raw(b_.ctx, "a", "d")}) {
    auto refused = a_.layer.import_remote_change(a_.ctx, "b", "d", forged::with_stated_version(honest, claimed));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "data_corrupt");
  }
  EXPECT_EQ(a_.handle("b", "d").current_version_vector().get(self), 3);

  Replica third(env_);
  third.catch_up_from(a_, "b", "c", "d");
  ASSERT_TRUE(a_.layer.text_insert(a_.ctx, "b", "d", "t", 0, "later "));
  ASSERT_TRUE(a_.layer.flush_doc(a_.ctx, "b", "d"));
  third.catch_up_from(a_, "b", "c", "d");
  EXPECT_EQ(*third.layer.text_value(third.ctx, "c", "d", "t"), "later one");
}

// A member writing under another device's peer id (here: the victim's),
// on genuine blocks, and sending a snapshot of it that cannot merge into the
// victim's trimmed replica and whose version covers it. It stands in for the
// document only where what it holds under the victim's own id is what the
// victim holds: one past the victim's last counter, one with other ops at
// its counters folded under its root, and one carrying other ops at its
// counters are refused, and the victim's flushed edits that no peer has
// stay, in memory and in storage. A peer that took those edits as they are
// still has its snapshot stand in.
TEST_F(RemoteChangesTest, ASnapshotStandsInOnlyWhereItHoldsUnderOurIdWhatWeHold) {
  ASSERT_TRUE(a_.layer.text_insert(a_.ctx, "b", "d", "t", 0, "ba"));
  ASSERT_TRUE(a_.layer.flush_doc(a_.ctx, "b", "d"));
  const base::Bytes up_to_ba = a_.updates_since("b", "d", empty_);
  ASSERT_TRUE(a_.layer.text_insert(a_.ctx, "b", "d", "t", 2, "se"));
  ASSERT_TRUE(a_.layer.flush_doc(a_.ctx, "b", "d"));
  const base::Bytes up_to_base = a_.updates_since("b", "d", empty_);
  const base::Bytes trimmed_base = *a_.layer.export_state(a_.ctx, "b", "d");

  // A third member's ops, made before it saw any of the victim's.
  DocHandle third(*env_, 77);
  ASSERT_TRUE(third.text_insert("x", 0, "xx"));
  ASSERT_TRUE(third.commit());
  const base::Bytes thirds = std::get<UpdateDelta>(*third.export_updates_since(empty_)).bytes;

  // A replica under `peer` that took `held` in order and typed `typed` after "base".
  const auto writer = [&](vorn::PeerID peer, std::vector<base::ByteView> held, std::string_view typed) {
    auto doc = std::make_unique<DocHandle>(*env_, peer);
    for (base::ByteView blob : held) EXPECT_TRUE(doc->import(blob));
    if (!typed.empty()) {
      EXPECT_TRUE(doc->text_insert("t", 4, typed));
    }
    EXPECT_TRUE(doc->commit());
    return doc;
  };
  struct Row {
    const char* name;
    // The blob, given the victim's id and its edits.
    std::function<base::Bytes(vorn::PeerID, const base::Bytes&)> blob;
    bool stands_in;
  };
  const Row rows[] = {
      {"its id past its last counter",
       [&](vorn::PeerID victim, const base::Bytes&) {
         return *writer(victim, {up_to_base}, " forged past its end")->export_shallow_snapshot();
       },
       false},
      {"other ops at its counters, folded under the root",
       [&](vorn::PeerID victim, const base::Bytes&) {
         return *writer(victim, {up_to_base, thirds}, " forged")->export_shallow_snapshot();
       },
       false},
      {"other ops at its counters, carried",
       [&](vorn::PeerID victim, const base::Bytes&) {
         auto w = writer(victim, {up_to_base, thirds}, "");
         vorn::VersionVector root = w->current_version_vector();
         EXPECT_TRUE(w->text_insert("t", 4, " forged"));
         EXPECT_TRUE(w->commit());
         return *w->export_shallow_snapshot_at(root);
       },
       false},
      {"its edits as it made them",
       [&](vorn::PeerID, const base::Bytes& edits) {
         // The third member's ops build on "ba" alone, before the victim's root.
         return *writer(77, {up_to_ba, thirds, up_to_base, edits}, "")->export_snapshot();
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Replica victim(env_);
    ASSERT_EQ(*victim.layer.import_remote_change(victim.ctx, "a", "d", trimmed_base), ApplyOutcome::Applied);
    ASSERT_TRUE(victim.layer.text_insert(victim.ctx, "a", "d", "t", 4, " unsent"));
    ASSERT_TRUE(victim.layer.flush_doc(victim.ctx, "a", "d"));
    const vorn::VersionVector held = victim.handle("a", "d").current_version_vector();
    const base::Bytes edits =
        victim.updates_since("a", "d", encode_version_vector(a_.handle("b", "d").current_version_vector()));
    const base::Bytes blob = row.blob(victim.handle("a", "d").peer_id(), edits);
    auto applied = victim.layer.import_remote_change(victim.ctx, "a", "d", blob);
    ASSERT_TRUE(applied) << applied.error().display();
    EXPECT_EQ(*applied, row.stands_in ? ApplyOutcome::Applied : ApplyOutcome::NeedsSnapshot);
    EXPECT_EQ(*victim.layer.text_value(victim.ctx, "a", "d", "t"), "base unsent");
    EXPECT_EQ(*victim.layer.text_value(victim.ctx, "a", "d", "x"), row.stands_in ? "xx" : "");
    if (!row.stands_in) {
      EXPECT_EQ(victim.handle("a", "d").current_version_vector(), held);
    }
    DataLayer again(true, env_);
    EXPECT_EQ(*again.text_value(victim.ctx, "a", "d", "t"), "base unsent");
  }
}

// A trimmed replica that a peer's whole snapshot covers merges it: what it
// typed and has not flushed stays.
TEST_F(RemoteChangesTest, ACoveringSnapshotMergesIntoATrimmedReplicaAndKeepsItsTypedEdits) {
  ASSERT_TRUE(a_.layer.text_insert(a_.ctx, "b", "d", "t", 0, "base"));
  ASSERT_TRUE(a_.layer.flush_doc(a_.ctx, "b", "d"));
  ASSERT_EQ(*b_.layer.import_remote_change(b_.ctx, "a", "d", *a_.layer.export_state(a_.ctx, "b", "d")),
            ApplyOutcome::Applied);
  ASSERT_TRUE(a_.layer.text_insert(a_.ctx, "b", "d", "t", 4, " more"));
  ASSERT_TRUE(a_.layer.flush_doc(a_.ctx, "b", "d"));
  ASSERT_TRUE(b_.layer.text_insert(b_.ctx, "a", "d", "mine", 0, "typed"));
  EXPECT_EQ(*b_.layer.import_remote_change(b_.ctx, "a", "d", *a_.layer.export_raw(a_.ctx, "b", "d")),
            ApplyOutcome::Applied);
  EXPECT_EQ(*b_.layer.text_value(b_.ctx, "a", "d", "t"), "base more");
  EXPECT_EQ(*b_.layer.text_value(b_.ctx, "a", "d", "mine"), "typed");
  ASSERT_TRUE(b_.layer.flush_doc(b_.ctx, "a", "d"));
  DataLayer again(true, env_);
  EXPECT_EQ(*again.text_value(b_.ctx, "a", "d", "t"), "base more");
  EXPECT_EQ(*again.text_value(b_.ctx, "a", "d", "mine"), "typed");
}

// A snapshot whose state gives a counter NaN or an infinity, while its
// history adds finite numbers: refused whole, by a replica that held
// nothing and by one it would have replaced alike.
TEST_F(RemoteChangesTest, ASnapshotWhoseStateHoldsANonFiniteCounterIsRefusedWhole) {
  // Two documents of one peer making the same three ops, the counter's
  // delta aside: one's history under the other's state.
  const auto made = [&](double delta) {
    auto doc = std::make_unique<DocHandle>(*env_, 7);
    EXPECT_TRUE(doc->doc().get_counter("c").increment(delta));
    doc->doc().commit();
    EXPECT_TRUE(doc->text_insert("t", 0, "a"));
    doc->doc().commit();
    EXPECT_TRUE(doc->text_insert("t", 1, "b"));
    doc->doc().commit();
    return doc;
  };
  auto sound = made(1);
  const base::Bytes first_op = [&] {
    DocHandle early(*env_, 7);
    EXPECT_TRUE(early.doc().get_counter("c").increment(1));
    return std::get<UpdateDelta>(*early.export_updates_since(empty_)).bytes;
  }();
  for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto lying = made(bad);
    struct Row {
      const char* name;
      base::Bytes blob;
      bool holds_the_first_op;
    };
    const Row rows[] = {
        {"a whole snapshot, into nothing", forged::with_state_of(*sound->export_snapshot(), *lying->export_snapshot()),
         false},
        {"a trimmed snapshot, into nothing",
         forged::with_state_of(*sound->export_shallow_snapshot(), *lying->export_shallow_snapshot()), false},
        {"a trimmed snapshot past what we hold, in its place",
         forged::with_state_of(*sound->export_shallow_snapshot(), *lying->export_shallow_snapshot()), true},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (std::isnan(bad) ? ", NaN" : ", inf"));
      Replica r(env_);
      if (row.holds_the_first_op) {
        ASSERT_TRUE(r.layer.import_remote_change(r.ctx, "p", "d", first_op));
      }
      const double held = row.holds_the_first_op ? 1 : 0;
      auto refused = r.layer.import_remote_change(r.ctx, "p", "d", row.blob);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().code(), "data_corrupt");
      EXPECT_EQ(*r.layer.counter_value(r.ctx, "p", "d", "c"), held);
      EXPECT_EQ(r.layer.doc_json(r.ctx, "p", "d")->find("null"), std::string::npos);
      DataLayer again(true, env_);
      EXPECT_EQ(*again.counter_value(r.ctx, "p", "d", "c"), held);
    }
  }
}

TEST_F(RemoteChangesTest, TheOfferListsEachDocumentWithItsVersion) {
  ASSERT_TRUE(a_.layer.create_doc(a_.ctx, "b", "zeta"));
  ASSERT_TRUE(a_.layer.text_insert(a_.ctx, "b", "alpha", "t", 0, "x"));
  auto offer = a_.layer.collect_version_offer(a_.ctx, "b");
  ASSERT_TRUE(offer);
  ASSERT_EQ(offer->size(), 2u);
  EXPECT_EQ(offer->begin()->first, "alpha");
  EXPECT_EQ(offer->at("alpha"), *a_.layer.doc_version(a_.ctx, "b", "alpha"));
  EXPECT_EQ(offer->at("zeta"), base::base64_encode(empty_));
  EXPECT_FALSE(a_.layer.collect_version_offer(a_.ctx, "."));
}

}  // namespace
}  // namespace kestrane::data_store
