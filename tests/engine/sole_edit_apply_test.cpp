#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "base/fake_env.h"
#include "base/log.h"
#include "engine/diff/linear_import.h"
#include "engine/doc/text_handler.h"
#include "engine/doc/vorn_doc.h"
#include "engine/encoding/blob.h"
#include "engine/oplog/updates_body.h"
#include "engine/state/document_state.h"
#include "style_config.h"

// A lone text edit that no event records is applied without the batch
// around it: the state, its version and its record of dead containers must
// end as the batch of that one difference leaves them.

namespace vorn {
namespace {

// A replica that records and one that does not, fed the same: the same
// snapshot, and events only from the first.
void expect_alike_but_events(VornDoc& quiet, VornDoc& recording) {
  EXPECT_FALSE(recording.drain_state_events().empty());
  EXPECT_TRUE(quiet.drain_state_events().empty());
  auto qs = quiet.export_snapshot();
  auto rs = recording.export_snapshot();
  ASSERT_TRUE(qs && rs);
  EXPECT_EQ(*qs, *rs);
}

struct SoleEditState {
  EngineArena arena;
  DocumentState s{arena, test_support::config(), std::make_shared<const PeerID>(1)};
  ContainerIdx text = arena.register_container(ContainerID::root("t", ContainerType::text()));

