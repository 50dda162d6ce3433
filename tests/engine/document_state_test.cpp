/*
 * Covers the parts of a document state that surround applying changes: the transaction flag, the
 * recording of diffs, the copying of shared diffs and the length queries. Recorded diffs gather in
 * a batch that holds one kind of trigger at a time, and nothing is gathered while recording is
 * off. The length test writes containers through one store, carries the exported bytes to a new
 * state and asks for lengths there, which shows when a stored container has to be decoded.
 */
#include "engine/state/document_state.h"

#include <gtest/gtest.h>

#include "fault_text.h"
#include "style_config.h"

namespace vorn {
namespace {

using test_support::config;

const ContainerID kText = ContainerID::root("t", ContainerType::text());
const ContainerID kList = ContainerID::root("l", ContainerType::list());
const ContainerID kMap = ContainerID::root("m", ContainerType::map());

RecordedDocDiff one_diff(EventTrigger trigger, ContainerIdx idx) {
  RecordedDocDiff d;
  d.trigger = trigger;
  d.diffs = std::vector<RecordedContainerDiff>{RecordedContainerDiff{idx, false, DiffMode::Import, std::monostate{}}};
  d.new_version = Frontiers{};
  return d;
}

TEST(DocumentState, FreshStateAndRecording) {
  EngineArena arena;
  DocumentState s(arena, config(), std::make_shared<const PeerID>(1));
  EXPECT_TRUE(s.frontiers().empty());
  EXPECT_FALSE(s.is_in_txn());
  EXPECT_FALSE(s.is_recording());
  ContainerIdx t = arena.register_container(kText);
  s.record_diff(one_diff(EventTrigger::Local, t));
  EXPECT_TRUE(s.batch().empty());  // recording off

  ASSERT_TRUE(s.start_txn());
  // A second start is refused while the first transaction is open, and the state stays usable
  // until end_txn.
  EXPECT_EQ(s.start_txn().error().display(), VornError(VornError::DuplicatedTransactionError{}).display());
  s.end_txn();

  s.set_recording(true);
  RecordedDocDiff empty;
  // A diff that lists no containers is dropped even though recording is on.
  s.record_diff(std::move(empty));
  EXPECT_TRUE(s.batch().empty());
  s.record_diff(one_diff(EventTrigger::Local, t));
  s.record_diff(one_diff(EventTrigger::Local, t));
  EXPECT_EQ(s.batch().size(), 2u);
  // The batch still holds Local diffs, so adding one with another trigger is a fault and not a
  // silent mix.
  EXPECT_EQ(test_support::fault_text([&] { s.record_diff(one_diff(EventTrigger::Import, t)); }), kShouldCallPreTxn);
}

TEST(DocumentState, IntoOwnedCopiesSharedParts) {
  ContainerIdx idx = ContainerIdx::from_index_and_type(0, ContainerType::counter());
  // Kept as a non-const pointer so that the test can change the contents after into_owned.
  auto shared = std::make_shared<std::vector<RecordedContainerDiff>>(
      std::vector<RecordedContainerDiff>{RecordedContainerDiff{idx, false, DiffMode::Import, EventDiff(CounterDiff{1.5})}});
  auto version = std::make_shared<Frontiers>(Frontiers(ID{2, 3}));
  RecordedDocDiff d;
  d.diffs = std::shared_ptr<const std::vector<RecordedContainerDiff>>(shared);
  d.new_version = std::shared_ptr<const Frontiers>(version);
  RecordedDocDiff owned = std::move(d).into_owned();
  // Changes both sources after the conversion. The owned diff must still hold its entry and
  // version, which proves that it does not point to the shared parts.
  shared->clear();
  *version = Frontiers{};
  ASSERT_EQ(owned.diff_list().size(), 1u);
  EXPECT_EQ(std::get<CounterDiff>(std::get<EventDiff>(owned.diff_list()[0].payload)).value, 1.5);
  EXPECT_EQ(owned.version(), Frontiers(ID{2, 3}));
}

TEST(DocumentState, LengthsThroughTheStore) {
  // A stored text "h\xC3\xA9\xF0\x9F\x98\x80" and a stored list of two.
  kestrane::base::Bytes exported;
  {
    // This store and its arena end with the block, so only the exported bytes reach the state
    // below.
    EngineArena arena;
    ContainerStore store(arena, config());
    auto st = store.get_state_mut(arena.register_container(kText));
    AppendOnlyBytes buf;
    buf.push_str("h\xC3\xA9\xF0\x9F\x98\x80");
    std::get<RichtextContainerState>(**st).state().insert_at_entity_index(0, buf.slice(0, buf.len()), IdFull{1, 0, 0});
    auto l = store.get_state_mut(arena.register_container(kList));
    std::get<ListState>(**l).insert(0, VornValue::from_i64(1), IdFull{1, 3, 3});
    std::get<ListState>(**l).insert(1, VornValue::from_i64(2), IdFull{1, 4, 4});
    exported = store.inner().encode_and_export();
  }
  EngineArena arena;
  DocumentState s(arena, config(), std::make_shared<const PeerID>(1));
  ASSERT_TRUE(s.store().inner().decode(exported));
  ContainerIdx t = arena.register_container(kText);
  // The three characters take 1 + 2 + 4 = 7 bytes. In UTF-16 they take 1 + 1 + 2 = 4 units,
  // because the last one needs a surrogate pair.
  EXPECT_EQ(s.get_text_len(t, PosType::Bytes), 7u);
  EXPECT_EQ(s.get_text_len(t, PosType::Utf16), 4u);
  EXPECT_EQ(s.get_text_len(t, PosType::Unicode), 3u);
  EXPECT_EQ(s.get_text_len(t, PosType::Event), 3u);
  // The four lengths above were answered without decoding the container. The entity length below
  // needs the decoded state, so the order of these checks matters.
  EXPECT_FALSE((*s.store().get_wrapper(t))->is_decoded());
  EXPECT_EQ(s.get_text_len(t, PosType::Entity), 3u);
  EXPECT_TRUE((*s.store().get_wrapper(t))->is_decoded());
  EXPECT_EQ(s.get_list_len(arena.register_container(kList)), 2u);
  // The map is registered but is neither stored nor a list, and the query answers 0 instead of
  // failing.
  EXPECT_EQ(s.get_list_len(arena.register_container(kMap)), 0u);
  // Known to the arena but absent from the store, so its length is 0 as well.
  ContainerIdx never = arena.register_container(ContainerID::root("none", ContainerType::text()));
  EXPECT_EQ(s.get_text_len(never, PosType::Bytes), 0u);
}

}  // namespace
}  // namespace vorn
