/*
 * Lets tests build changes straight on an OpLog and compare what several logs then hold. commit
 * turns a list of LocalEdit into one change at the log's current frontiers, while map_writes_on
 * places a change on deps the caller picks. Edits go to the root containers "m", "t" and "l",
 * registered in the log's arena as they are needed. dump_history and updates_from give the history
 * as text and as bytes.
 */
#pragma once

// Local edits on an op log, made the way a transaction makes them, and a
// canonical dump of a history for comparisons.

#include <string>
#include <vector>

#include "engine/oplog/oplog.h"
#include "engine/oplog/updates_body.h"

namespace vorn::testing {

// What value means depends on kind: the number written for MapSet, the first of len consecutive
// numbers for ListInsert, and for the deletes the counter of the first deleted op, taken to be one
// of the committing peer's own. A delete's len is signed; for TextInsert the length comes from the
// string.
struct LocalEdit {
  enum class Kind { MapSet, TextInsert, TextDelete, ListInsert, ListDelete } kind;
  std::string key_or_text;
  std::int64_t value = 0;
  std::uint32_t pos = 0;
  std::int64_t len = 0;
};

// A set of key "k" (or `key`) on the root map "m", and an insertion into the root text "t".
inline LocalEdit set(std::int64_t v) { return {LocalEdit::Kind::MapSet, "k", v, 0, 0}; }
inline LocalEdit set(const char* key, std::int64_t v) { return {LocalEdit::Kind::MapSet, key, v, 0, 0}; }
inline LocalEdit text(const char* s, std::uint32_t pos = 0) { return {LocalEdit::Kind::TextInsert, s, 0, pos, 0}; }

inline ContainerIdx root(OpLog& log, const char* name, ContainerType type) {
  return log.arena().register_container(ContainerID::root(name, type));
}

// A change of `n` map writes (into root map "m", or `container`) on the
// given deps, placed as it arrives.
inline Change map_writes_on(OpLog& log, PeerID peer, Frontiers deps, int n, std::int64_t timestamp,
                            ContainerIdx* container = nullptr) {
  Change c;
  c.id = ID{peer, log.vv().get(peer)};
  // deps is moved into the change first, so the lamport has to be worked out from c.deps. The log
  // must already know each dep for that.
  c.deps = std::move(deps);
  c.lamport = *log.dag().frontiers_to_next_lamport(c.deps);
  c.timestamp = timestamp;
  ContainerIdx m = container ? *container : root(log, "m", ContainerType::map());
  for (int i = 0; i < n; ++i)
    c.ops.push(Op{MapSet{InternalString("k" + std::to_string(i)), VornValue::from_i64(i)}, c.id.counter + i, m});
  log.insert_new_change(c, false);
  return c;
}

// Commits one local change of `peer` holding the edits.
inline Change commit(OpLog& log, PeerID peer, const std::vector<LocalEdit>& edits, std::int64_t timestamp) {
  VornDag& dag = log.dag();
  Change c;
  // Id, lamport and deps describe the dag as it stands before this change, so they are read before
  // the version and frontiers move on below.
  c.id = ID{peer, dag.vv().get(peer)};
  c.lamport = *dag.frontiers_to_next_lamport(dag.frontiers());
  c.deps = dag.frontiers();
  c.timestamp = timestamp;
  Counter ctr = c.id.counter;
  for (const LocalEdit& e : edits) {
    Op op{MapSet{}, ctr, {}};
    switch (e.kind) {
      case LocalEdit::Kind::MapSet:
        op = Op{MapSet{InternalString(e.key_or_text), VornValue::from_i64(e.value)}, ctr,
                root(log, "m", ContainerType::map())};
        break;
      case LocalEdit::Kind::TextInsert: {
        auto s = log.arena().alloc_str(e.key_or_text);
        op = Op{ListOp(ListInsertText{s.slice, s.unicode_start, s.unicode_end - s.unicode_start, e.pos}), ctr,
                root(log, "t", ContainerType::text())};
        break;
      }
      case LocalEdit::Kind::TextDelete:
        op = Op{ListOp(DeleteSpanWithId{ID{peer, static_cast<Counter>(e.value)}, DeleteSpan{e.pos, e.len}}), ctr,
                root(log, "t", ContainerType::text())};
        break;
      case LocalEdit::Kind::ListInsert: {
        std::vector<VornValue> vs;
        // A value of 10 with len 3 inserts 10, 11 and 12.
        for (std::int64_t i = 0; i < e.len; ++i) vs.push_back(VornValue::from_i64(e.value + i));
        op = Op{ListOp(ListInsert{log.arena().alloc_values(std::move(vs)), e.pos}), ctr,
                root(log, "l", ContainerType::list())};
        break;
      }
      case LocalEdit::Kind::ListDelete:
        op = Op{ListOp(DeleteSpanWithId{ID{peer, static_cast<Counter>(e.value)}, DeleteSpan{e.pos, e.len}}), ctr,
                root(log, "l", ContainerType::list())};
        break;
    }
    // An op takes as many counters as it has atoms: the text "abc" at counter 5 puts the next op
    // at 8. The length has to be read before the op is moved away.
    ctr += static_cast<Counter>(op.atom_len());
    c.ops.push(std::move(op));
  }
  auto len = static_cast<std::uint64_t>(ctr - c.id.counter);
  // The dag's node, version and frontiers are set before the change goes into the log. At least
  // one edit is needed, since with none ctr - 1 would name the op before this change.
  dag.pending_txn_node() = DagNode{peer, c.id.counter, c.lamport, len, c.deps, std::nullopt, false};
  dag.vv_mut().set(peer, ctr);
  dag.frontiers_mut().update_on_new_change(ID{peer, ctr - 1}, c.deps);
  log.insert_new_change(c, true);
  return c;
}

inline std::string dump_op(OpLog& log, const Op& op) {
  std::string out = fmt::format("  {} {} ", op.counter, to_string(*log.arena().idx_to_id(op.container)));
  if (const ListOp* l = op.content.as_list()) {
    if (auto* t = l->get<ListInsertText>()) return out + fmt::format("text+{}@{}", t->slice.as_chars(), t->pos);
    if (auto* i = l->get<ListInsert>()) {
      out += fmt::format("list+@{}", i->pos);
      // The values themselves are printed, not their place in the arena, so logs that stored them
      // at different offsets still give equal dumps.
      for (const VornValue& v : log.arena().get_values(i->slice.start, i->slice.end)) out += " " + debug_string(v);
      return out;
    }
    if (auto* d = l->get<DeleteSpanWithId>())
      return out + fmt::format("del {} {} {}", to_string(d->id_start), d->span.pos, d->span.signed_len);
    return out + "other list op";
  }
  if (const MapSet* m = op.content.as_map())
    return out + fmt::format("set {} {}", m->key.as_str(), m->value ? debug_string(*m->value) : "none");
  return out + "other";
}

// Every change with its ops, in id order, pieces joined per op.
inline std::string dump_history(OpLog& log) {
  std::string out;
  log.change_store().visit_all_changes([&](const Change& c) {
    // A change line starts without a space and its op lines with two; the rollback tests count
    // changes by that difference.
    out += fmt::format("{} L{} t{} deps {}\n", to_string(c.id), c.lamport, c.timestamp, debug_string(c.deps));
    for (const Op& op : c.ops) out += dump_op(log, op) + "\n";
  });
  return out;
}

// An empty from exports the whole history. The bytes are the return value, so a failed export is
// thrown.
inline kestrane::base::Bytes updates_from(OpLog& log, const VersionVector& from) {
  kestrane::base::Bytes out;
  auto r = export_updates_from(log, from, out);
  if (!r) throw std::runtime_error(r.error().display());
  return out;
}

}  // namespace vorn::testing