  RichtextSoleEdit insert(std::uint64_t at, std::string_view what, Counter counter) {
    return RichtextSoleEdit{at, 0, TextChunk::make(arena.alloc_str(what).slice, IdFull{7, static_cast<Lamport>(counter), counter})};
  }
  std::expected<void, VornError> through_batch(ContainerIdx idx, RichtextSoleEdit edit, Frontiers to, DiffMode mode) {
    RecordedDocDiff b;
    b.trigger = EventTrigger::Import;
    std::vector<RecordedContainerDiff> diffs;
    diffs.push_back(RecordedContainerDiff{idx, false, DiffMode::Import, DiffPayload(InternalDiff(std::move(edit)))});
    b.diffs = std::move(diffs);
    b.new_version = std::move(to);
    return s.apply_diff(std::move(b), mode);
  }
  std::string value() {
    auto v = s.store().get_container_value(text);
    return v ? v->as_string() : "<error>";
  }
};

TEST(SoleEditApply, LeavesTheStateAsItsBatchDoes) {
  struct Case {
    const char* what;
    const char* before;  // made through a batch first; empty: the state holds no text yet
    std::uint64_t retain;
    std::uint64_t del;   // 0: insert `text`
    const char* text;
    DiffMode mode;
  };
  const std::vector<Case> cases = {
      {"into a text the state does not hold", "", 0, 0, "ab", DiffMode::Import},
      {"at the start", "hello", 0, 0, "xy", DiffMode::Import},
      {"inside", "hello", 2, 0, "xy", DiffMode::Import},
      {"at the end", "hello", 5, 0, "xy", DiffMode::Import},
      {"after wide characters", "h\xc3\xa9\xf0\x9f\x98\x80o", 3, 0, "\xe2\x82\xac", DiffMode::Import},
      {"a deletion inside", "hello", 1, 3, "", DiffMode::Import},
      {"a deletion of everything", "hello", 0, 5, "", DiffMode::Import},
      {"a deletion at the end", "hello", 4, 1, "", DiffMode::Import},
      {"by a checkout", "hello", 1, 0, "z", DiffMode::Checkout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SoleEditState fast, batch;
    for (SoleEditState* f : {&fast, &batch}) {
      if (*c.before) {
        ASSERT_TRUE(f->through_batch(f->text, f->insert(0, c.before, 0), Frontiers(ID{7, 9}), DiffMode::Import));
      }
      // A death the import undid is forgotten, one it found stays; a
      // checkout forgets both.
      f->s.dead_containers()[11] = true;
      f->s.dead_containers()[12] = false;
    }
    const Frontiers to(ID{7, 20});
    auto edit_of = [&](SoleEditState& f) {
      return c.del > 0 ? RichtextSoleEdit{c.retain, c.del, {}} : f.insert(c.retain, c.text, 10);
    };
    ASSERT_TRUE(fast.s.apply_sole_edit(fast.text, edit_of(fast), to, c.mode));
    ASSERT_TRUE(batch.through_batch(batch.text, edit_of(batch), to, c.mode));
    EXPECT_EQ(fast.value(), batch.value());
    EXPECT_EQ(fast.s.frontiers(), to);
    EXPECT_EQ(fast.s.dead_containers(), batch.s.dead_containers());
    EXPECT_TRUE(fast.s.batch().empty());
  }
}

// An edit past the text's end, which only a damaged history gives, is
// refused as its batch refuses it, before anything changes: the dead
// containers too, and for a text the arena cannot place.
TEST(SoleEditApply, RefusesAnEditPastTheEndAsItsBatchDoes) {
  struct Case {
    const char* what;
    const char* before;  // empty: the state holds no text yet
    std::uint64_t retain;
    std::uint64_t del;  // 0: insert "xy"
    bool orphan;        // a text the arena cannot place
  };
  const std::vector<Case> cases = {
      {"an insert past the end", "hello", 6, 0, false},
      {"a deletion past the end", "hello", 3, 3, false},
      {"an insert into a text the state does not hold", "", 1, 0, false},
      {"an insert into a text the arena cannot place", "", 2, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SoleEditState fast, batch;
    std::optional<VornError> errors[2];
    int at = 0;
    for (SoleEditState* f : {&fast, &batch}) {
      if (*c.before) {
        ASSERT_TRUE(f->through_batch(f->text, f->insert(0, c.before, 0), Frontiers(ID{7, 9}), DiffMode::Import));
      }
      f->s.dead_containers()[12] = false;
      const ContainerIdx idx =
          c.orphan ? f->arena.register_container(ContainerID::normal(9, 9, ContainerType::text())) : f->text;
      RichtextSoleEdit edit = c.del > 0 ? RichtextSoleEdit{c.retain, c.del, {}} : f->insert(c.retain, "xy", 10);
      auto r = f == &fast ? f->s.apply_sole_edit(idx, std::move(edit), Frontiers(ID{7, 20}), DiffMode::Import)
                          : f->through_batch(idx, std::move(edit), Frontiers(ID{7, 20}), DiffMode::Import);
      ASSERT_FALSE(r);
      errors[at++] = r.error();
      EXPECT_EQ(f->value(), c.before);
      EXPECT_EQ(f->s.frontiers(), *c.before ? Frontiers(ID{7, 9}) : Frontiers());
      EXPECT_EQ(f->s.dead_containers().size(), 1u);
    }
    EXPECT_EQ(errors[0]->display(), errors[1]->display());
  }
}

TEST(SoleEditApply, ContainerWithoutPlaceAndOpenTransaction) {
  // A text the arena cannot place is passed over with a warning; the state
  // takes the version all the same.
  SoleEditState f;
  ContainerIdx orphan = f.arena.register_container(ContainerID::normal(9, 9, ContainerType::text()));
  kestrane::base::log::CaptureSink sink;
  ASSERT_TRUE(f.s.apply_sole_edit(orphan, f.insert(0, "ab", 0), Frontiers(ID{7, 1}), DiffMode::Import));
  EXPECT_EQ(f.s.frontiers(), Frontiers(ID{7, 1}));
  EXPECT_FALSE(f.s.has_decoded_state(orphan));
  bool warned = false;
  for (const auto& r : sink.records()) warned = warned || r.message.find("is not in arena") != std::string::npos;
  EXPECT_TRUE(warned);

  // In a transaction nothing changes and the batch's error comes back.
  SoleEditState open;
  open.s.dead_containers()[12] = false;
  ASSERT_TRUE(open.s.start_txn());
  auto r = open.s.apply_sole_edit(open.text, open.insert(0, "ab", 0), Frontiers(ID{7, 1}), DiffMode::Import);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), VornError(VornError::TransactionError{kApplyDiffInTxn}).display());
  EXPECT_TRUE(open.s.frontiers().empty());
  EXPECT_EQ(open.s.dead_containers().size(), 1u);
}

// A text an import's edit found placed is not asked of the arena again,
// unless that import was undone: its containers went with it, and another
// container registered at the same index may have no place.
TEST(SoleEditApply, AsksTheArenaAgainAfterAnUndoneImport) {
  struct Case {
    const char* what;
    bool kept;  // the import whose edit found the text is kept
    bool warns;
  };
  const Case cases[] = {
      {"the import is undone: the index now names a text without place", false, true},
      {"the import is kept: the index still names that text", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SoleEditState f;
    const ArenaCheckpoint cp = f.arena.checkpoint();
    ContainerIdx placed = f.arena.register_container(ContainerID::root("u", ContainerType::text()));
    ASSERT_TRUE(f.s.apply_sole_edit(placed, f.insert(0, "ab", 0), Frontiers(ID{7, 1}), DiffMode::Import));
    if (c.kept) {
      f.s.keep_found_text();
    } else {
      f.s.drop_found_text();
      f.arena.rollback_to(cp);
      ASSERT_EQ(f.arena.register_container(ContainerID::normal(9, 9, ContainerType::text())), placed);
    }
    // A later import kept, without a lone edit of its own.
    f.s.keep_found_text();
    kestrane::base::log::CaptureSink sink;
    ASSERT_TRUE(f.s.apply_sole_edit(placed, f.insert(0, "c", 2), Frontiers(ID{7, 2}), DiffMode::Import));
    bool warned = false;
    for (const auto& r : sink.records()) warned = warned || r.message.find("is not in arena") != std::string::npos;
    EXPECT_EQ(warned, c.warns);
    auto v = f.s.store().get_container_value(placed);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->as_string(), c.warns ? "ab" : "cab");
  }
}

// A replica that records events applies each difference through its batch:
// one that does not must end in the same state after every import, from an
// empty start or from a snapshot whose text is decoded only when an edit
// reaches it.
TEST(SoleEditApply, QuietReplicaMatchesOneThatRecords) {
  kestrane::base::FakeEnv env;
  VornDoc author(1, env), other(3, env);
  ASSERT_TRUE(author.get_text("t").insert_unicode(0, "hello world"));
  author.commit();
  auto first = author.export_updates(VersionVector{});
  auto start = author.export_snapshot();
  ASSERT_TRUE(first && start);
  ASSERT_TRUE(other.import(*start));

  struct Step {
    VornDoc* by;
    std::uint32_t pos;
    std::uint32_t del;
    const char* ins;
  };
  // One op per update: appends (a loaded text takes them without its tree),
  // inserts inside, deletions, and the other author's concurrent edits.
  const std::vector<Step> steps = {
      {&author, 11, 0, "!"},  {&author, 11, 0, "?"}, {&author, 0, 0, ">"},  {&other, 3, 0, "Q"},
      {&author, 2, 3, ""},    {&other, 0, 2, ""},    {&author, 5, 0, "\xc3\xa9"}, {&author, 1, 0, "ab"},
      {&other, 6, 0, "zz"},   {&author, 0, 1, ""},
  };
  std::vector<kestrane::base::Bytes> updates;
  for (const Step& s : steps) {
    const VersionVector before = s.by->oplog_vv();
    TextHandler t = s.by->get_text("t");
    if (s.del > 0) {
      ASSERT_TRUE(t.delete_unicode(s.pos, s.del));
    }
    if (*s.ins) {
      ASSERT_TRUE(t.insert_unicode(s.pos, s.ins));
    }
    s.by->commit();
    auto u = s.by->export_updates(before);
    ASSERT_TRUE(u);
    updates.push_back(std::move(*u));
  }

  for (bool from_snapshot : {false, true}) {
    SCOPED_TRACE(from_snapshot ? "from a snapshot" : "from the first update");
    VornDoc quiet(2, env), recording(2, env);
    if (from_snapshot) {
      ASSERT_TRUE(quiet.import(*start));
      ASSERT_TRUE(recording.import(*start));
    }
    recording.state().lock()->set_recording(true);
    std::vector<kestrane::base::Bytes> feed;
    if (!from_snapshot) feed.push_back(*first);
    feed.insert(feed.end(), updates.begin(), updates.end());
    for (std::size_t i = 0; i < feed.size(); ++i) {
      SCOPED_TRACE(i);
      auto a = quiet.import(feed[i]);
      auto b = recording.import(feed[i]);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(quiet.get_text("t").to_string(), recording.get_text("t").to_string());
      EXPECT_EQ(quiet.state_frontiers(), recording.state_frontiers());
    }
    expect_alike_but_events(quiet, recording);
  }
}

// An import beside a local edit whose difference is one edit of one text
// reaches a state that records nothing with no list around it: that
// replica must end as one that records, and both as the local peer that
// made the edit, after every import.
TEST(SoleEditApply, ConcurrentImportQuietMatchesRecording) {
  struct Edit {
    const char* text;  // "t" or "u"
    std::uint32_t pos;
    std::uint32_t del;
    const char* ins;
  };
  using Edits = std::vector<Edit>;  // one change
  struct Case {
    const char* name;
    Edits local;                // beside every remote change
    std::vector<Edits> remote;  // each sent on its own
  };
  // "hello world" in t and "ab" in u, shared before the local edit.
  const std::vector<Case> cases = {
      {"an insert", {{"t", 0, 0, "L"}}, {{{"t", 5, 0, "R"}}}},
      {"an insert where the local one went", {{"t", 2, 0, "L"}}, {{{"t", 2, 0, "R"}}}},
      {"typing on, then taking a letter back",
       {{"t", 0, 0, "L"}},
       {{{"t", 5, 0, "a"}}, {{"t", 6, 0, "b"}}, {{"t", 7, 0, "\xc3\xa9"}}, {{"t", 7, 1, ""}}}},
      {"a deletion", {{"t", 0, 0, "L"}}, {{{"t", 1, 3, ""}}}},
      {"a deletion across the local insert", {{"t", 3, 0, "L"}}, {{{"t", 1, 5, ""}}}},
      {"a deletion of text deleted locally too", {{"t", 2, 2, ""}}, {{{"t", 1, 4, ""}}}},
      {"an insert and a deletion in one change", {{"t", 0, 0, "L"}}, {{{"t", 1, 0, "W"}, {"t", 4, 2, ""}}}},
      {"edits of two texts in one change", {{"t", 0, 0, "L"}}, {{{"t", 1, 0, "R"}, {"u", 0, 0, "S"}}}},
      {"an insert into a text the local edit left alone", {{"u", 1, 0, "L"}}, {{{"t", 3, 0, "R"}}}},
  };
  auto apply = [](VornDoc& doc, const Edits& edits) {
    for (const Edit& e : edits) {
      TextHandler t = doc.get_text(e.text);
      if (e.del > 0) {
        ASSERT_TRUE(t.delete_unicode(e.pos, e.del));
      }
      if (*e.ins) {
        ASSERT_TRUE(t.insert_unicode(e.pos, e.ins));
      }
    }
    doc.commit();
  };
  auto send = [](VornDoc& from, const VersionVector& since, std::initializer_list<VornDoc*> to) {
    auto u = from.export_updates(since);
    ASSERT_TRUE(u);
    for (VornDoc* doc : to) ASSERT_TRUE(doc->import(*u));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrane::base::FakeEnv env;
    VornDoc local(1, env), remote(2, env), quiet(3, env), recording(3, env);
    ASSERT_NO_FATAL_FAILURE(apply(local, {{"t", 0, 0, "hello world"}, {"u", 0, 0, "ab"}}));
    ASSERT_NO_FATAL_FAILURE(send(local, VersionVector{}, {&remote}));
    ASSERT_NO_FATAL_FAILURE(apply(local, c.local));
    ASSERT_NO_FATAL_FAILURE(send(local, VersionVector{}, {&quiet, &recording}));
    recording.state().lock()->set_recording(true);
    for (std::size_t i = 0; i < c.remote.size(); ++i) {
      SCOPED_TRACE(i);
      const VersionVector before = remote.oplog_vv();
      ASSERT_NO_FATAL_FAILURE(apply(remote, c.remote[i]));
      ASSERT_NO_FATAL_FAILURE(send(remote, before, {&local, &quiet, &recording}));
      for (const char* text : {"t", "u"}) {
        EXPECT_EQ(quiet.get_text(text).to_string(), local.get_text(text).to_string());
        EXPECT_EQ(recording.get_text(text).to_string(), local.get_text(text).to_string());
      }
      EXPECT_EQ(quiet.state_frontiers(), recording.state_frontiers());
    }
    expect_alike_but_events(quiet, recording);
  }
}

// The chunk a lone insert made on the state's version brings is the one the
// arena cuts for its text: the same bytes and lengths, over the storage the
// arena appends to now, so that it joins its neighbours as the diff
// calculation's chunk would. The op's own slice serves only while the arena
// has not moved to new storage since it was cut (as text decoded after it,
// of a change the document knows, can make it).
TEST(SoleEditApply, InsertChunkIsTheArenasCut) {
  struct Case {
    const char* name;
    const char* text;
    bool storage_moved;
  };
  const Case cases[] = {
      {"ascii", "xy", false},
      {"not ascii", "\xc3\xa9", false},
      {"ascii after the storage moved", "xy", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrane::base::FakeEnv env;
    VornDoc author(1, env), doc(2, env);
    ASSERT_TRUE(author.get_text("t").insert_unicode(0, "ab"));
    author.commit();
    auto first = author.export_updates(VersionVector{});
    ASSERT_TRUE(first && doc.import(*first));
    const VersionVector before = author.oplog_vv();
    ASSERT_TRUE(author.get_text("t").insert_unicode(2, c.text));
    author.commit();
    auto update = author.export_updates(before);
    ASSERT_TRUE(update);
    auto header = parse_blob_header(*update);
    ASSERT_TRUE(header);

    auto log = doc.oplog().lock();
    auto st = doc.state().lock();
    const ReentrantLock::Hold& held = log.hold();
    EngineArena& arena = doc.arena();
    auto changes = decode_updates(log->vv(), header->body, arena, &held);
    ASSERT_TRUE(changes);
    ASSERT_EQ(changes->size(), 1u);
    const auto* ins = changes->front().ops[0].content.as_list()->get<ListInsertText>();
    ASSERT_NE(ins, nullptr);
    if (c.storage_moved) {
      arena.alloc_str(std::string(1 << 20, 'z'), held);
      ASSERT_NE(ins->slice.storage(), arena.text_storage(held));
    }
    std::vector<RecordedContainerDiff> out;
    std::optional<SoleTextEdit> sole;
    ASSERT_TRUE(read_linear_import_diffs(*log, *st, *changes, out, &sole, held));
    ASSERT_TRUE(sole);
    const TextChunk& got = sole->edit.text;
    const TextChunk cut = arena.text_chunk(ins->unicode_start, ins->unicode_start + ins->unicode_len, got.id, held);
    EXPECT_EQ(got.as_str(), cut.as_str());
    EXPECT_EQ(got.unicode_len, cut.unicode_len);
    EXPECT_EQ(got.utf16_len, cut.utf16_len);
    EXPECT_EQ(got.text.storage(), arena.text_storage(held));
    EXPECT_EQ(got.text.storage(), cut.text.storage());
  }
}

}  // namespace
}  // namespace vorn
