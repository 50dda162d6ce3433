// The export dispatch: each mode gives the blob of its per-form export and
// loads back; refused modes leave the exporter as it was; the open
// transaction is settled and opened again with what it carried; a
// snapshot-at is written at the heads of its version; events not yet taken
// survive every export.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fake_env.h"
#include "engine/common/debug.h"
#include "engine/doc/export_mode.h"
#include "engine/doc/list_handler.h"
#include "engine/doc/map_handler.h"
#include "engine/doc/text_handler.h"
#include "engine/doc/vorn_doc.h"

namespace vorn {
namespace {

using kestrane::base::Bytes;

struct ExportModeFixture : ::testing::Test {
  kestrane::base::FakeEnv env;

  // One commit per step: text typed, a map key rewritten, a list grown.
  static void export_mode_edits(VornDoc& doc, int n, int from = 0) {
    TextHandler t = doc.get_text("text");
    MapHandler m = doc.get_map("map");
    ListHandler l = doc.get_list("list");
    for (int i = from; i < from + n; ++i) {
      ASSERT_TRUE(t.insert_unicode(t.len_unicode(), std::string(1, static_cast<char>('a' + i % 26))));
      ASSERT_TRUE(m.insert("k" + std::to_string(i % 3), VornValue::from_i64(i)));
      ASSERT_TRUE(l.push(VornValue::from_i64(i)));
      doc.commit();
    }
  }

