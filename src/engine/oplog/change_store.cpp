/*
 * Serves changes and DAG nodes from two levels: a map of blocks in memory, keyed by id, and an
 * external key-value store of encoded blocks that are loaded into the map on demand. Lookups find
 * the nearest block at or below an id and parse it only when its changes are needed. Loading and
 * parsing first report the map entry's earlier state through note_before_change, from which
 * rollback later restores the map. A lazily built set of root names is kept up to date as ops are
 * passed to it.
 */
#include "engine/oplog/change_store.h"

#include <utility>

#include "base/log.h"
#include "engine/common/fault.h"
#include "engine/oplog/change_store_shared.h"

namespace vorn {

namespace {

constexpr const char* kChangeStoreTarget = "oplog::change_store";

// Keys of any other length do not name a block, and the scans pass over them.
std::optional<ID> key_id(const kestrane::base::Bytes& key) {
  if (key.size() != 12) return std::nullopt;
  return ID::from_bytes(key);
}

KeyBound key_of(ID id, bool included) {
  auto b = id.to_bytes();
  return included ? KeyBound::included(b) : KeyBound::excluded(b);
}

// Blocks of a peer do not overlap: one under a key at or below the id that
// reaches past it is the one a search would find.
bool block_holds(const std::map<ID, ChangeBlockPtr>::iterator& at, ID id) {
  // The end is exclusive: a block keyed at 5 that ends at 9 holds 8 but not 9. The iterator is
  // dereferenced here, so callers rule out the map's end first.
  return at->first.peer == id.peer && at->first.counter <= id.counter && at->second->peer == id.peer &&
         id.counter < at->second->counter_end;
}

}  // namespace

ChangeStore::ChangeStore(EngineArena arena, std::shared_ptr<std::atomic<std::int64_t>> merge_interval)
    : shared_(std::make_shared<Shared>()) {
  shared_->arena = std::move(arena);
  shared_->merge_interval = std::move(merge_interval);
  shared_->external_kv = new_external_kv();
}

std::unique_ptr<KvStore> new_external_kv() {
  return std::make_unique<MemKvStore>(MemKvStore::Options{4096, CompressionType::LZ4, false});
}

const EngineArena& ChangeStore::arena() const { return shared_->arena; }
std::shared_ptr<std::atomic<std::int64_t>> ChangeStore::merge_interval_cell() const { return shared_->merge_interval; }
const std::map<ID, ChangeBlockPtr>& ChangeStore::blocks() const { return shared_->inner_kv; }
const PersistentVersionVector& ChangeStore::start_vv() const { return shared_->start_vv; }
const Frontiers& ChangeStore::start_frontiers() const { return shared_->start_frontiers; }
KvStore& ChangeStore::external_kv() { return *shared_->external_kv; }

// Records an entry's state before its first alteration while a rollback log is active; a null
// previous block means the key was absent. Keys at or past the peer's starting version need no
// record, since rollback erases them by range: with a start of 20, key 25 is passed over and key
// 10 is saved.
void ChangeStore::note_before_change(ID key, const ChangeBlockPtr& previous) {
  ChangeStoreRollbackLog* log = shared_->rollback_log;
  if (!log) return;
  if (key.counter >= 0 && key.counter >= log->start_vv->get(key.peer)) return;
  // emplace keeps the first state saved for a key, so a load followed by a parse still rolls back
  // to what stood before the load.
  log->saved_blocks.emplace(key, previous);
}

// A block that does not decode is logged and then treated like one that was not found.
std::optional<ChangeBlockPtr> ChangeStore::decode_external(ID key, const SharedBytes& value) {
  auto block = ChangeBlock::from_bytes(value);
  if (!block) {
    KLOG_WARN(kChangeStoreTarget, "failed to decode external change block", {"id", to_string(key)},
              {"err", block.error().display()});
    return std::nullopt;
  }
  return std::make_shared<ChangeBlock>(std::move(*block));
}

// Tries the block found last, then the map, then the external store. None means that no block
// holds the id or that the block could not be decoded or parsed.
std::optional<ChangeRef> ChangeStore::get_parsed_block(ID id) {
  BlockMap& kv = shared_->inner_kv;
  auto found = shared_->last_found;
  if (found == kv.end() || !block_holds(found, id)) {
    // Stepping back from the first key above the id gives the greatest key at or below it, which
    // still has to be of the same peer and reach past the id.
    auto it = kv.upper_bound(id);
    found = kv.end();
    if (it != kv.begin()) {
      --it;
      if (it->second->peer == id.peer && id.counter < it->second->counter_end) found = it;
    }
  }
  if (found != kv.end()) {
    // The block is a reference into the map, so the parsed form, even when it is a new copy, stays
    // there for later lookups.
    auto& [key, block] = *found;
    if (!block->parsed()) {
      // This must come before the parse: the log's handle makes the block shared, so
      // ensure_changes works on a copy and the saved block keeps its old form.
      note_before_change(key, block);
      if (auto r = ensure_changes(block, shared_->arena); !r) {
        KLOG_WARN(kChangeStoreTarget, "failed to parse cached change block", {"block_id", to_string(key)},
                  {"err", r.error().display()});
        return std::nullopt;
      }
    }
    // Inserting into a std::map leaves its iterators valid, so this one can be kept across loads;
    // only erasing its entry would break it.
    shared_->last_found = found;
    auto idx = block->change_index_by_counter(id.counter);
    if (!idx) return std::nullopt;
    return ChangeRef{block, *idx};
  }
  auto scan = shared_->external_kv->scan(KeyBound::unbounded(), key_of(id, true));
  std::optional<KvEntry> entry;
  // Going backwards from the id, the first key of 12 bytes is the nearest stored block.
  while ((entry = scan->next_back())) {
    if (entry->first.size() == 12) break;
  }
  if (!entry) return std::nullopt;
  ID block_id = ID::from_bytes(entry->first);
  auto block = decode_external(block_id, entry->second);
  if (!block) return std::nullopt;
  // The nearest key may belong to another peer or to a block that ends before the id.
  if (block_id.peer != id.peer || id.counter < block_id.counter || id.counter >= (*block)->counter_end)
    return std::nullopt;
  if (auto r = ensure_changes(*block, shared_->arena); !r) {
    KLOG_WARN(kChangeStoreTarget, "failed to parse external change block", {"block_id", to_string(block_id)},
              {"err", r.error().display()});
    return std::nullopt;
  }
  // The map may already have this key with a block that ends before the id. The stored block then
  // replaces it, and the log gets the old one.
  auto stored = kv.find(block_id);
  note_before_change(block_id, stored == kv.end() ? nullptr : stored->second);
  kv[block_id] = *block;
  auto idx = (*block)->change_index_by_counter(id.counter);
  if (!idx) return std::nullopt;
  return ChangeRef{*block, *idx};
}

// The pointer leads into the block's own vector of changes, so it must not be used after that
// vector grows or is dropped.
const Change* ChangeStore::get_parsed_change(ID id) {
  // In the block found last, as mostly, no handle of it is copied.
  BlockMap& kv = shared_->inner_kv;
  if (auto found = shared_->last_found; found != kv.end() && block_holds(found, id) && found->second->parsed()) {
    // Mostly its last change, which reaches the block's end: no search.
    const std::vector<Change>& cs = *found->second->changes;
    if (!cs.empty() && id.counter >= cs.back().id.counter) return &cs.back();
    auto idx = found->second->change_index_by_counter(id.counter);
    return idx ? &found->second->change(*idx) : nullptr;
  }
  // Any block found stays in the store.
  std::optional<ChangeRef> ref = get_parsed_block(id);
  return ref ? &ref->change() : nullptr;
}

void ChangeStore::load_last_block_up_to(ID id) {
  // The common case of a peer's next change: its block is already in memory
  // and reaches the id, so no stored block can come after it.
  BlockMap& kv = shared_->inner_kv;
  if (auto it = kv.upper_bound(id); it != kv.begin()) {
    const ChangeBlock& b = *std::prev(it)->second;
    // An end equal to the id is enough, as the next change starts there: a block over 0 to 20
    // serves an append at 20.
    if (b.peer == id.peer && b.counter_end >= id.counter) return;
  }
  auto scan = shared_->external_kv->scan(KeyBound::unbounded(), key_of(id, true));
  std::optional<KvEntry> entry;
  while ((entry = scan->next_back())) {
    if (entry->first.size() == 12) break;
  }
  if (!entry) return;
  ID next_back_id = ID::from_bytes(entry->first);
  if (next_back_id.peer != id.peer) return;
  // A block in memory wins over the stored one, as overwriting it would lose anything it holds
  // beyond the stored bytes.
  if (shared_->inner_kv.count(next_back_id)) return;
  auto block = ChangeBlock::from_bytes(entry->second);
  if (!block) {
    KLOG_WARN(kChangeStoreTarget, "failed to decode external change block", {"next_back_id", to_string(next_back_id)},
              {"err", block.error().display()});
    return;
  }
  note_before_change(next_back_id, nullptr);
  shared_->inner_kv[next_back_id] = std::make_shared<ChangeBlock>(std::move(*block));
}

// Loads the stored blocks that start in the range without parsing them, leaving blocks already in
// memory alone.
void ChangeStore::load_blocks_in_range(const std::optional<ID>& start_incl, const std::optional<ID>& end_excl) {
  KeyBound start = start_incl ? key_of(*start_incl, true) : KeyBound::unbounded();
  KeyBound end = end_excl ? key_of(*end_excl, false) : KeyBound::unbounded();
  bool start_seen = false;
  auto scan = shared_->external_kv->scan(start, end);
  while (auto entry = scan->next()) {
    auto id = key_id(entry->first);
    if (!id) continue;
    if (start_incl && *id == *start_incl) start_seen = true;
    if (shared_->inner_kv.count(*id)) continue;
    auto block = decode_external(*id, entry->second);
    if (!block) continue;
    note_before_change(*id, nullptr);
    shared_->inner_kv[*id] = *block;
  }
  // When no block starts exactly at the range's start, an earlier one may reach into it. With
  // blocks at 0 and 10 and a range from 5 to 12, the scan meets only 10, and this call brings in
  // 0.
  if (start_incl && !start_seen) load_last_block_up_to(*start_incl);
}

// Returns whole changes, untrimmed: the first and last may stick out of the span, and the caller
// cuts them if it needs to.
std::expected<std::vector<ChangeRef>, VornError> ChangeStore::iter_changes_in_span(const IdSpan& span) {
  std::vector<ChangeRef> out;
  const Counter s = span.counter.start, e = span.counter.end;
  if (s == e) return out;
  if (s > e) fault("a span that runs backwards");
  load_blocks_in_range(ID{span.peer, s}, ID{span.peer, e});
  BlockMap& kv = shared_->inner_kv;
  auto it = kv.upper_bound(ID{span.peer, s});
  if (it == kv.begin()) return out;
  --it;
  // The step back may have landed on another peer's block; the span's own blocks can then only
  // start after it.
  if (it->first.peer != span.peer) ++it;
  for (; it != kv.end() && it->first < ID{span.peer, e}; ++it) {
    ChangeBlockPtr& block = it->second;
    if (block->peer != span.peer || block->counter_end <= s) continue;
    if (!block->parsed()) {
      note_before_change(it->first, block);
      if (auto r = ensure_changes(block, shared_->arena); !r) {
        KLOG_WARN(kChangeStoreTarget, "failed to parse change block", {"block_id", to_string(it->first)},
                  {"err", r.error().display()});
        return std::unexpected(r.error());
      }
    }
    std::size_t first = 0, last = block->len_changes();
    // Only a block that sticks out of the span needs the searches. For changes at 0, 5 and 9 in a
    // block ending at 12, the span 6 to 10 gives first 1 and last 3, so the changes at 5 and 9 are
    // returned.
    if (block->counter_start < s || block->counter_end > e) {
      auto a = block->change_index_by_counter(s);
      first = a ? *a : a.error();
      auto b = block->change_index_by_counter(e - 1);
      if (b) {
        last = *b + 1;
      } else {
        // Position 0 means that even the block's first change starts after the span's last
        // counter.
        if (b.error() == 0) continue;
        last = b.error();
      }
    }
    for (std::size_t i = first; i < last; ++i) out.push_back(ChangeRef{block, i});
  }
  return out;
}

// Follows the map's key order, which is not a causal order. A block that fails to parse is logged
// and its changes are not visited.
void ChangeStore::visit_all_changes(const std::function<void(const Change&)>& f) {
  load_blocks_in_range(std::nullopt, std::nullopt);
  for (auto& [key, block] : shared_->inner_kv) {
    if (!block->parsed()) {
      note_before_change(key, block);
      if (auto r = ensure_changes(block, shared_->arena); !r) {
        KLOG_WARN(kChangeStoreTarget, "failed to parse change block", {"block_id", to_string(key)}, {"err", r.error().display()});
        continue;
      }
    }
    for (const Change& c : *block->changes) f(c);
  }
}

std::optional<std::vector<DagNodePtr>> ChangeStore::get_dag_nodes_containing(ID id) {
  // Adding one to INT32_MAX would overflow, so the range is left empty there and the fallback to
  // load_last_block_up_to does the work.
  load_blocks_in_range(id, ID{id.peer, id.counter == INT32_MAX ? INT32_MAX : id.counter + 1});
  BlockMap& kv = shared_->inner_kv;
  auto it = kv.upper_bound(id);
  if (it == kv.begin()) return std::nullopt;
  ChangeBlockPtr block = std::prev(it)->second;
  if (block->peer != id.peer || id.counter < block->counter_start || id.counter >= block->counter_end)
    return std::nullopt;
  return block->dag_nodes();
}

std::optional<std::vector<DagNodePtr>> ChangeStore::get_last_dag_nodes_of_peer(PeerID peer) {
  // No counter of the peer sorts after this one, so stepping back from it reaches the peer's last
  // block.
  ID last{peer, INT32_MAX};
  load_last_block_up_to(last);
  BlockMap& kv = shared_->inner_kv;
  auto it = kv.upper_bound(last);
  if (it == kv.begin()) return std::nullopt;
  ChangeBlockPtr block = std::prev(it)->second;
  if (block->peer != peer) return std::nullopt;
  return block->dag_nodes();
}

// Answers true also when the set could not be built, so true means the name may exist, while false
// comes from a complete set or an empty query. The first query that needs the set loads every
// block.
bool ChangeStore::has_any_root_name(const std::unordered_set<InternalString>& names) {
  if (names.empty()) return false;
  auto& cache = shared_->root_cache;
  if (cache.state == RootCache::State::NotBuilt) {
    load_blocks_in_range(std::nullopt, std::nullopt);
    RootNameSet set;
    bool ok = true;
    for (auto& [key, block] : shared_->inner_kv) {
      if (block->parsed()) {
        for (const Change& c : *block->changes)
          for (const Op& op : c.ops) {
            auto cid = shared_->arena.idx_to_id(op.container);
            if (!cid || !set.try_insert(*cid)) ok = false;
          }
      } else {
        // An unparsed block's container ids are read from its tables, which avoids decoding its
        // changes.
        auto enc = EncodedBlock::deserialize(block->bytes->bytes.view());
        if (!enc || !block->bytes->header->ensure_tables(*enc)) {
          ok = false;
        } else {
          for (const ContainerID& cid : *block->bytes->header->cids())
            if (!set.try_insert(cid)) ok = false;
        }
      }
      if (!ok) break;
    }
    cache.state = ok ? RootCache::State::Built : RootCache::State::Unavailable;
    cache.set = ok ? std::move(set) : RootNameSet{};
  }
  if (cache.state == RootCache::State::Unavailable) return true;
  for (const InternalString& n : names)
    if (cache.set.names.count(n)) return true;
  return false;
}

void ChangeStore::update_root_cache(const Change& change) {
  auto& cache = shared_->root_cache;
  // A set not yet built needs no update, since building it reads the blocks in the store.
  if (cache.state != RootCache::State::Built) return;
  for (const Op& op : change.ops) update_root_cache_for(op);
}

void ChangeStore::update_root_cache_for(const Op& op) {
  auto& cache = shared_->root_cache;
  if (cache.state != RootCache::State::Built) return;
  auto cid = shared_->arena.idx_to_id(op.container);
  if (!cid || !cache.set.try_insert(*cid)) {
    // A set with a missing entry could wrongly answer false, so it is given up whole and later
    // queries answer true.
    cache.state = RootCache::State::Unavailable;
    cache.set = RootNameSet{};
  }
}

// Brings the map back to the log's starting version in three steps: erase the blocks that start
// past it, cut appended blocks back to their marks, then restore the saved entries. The current
// version must cover each peer that gained blocks, as only its peers are searched for blocks to
// erase.
void ChangeStore::rollback(const ChangeStoreRollbackLog& log, const VersionVector& current) {
  const VersionVector& start_vv = *log.start_vv;
  // Blocks above the starting version, found by range per peer.
  BlockMap& kv = shared_->inner_kv;
  // Erasing could leave this iterator dangling, so it is reset first.
  shared_->last_found = kv.end();
  for (const auto& [peer, end] : current) {
    Counter start = start_vv.get(peer);
    if (end <= start) continue;
    // With a start of 20, blocks at 20 and 30 go, while one at 10 that was extended stays for the
    // next step. The upper bound leaves out a key at INT32_MAX itself, which is erased separately
    // below.
    kv.erase(kv.lower_bound(ID{peer, start}), kv.lower_bound(ID{peer, INT32_MAX}));
    auto last = kv.find(ID{peer, INT32_MAX});
    if (last != kv.end()) kv.erase(last);
  }
  for (const auto& [key, mark] : log.appended) {
    auto found = kv.find(key);
    if (found == kv.end()) fault("an appended block is gone at rollback");
    ChangeBlock& b = make_unique_block(found->second);
    if (!b.parsed()) {
      // Only an export turns a parsed block into bytes, and none runs
      // inside an import.
      fault("an appended block lost its changes before rollback");
    }
    // A copied block still shares its vector of changes, so the vector gets its own copy before it
    // is cut.
    if (b.changes.use_count() > 1) b.changes = std::make_shared<std::vector<Change>>(*b.changes);
    std::vector<Change>& changes = *b.changes;
    if (changes.size() < mark.len_changes) fault("an appended block lost changes before rollback");
    changes.resize(mark.len_changes);
    // Set when the last kept change must itself be cut back: by its saved last op, by shrinking a
    // grown text, by putting back a text's content or, with none of these, by removing its ops.
    if (mark.last_ops) {
      RleVec<Op>& ops = changes.back().ops;
      const KeptLastOps& kept = *mark.last_ops;
      if (kept.last) {
        ops.restore(kept.count, *kept.last);
      } else if (kept.grown_text) {
        if (ops.size() < kept.count) fault("an appended change lost ops before rollback");
        Op last = ops[kept.count - 1];
        ListOp* list = last.content.as_list_mut();
        ListInsertText* text = list ? list->get_mut<ListInsertText>() : nullptr;
        if (!text) fault("an appended text lost its content before rollback");
        text->unicode_len = kept.grown_text->unicode_len;
        // The text grew in place, so its slice is cut back to the old end along with the length;
        // the two must agree.
        text->slice.unmerge(kept.grown_text->slice_end, kept.grown_text->replaced_owner);
        ops.restore(kept.count, std::move(last));
      } else if (kept.last_text) {
        // The op is where it was; only its content may have grown.
        if (ops.size() < kept.count) fault("an appended change lost ops before rollback");
        Op last = ops[kept.count - 1];
        last.content = ListOp(*kept.last_text);
        ops.restore(kept.count, std::move(last));
      } else {
        ops.clear();
      }
    }
    b.counter_end = mark.counter_end;
    b.lamport_end = mark.lamport_end;
    b.estimated_size = mark.estimated_size;
    b.flushed = mark.flushed;
    // The bytes return together with the changes, because block_to_bytes hands out existing bytes
    // without checking them against the changes.
    b.bytes = mark.bytes;
  }
  // This runs last because it may erase a key that the loop above must still find. A null entry
  // was absent at the start, and a block loaded from the external store can be loaded again when
  // needed.
  for (const auto& [key, block] : log.saved_blocks) {
    if (block) {
      kv[key] = block;
    } else {
      kv.erase(key);
    }
  }
}

}  // namespace vorn
