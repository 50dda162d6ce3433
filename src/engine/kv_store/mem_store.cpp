/*
 * Serves point reads, scans and exports from an ordered map of recent writes laid over immutable
 * sorted tables. Writes touch only the map, and a deletion is written as an empty value, so an
 * older table's value for that key stays hidden. Point reads try the map, then the tables from the
 * back of the list, and stop at the first hit. Scans wrap each source in an iterator and merge
 * them newest first. Exports feed the same order into a table builder, whose result then replaces
 * both map and tables.
 */
#include "engine/kv_store/mem_store.h"

#include <algorithm>

#include <fmt/format.h>

namespace vorn {

using kestrane::base::ByteView;
using kestrane::base::Bytes;

namespace {

// The mem table's part of a scan.
template <class Map>
class MemRangeIter final : public KvIterator {
 public:
  // Turns the bounds into a half-open iterator pair: `hi_` stands one past the last entry, so an
  // included end needs upper_bound and an excluded one lower_bound. With keys a, c, e and the
  // range from c included to e excluded, `lo_` is at c, `hi_` at e, and only c is yielded.
  // Deletion markers are yielded too, since the merge needs them to hide older entries.
  MemRangeIter(const Map& map, const KeyBound& start, const KeyBound& end) {
    using K = KeyBound::Kind;
    lo_ = start.kind == K::Unbounded  ? map.begin()
          : start.kind == K::Included ? map.lower_bound(ByteView(start.key))
                                      : map.upper_bound(ByteView(start.key));
    hi_ = end.kind == K::Unbounded  ? map.end()
          : end.kind == K::Included ? map.upper_bound(ByteView(end.key))
                                    : map.lower_bound(ByteView(end.key));
    // Bounds that cross (an end before the start) leave nothing.
    if (hi_ != map.end() && (lo_ == map.end() || compare_keys(hi_->first, lo_->first) == std::strong_ordering::less))
      hi_ = lo_;
  }
  std::optional<KvEntry> next() override {
    if (lo_ == hi_) return std::nullopt;
    auto e = KvEntry{lo_->first, lo_->second};
    ++lo_;
    return e;
  }
  // `hi_` is past the end of what remains, so it steps back before it is read. Both ends share the
  // pair, so they meet without yielding an entry twice.
  std::optional<KvEntry> next_back() override {
    if (lo_ == hi_) return std::nullopt;
    --hi_;
    return KvEntry{hi_->first, hi_->second};
  }

 private:
  typename Map::const_iterator lo_, hi_;
};

class TableIter final : public KvIterator {
 public:
  TableIter(const SsTable& t, const KeyBound& start, const KeyBound& end) : it_(t, start, end) {}
  std::optional<KvEntry> next() override { return it_.next(); }
  std::optional<KvEntry> next_back() override { return it_.next_back(); }

 private:
  SsTableIter it_;
};

// Merges sources given newest first: the smallest key wins from the front,
// the largest from the back, and for equal keys the newest source's entry is
// kept and the others' dropped. Each source keeps one peeked entry per end;
// a source that runs out at one end hands that end the entry peeked by the
// other, so every entry is yielded once even when both ends are used.
class MergeIter final : public KvIterator {
 public:
  // The order of `sources` is their rank: on equal keys the earlier one wins.
  MergeIter(std::vector<std::unique_ptr<KvIterator>> sources, bool skip_deletions)
      : skip_deletions_(skip_deletions) {
    for (auto& s : sources) sources_.push_back(Source{std::move(s), std::nullopt, std::nullopt});
  }

  std::optional<KvEntry> next() override { return pick(true); }
  std::optional<KvEntry> next_back() override { return pick(false); }

 private:
  struct Source {
    std::unique_ptr<KvIterator> it;
    std::optional<KvEntry> front, back;
  };

  static std::optional<KvEntry>& peek(Source& s, bool front) {
    std::optional<KvEntry>& mine = front ? s.front : s.back;
    std::optional<KvEntry>& other = front ? s.back : s.front;
    // Pull from the source only when this end holds nothing; a pulled entry is gone from the
    // source and lives on only in its slot.
    if (!mine) mine = front ? s.it->next() : s.it->next_back();
    if (!mine && other) mine = std::exchange(other, std::nullopt);
    return mine;
  }

