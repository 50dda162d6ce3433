#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/arena/engine_arena.h"
#include "engine/arena/root_name_set.h"
#include "engine/arena/str_arena.h"
#include "engine/common/mergeable.h"
#include "engine/common/reentrant_lock.h"
#include "engine/op/op.h"

namespace vorn {
namespace {

TEST(EngineArena, RegistersContainersWithKindInHandle) {
  EngineArena arena;
  auto text = ContainerID::root("doc", ContainerType::text());
  ContainerIdx t = arena.register_container(text);
  EXPECT_EQ(t.raw, 0x10000000u);
  EXPECT_EQ(arena.register_container(text), t);
  EXPECT_EQ(arena.container_count(), 1u);
  EXPECT_EQ(arena.get_depth(t), 1);
  EXPECT_EQ(arena.get_parent(t), std::nullopt);
  EXPECT_EQ(arena.idx_to_id(t), text);
  ContainerIdx unk = arena.register_container(ContainerID::normal(1, 2, ContainerType::unknown(9)));
  EXPECT_EQ(unk.raw, (16u | 9u) * 0x08000000u + 1u);
}

TEST(EngineArena, MergeableRootRegistersItsParent) {
  EngineArena arena;
  auto parent = ContainerID::root("m", ContainerType::map());
  auto child = mergeable_child_id(parent, "k", ContainerType::list());
  ContainerIdx c = arena.register_container(child);
  EXPECT_EQ(arena.container_count(), 2u);
  EXPECT_EQ(arena.get_parent(c), arena.id_to_idx(parent));
  EXPECT_EQ(arena.all_roots().size(), 2u);
  EXPECT_EQ(arena.root_containers().size(), 1u);
  EXPECT_EQ(arena.get_depth(c), 2);
}

TEST(EngineArena, DepthThroughParentsAndResolver) {
  EngineArena arena;
  ContainerIdx root = arena.register_container(ContainerID::root("r", ContainerType::map()));
  auto a_id = ContainerID::normal(1, 0, ContainerType::map());
  auto b_id = ContainerID::normal(1, 1, ContainerType::list());
  ContainerIdx a = arena.register_container(a_id);
  ContainerIdx b = arena.register_container(b_id);
  arena.set_parent(b, a);
  EXPECT_EQ(arena.get_depth(b), 0);  // a's parent unknown, no resolver
  arena.set_parent_resolver(std::make_shared<ParentResolver>([&](const ContainerID& id) -> std::optional<ContainerID> {
    if (id == a_id) return ContainerID::root("r", ContainerType::map());
    return std::nullopt;
  }));
  EXPECT_EQ(arena.get_depth(b), 3);
  EXPECT_EQ(arena.get_parent(a), root);

  // Ops that write container values register their children.
  auto c_id = ContainerID::normal(2, 5, ContainerType::text());
  arena.register_children_of(Op{MapSet{InternalString("k"), VornValue::from_container(c_id)}, 5, root});
  EXPECT_EQ(arena.get_parent(*arena.id_to_idx(c_id)), root);
  EXPECT_EQ(arena.get_depth(*arena.id_to_idx(c_id)), 2);
}

TEST(EngineArena, StringArenaIndexesAndConverts) {
  EngineArena arena;
  std::string ascii(300, 'a');
  auto s = arena.alloc_str(ascii);
  EXPECT_EQ(s.unicode_start, 0u);
  EXPECT_EQ(s.unicode_end, 300u);
  EXPECT_EQ(arena.slice_by_unicode(200, 300).size(), 100u);
  auto w = arena.alloc_str("é😀x");
  EXPECT_EQ(w.unicode_end, 303u);
  EXPECT_EQ(arena.slice_by_unicode(300, 302).as_chars(), "é😀");
  EXPECT_THROW(arena.slice_by_unicode(0, 400), Fault);
}

// ASCII text taken as known ASCII leaves the arena as a plain alloc does:
// lengths, checkpoints and where the last insert began, at every size
// around the checkpoint interval, after mixed text and after ASCII.
TEST(EngineArena, KnownAsciiTextAllocatesAsAnyText) {
  const std::size_t sizes[] = {0, 1, 5, 127, 128, 129, 300};
  for (const char* before : {"", "\xc3\xa9\xf0\x9f\x98\x80", "abc"}) {
    for (std::size_t n : sizes) {
      StrArena plain, known;
      plain.alloc(before);
      known.alloc(before);
      const std::string text(n, 'q');
      plain.alloc(text);
      known.alloc_ascii(text);
      EXPECT_EQ(known.len, plain.len) << n;
      EXPECT_EQ(known.last_alloc, plain.last_alloc) << n;
      EXPECT_EQ(known.index, plain.index) << n;
      EXPECT_EQ(known.bytes.view().size(), plain.bytes.view().size()) << n;
    }
  }
}

// Stretches of plain ASCII convert without a walk; mixed ones walk, from a
// checkpoint or from where the last insert began. All must land where
// stepping character by character from the start does.
TEST(EngineArena, UnicodePositionsMatchACharacterWalk) {
  const char* const pieces[] = {"a", "hello world ", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xe2\x82\xac", "z"};
  for (unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    StrArena arena;
    std::string all;
    std::vector<std::string> inserted;
    std::vector<std::uint32_t> char_starts{0};  // the byte offset of every character, and of the end
    for (int round = 0; round < 60; ++round) {
      std::string chunk;
      bool plain = rng() % 2 == 0;  // some inserts all ASCII, some mixed
      for (std::uint32_t k = rng() % 200; k-- > 0;) chunk += pieces[plain ? rng() % 2 : rng() % 6];
      arena.alloc(chunk);
      all += chunk;
      if (!chunk.empty()) inserted.push_back(chunk);
      for (std::size_t off = char_starts.back(); off < all.size();) {
        auto lead = static_cast<unsigned char>(all[off]);
        off += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char_starts.push_back(static_cast<std::uint32_t>(off));
      }
      // Right after the insert: positions before it, inside it and at its
      // end, and short ranges across its start.
      const auto chars = static_cast<std::uint32_t>(char_starts.size() - 1);
      for (std::uint32_t p = chars > 300 ? chars - 300 : 0; p <= chars; ++p)
        ASSERT_EQ(arena.unicode_to_byte(p), char_starts[p]) << "seed " << seed << " round " << round << " char " << p;
      for (std::uint32_t p = chars > 70 ? chars - 70 : 0; p + 3 <= chars; p += 3) {
        auto range = arena.unicode_range_to_bytes(p, p + 3);
        ASSERT_EQ(range, std::make_pair(char_starts[p], char_starts[p + 3])) << "seed " << seed << " char " << p;
      }
    }
    // Checkpoints: one after the character that takes a stretch past 128
    // bytes, and where each insert began that way.
    std::vector<StrIndexEntry> want_index;
    StrIndexEntry at;
    for (const std::string& chunk : inserted) {
      std::size_t stretch = 0;
      for (std::size_t off = 0; off < chunk.size();) {
        auto lead = static_cast<unsigned char>(chunk[off]);
        std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        off += n;
        stretch += n;
        at.bytes += static_cast<std::uint32_t>(n);
        at.utf16 += n == 4 ? 2 : 1;
        at.unicode += 1;
        bool last = off == chunk.size();
        if (stretch > 128 || last) {
          if (want_index.empty()) want_index.push_back({});
          if (at.bytes - want_index.back().bytes > 128) want_index.push_back(at);
          stretch = 0;
        }
      }
    }
    EXPECT_EQ(arena.index, want_index);
    EXPECT_EQ(arena.len, at);
    std::uint32_t chars = 0;
    for (std::size_t off = 0;; ++chars) {
      ASSERT_EQ(arena.unicode_to_byte(chars), off) << "seed " << seed << " char " << chars;
      if (off == all.size()) break;
      auto lead = static_cast<unsigned char>(all[off]);
      off += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    }
    EXPECT_EQ(chars, arena.len.unicode);
    EXPECT_THROW(arena.unicode_to_byte(chars + 1), Fault);
  }
}

// A text chunk cut by Unicode range has the lengths its bytes give,
// whether the range is the text allocated last (lengths known) or not
// (counted), and after a rollback forgot where the last insert began.
TEST(EngineArena, TextChunksCarryTheLengthsOfTheirBytes) {
  EngineArena arena;
  const IdFull id{7, 3, 5};
  auto check_all_ranges = [&] {
    const std::uint32_t n = arena.str_unicode_len();
    for (std::uint32_t a = 0; a <= n; ++a)
      for (std::uint32_t b = a; b <= n; ++b) {
        const TextChunk got = arena.text_chunk(a, b, id);
        ASSERT_EQ(got, TextChunk::make(arena.slice_by_unicode(a, b), id)) << a << ".." << b;
        ASSERT_EQ(got.text.storage(), arena.slice_by_unicode(a, b).storage());
      }
  };
  arena.alloc_str("a\xf0\x9f\x98\x80" "b");
  check_all_ranges();
  const auto cp = arena.checkpoint();
  arena.alloc_str("\xc3\xa9\xf0\x9f\x98\x80\xe2\x82\xac");
  check_all_ranges();
  arena.rollback_to(cp);
  check_all_ranges();
  arena.alloc_str("\xf0\x9f\x98\x80");
  check_all_ranges();
  EXPECT_THROW(arena.text_chunk(2, 1, id), Fault);
}

TEST(EngineArena, RollbackKeepsEarlierSlicesReadable) {
  EngineArena arena;
  arena.register_container(ContainerID::root("r", ContainerType::map()));
  auto before = arena.alloc_str("hello");
  arena.alloc_values({VornValue::from_i64(1)});
  auto cp = arena.checkpoint();
  auto after = arena.alloc_str(" world");
  arena.alloc_values({VornValue::from_i64(2)});
  arena.register_container(ContainerID::root("s", ContainerType::text()));
  ContainerIdx n = arena.register_container(ContainerID::normal(1, 1, ContainerType::map()));
  arena.set_parent(n, ContainerIdx{0});
  arena.rollback_to(cp);
  EXPECT_EQ(arena.checkpoint(), cp);
  EXPECT_EQ(before.slice.as_chars(), "hello");
  EXPECT_EQ(after.slice.as_chars(), " world");
  EXPECT_EQ(arena.id_to_idx(ContainerID::root("s", ContainerType::text())), std::nullopt);
  auto again = arena.alloc_str("!");
  EXPECT_EQ(again.unicode_start, 5u);
  EXPECT_EQ(arena.slice_by_unicode(0, 6).as_chars(), "hello!");
  EXPECT_EQ(arena.value_count(), 1u);
  arena.rollback_to(ArenaCheckpoint{});
  EXPECT_EQ(arena.container_count(), 0u);
  EXPECT_EQ(arena.alloc_str("z").unicode_start, 0u);

  // Text that walks: positions after a rollback that gave back the last
  // insert, and after the insert that takes its place.
  auto mixed_cp = arena.checkpoint();
  arena.alloc_str("\xf0\x9f\x98\x80\xc3\xa9x");
  arena.rollback_to(mixed_cp);
  EXPECT_EQ(arena.slice_by_unicode(0, 1).as_chars(), "z");
  arena.alloc_str("\xc3\xa9\xe2\x82\xac!");
  EXPECT_EQ(arena.slice_by_unicode(1, 4).as_chars(), "\xc3\xa9\xe2\x82\xac!");
  EXPECT_EQ(arena.slice_by_unicode(2, 3).as_chars(), "\xe2\x82\xac");
}

// The roots registered after a checkpoint leave both lists of roots on
// rollback, whichever way they were registered; what came before stays.
TEST(EngineArena, RollbackGivesBackTheRootsRegisteredAfterItsCheckpoint) {
  const ContainerID kept = ContainerID::root("kept", ContainerType::map());
  struct Case {
    const char* what;
    std::vector<ContainerID> after;
  };
  const ContainerID parent = ContainerID::root("p", ContainerType::map());
  const std::vector<Case> cases = {
      {"a plain root", {ContainerID::root("r", ContainerType::text())}},
      {"a child, then a root", {ContainerID::normal(1, 1, ContainerType::map()), ContainerID::root("r", ContainerType::list())}},
      {"a mergeable root and its new parent", {mergeable_child_id(parent, "k", ContainerType::text())}},
      {"a mergeable root under a kept parent", {mergeable_child_id(kept, "k", ContainerType::list())}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineArena arena;
    arena.register_container(kept);
    arena.register_container(ContainerID::normal(2, 2, ContainerType::text()));
    const auto all0 = arena.all_roots();
    const auto plain0 = arena.root_containers();
    const auto cp = arena.checkpoint();
    for (const ContainerID& id : c.after) arena.register_container(id);
    ASSERT_NE(arena.all_roots(), all0);
    arena.rollback_to(cp);
    EXPECT_EQ(arena.all_roots(), all0);
    EXPECT_EQ(arena.root_containers(), plain0);
    EXPECT_EQ(arena.container_count(), 2u);
    EXPECT_EQ(arena.checkpoint(), cp);
    // Registered again, each takes the index it had.
    for (const ContainerID& id : c.after) arena.register_container(id);
    EXPECT_EQ(arena.id_to_idx(c.after.back())->index(), static_cast<std::uint32_t>(c.after.size() + 1));
  }
}

// A look-up under the document's lock finds the container the last one
// found without the registry's lock; a rollback that drops that container
// and gives its index to another must not leave the old index found.
TEST(EngineArena, HeldLookUpForgetsAContainerARollbackDropped) {
  EngineArena arena;
  ReentrantLock lock;
  arena.share_lock(&lock);
  {
    const ReentrantLock::Hold held(lock);
    const ContainerID kept = ContainerID::root("kept", ContainerType::text());
    const ContainerID gone = ContainerID::root("gone", ContainerType::text());
    const ContainerID other = ContainerID::normal(3, 4, ContainerType::text());
    const ContainerIdx k = arena.register_container(kept, held);
    EXPECT_EQ(arena.register_container(kept, held), k);
    const auto cp = arena.checkpoint(held);
    const ContainerIdx g = arena.register_container(gone, held);
    EXPECT_EQ(arena.register_container(gone, held), g);
    arena.rollback_to(cp);
    // The dropped index goes to another container, registered without the lock.
    EXPECT_EQ(arena.register_container(other).index(), g.index());
    const ContainerIdx again = arena.register_container(gone, held);
    EXPECT_EQ(again.index(), g.index() + 1);
    EXPECT_EQ(arena.idx_to_id(again), gone);
    EXPECT_EQ(arena.register_container(kept, held), k);
    // A rollback that drops nothing keeps what the look-up found.
    const auto none = arena.checkpoint(held);
    arena.rollback_to(none);
    EXPECT_EQ(arena.register_container(kept, held), k);
  }
  arena.share_lock(nullptr);
}

TEST(RootNameSet, BudgetAndExemptions) {
  RootNameSet set;
  std::string big(RootNameSet::kBudget - 1, 'n');
  EXPECT_TRUE(set.try_insert(ContainerID::root(big, ContainerType::map())));
  EXPECT_TRUE(set.try_insert(ContainerID::root("a", ContainerType::map())));
  EXPECT_FALSE(set.try_insert(ContainerID::root("b", ContainerType::map())));
  EXPECT_TRUE(set.try_insert(ContainerID::root("a", ContainerType::list())));
  EXPECT_TRUE(set.try_insert(ContainerID::normal(1, 1, ContainerType::map())));
  EXPECT_EQ(set.names.size(), 2u);
}

}  // namespace
}  // namespace vorn
