#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/common/fault.h"
#include "engine/encoding/change_block_codec.h"
#include "engine/op/list_op.h"
#include "engine/oplog/change_store.h"
#include "engine/oplog/change_store_shared.h"

// New changes join their peer's last block within the size budget; a change
// that alone would be too large is split into pieces that each fit.

namespace vorn {

// Inline into mark_before_append, its one caller.
[[gnu::always_inline]] inline BlockAppendMark::BlockAppendMark(const ChangeBlock& b)
    : len_changes(b.changes->size()),
      counter_end(b.counter_end),
      lamport_end(b.lamport_end),
      estimated_size(b.estimated_size),
      flushed(b.flushed),
      bytes(b.bytes) {}

namespace {

// note_before_append's body. Inline into insert_change, which an import
// runs for every change it takes; typing keeps the call.
[[gnu::always_inline]] inline BlockAppendMark* mark_before_append(ChangeStoreRollbackLog* log, ID key,
                                                                  const ChangeBlockPtr& block) {
  if (!log) return nullptr;
  if (key.counter >= 0 && key.counter >= log->start_vv->get(key.peer)) return nullptr;
  if (!log->saved_blocks.empty() && log->saved_blocks.count(key)) return nullptr;
  for (auto& [k, mark] : log->appended)
    if (k == key) return &mark;
  if (!block->parsed() || block->changes->empty()) {
    log->saved_blocks.emplace(key, block);
    return nullptr;
  }
  // The last change's ops are kept only when an append grows them.
  return &log->appended.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple(*block))
              .second;
}

enum class Push : std::uint8_t { Taken, HandedBack };

// A parsed block, made private to this store before it changes: others may
// still hold the block or its change list. Inline: every append, an
// import's and typing's, asks it.
[[gnu::always_inline]] inline ChangeBlock& block_to_append_to(ChangeBlockPtr& block) {
  ChangeBlock& b = make_unique_block(block);
  b.bytes.reset();
  if (b.changes.use_count() > 1) b.changes = std::make_shared<std::vector<Change>>(*b.changes);
  return b;
}

// An append that grows the last change keeps its ops first when it is the
// first to grow the change the import found last in the block.
bool must_keep_last(const BlockAppendMark* mark, const std::vector<Change>& changes) {
  return mark && !mark->last_ops && changes.size() == mark->len_changes;
}

// What a rollback puts back, kept before an append first grows the ops of
// the last change the import found in the block.
void keep_last_before_growing(BlockAppendMark* mark, const std::vector<Change>& changes) {
  if (!must_keep_last(mark, changes)) return;
  const std::span<const Op> ops = changes.back().ops.items();
  KeptLastOps& kept = mark->last_ops.emplace(ops.size());
  if (ops.empty()) return;
  const Op& last = ops.back();
  const ListOp* list = last.content.as_list();
  if (const ListInsertText* text = list ? list->get<ListInsertText>() : nullptr) {
    kept.last_text = *text;
  } else {
    kept.last = last;
  }
}

// A lone text insert that continues the last op of the block's last change,
// as most imported typing does, grows that op's text in place: what the
// run-length push would do, without its general checks. False: nothing
// done, the op is pushed as usual.
bool grow_last_text(BlockAppendMark* mark, std::vector<Change>& changes, Op& op) {
  const std::span<Op> ops = changes.back().ops.items_mut();
  if (ops.empty()) return false;
  Op& last = ops.back();
  ListOp* list = last.content.as_list_mut();
  ListInsertText* text = list ? list->get_mut<ListInsertText>() : nullptr;
  ListOp* next_list = op.content.as_list_mut();
  ListInsertText* next_text = next_list ? next_list->get_mut<ListInsertText>() : nullptr;
  // Op::can_merge for two text inserts, their kinds known already.
  if (!text || !next_text || static_cast<std::int64_t>(last.counter) + text->unicode_len != op.counter ||
      !(last.container == op.container) || !can_merge_text(*text, *next_text))
    return false;
  ListInsertText& next = *next_text;
  if (must_keep_last(mark, changes)) {
    // The owner the text gives up moves into the mark, with no copy.
    KeptTextGrowth& kept = mark->last_ops.emplace(ops.size()).grown_text.emplace();
    kept.unicode_len = text->unicode_len;
    kept.slice_end = text->slice.end();
    text->slice.merge_adjacent(std::move(next.slice), kept.replaced_owner);
  } else {
    text->slice.merge_adjacent(std::move(next.slice));
  }
  text->unicode_len += next.unicode_len;
  return true;
}

void mark_appended(ChangeBlock& b, Counter counter_end, Lamport lamport_end) {
  b.flushed = false;
  b.counter_end = counter_end;
  b.lamport_end = lamport_end;
}

// The room an op may take, in atoms; none when it fits whole.
std::optional<std::size_t> slice_end_to_fit(const Op& op, std::size_t room) {
  if (op.estimate_storage_size() <= room) return std::nullopt;
  if (const ListOp* l = op.content.as_list()) {
    if (const auto* ins = l->get<ListInsert>()) {
      std::size_t n = ins->slice.len();
      if (op.container.kind().kind() == ContainerType::Kind::Text) return std::min(n, room);
      return std::min(n, room / 4);
    }
    if (const auto* t = l->get<ListInsertText>()) return std::min<std::size_t>(t->unicode_len, room);
  }
  return std::nullopt;
}

// Change::estimate_storage_size, with the lone op most changes hold asked
// directly.
std::size_t estimate_change(const Change& change) {
  const std::span<const Op> ops = change.ops.items();
  if (ops.size() == 1) return change.deps_estimate() + ops[0].estimate_storage_size();
  return change.estimate_storage_size();
}

// On Taken, `stored_ts` is the timestamp of the stored change that now ends
// with the change's last atom.
Push push_change(ChangeBlockPtr& block, Change& change, std::size_t len, std::size_t est, std::int64_t merge_interval,
                 EngineArena& arena, BlockAppendMark* mark, std::int64_t& stored_ts) {
  if (block->counter_end != change.id.counter) return Push::HandedBack;
  const Counter new_end = block->counter_end + static_cast<Counter>(len);
  const Lamport new_lamport_end = change.lamport + static_cast<Lamport>(len);
  const bool full = est + block->estimated_size > kMaxBlockSize;
  if (!block->parsed()) {
    // A stored block that no longer decodes keeps its form; the change goes
    // into a block of its own instead of being lost.
    if (auto r = ensure_changes(block, arena); !r) return Push::HandedBack;
  }
  ChangeBlock& b = block_to_append_to(block);
  std::vector<Change>& changes = *b.changes;
  Change* last = changes.empty() ? nullptr : &changes.back();
  // Timestamps whose differences a block cannot hold start a block of their
  // own; asked only of a change that joins the block as a change.
  auto timestamp_fits = [&] {
    if (!last) return true;
    std::optional<std::int64_t> prev_prev;
    if (changes.size() >= 2) prev_prev = changes[changes.size() - 2].timestamp;
    return timestamp_fits_block(prev_prev, last->timestamp, change.timestamp);
  };
  // Only a full block asks whether the change continues the last op.
  auto continues_last_op = [&] {
    return change.ops.size() == 1 && !last->ops.empty() && last->ops[last->ops.size() - 1].can_merge(change.ops[0]);
  };
  // The block's last change ends at the block's end, where the change starts.
  if (last && last->can_merge_adjacent(change, merge_interval) && (!full || continues_last_op())) {
    // The change is used up here: its ops move into the last one. A lone
    // op's size is the change's estimate without its deps.
    const bool lone = change.ops.size() == 1;
    if (!lone || !grow_last_text(mark, changes, change.ops.items_mut()[0])) {
      keep_last_before_growing(mark, changes);
      for (Op& op : change.ops.items_mut()) {
        std::size_t size = lone ? est - change.deps_estimate() : op.estimate_storage_size();
        if (!last->ops.push(std::move(op))) b.estimated_size += size;
      }
    }
    stored_ts = last->timestamp;
  } else if (!full && timestamp_fits()) {
    b.estimated_size += est;
    stored_ts = change.timestamp;
    changes.push_back(std::move(change));
  } else {
    return Push::HandedBack;
  }
  mark_appended(b, new_end, new_lamport_end);
  return Push::Taken;
}

}  // namespace

