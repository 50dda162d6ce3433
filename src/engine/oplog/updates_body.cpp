/*
 * Writes the changes a version or a set of spans selects as length-prefixed blocks, and reads such
 * a body back into changes sorted by lamport. Both exports gather the selected parts in a
 * temporary store and serialize it once at the end. Decoding goes block by block, drops what the
 * receiver already knows within each block, and sorts only after the last one.
 */
#include "engine/oplog/updates_body.h"

#include <algorithm>
#include <iterator>

#include "engine/encoding/change_block_codec.h"
#include "engine/oplog/oplog.h"

namespace vorn {

namespace {

// Takes the part of `c` between counters `a` and `b`, `b` excluded. Both offsets are clamped to
// the change: with counter 10 and length 5, bounds 12 and 20 give offsets 2 to 5. A change wholly
// outside gives equal offsets and adds nothing.
void insert_cut(ChangeStore& tmp, const Change& c, std::int64_t a, std::int64_t b) {
  auto len = static_cast<std::int64_t>(c.atom_len());
  std::int64_t from = std::min(len, std::max<std::int64_t>(0, a - c.id.counter));
  std::int64_t to = std::min(len, std::max<std::int64_t>(0, b - c.id.counter));
  if (from < to) tmp.insert_change(c.slice(static_cast<std::size_t>(from), static_cast<std::size_t>(to)), false, false);
}

}  // namespace

std::expected<void, VornError> export_updates_from(OpLog& oplog, const VersionVector& from, kestrane::base::Bytes& out) {
  ChangeStore& store = oplog.change_store();
  ChangeStore tmp(store.arena(), store.merge_interval_cell());
  const VersionVector& vv = oplog.vv();
  for (IdSpan span : vv.sub_iter(from)) {
    // Ops below the shallow root are not asked of the store: a span 3 to 20 with the root at 10 is
    // read from 10, and one ending at the root is skipped.
    Counter shallow = oplog.dag().shallow_root_vv().get(span.peer);
    if (shallow > span.counter.start) span.counter.start = shallow;
    if (span.counter.start >= span.counter.end) continue;
    auto refs = store.iter_changes_in_span(span);
    if (!refs) return std::unexpected(refs.error());
    for (const ChangeRef& r : *refs) insert_cut(tmp, r.change(), from.get(span.peer), vv.get(span.peer));
  }
  // Written only after every span was read, so a failed read leaves `out` as it was.
  tmp.write_store_blocks(out);
  return {};
}

std::expected<void, VornError> export_updates_in_spans(ChangeStore& store, std::span<const IdSpan> spans,
                                                       kestrane::base::Bytes& out) {
  ChangeStore tmp(store.arena(), store.merge_interval_cell());
  for (const IdSpan& span : spans) {
    std::int64_t s = span.counter.start, e = span.counter.end;
    // A backward span excludes its end: 5 down to 2 becomes 3 to 6, which covers 3, 4 and 5.
    if (e < s) {
      std::swap(s, e);
      s += 1;
      e += 1;
    }
    if (s < 0) s = 0;
    if (e <= 0 || s >= e) continue;
    auto refs = store.iter_changes_in_span(IdSpan{span.peer, {static_cast<Counter>(s), static_cast<Counter>(e)}});
    if (!refs) return std::unexpected(refs.error());
    for (const ChangeRef& r : *refs) insert_cut(tmp, r.change(), s, e);
  }
  tmp.write_store_blocks(out);
  return {};
}

std::expected<void, VornError> detail::decode_update_blocks(const VersionVector& known, kestrane::base::ByteView body,
                                                            EngineArena& arena, const ReentrantLock::Hold* held,
                                                            std::vector<Change>& out) {
  out.clear();
  auto fail = [&](VornError e) -> std::expected<void, VornError> {
    out.clear();
    return std::unexpected(std::move(e));
  };
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::uint64_t len = 0;
    bool done = false;
    // Seven bits a byte, lowest first: 0x96 0x01 reads as 22 + 128 = 150. The tenth byte lands at
    // bit 63, so a value above 1 would not fit in 64 bits.
    for (unsigned i = 0; i < 10 && pos < body.size(); ++i) {
      std::uint8_t b = body[pos++];
      if (i == 9 && b > 1) break;
      len |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) {
        done = true;
        break;
      }
    }
    if (!done) return fail(VornError::DecodeError{"decode_updates: invalid block length"});
    std::uint64_t end;
    // A sum that wrapped round could pass the size check below.
    if (__builtin_add_overflow(static_cast<std::uint64_t>(pos), len, &end))
      return fail(VornError::DecodeError{"decode_updates: block length overflow"});
    if (end > body.size()) return fail(VornError::DecodeError{"decode_updates: truncated block payload"});
    const std::size_t first = out.size();
    const kestrane::base::ByteView block = body.subspan(pos, len);
    // Most blocks are one change of one text edit, read in one pass; the
    // others by the general reader, which the one-pass read leaves them to.
    if (!decode_plain_one_text_change(block, arena, out, held)) {
      auto changes = decode_change_block_general(block, nullptr, arena);
      if (!changes) return fail(std::move(changes.error()));
      out.insert(out.end(), std::make_move_iterator(changes->begin()), std::make_move_iterator(changes->end()));
    }
    pos = end;
    // An empty block has no first change to read the peer from.
    if (out.size() == first) continue;
    // The block's changes, cut to what `known` lacks, close up in place. They
    // run up from the first one's counter: a block that starts past what is
    // known, as most do, is kept whole.
    Counter k = known.empty() ? 0 : known.get(out[first].id.peer);
    // `k` comes from the first change alone, so the whole block is taken to be one peer's.
    if (out[first].id.counter >= k) continue;
    std::size_t kept = first;
    for (std::size_t i = first; i < out.size(); ++i)
      if (trim_front(out[i], k)) {
        // The guard avoids moving a change onto itself while nothing has been dropped yet.
        if (kept != i) out[kept] = std::move(out[i]);
        ++kept;
      }
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(kept), out.end());
  }
  auto by_lamport = [](const Change& a, const Change& b) { return a.lamport < b.lamport; };
  // One block of one peer comes in order: no sort buffer for it.
  if (!std::is_sorted(out.begin(), out.end(), by_lamport)) std::stable_sort(out.begin(), out.end(), by_lamport);
  return {};
}

std::expected<std::vector<Change>, VornError> decode_updates(const VersionVector& known, kestrane::base::ByteView body,
                                                             EngineArena& arena, const ReentrantLock::Hold* held) {
  // The vector the caller gets, returned as it is.
  std::expected<std::vector<Change>, VornError> result;
  // A default-made result already holds an empty vector, so it can be decoded into directly; an
  // error then replaces it.
  if (auto ok = decode_updates_into(known, body, arena, held, *result); !ok) result = std::unexpected(std::move(ok.error()));
  return result;
}

}  // namespace vorn