  // Each round fills one slot per source, picks the best key and empties its slot. With a newer
  // source holding b as a deletion and an older one holding b=1 and c=2, the first round drops b=1
  // and takes the marker; when deletions are skipped it goes round again and returns c=2.
  std::optional<KvEntry> pick(bool front) {
    for (;;) {
      Source* best = nullptr;
      for (Source& s : sources_) {
        auto& e = peek(s, front);
        if (!e) continue;
        if (!best) {
          best = &s;
          continue;
        }
        auto c = compare_keys(e->first, (front ? best->front : best->back)->first);
        if (c == std::strong_ordering::equal) {
          e.reset();  // an older source's entry for the same key
        } else if ((c == std::strong_ordering::less) == front) {
          // From the front a smaller key takes over, from the back a larger one; equal keys were
          // handled above, so "not less" means greater here.
          best = &s;
        }
      }
      if (!best) return std::nullopt;
      KvEntry out = std::move(*std::exchange(front ? best->front : best->back, std::nullopt));
      // Drop entries of older sources holding the same key.
      for (Source& s : sources_) {
        if (&s == best) continue;
        auto& e = front ? s.front : s.back;
        if (e && e->first == out.first) e.reset();
      }
      // Tested only after the older duplicates are gone; skipping the marker earlier would let the
      // deleted value through.
      if (skip_deletions_ && out.second.empty()) continue;
      return out;
    }
  }