std::optional<std::int64_t> ChangeStore::insert_change(Change&& change, bool split_when_too_big, bool is_local) {
  const std::size_t len = change.atom_len();
  return insert_change(std::move(change), split_when_too_big, is_local, len);
}

std::optional<std::int64_t> ChangeStore::insert_change(Change&& change, bool split_when_too_big, bool is_local,
                                                       std::size_t len) {
  // Asked here: a cache not built, as mostly, costs no call.
  if (shared_->root_cache.state == RootCache::State::Built) update_root_cache(change);
  const std::size_t est = estimate_change(change);
  if (split_when_too_big && est > kMaxBlockSize) {
    insert_split(std::move(change));
    return std::nullopt;
  }
  auto& kv = shared_->inner_kv;
  // The block before the id: the peer's last one when it reaches the id.
  auto block_before = [&kv](BlockMap::iterator at) { return at == kv.begin() ? kv.end() : std::prev(at); };
  // The block a look-up found last is mostly the peer's last one, which a
  // remote change continues: a block of the peer that ends at the id is the
  // one before it, as blocks of a peer do not overlap, and needs no search.
  auto prev = shared_->last_found;
  if (prev == kv.end() || prev->first.peer != change.id.peer || !(prev->first.counter < change.id.counter) ||
      prev->second->peer != change.id.peer || prev->second->counter_end != change.id.counter) {
    auto it = kv.lower_bound(change.id);
    prev = block_before(it);
    // The peer's last block may still sit only in the key-value store. With
    // no block at the id itself this is the look-up load_last_block_up_to
    // starts with: a block in memory reaching the id needs no load.
    const bool at_key = it != kv.end() && it->first == change.id;
    if (at_key || prev == kv.end() || prev->second->peer != change.id.peer ||
        prev->second->counter_end < change.id.counter) {
      load_last_block_up_to(change.id);
      prev = block_before(kv.lower_bound(change.id));
    }
  }
  if (prev != kv.end() && prev->second->peer == change.id.peer) {
    if (prev->second->counter_end != change.id.counter) fault("a change that does not continue its peer's block");
    BlockAppendMark* mark = mark_before_append(shared_->rollback_log, prev->first, prev->second);
    std::int64_t interval = is_local ? shared_->merge_interval->load() : 0;
    std::int64_t stored_ts = 0;
    if (push_change(prev->second, change, len, est, interval, shared_->arena, mark, stored_ts) == Push::Taken)
      return stored_ts;
  }
  auto found = kv.find(change.id);
  note_before_change(change.id, found == kv.end() ? nullptr : found->second);
  ID key = change.id;
  const std::int64_t ts = change.timestamp;
  kv[key] = std::make_shared<ChangeBlock>(ChangeBlock::from_change(std::move(change), est));
  return ts;
}

