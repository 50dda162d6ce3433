#include "engine/state/container_store/container_store.h"

#include <gtest/gtest.h>
#include "style_config.h"

namespace vorn {
namespace {

using test_support::config;

const ContainerID kNotes = ContainerID::root("notes", ContainerType::text());
const ContainerID kMeta = ContainerID::root("meta", ContainerType::map());
const ContainerID kStoredList = ContainerID::normal(3, 4, ContainerType::list());

// A store holding "notes" = "hi" and an unflushed map, exported.
kestrane::base::Bytes exported_store() {
  EngineArena arena;
  ContainerStore s(arena, config());
  ContainerIdx t = arena.register_container(kNotes);
  auto st = s.get_state_mut(t);
  AppendOnlyBytes buf;
  buf.push_str("hi");
  std::get<RichtextContainerState>(**st).state().insert_at_entity_index(0, buf.slice(0, 2), IdFull{1, 0, 0});
  EXPECT_TRUE(s.get_or_create(kMeta));
  ContainerIdx c = arena.register_container(kStoredList);
  arena.set_parent(c, arena.id_to_idx(kMeta));
  EXPECT_TRUE(s.get_or_create(kStoredList));
  return s.inner().encode_and_export();
}

TEST(ContainerStore, NewStoreCreatesOnDemand) {
  EngineArena arena;
  ContainerStore s(arena, config());
  EXPECT_FALSE(s.contains(kNotes));
  ContainerIdx t = arena.register_container(kNotes);
  auto st = s.get_state(t);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, nullptr);  // neither loaded nor stored: nothing made
  EXPECT_EQ(*s.get_container_value(t), VornValue::from_str(""));
  EXPECT_EQ(*s.get_container_value(arena.register_container(kMeta)), default_value(ContainerType::map()));
  ASSERT_TRUE(s.get_or_create(kNotes));
  EXPECT_FALSE((*s.get_wrapper(t))->flushed());
  EXPECT_TRUE(s.contains(kNotes));
}

TEST(ContainerStore, ImportedStoreLoadsLazily) {
  kestrane::base::Bytes bytes = exported_store();
  EngineArena arena;
  ContainerStore s(arena, config());
  auto fr = s.inner().decode(bytes);
  ASSERT_TRUE(fr) << fr.error().display();
  EXPECT_EQ(s.inner().load_level(), LoadLevel::NotLoaded);
  EXPECT_TRUE(s.contains(kNotes));
  ContainerIdx t = arena.register_container(kNotes);
  EXPECT_EQ(**s.get_value(t), VornValue::from_str("hi"));
  EXPECT_EQ(s.inner().slot_count(), 0u);  // a value read keeps nothing

  s.inner().ensure_all_registered();
  EXPECT_TRUE(arena.id_to_idx(kMeta).has_value());
  EXPECT_FALSE(arena.id_to_idx(kStoredList).has_value());  // normal ids on demand
  ContainerIdx c = arena.register_container(kStoredList);
  EXPECT_EQ(arena.get_parent(c), arena.id_to_idx(kMeta));  // from the stored header

  ASSERT_TRUE(s.get_or_create(kNotes));
  ContainerWrapper* w = *s.get_wrapper(t);
  EXPECT_TRUE(w->flushed());
  EXPECT_FALSE(w->is_decoded());
  EXPECT_EQ(w->text_len(PosType::Unicode), 2u);
  auto st = s.get_state_mut(t);
  ASSERT_TRUE(st);
  EXPECT_FALSE(w->flushed());
  EXPECT_EQ(get_value(**st), VornValue::from_str("hi"));
  EXPECT_EQ(w->depth(), 1u);
  auto cw = s.get_wrapper(c);
  ASSERT_TRUE(cw && *cw);
  EXPECT_EQ((*cw)->parent(), kMeta);
  EXPECT_EQ((*cw)->depth(), 2u);
}

TEST(ContainerStore, StoredFormHeaderRefusals) {
  struct Case {
    kestrane::base::Bytes bytes;
    bool ok;
  };
  const Case cases[] = {
      {{}, false},
      {{0x02}, false},                              // no depth
      {{0x02, 0x01}, false},                        // no flag
      {{0x02, 0x01, 0x02}, false},                  // flag 2
      {{0x02, 0x01, 0x01, 0x00}, false},            // truncated parent
      {{0x02, 0x01, 0x00, 0x00}, true},             // a text with no state yet
      {{0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00}, false},  // over-long depth
  };
  for (const Case& c : cases) {
    auto w = ContainerWrapper::new_from_bytes(SharedBytes::copy_of(c.bytes));
    EXPECT_EQ(w.has_value(), c.ok);
    if (!w) {
      EXPECT_EQ(w.error().display(), VornError(VornError::DecodeError{kDecodeContainerState}).display());
    }
  }
}

// A slot answers only for an index of its own kind: known kinds by code, an
// unknown one by its low four bits, also from an index whose code lacks the
// unknown bit.
TEST(ContainerStore, WrapperMatchesIndexKind) {
  struct Case {
    std::uint8_t stored_kind;
    ContainerIdx idx;
    bool matches;
  };
  auto idx = [](ContainerType t) { return ContainerIdx::from_index_and_type(5, t); };
  const Case cases[] = {
      {0x02, idx(ContainerType::text()), true},
      {0x02, idx(ContainerType::map()), false},
      {0x00, ContainerIdx{7}, true},
      {0x05, idx(ContainerType::counter()), true},
      {0x04, idx(ContainerType::list()), false},
      {0x09, idx(ContainerType::unknown(9)), true},
      {0x19, idx(ContainerType::unknown(9)), true},
      {0x09, idx(ContainerType::unknown(10)), false},
      {0x12, idx(ContainerType::text()), false},
      {0x02, idx(ContainerType::unknown(2)), false},
      {0x09, ContainerIdx{9u << 27 | 5}, true},
      {0x02, ContainerIdx{9u << 27 | 5}, false},
  };
  for (const Case& c : cases) {
    auto w = ContainerWrapper::new_from_bytes(SharedBytes::copy_of(kestrane::base::Bytes{c.stored_kind, 0x01, 0x00}));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->matches(c.idx), c.matches) << int{c.stored_kind} << " " << c.idx.raw;
  }
}