  std::vector<Source> sources_;
  bool skip_deletions_;
};

}  // namespace

// The mem table goes first and the tables in reverse, because MergeIter ranks sources by position.
// Exports keep the deletions and leave it to the builder whether they are stored.
std::unique_ptr<KvIterator> MemKvStore::merged(const KeyBound& start, const KeyBound& end, bool skip_deletions) const {
  std::vector<std::unique_ptr<KvIterator>> sources;
  sources.push_back(std::make_unique<MemRangeIter<MemTable>>(mem_, start, end));
  for (auto t = tables_.rbegin(); t != tables_.rend(); ++t) sources.push_back(std::make_unique<TableIter>(*t, start, end));
  return std::make_unique<MergeIter>(std::move(sources), skip_deletions);
}

std::unique_ptr<KvIterator> MemKvStore::scan(const KeyBound& start, const KeyBound& end) const {
  return merged(start, end, true);
}

std::optional<SharedBytes> MemKvStore::get(ByteView key) const {
  if (auto it = mem_.find(key); it != mem_.end()) {
    // A marker ends the search; falling through to the tables would bring the deleted value back.
    if (it->second.empty()) return std::nullopt;
    return it->second;
  }
  for (auto t = tables_.rbegin(); t != tables_.rend(); ++t) {
    if (auto v = t->get(key)) {
      if (v->empty()) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

void MemKvStore::set(ByteView key, SharedBytes value) {
  if (key.empty()) return;
  mem_.insert_or_assign(Bytes(key.begin(), key.end()), std::move(value));
}

// Absence is expected as nullopt. Since get() never returns an empty value, an `expected` that
// holds one never matches. Swapping in an empty value deletes the key.
bool MemKvStore::compare_and_swap(ByteView key, const std::optional<SharedBytes>& expected, SharedBytes value) {
  if (key.empty()) return false;
  auto current = get(key);
  bool matches = (!current && !expected) || (current && expected && *current == *expected);
  if (!matches) return false;
  set(key, std::move(value));
  return true;
}

// Writes a marker instead of erasing the map entry, as a table may still hold an older value that
// would resurface. Returns the value that was visible before, if there was one.
std::optional<SharedBytes> MemKvStore::remove(ByteView key) {
  auto previous = get(key);
  set(key, SharedBytes());
  return previous;
}

bool MemKvStore::contains_key(ByteView key) const {
  if (key.empty()) return false;
  if (auto it = mem_.find(key); it != mem_.end()) return !it->second.empty();
  for (auto t = tables_.rbegin(); t != tables_.rend(); ++t) {
    if (auto v = t->get(key)) return !v->empty();
  }
  return false;
}

// Counts by walking a full merged scan, so the cost grows with the store; is_empty() goes through
// here as well.
std::size_t MemKvStore::len() const {
  auto it = scan(KeyBound::unbounded(), KeyBound::unbounded());
  std::size_t n = 0;
  while (it->next()) ++n;
  return n;
}

// Counts stored bytes, not live ones: shadowed entries, deletion markers and table metadata are
// included.
std::size_t MemKvStore::size() const {
  std::size_t n = 0;
  for (const auto& [k, v] : mem_) n += k.size() + v.size();
  for (const SsTable& t : tables_) n += t.data().size();
  return n;
}

// An empty builder changes nothing and returns no bytes, which import() accepts as an empty store.
// Otherwise the new table must already hold everything from the map and the old tables, because
// both are discarded here.
Bytes MemKvStore::install(SsTableBuilder builder) {
  if (builder.is_empty()) return {};
  mem_.clear();
  SsTable table = builder.finish();
  Bytes out = table.data().to_vec();
  tables_.clear();
  tables_.push_back(std::move(table));
  return out;
}

Bytes MemKvStore::export_all() {
  // With no pending writes a single table already is the export, so its bytes are copied out
  // unchanged.
  if (mem_.empty() && tables_.size() == 1) return tables_.front().data().to_vec();
  if (tables_.size() == 1) return export_with_encoded_block();
  // Sized once: growing a large table by doubling copies it again and again.
  std::size_t estimate = 0;
  for (const auto& [k, v] : mem_) estimate += k.size() + v.size() + 8;
  for (const SsTable& t : tables_) estimate += t.data().size();
  SsTableBuilder builder(options_.block_size, options_.compression, options_.should_encode_none, estimate);
  auto it = merged(KeyBound::unbounded(), KeyBound::unbounded(), false);
  while (auto e = it->next()) builder.add(e->first, e->second.view());
  return install(std::move(builder));
}

// One table and a non-empty mem table: untouched blocks of the table are
// carried over whole, without decoding or recompressing them.
Bytes MemKvStore::export_with_encoded_block() {
  const SsTable& t = tables_.front();
  std::size_t mem_bytes = 0;
  for (const auto& [k, v] : mem_) mem_bytes += k.size() + v.size() + 8;
  // Room for the pending writes, capped at a quarter of the table or one block, whichever is
  // larger. A 40000-byte table with 4096-byte blocks and 1000 pending bytes gets 1000 extra; with
  // 50000 pending it gets 10000.
  std::size_t extra = std::min(std::max(t.data().size() / 4, options_.block_size), mem_bytes);
  SsTableBuilder builder(options_.block_size, options_.compression, options_.should_encode_none,
                         std::max<std::size_t>(t.data().size() + extra + options_.block_size, 5));
  auto m = mem_.begin();
  auto less = [](ByteView a, ByteView b) { return compare_keys(a, b) == std::strong_ordering::less; };
  for (std::size_t bi = 0; bi < t.block_count(); ++bi) {
    std::shared_ptr<const Block> block = t.get_block(bi);
    Bytes last = block->last_key();
    for (; m != mem_.end() && less(m->first, block->first_key()); ++m) builder.add(m->first, m->second.view());
    // `m` is now at the first pending key not below the block's first key. If it lies past the
    // last key, no write falls inside the block. With blocks b..f and h..k and pending a and g,
    // both blocks pass whole.
    if (m == mem_.end() || less(last, m->first)) {
      builder.add_new_block(block);
      continue;
    }
    for (std::size_t i = 0; i < block->entry_count(); ++i) {
      Block::EntryAt e = block->entry(i);
      for (; m != mem_.end() && less(m->first, e.key); ++m) builder.add(m->first, m->second.view());
      if (m != mem_.end() && m->first == e.key) {
        builder.add(m->first, m->second.view());  // the mem table wins
        ++m;
        continue;
      }
      builder.add(e.key, block->value_bytes(e));
    }
  }
  // Pending keys beyond the table's last block.
  for (; m != mem_.end(); ++m) builder.add(m->first, m->second.view());
  return install(std::move(builder));
}

// `verify_blocks` governs only the checksums of the blocks; the metadata checksum and the
// structure are checked either way. The table is appended as the newest, so it overrides earlier
// tables but not pending writes in the map.
std::expected<void, std::string> MemKvStore::import(SharedBytes bytes, bool verify_blocks) {
  if (bytes.empty()) return {};
  auto table = SsTable::import(std::move(bytes), verify_blocks);
  if (!table) return std::unexpected(table.error().display());
  tables_.push_back(std::move(*table));
  return {};
}

// The map is copied, but its values share their bytes by reference count, which works because
// SharedBytes is immutable.
std::unique_ptr<KvStore> MemKvStore::clone_store() const {
  auto copy = std::make_unique<MemKvStore>(options_);
  copy->mem_ = mem_;
  for (const SsTable& t : tables_) copy->tables_.push_back(t.clone_table());
  return copy;
}

// Prints the mem table entry by entry, but each table only as a summary, so no block is decoded
// for it.
std::string MemKvStore::debug_text() const {
  std::string out;
  DebugFmt f(out);
  auto mem = debug_with([&](DebugFmt& g) {
    auto s = g.map();
    for (const auto& [k, v] : mem_) s.entry(k, v.to_vec());
    s.finish();
  });
  auto tables = debug_with([&](DebugFmt& g) {
    auto s = g.list();
    for (const SsTable& t : tables_) {
      s.entry(debug_with([&](DebugFmt& h) {
        h.record("SsTable")
            .field("data", t.data().size())
            .field("first_key", t.first_key())
            .field("last_key", t.last_key())
            .field("meta", t.block_count())
            .field("meta_offset", t.meta_offset())
            .finish();
      }));
    }
    s.finish();
  });
  f.record("MemKvStore")
      .field("mem_table", mem)
      .field("ss_table", tables)
      .field("block_size", options_.block_size)
      .field("compression_type", options_.compression)
      .field("should_encode_none", options_.should_encode_none)
      .finish();
  return out;
}

}  // namespace vorn
