/*
 * Builds blocks from encoded bytes or from a single change, finds changes in them, and moves a
 * block between its parsed and encoded forms. A block read from bytes takes its ranges from the
 * header and has no changes until ensure_changes decodes them; the two index lookups fault before
 * that, while the change count and the DAG nodes can come from the header. Form changes go through
 * make_unique_block, so other holders keep the block they had.
 */
#include "engine/oplog/change_block.h"

#include <algorithm>

#include "engine/common/fault.h"
#include "engine/encoding/change_block_codec.h"

namespace vorn {

std::expected<ChangeBlock, VornError> ChangeBlock::from_bytes(SharedBytes bytes) {
  auto header = decode_block_header(bytes.view());
  if (!header) return std::unexpected(header.error());
  const ChangeBlockHeader& h = **header;
  if (h.counters.size() < 2) return std::unexpected(block_error(": missing counters"));
  if (h.lamports.empty()) return std::unexpected(block_error(": missing lamports"));
  // The counters end with one extra entry, the block's end, which gives the last change its
  // length. Counters 10, 13, 18 with lamports 40, 50 make the last change 5 long, so the lamport
  // end is 55.
  auto last_len = static_cast<std::uint32_t>(h.counters.back() - h.counters[h.counters.size() - 2]);
  std::uint32_t lend;
  if (__builtin_add_overflow(h.lamports.back(), last_len, &lend)) return std::unexpected(block_error(": lamport overflow"));
  ChangeBlock b;
  b.peer = h.peer;
  b.counter_start = h.counter;
  b.counter_end = h.counters.back();
  b.lamport_start = h.lamports.front();
  b.lamport_end = lend;
  b.estimated_size = bytes.size();
  b.flushed = true;
  b.bytes = ChangeBlockBytes{std::move(bytes), *header};
  return b;
}

ChangeBlock ChangeBlock::from_change(Change change, std::size_t estimated_size) {
  ChangeBlock b;
  b.peer = change.id.peer;
  b.counter_start = change.id.counter;
  b.counter_end = change.ctr_end();
  b.lamport_start = change.lamport;
  b.lamport_end = change.lamport_end();
  b.estimated_size = estimated_size;
  b.changes = std::make_shared<std::vector<Change>>();
  b.changes->push_back(std::move(change));
  return b;
}

std::size_t ChangeBlock::len_changes() const {
  if (changes) return changes->size();
  if (!bytes || !bytes->header) fault("a block without its header");
  return bytes->header->n_changes;
}

// With changes starting at 0, 5 and 9 and a block end of 12, counter 7 gives index 1, while 12 is
// not found and gives position 3.
std::expected<std::size_t, std::size_t> ChangeBlock::change_index_by_counter(Counter c) const {
  if (!changes) fault("looking up a change of an unparsed block");
  const auto& cs = *changes;
  if (cs.empty()) return std::unexpected(0);
  // Mostly the block's last change is asked for: the search would end there.
  std::size_t i = cs.size() - 1;
  if (c < cs.back().id.counter) {
    auto it = std::upper_bound(cs.begin(), cs.end(), c, [](Counter x, const Change& ch) { return x < ch.id.counter; });
    if (it == cs.begin()) return std::unexpected(0);
    i = static_cast<std::size_t>(it - cs.begin()) - 1;
  }
  // A block's changes follow each other without a gap up to its end (a
  // decode checks it of stored ones): a change ends where the next starts.
  const Counter end = i + 1 < cs.size() ? cs[i + 1].id.counter : counter_end;
  if (c < end) return i;
  return std::unexpected(i + 1);
}

// Compares only with each change's first lamport, so the change returned may end before l: with
// changes at lamports 3 and 10, 7 gives index 0 even if that change is 2 long.
std::optional<std::size_t> ChangeBlock::change_index_by_lamport_lte(Lamport l) const {
  if (!changes) fault("looking up a change of an unparsed block");
  const auto& cs = *changes;
  auto it = std::upper_bound(cs.begin(), cs.end(), l, [](Lamport x, const Change& ch) { return x < ch.lamport; });
  if (it == cs.begin()) return std::nullopt;
  return static_cast<std::size_t>(it - cs.begin()) - 1;
}

std::optional<std::vector<DagNodePtr>> ChangeBlock::dag_nodes() const {
  std::vector<DagNodePtr> out;
  auto add = [&](PeerID p, Counter cnt, Lamport lp, const Frontiers& deps, std::uint64_t len) {
    auto n = std::make_shared<DagNode>();
    n->peer = p;
    n->cnt = cnt;
    n->lamport = lp;
    n->deps = deps;
    n->len = len;
    // One refused node drops the whole list: the caller gets none, not a partial history.
    return push_merging(out, std::move(n));
  };
  if (changes) {
    for (const Change& c : *changes)
      if (!add(c.id.peer, c.id.counter, c.lamport, c.deps, c.atom_len())) return std::nullopt;
    return out;
  }
  if (!bytes || !bytes->header) fault("a block without its header");
  const ChangeBlockHeader& h = *bytes->header;
  for (std::uint32_t i = 0; i < h.n_changes; ++i) {
    if (!add(h.peer, h.counters[i], h.lamports[i], h.deps[i],
             static_cast<std::uint64_t>(h.counters[i + 1] - h.counters[i])))
      return std::nullopt;
  }
  return out;
}

ChangeBlock& copy_shared_block(ChangeBlockPtr& block) {
  // The copy is shallow: both blocks still point to one vector of changes, which must be copied
  // too before it is edited.
  block = std::make_shared<ChangeBlock>(*block);
  return *block;
}

std::expected<void, VornError> ensure_changes(ChangeBlockPtr& block, EngineArena& arena) {
  if (block->changes) return {};
  // Decoding comes before the block is made unique, so a failure leaves it as it was.
  auto decoded = decode_change_block(block->bytes->bytes.view(), block->bytes->header, arena);
  if (!decoded) return std::unexpected(decoded.error());
  make_unique_block(block).changes = std::make_shared<std::vector<Change>>(std::move(*decoded));
  return {};
}

ChangeBlockBytes block_to_bytes(ChangeBlockPtr& block, const EngineArena& arena) {
  // Existing bytes are returned without encoding again, so whoever edits the changes must also
  // reset or replace the bytes.
  if (block->bytes) {
    ChangeBlockBytes b = *block->bytes;
    if (block->changes) make_unique_block(block).changes.reset();
    return b;
  }
  auto encoded = std::make_shared<const kestrane::base::Bytes>(encode_block(*block->changes, arena));
  auto header = decode_block_header(*encoded);
  if (!header) fault("a freshly encoded block does not decode: " + header.error().display());
  ChangeBlockBytes b{SharedBytes::from(encoded), *header};
  ChangeBlock& u = make_unique_block(block);
  u.bytes = b;
  u.changes.reset();
  return b;
}

}  // namespace vorn