// Flattened: typing's append is one body, its length and merge checks
// included, whatever else this file inlines.
[[gnu::hot, gnu::flatten]] std::optional<std::int64_t> ChangeStore::append_local_op(Op& op, ID id, Lamport lamport, std::int64_t timestamp,
                                                         const std::shared_ptr<const std::string>& commit_msg) {
  // The change insert_change would see: this op, one dep, estimated as such.
  const std::size_t size = op.estimate_storage_size();
  const std::size_t est = size + 4;
  if (est > kMaxBlockSize) return std::nullopt;
  BlockMap& kv = shared_->inner_kv;
  auto it = kv.lower_bound(id);
  if (it == kv.begin() || (it != kv.end() && it->first == id)) return std::nullopt;
  auto prev = std::prev(it);
  ChangeBlockPtr& block = prev->second;
  if (block->peer != id.peer || block->counter_end != id.counter || !block->parsed() || block->changes->empty())
    return std::nullopt;
  const Change& last = block->changes->back();
  std::int64_t gap = 0;
  if (last.ctr_end() != id.counter || __builtin_sub_overflow(timestamp, last.timestamp, &gap) ||
      gap > shared_->merge_interval->load() || !same_commit_msg(last.commit_msg, commit_msg))
    return std::nullopt;
  if (est + block->estimated_size > kMaxBlockSize && (last.ops.empty() || !last.ops[last.ops.size() - 1].can_merge(op)))
    return std::nullopt;
  if (shared_->root_cache.state == RootCache::State::Built) update_root_cache_for(op);
  // Typing records none: no call for it.
  BlockAppendMark* mark = shared_->rollback_log ? note_before_append(prev->first, block) : nullptr;
  ChangeBlock& b = block_to_append_to(block);
  keep_last_before_growing(mark, *b.changes);
  Change& tail = b.changes->back();
  const auto len = static_cast<Counter>(op.atom_len());
  if (!tail.ops.push(std::move(op))) b.estimated_size += size;
  mark_appended(b, id.counter + len, lamport + static_cast<Lamport>(len));
  return tail.timestamp;
}