  struct Seen {
    Frontiers frontiers;
    VersionVector vv;
    VornValue value;
  };
  static std::vector<Seen> export_mode_history(VornDoc& doc, int n) {
    std::vector<Seen> out;
    for (int i = 0; i < n; ++i) {
      export_mode_edits(doc, 1, i);
      out.push_back({doc.oplog_frontiers(), doc.oplog_vv(), doc.get_deep_value()});
    }
    return out;
  }
};

// Every mode through the dispatch: the same bytes as its own export, and a
// fresh document (or one holding the earlier part) loads what the mode holds.
TEST_F(ExportModeFixture, EveryModeRoundTripsThroughTheDispatch) {
  VornDoc src(1, env);
  auto seen = export_mode_history(src, 20);
  const Seen& latest = seen.back();
  const Seen& mid = seen[7];
  std::vector<IdSpan> all = {IdSpan{1, CounterRange{0, latest.vv.get(1)}}};

  struct Case {
    const char* name;
    ExportMode mode;
    std::expected<Bytes, EncodeError> own;
    // The version whose value the loaded document shows; the loader first
    // takes the history up to `base` when it is not empty.
    const Seen& shows;
    VersionVector base;
  };
  std::vector<Case> cases;
  cases.push_back({"Snapshot", ExportMode::Snapshot{}, src.export_snapshot(), latest, {}});
  cases.push_back({"Updates", ExportMode::Updates{mid.vv}, src.export_updates(mid.vv), latest, mid.vv});
  cases.push_back({"UpdatesInRange", ExportMode::UpdatesInRange{all}, src.export_updates_in_range(all), latest, {}});
  cases.push_back({"ShallowSnapshot", ExportMode::ShallowSnapshot{mid.frontiers},
                   src.export_shallow_snapshot(mid.frontiers), latest, {}});
  cases.push_back({"StateOnly latest", ExportMode::StateOnly{}, src.export_state_only(std::nullopt), latest, {}});
  cases.push_back({"StateOnly", ExportMode::StateOnly{mid.frontiers}, src.export_state_only(mid.frontiers), mid, {}});
  cases.push_back(
      {"SnapshotAt", ExportMode::SnapshotAt{mid.frontiers}, src.export_snapshot_at(mid.frontiers), mid, {}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto blob = src.export_(c.mode);
    ASSERT_TRUE(blob) << blob.error().display();
    ASSERT_TRUE(c.own);
    EXPECT_EQ(*blob, *c.own);
    VornDoc loaded(2, env);
    if (!c.base.empty()) {
      const std::vector<IdSpan> before = {IdSpan{1, CounterRange{0, c.base.get(1)}}};
      ASSERT_TRUE(loaded.import(*src.export_updates_in_range(before)));
    }
    auto r = loaded.import(*blob);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(loaded.get_deep_value(), c.shows.value);
    EXPECT_EQ(loaded.oplog_frontiers(), c.shows.frontiers);
  }
  EXPECT_EQ(src.get_deep_value(), latest.value);
  EXPECT_EQ(src.state_frontiers(), latest.frontiers);
  EXPECT_FALSE(src.is_detached());

  // A span running backwards holds the same changes as the forward one.
  const Counter end = latest.vv.get(1);
  EXPECT_EQ(*src.export_(ExportMode::UpdatesInRange{{IdSpan{1, CounterRange{end - 1, -1}}}}),
            *src.export_(ExportMode::UpdatesInRange{all}));
}

// A fresh document: a snapshot loads as an empty document, and the updates
// from nothing are the bare header.
TEST_F(ExportModeFixture, EmptyDocumentExports) {
  VornDoc empty(1, env);
  auto snap = empty.export_(ExportMode::Snapshot{});
  ASSERT_TRUE(snap);
  VornDoc loaded(2, env);
  ASSERT_TRUE(loaded.import(*snap));
  EXPECT_TRUE(loaded.oplog_vv().empty());
  auto updates = empty.export_(ExportMode::Updates{VersionVector{}});
  ASSERT_TRUE(updates);
  EXPECT_EQ(updates->size(), 22u);
  // Empty frontiers name the empty version of a complete history.
  EXPECT_TRUE(empty.export_(ExportMode::ShallowSnapshot{Frontiers{}}));
}

// Versions the document cannot export: refused with the frontiers' text,
// and the exporter keeps its version, value and detached flag.
TEST_F(ExportModeFixture, RefusedVersionsLeaveTheDocumentAsItWas) {
  VornDoc src(1, env);
  auto seen = export_mode_history(src, 10);
  ASSERT_TRUE(src.checkout(seen[4].frontiers));
  const Frontiers missing(ID{9, 4});
  const Frontiers negative(ID{1, -1});
  const Frontiers beyond(ID{1, seen.back().vv.get(1)});
  const std::vector<ExportMode> refused = {
      ExportMode::ShallowSnapshot{missing}, ExportMode::StateOnly{missing}, ExportMode::SnapshotAt{missing},
      ExportMode::ShallowSnapshot{negative}, ExportMode::StateOnly{negative}, ExportMode::SnapshotAt{negative},
      ExportMode::StateOnly{beyond},
  };
  for (const ExportMode& mode : refused) {
    SCOPED_TRACE(debug_string(mode));
    auto r = src.export_(mode);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().get<EncodeError::FrontiersNotFound>());
    const Frontiers* f = mode.get<ExportMode::StateOnly>() ? &*mode.get<ExportMode::StateOnly>()->frontiers
                         : mode.get<ExportMode::SnapshotAt>() ? &mode.get<ExportMode::SnapshotAt>()->version
                                                              : &mode.get<ExportMode::ShallowSnapshot>()->frontiers;
    EXPECT_EQ(r.error().display(), "The frontiers are not found in this doc: " + debug_string(*f));
    EXPECT_TRUE(src.is_detached());
    EXPECT_EQ(src.state_frontiers(), seen[4].frontiers);
    EXPECT_EQ(src.get_deep_value(), seen[4].value);
  }

  // A shallow document refuses empty frontiers, versions before its root
  // and a snapshot-at, and stays as it was.
  VornDoc partial(2, env);
  ASSERT_TRUE(partial.import(*src.export_(ExportMode::ShallowSnapshot{seen[6].frontiers})));
  for (const ExportMode& mode : std::vector<ExportMode>{ExportMode::ShallowSnapshot{Frontiers{}},
                                                        ExportMode::StateOnly{seen[2].frontiers},
                                                        ExportMode::SnapshotAt{seen[8].frontiers}}) {
    SCOPED_TRACE(debug_string(mode));
    auto r = partial.export_(mode);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().get<EncodeError::FrontiersNotFound>());
    EXPECT_EQ(partial.get_deep_value(), seen.back().value);
    EXPECT_EQ(partial.state_frontiers(), seen.back().frontiers);
    EXPECT_FALSE(partial.is_detached());
  }
}

// Uncommitted edits are in the blob; afterwards the automatic transaction
// is open again, with the message an empty commit handed on to it.
TEST_F(ExportModeFixture, ExportSettlesTheOpenTransaction) {
  VornDoc doc(1, env);
  TextHandler t = doc.get_text("text");
  ASSERT_TRUE(t.insert_unicode(0, "ab"));
  auto blob = doc.export_(ExportMode::Updates{VersionVector{}});
  ASSERT_TRUE(blob);
  VornDoc loaded(2, env);
  ASSERT_TRUE(loaded.import(*blob));
  EXPECT_EQ(loaded.get_text("text").to_string(), "ab");

  doc.commit(CommitOptions{}.with_message("carried"));
  ASSERT_TRUE(doc.export_(ExportMode::Snapshot{}));
  ASSERT_TRUE(doc.export_(ExportMode::StateOnly{}));
  ASSERT_TRUE(t.insert_unicode(2, "c"));
  doc.commit();
  auto op = doc.oplog().lock()->get_op_containing(ID{1, 2});
  ASSERT_TRUE(op);
  ASSERT_TRUE(op->change().commit_msg);
  EXPECT_EQ(*op->change().commit_msg, "carried");
}

// A snapshot-at whose frontiers name an ancestor of another of its ids is
// written at the heads alone: the loaded document's version is those heads.
TEST_F(ExportModeFixture, SnapshotAtShrinksItsFrontiers) {
  VornDoc a(1, env);
  export_mode_edits(a, 3);
  const ID a_last = a.oplog_frontiers().as_single().value();
  VornDoc b(2, env);
  ASSERT_TRUE(b.import(*a.export_(ExportMode::Snapshot{})));
  export_mode_edits(b, 2, 100);
  const Frontiers heads = b.oplog_frontiers();
  const VornValue at_heads = b.get_deep_value();
  export_mode_edits(b, 2, 200);
  Frontiers with_ancestor = heads;
  with_ancestor.push(a_last);
  ASSERT_EQ(with_ancestor.size(), 2u);

  auto blob = b.export_(ExportMode::SnapshotAt{with_ancestor});
  ASSERT_TRUE(blob) << blob.error().display();
  EXPECT_EQ(b.state_frontiers(), b.oplog_frontiers());
  EXPECT_FALSE(b.is_detached());
  VornDoc loaded(3, env);
  ASSERT_TRUE(loaded.import(*blob));
  EXPECT_EQ(loaded.oplog_frontiers(), heads);
  EXPECT_EQ(loaded.state_frontiers(), heads);
  EXPECT_EQ(loaded.get_deep_value(), at_heads);
}

// Events recorded before an export are still there to take afterwards, and
// the moves of the exports add none.
TEST_F(ExportModeFixture, PendingEventsSurviveEveryExport) {
  VornDoc doc(1, env);
  doc.state().lock()->set_recording(true);
  auto seen = export_mode_history(doc, 6);
  const std::vector<ExportMode> modes = {
      ExportMode::Snapshot{}, ExportMode::Updates{VersionVector{}}, ExportMode::ShallowSnapshot{seen[2].frontiers},
      ExportMode::StateOnly{seen[3].frontiers}, ExportMode::SnapshotAt{seen[1].frontiers},
  };
  for (const ExportMode& mode : modes) {
    SCOPED_TRACE(debug_string(mode));
    ASSERT_TRUE(doc.export_(mode));
  }
  export_mode_edits(doc, 1, 50);
  auto events = doc.drain_state_events();
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.front().from.empty());
  EXPECT_EQ(events.back().to, doc.oplog_frontiers());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].trigger, EventTrigger::Local);
    if (i > 0) {
      EXPECT_EQ(events[i].from, events[i - 1].to);
    }
  }
}

TEST(ExportModeDebug, PrintsTheModeAndItsPayload) {
  VersionVector from;
  from.set(1, 5);
  from.set(2, 3);
  const Frontiers f(ID{3, 7});
  const std::vector<IdSpan> spans = {IdSpan{1, CounterRange{0, 4}}};
  const std::vector<std::pair<ExportMode, std::string>> cases = {
      {ExportMode::Snapshot{}, "Snapshot"},
      {ExportMode::Updates{from}, "Updates { from: " + debug_string(from) + " }"},
      {ExportMode::UpdatesInRange{spans}, "UpdatesInRange { spans: " + debug_string(spans) + " }"},
      {ExportMode::ShallowSnapshot{f}, "ShallowSnapshot(" + debug_string(f) + ")"},
      {ExportMode::StateOnly{}, "StateOnly(None)"},
      {ExportMode::StateOnly{f}, "StateOnly(Some(" + debug_string(f) + "))"},
      {ExportMode::SnapshotAt{f}, "SnapshotAt { version: " + debug_string(f) + " }"},
  };
  for (const auto& [mode, text] : cases) EXPECT_EQ(debug_string(mode), text);
}

}  // namespace
}  // namespace vorn
