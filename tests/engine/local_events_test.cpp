/*
 * Checks the events a document raises, chiefly for local commits, and the rules for opening the
 * transaction behind them. Edits go through handlers into an open transaction, a commit closes it,
 * and the events pending in the state are drained and rendered as short strings such as "r5 +abc
 * -3" for comparison. The state records events only while recording is on, so it has to be
 * switched on before the commit under test. Draining empties the pending list, so tests drain
 * between stages to keep an earlier stage out of a later expectation. One test skips the document
 * and pairs hand-built ops with hand-built hints.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/fake_env.h"
#include "engine/doc/counter_handler.h"
#include "engine/doc/list_handler.h"
#include "engine/doc/local_diff.h"
#include "engine/doc/map_handler.h"
#include "engine/doc/text_handler.h"
#include "engine/doc/vorn_doc.h"

// A local commit raises its events from the transaction's hints, as an
// import raises them from the diff calculation.

namespace vorn {
namespace {

// Runs of replaced text shown as one insert and one deletion, however the
// delta splits them.
std::string local_events_text(const TextDelta& d) {
  std::string out, ins;
  std::uint64_t del = 0;
  // Writes the insertion before the deletion whatever order the items came in, then empties both
  // so that the next run starts clean. The leading space is left out when nothing has been written
  // yet.
  auto flush = [&] {
    if (!ins.empty()) out += (out.empty() ? "+" : " +") + ins;
    if (del > 0) out += (out.empty() ? "-" : " -") + std::to_string(del);
    ins.clear();
    del = 0;
  };
  for (const TextDeltaItem& item : d.iter()) {
    // A retain ends the current run, so changes on either side of kept text stay apart in the
    // output.
    if (const auto* r = item.as_retain()) {
      flush();
      out += (out.empty() ? "r" : " r") + std::to_string(r->len);
      continue;
    }
    const auto& rep = *item.as_replace();
    ins += std::string(rep.value.as_str());
    del += rep.delete_;
  }
  // The last run may have no retain after it to write it out.
  flush();
  return out;
}

// Strings are quoted so that the text "1" and the number 1 render differently. Kinds other than
// these two fall back to the debug form, as a container does in the hint test below.
std::string local_events_value(const VornValue& v) {
  if (v.kind() == VornValue::Kind::I64) return std::to_string(v.as_i64());
  if (v.kind() == VornValue::Kind::String) return "\"" + v.as_string() + "\"";
  return debug_string(v);
}

// Unlike the text form, neighbouring items are not merged, so the way the delta splits its values
// is part of what a test compares: ten pushed values show as "+[0,1,2,3,4,5,6,7] +[8,9]".
std::string local_events_list(const ListDelta& d) {
  std::string out;
  for (const ListDeltaItem& item : d.iter()) {
    if (!out.empty()) out += " ";
    if (const auto* r = item.as_retain()) {
      out += "r" + std::to_string(r->len);
      continue;
    }
    const auto& rep = *item.as_replace();
    if (rep.value.size() > 0) {
      out += "+[";
      for (std::size_t i = 0; i < rep.value.size(); ++i)
        out += (i ? "," : "") + local_events_value(rep.value[i].to_value());
      out += "]";
    }
    // The space depends on this item's own insertion, since the gap to the previous item is
    // already written: one inserted value with one deletion gives "+[4] -1".
    if (rep.delete_ > 0) out += (rep.value.size() > 0 ? " -" : "-") + std::to_string(rep.delete_);
  }
  return out;
}

// One line per container event: the difference in short form.
std::string local_events_render(const EventDiff& d) {
  if (const auto* t = std::get_if<TextEventDelta>(&d)) return local_events_text(*t);
  if (const auto* l = std::get_if<ListDelta>(&d)) return local_events_list(*l);
  if (const auto* m = std::get_if<MapDelta>(&d)) {
    std::string out;
    // An entry without a value is a removed key and prints "none". Keys follow the iteration order
    // of the delta, and the expected strings rely on it, as in "j=3;k=2;".
    for (const auto& [k, v] : m->updated)
      out += std::string(k.as_str()) + "=" + (v.value ? local_events_value(v.value->to_value()) : "none") + ";";
    return out;
  }
  // std::to_string prints a floating-point number with six decimals, so 2.5 becomes "+2.500000".
  // The plus sign is fixed text and says nothing about the sign of the value.
  if (const auto* c = std::get_if<CounterDiff>(&d)) return "+" + std::to_string(c->value);
  return "?";
}

// The environment is declared first because the document is constructed with it and members are
// built in declaration order.
struct LocalEvents : ::testing::Test {
  kestrane::base::FakeEnv env;
  VornDoc doc{1, env};

  // Runs before each test body, so even the first commit of a test is recorded.
  void SetUp() override { doc.state().lock()->set_recording(true); }

  // Flattens the pending events into one string per container and loses the borders between
  // events. Tests that check origins, versions or the number of events call drain_state_events
  // directly instead.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    for (const DocEvent& e : doc.drain_state_events())
      for (const ContainerEvent& c : e.containers) out.push_back(local_events_render(c.diff));
    return out;
  }
};

TEST_F(LocalEvents, TypingAndDeletingRaiseTextEvents) {
  TextHandler t = doc.get_text("text");
  ASSERT_TRUE(t.insert_unicode(0, "hello world"));
  doc.commit();
  auto events = doc.drain_state_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].trigger, EventTrigger::Local);
  // The document had no history before this commit, so its event starts at the empty version.
  EXPECT_TRUE(events[0].from.empty());
  EXPECT_EQ(events[0].to, doc.oplog_frontiers());
  ASSERT_EQ(events[0].containers.size(), 1u);
  EXPECT_EQ(events[0].containers[0].id, t.id());
  EXPECT_EQ(local_events_render(events[0].containers[0].diff), "+hello world");

  // Keystrokes at 5 fold into one insert; backspaces into one deletion.
  for (std::uint64_t p = 5; p < 8; ++p) ASSERT_TRUE(t.insert_unicode(p, std::string(1, static_cast<char>('a' + p - 5))));
  doc.commit();
  EXPECT_EQ(drain(), std::vector<std::string>{"r5 +abc"});
  // Deletes from the back, c then b then a, as a backspace key would. The three single deletions
  // must come out as one of length 3 starting at 5.
  for (std::uint64_t p : {7, 6, 5}) ASSERT_TRUE(t.delete_unicode(p, 1));
  doc.commit();
  EXPECT_EQ(drain(), std::vector<std::string>{"r5 -3"});
  // Removes "hello w" and leaves "orld", so the insert makes "World". Both edits touch position 0
  // and render as one run.
  ASSERT_TRUE(t.delete_unicode(0, 7));
  ASSERT_TRUE(t.insert_unicode(0, "W"));
  doc.commit();
  EXPECT_EQ(drain(), std::vector<std::string>{"+W -7"});
  EXPECT_EQ(t.to_string(), "World");
}

// Text edits made before the state records still describe the commit once
// recording is switched on inside their transaction: nothing of it is lost.
TEST_F(LocalEvents, RecordingSwitchedOnInsideATransactionKeepsItsEarlierEdits) {
  // The second document gets the same edits as the fixture's, which records throughout, so its
  // events can serve as the expected result.
  VornDoc late(2, env);
  late.state().lock()->set_recording(false);
  TextHandler here = doc.get_text("text"), there = late.get_text("text");
  for (TextHandler* t : {&here, &there}) ASSERT_TRUE(t->insert_unicode(0, "abc"));
  doc.commit();
  late.commit();
  drain();
  // Commits made while recording is off leave no events behind, so whatever is drained later comes
  // from the next transaction.
  ASSERT_TRUE(late.drain_state_events().empty());

  // Turns "abc" into "xyzbc" and does not commit, so both transactions are still open when
  // recording is switched on.
  for (VornDoc* d : {&doc, &late}) {
    TextHandler t = d->get_text("text");
    ASSERT_TRUE(t.delete_unicode(0, 1));
    for (std::uint64_t p = 0; p < 3; ++p) ASSERT_TRUE(t.insert_unicode(p, std::string(1, static_cast<char>('x' + p))));
  }
  late.state().lock()->set_recording(true);
  for (VornDoc* d : {&doc, &late}) {
    TextHandler t = d->get_text("text");
    ASSERT_TRUE(t.insert_unicode(3, "!"));
    // Runs inside the transaction that is already open, which is why the hints of the earlier
    // edits can be counted here. This has to happen before the commit.
    d->run_in_txn([&](Transaction& txn) -> std::expected<void, VornError> {
      // One deletion, then the keystrokes folded into one insertion.
      EXPECT_EQ(txn.hints().of(t.idx()).size(), 2u);
      return {};
    });
    d->commit();
  }
  std::vector<std::string> got;
  for (const DocEvent& e : late.drain_state_events())
    for (const ContainerEvent& c : e.containers) got.push_back(local_events_render(c.diff));
  EXPECT_EQ(got, std::vector<std::string>{"+xyz! -1"});
  // The document that recorded from the start raises the same single event content.
  EXPECT_EQ(got, drain());
  EXPECT_EQ(there.to_string(), "xyz!bc");
}

TEST_F(LocalEvents, ListAndMapEditsRaiseTheirEvents) {
  ListHandler l = doc.get_list("list");
  MapHandler m = doc.get_map("map");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(l.push(VornValue::from_i64(i)));
  ASSERT_TRUE(m.insert("k", VornValue::from_string("v")));
  doc.commit();
  std::vector<std::string> first = drain();
  ASSERT_EQ(first.size(), 2u);
  // The ten pushes come back as a chunk of eight and a chunk of two, which the list form shows as
  // separate items.
  EXPECT_EQ(first[0], "+[0,1,2,3,4,5,6,7] +[8,9]");
  EXPECT_EQ(first[1], "k=\"v\";");

  // The arguments are a position and a length: two elements are kept and three removed, hence "r2
  // -3".
  ASSERT_TRUE(l.delete_(2, 3));
  ASSERT_TRUE(m.insert("k", VornValue::from_i64(1)));
  ASSERT_TRUE(m.delete_("k"));
  doc.commit();
  // The later write of the key wins within one event.
  EXPECT_EQ(drain(), (std::vector<std::string>{"r2 -3", "k=none;"}));
}

// Increments never fold into one hint; the event shows what they add up to.
TEST_F(LocalEvents, CounterIncrementsRaiseWhatTheyAdd) {
  CounterHandler c = doc.get_counter("counter");
  ASSERT_TRUE(c.increment(2));
  ASSERT_TRUE(c.increment(0.5));
  // The hints are read before the commit, while the transaction holding both increments is still
  // open. The event then carries the sum, 2 + 0.5.
  doc.run_in_txn([&](Transaction& txn) -> std::expected<void, VornError> {
    EXPECT_EQ(txn.hints().of(c.idx()).size(), 2u);
    return {};
  });
  doc.commit();
  EXPECT_EQ(drain(), std::vector<std::string>{"+2.500000"});
}

// A transaction opens under the empty origin, so one committed under
// another ends the event before it; commits without one share an event.
TEST_F(LocalEvents, OriginsSplitEventsThatChain) {
  TextHandler t = doc.get_text("text");
  ASSERT_TRUE(t.insert_unicode(0, "a"));
  doc.commit(CommitOptions{}.with_origin("one"));
  ASSERT_TRUE(t.insert_unicode(1, "b"));
  doc.commit(CommitOptions{}.with_origin("two"));
  ASSERT_TRUE(t.insert_unicode(2, "c"));
  doc.commit();
  ASSERT_TRUE(t.insert_unicode(3, "d"));
  doc.commit();
  auto events = doc.drain_state_events();
  // Four commits give three events: "a" under "one", "b" under "two", then "c" and "d" together
  // under the empty origin.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].origin.as_str(), "one");
  EXPECT_EQ(events[1].origin.as_str(), "two");
  EXPECT_EQ(events[2].origin.as_str(), "");
  EXPECT_TRUE(events[0].from.empty());
  // Each event starts at the version where the one before it ended, so a subscriber can apply them
  // in order without a gap.
  EXPECT_EQ(events[0].to, events[1].from);
  EXPECT_EQ(events[1].to, events[2].from);
  EXPECT_EQ(events[2].to, doc.oplog_frontiers());
  ASSERT_EQ(events[2].containers.size(), 1u);
  EXPECT_EQ(local_events_render(events[1].containers[0].diff), "r1 +b");
  // The inserts at 2 and 3 came from two commits, and are composed into one difference against the
  // text "ab".
  EXPECT_EQ(local_events_render(events[2].containers[0].diff), "r2 +cd");
}

// Two moves in one event: the map keys end as the second move left them,
// an older writer brought back and a removed key set again included.
TEST_F(LocalEvents, ACheckoutAndBackInOneEventEndsAtTheLatestValues) {
  MapHandler m = doc.get_map("map");
  ASSERT_TRUE(m.insert("k", VornValue::from_i64(1)));
  doc.commit();
  const Frontiers first = doc.oplog_frontiers();
  ASSERT_TRUE(m.insert("k", VornValue::from_i64(2)));
  ASSERT_TRUE(m.insert("j", VornValue::from_i64(3)));
  doc.commit();
  // Drops the events of the two commits, so only the moves below are compared.
  drain();
  // Nothing is drained between the two moves, so their differences are composed. The first alone
  // would give "j=none;k=1;", as the last check of this test shows.
  ASSERT_TRUE(doc.checkout(first));
  ASSERT_TRUE(doc.checkout_to_latest());
  EXPECT_EQ(drain(), std::vector<std::string>{"j=3;k=2;"});
  ASSERT_TRUE(doc.checkout(first));
  EXPECT_EQ(drain(), std::vector<std::string>{"j=none;k=1;"});
}

// What a replica sees importing each commit is what the commit raised.
TEST_F(LocalEvents, LocalEventsMatchTheImportedOnes) {
  VornDoc other(2, env);
  other.state().lock()->set_recording(true);
  TextHandler t = doc.get_text("text");
  ListHandler l = doc.get_list("list");
  // The text goes from "the quick fox" to "the fox", "the lazy fox", "A lazy fox", "A slow fox"
  // and finally "A slow!fox", covering pure inserts, a pure deletion and replacements.
  struct Step {
    std::uint64_t pos, del;
    const char* ins;
  } steps[] = {{0, 0, "the quick fox"}, {4, 6, ""}, {4, 0, "lazy "}, {0, 3, "A"}, {2, 4, "slow"}, {6, 1, "!"}};
  // Empty at first, so the first export carries the whole history. It is moved up after each
  // export, so each later blob holds just the newest commit.
  VersionVector seen;
  for (const Step& s : steps) {
    if (s.del) {
      ASSERT_TRUE(t.delete_unicode(s.pos, s.del));
    }
    if (*s.ins) {
      ASSERT_TRUE(t.insert_unicode(s.pos, s.ins));
    }
    // The new value goes to the front, so the deletion at index 1 removes the previous head. The
    // first step deletes nothing, and from then on index 1 exists after the insert.
    ASSERT_TRUE(l.insert(0, VornValue::from_i64(static_cast<std::int64_t>(s.pos))));
    if (s.del) {
      ASSERT_TRUE(l.delete_(1, 1));
    }
    doc.commit();
    auto blob = doc.export_updates(seen);
    ASSERT_TRUE(blob);
    seen = doc.oplog_vv();
    ASSERT_TRUE(other.import(*blob));
    // Both sides are drained in every round, so a mismatch points to the step that caused it.
    std::vector<std::string> here = drain();
    std::vector<std::string> there;
    for (const DocEvent& e : other.drain_state_events())
      for (const ContainerEvent& c : e.containers) there.push_back(local_events_render(c.diff));
    EXPECT_EQ(here, there) << "after the edit at " << s.pos;
  }
  EXPECT_EQ(other.get_text("text").to_string(), t.to_string());
}

// Calls local_diffs on a change and hints built by hand, so the op borders and hint borders can be
// made to differ. The hints of a container must be stored in the order of its ops.
TEST(LocalDiffs, PairsOpsWithTheirHints) {
  EngineArena arena;
  ContainerIdx list = arena.register_container(ContainerID::root("l", ContainerType::list()));
  ContainerIdx text = arena.register_container(ContainerID::root("t", ContainerType::text()));
  ContainerIdx child = arena.register_container(ContainerID::root("c", ContainerType::list()));
  (void)child;
  ContainerID inner = ContainerID::normal(1, 0, ContainerType::map());
  SliceRange two = arena.alloc_values({VornValue::from_i64(1), VornValue::from_container(inner)});
  arena.alloc_values({VornValue::null()});  // keeps the two inserts apart
  SliceRange more = arena.alloc_values({VornValue::from_i64(3), VornValue::from_i64(4)});
  AllocatedStr abc = arena.alloc_str("abc");
  Change c;
  c.id = ID{1, 0};
  c.lamport = 0;
  // Op counters follow on from the lengths: two values at 0, two at 2, three characters at 4, and
  // the deletion at 7.
  c.ops.push(Op{OpContent(ListOp(ListInsert{two, 0})), 0, list});
  c.ops.push(Op{OpContent(ListOp(ListInsert{more, 2})), 2, list});
  c.ops.push(Op{OpContent(ListOp(ListInsertText{abc.slice, abc.unicode_start, 3, 5})), 4, text});
  // The negative length marks a deletion made backwards from position 5. It covers positions 3, 4
  // and 5, so the event shows "r3 -3".
  c.ops.push(Op{OpContent(ListOp(DeleteSpanWithId{ID{1, 4}, DeleteSpan{5, -3}})), 7, text});
  EditHints hints;
  // One hint of length 4 spans both list inserts. It has to be shared out over the two ops, which
  // give a difference each.
  hints.store(list, ListInserted{0, 4});
  hints.store(text, TextInserted{{}, 5, 3, 3});
  hints.store(text, TextDeleted{DeleteSpan{5, -3}, 3});
  hints.store(text, TextInserted{{}, 0, 1, 1});  // no op left for it: dropped
  std::vector<RecordedContainerDiff> out = local_diffs(c, hints, arena);
  std::vector<std::string> shown;
  for (const RecordedContainerDiff& d : out) shown.push_back(local_events_render(std::get<EventDiff>(d.payload)));
  EXPECT_EQ(shown, (std::vector<std::string>{"+[1,Container(Normal(Map 0@1))]", "r2 +[3,4]",
                                             "r5 +abc", "r3 -3"}));
  const auto& first = std::get<ListDelta>(std::get<EventDiff>(out[0].payload));
  // The vector is kept in a local because rep points into one of its items.
  std::vector<ListDeltaItem> items = first.items();
  ASSERT_FALSE(items.empty());
  const auto* rep = items.front().as_replace();
  ASSERT_NE(rep, nullptr);
  // A container among the inserted values is delivered as a handler, with the id it was stored
  // under.
  ASSERT_NE(rep->value[1].handler(), nullptr);
  EXPECT_EQ(rep->value[1].handler()->id(), inner);
  // The test does not register this id itself, so the index must have been made while the values
  // were stored or the differences built.
  EXPECT_TRUE(arena.id_to_idx(inner).has_value());
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

struct TxnStart : ::testing::Test {
  kestrane::base::FakeEnv env;
  VornDoc doc{1, env};
  TextHandler text = doc.get_text("text");
};

TEST_F(TxnStart, AFreshDocumentStartsAtZeroAndOnlyOnce) {
  auto first = Transaction::start(doc, InternalString("o"));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->next_counter(), 0);
  EXPECT_EQ(first->next_lamport(), 0u);
  // The first transaction is still open, so a second start is turned down with an error value and
  // the first stays usable.
  auto second = Transaction::start(doc, InternalString());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "Each AppState can only have one transaction at a time");
  ASSERT_TRUE(first->commit());  // empty: only closes it
  EXPECT_FALSE(doc.state().lock()->is_in_txn());
}

TEST_F(TxnStart, EditsOpenOneTransactionAndTurnAutoCommitOn) {
  doc.set_auto_commit(false);
  ASSERT_TRUE(text.insert_unicode(0, "ab"));
  // The edit itself switched auto commit back on, although it was turned off just above.
  EXPECT_TRUE(doc.auto_commit());
  ASSERT_TRUE(text.insert_unicode(2, "c"));
  EXPECT_EQ(text.to_string(), "abc");  // seen before the commit
  doc.commit();
  // Three characters take counters 0 to 2, and the version vector holds the counter after the
  // last.
  EXPECT_EQ(doc.oplog_vv().get(1), 3);
  EXPECT_EQ(doc.oplog().lock()->change_store().blocks().empty(), false);
}

TEST_F(TxnStart, DetachedEditsNeedDetachedEditingAndAnUnforkedHistory) {
  ASSERT_TRUE(text.insert_unicode(0, "ab"));
  doc.commit();
  Frontiers old = doc.oplog_frontiers();
  ASSERT_TRUE(text.insert_unicode(2, "cd"));
  doc.commit();

  ASSERT_TRUE(doc.checkout(old));
  // The checkout detached the document, and with detached editing off no transaction can be opened
  // for the edit.
  auto refused = text.insert_unicode(0, "x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<VornError::AutoCommitNotStarted>());
  EXPECT_EQ(text.to_string(), "ab");  // reads still work

  // Editing from the old version would fork this peer's own history.
  doc.config().detached_editing->store(true);
  auto forked = text.insert_unicode(0, "x");
  ASSERT_FALSE(forked);
  const auto* e = forked.error().get<VornError::ConcurrentOpsWithSamePeerID>();
  ASSERT_NE(e, nullptr) << forked.error().display();
  EXPECT_EQ(e->peer, 1u);
  // The old version ends at counter 1, the last of "ab", while the peer's history already runs to
  // counter 3, so its next counter is 4.
  EXPECT_EQ(e->last_counter, 1);
  EXPECT_EQ(e->current, 4);
  // A refused start must leave no transaction behind, or the edit after the next checkout could
  // not open its own.
  EXPECT_FALSE(doc.state().lock()->is_in_txn());

  // At the latest version the same edit goes through.
  ASSERT_TRUE(doc.checkout_to_latest());
  ASSERT_TRUE(text.insert_unicode(0, "x"));
  doc.commit();
  EXPECT_EQ(text.to_string(), "xabcd");
}

TEST_F(TxnStart, ASnapshotImportStartsEventsAtTheEmptyVersion) {
  ASSERT_TRUE(text.insert_unicode(0, "hello"));
  ListHandler list = doc.get_list("list");
  ASSERT_TRUE(list.push(VornValue::from_i64(7)));
  doc.commit();
  auto snapshot = doc.export_snapshot();
  ASSERT_TRUE(snapshot);

  VornDoc fresh(2, env);
  fresh.state().lock()->set_recording(true);
  ASSERT_TRUE(fresh.import(*snapshot));
  auto events = fresh.drain_state_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].from.empty());
  EXPECT_EQ(events[0].to, doc.oplog_frontiers());
  EXPECT_EQ(events[0].trigger, EventTrigger::Import);
  std::vector<std::string> shown;
  for (const ContainerEvent& c : events[0].containers) shown.push_back(local_events_render(c.diff));
  // Sorted so that the check does not depend on the order in which the snapshot's containers are
  // reported.
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{"+[7]", "+hello"}));

  // The reset drops what was pending and keeps recording.
  auto st = fresh.state().lock();
  ASSERT_TRUE(st->is_recording());
  // Plants a non-empty version so that the reset has something to clear.
  st->set_frontiers(Frontiers(ID{9, 0}));
  st->reset_for_snapshot_import();
  EXPECT_TRUE(st->is_recording());
  EXPECT_TRUE(st->frontiers().empty());
  EXPECT_TRUE(st->take_events().empty());
  EXPECT_FALSE(st->has_decoded_state(text.idx()));
}

TEST_F(TxnStart, DecodedStatesAreToldApart) {
  ASSERT_TRUE(text.insert_unicode(0, "hello"));
  doc.commit();
  EXPECT_TRUE(doc.state().lock()->has_decoded_state(text.idx()));
  auto snapshot = doc.export_snapshot();
  ASSERT_TRUE(snapshot);
  VornDoc fresh(2, env);
  ASSERT_TRUE(fresh.import(*snapshot));
  TextHandler t = fresh.get_text("text");
  // Importing the snapshot and taking a handler do not decode the container. The insert below
  // does, since it has to change the state.
  EXPECT_FALSE(fresh.state().lock()->has_decoded_state(t.idx()));
  ASSERT_TRUE(t.insert_unicode(5, "!"));
  EXPECT_TRUE(fresh.state().lock()->has_decoded_state(t.idx()));
  // An index that names no container here answers false instead of failing.
  EXPECT_FALSE(fresh.state().lock()->has_decoded_state(ContainerIdx{ContainerIdx::kIndexMask}));
}

}  // namespace
}  // namespace vorn
