// Operation sequences read from the input, run on the tree and on a plain
// vector; any difference or broken invariant traps.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/block_spec.h"
#include "engine/btree/btree.h"
#include "engine/btree/btree_check.h"

namespace {

using namespace vorn;
using namespace vorn::test_support;
using Tree = BTree<BlockSpec>;

// Past the end every byte reads as 0, so an operation begun on the last bytes still completes,
// with zeros for what it lacks.
struct Reader {
  const std::uint8_t* p;
  const std::uint8_t* end;
  bool more() const { return p < end; }
  std::uint32_t byte() { return p < end ? *p++ : 0; }
  // The modulus is limit + 1 so that the end position itself can come up: a drawn 258 with limit 9
  // gives 258 % 10 = 8.
  std::uint64_t pos(std::uint64_t limit) {  // 0..limit
    std::uint32_t v = byte() << 8 | byte();
    return limit == 0 ? 0 : v % (limit + 1);
  }
  Block block() { return Block{byte() % 8, byte() % 7}; }
};

// Writes one tag per unit of length, so block borders vanish: lengths 3 and 1 with tag 2 give 2 2
// 2 2, the same as one block of 4. The tree may thus merge or split equal runs without differing
// from the model.
std::vector<std::uint32_t> flatten(const Tree& t) {
  std::vector<std::uint32_t> out;
  for (const Block& b : t.iter()) out.insert(out.end(), b.len, b.tag);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader r{data, data + size};
  Tree t;
  std::vector<std::uint32_t> model;
  auto at = [&](std::uint64_t i) { return model.begin() + static_cast<std::ptrdiff_t>(i); };
  int ops = 0;
  while (r.more() && ops++ < 2000) {
    switch (r.byte() % 6) {
      case 0: {
        Block b = r.block();
        std::uint64_t p = r.pos(model.size());
        t.insert<LengthFinder<BlockSpec>>(p, b);
        model.insert(at(p), b.len, b.tag);
        break;
      }
      case 1: {
        std::uint64_t a = r.pos(model.size());
        // The second draw is limited to what remains after a, so b stays within the model; the
        // range may be empty.
        std::uint64_t b = a + r.pos(model.size() - a);
        { auto d = t.drain_by_len(a, b); }
        model.erase(at(a), at(b));
        break;
      }
      case 2: {
        std::vector<Block> blocks(1 + r.byte() % 16);
        for (auto& b : blocks) b = r.block();
        std::uint64_t p = r.pos(model.size());
        std::optional<Cursor> c;
        // An empty tree has no leaf for a cursor to name, so the blocks then go in without one, at
        // position 0.
        if (!t.is_empty()) c = t.query_by_len(p).first->cursor;
        if (!c) p = 0;
        t.insert_many_at_cursor(c, blocks);
        std::vector<std::uint32_t> ins;
        for (const auto& b : blocks) ins.insert(ins.end(), b.len, b.tag);
        model.insert(at(p), ins.begin(), ins.end());
        break;
      }
      case 3: {
        if (t.is_empty()) break;
        std::uint64_t a = r.pos(model.size());
        std::uint64_t b = a + r.pos(model.size() - a);
        std::uint32_t tag = r.byte() % 8;
        // Blocks of tag 5 in the range are emptied and the rest retagged; the model drops or
        // rewrites the same units. With tag 4 over positions 0 to 3, end excluded, 1 5 5 2 becomes
        // 4 2.
        t.update_range(a, b, [&](Block& e) -> std::optional<BlockDiff> {
          BlockCache before = BlockSpec::elem_cache(e);
          if (e.tag == 5) e.len = 0;
          e.tag = e.len ? tag : e.tag;
          return BlockSpec::cache_diff(BlockSpec::elem_cache(e), before);
        });
        std::vector<std::uint32_t> next;
        for (std::uint64_t i = 0; i < model.size(); ++i) {
          if (i < a || i >= b) next.push_back(model[i]);
          else if (model[i] != 5) next.push_back(tag);
        }
        model = std::move(next);
        break;
      }
      case 4: {
        if (t.is_empty()) break;
        auto q = t.query_by_len(r.pos(model.size()));
        LeafIndex l = q.first->cursor.leaf;
        // The query can land inside a leaf, so the leaf's start is summed from the lengths before
        // it: with blocks of 3, 2 and 4, position 4 gives p = 3.
        std::uint64_t p = 0;
        t.prefix_cache_before_leaf(
            Cursor{l, 0}, [&](const BlockCache& c) { p += c.len; }, [](const Block&, std::uint64_t) {});
        Block old = *t.get_elem(l);
        Block now = r.block();
        std::optional<Block> first, second;
        if (r.byte() & 1) first = r.block();
        if (r.byte() & 1) second = r.block();
        t.update_leaf(l, [&](Block& e) {
          e = now;
          return LeafUpdate<Block>{true, first, second};
        });
        std::vector<std::uint32_t> repl;
        // A leaf updated to length 0 is expected to take both extra blocks with it, and second
        // counts only when first was drawn.
        if (now.len) {
          repl.insert(repl.end(), now.len, now.tag);
          if (first) {
            repl.insert(repl.end(), first->len, first->tag);
            if (second) repl.insert(repl.end(), second->len, second->tag);
          }
        }
        model.erase(at(p), at(p + old.len));
        model.insert(at(p), repl.begin(), repl.end());
        break;
      }
      default: {
        if (t.is_empty()) break;
        LeafIndex l = t.query_by_len(r.pos(model.size())).first->cursor.leaf;
        std::uint64_t p = 0;
        t.prefix_cache_before_leaf(
            Cursor{l, 0}, [&](const BlockCache& c) { p += c.len; }, [](const Block&, std::uint64_t) {});
        auto e = t.remove_leaf(l);
        if (!e) __builtin_trap();
        model.erase(at(p), at(p + e->len));
        break;
      }
    }
    // Structure is checked on every 64th operation, skipped ones counted too; contents are
    // compared only once, after the loop.
    if (ops % 64 == 0 && !check_btree(t).empty()) __builtin_trap();
  }
  if (!check_btree(t).empty() || flatten(t) != model) __builtin_trap();
  return 0;
}