// Cold: typing's append, its one caller, mostly records nothing; an import
// inlines the body instead.
[[gnu::cold]] BlockAppendMark* ChangeStore::note_before_append(ID key, const ChangeBlockPtr& block) {
  return mark_before_append(shared_->rollback_log, key, block);
}

void ChangeStore::insert_piece(Change piece) { insert_change(std::move(piece), false, false); }

void ChangeStore::insert_split(Change change) {
  const std::size_t whole_len = change.atom_len();
  auto empty_piece = [&](ID id, Lamport lamport, Frontiers deps) {
    Change p;
    p.id = id;
    p.lamport = lamport;
    p.deps = std::move(deps);
    p.timestamp = change.timestamp;
    p.commit_msg = change.commit_msg;
    return p;
  };
  Change piece = empty_piece(change.id, change.lamport, change.deps);
  std::size_t total_len = 0;
  std::size_t est = change.deps_estimate();
  auto finish = [&]() {
    if (piece.ops.empty()) return;
    std::size_t len = piece.atom_len();
    total_len += len;
    Change next = empty_piece(ID{piece.id.peer, piece.id.counter + static_cast<Counter>(len)},
                              piece.lamport + static_cast<Lamport>(len),
                              Frontiers(ID{piece.id.peer, piece.id.counter + static_cast<Counter>(len) - 1}));
    insert_piece(std::move(piece));
    piece = std::move(next);
    est = 4;
  };
  for (const Op& whole : change.ops) {
    // A change of 1,024 or more deps leaves no room: each piece still takes
    // at least one atom.
    std::size_t room = kMaxBlockSize > est ? kMaxBlockSize - est : 1;
    if (whole.estimate_storage_size() >= room) {
      finish();
      room = kMaxBlockSize - est;
    }
    Op op = whole;
    bool used_up = false;
    while (auto end = slice_end_to_fit(op, room)) {
      std::size_t cut = std::max<std::size_t>(*end, 1);
      piece.ops.push(op.slice(0, cut));
      finish();
      room = kMaxBlockSize - est;
      if (cut < op.atom_len()) {
        op = op.slice(cut, op.atom_len());
      } else {
        used_up = true;
        break;
      }
    }
    if (used_up) continue;
    est += op.estimate_storage_size();
    if (est > kMaxBlockSize && !piece.ops.empty()) {
      finish();
      piece.ops.push(op);
    } else {
      piece.ops.push(op);
    }
  }
  if (!piece.ops.empty()) {
    total_len += piece.atom_len();
    insert_piece(std::move(piece));
  }
  if (total_len != whole_len) fault("a split change lost atoms");
}

}  // namespace vorn