// The snapshot exports' two cuts of a copied store: entries equal to a
// reference store's go, then keys outside a keep set.
TEST(ContainerStore, KvCutsByReferenceAndKeepSet) {
  auto bytes_of = [](std::string_view s) { return kestrane::base::Bytes(s.begin(), s.end()); };
  auto value = [&](std::string_view s) { return SharedBytes::copy_of(bytes_of(s)); };
  SharedKvStore a, b;
  a.set(bytes_of("same"), value("1"));
  a.set(bytes_of("changed"), value("2"));
  a.set(bytes_of("only_a"), value("3"));
  b.set(bytes_of("same"), value("1"));
  b.set(bytes_of("changed"), value("22"));
  b.set(bytes_of("only_b"), value("4"));
  SharedKvStore::remove_same(a, b);
  EXPECT_FALSE(a.contains_key(bytes_of("same")));
  EXPECT_TRUE(a.contains_key(bytes_of("changed")));
  EXPECT_TRUE(a.contains_key(bytes_of("only_a")));
  EXPECT_FALSE(a.contains_key(bytes_of("only_b")));
  EXPECT_EQ(b.entries().size(), 3u);  // the reference is left alone
  a.retain_keys({bytes_of("changed"), bytes_of("absent")});
  ASSERT_EQ(a.entries().size(), 1u);
  EXPECT_EQ(a.entries()[0].first, bytes_of("changed"));
  SharedKvStore alias = b;
  SharedKvStore::remove_same(b, alias);  // a store with itself ends empty
  EXPECT_TRUE(b.is_empty());
}

}  // namespace
}  // namespace vorn
