/*
 * Walks the changes between two versions so that each comes after those it depends on.
 * DagCausalIter and FewDagNodesIter order DAG nodes by counting unmet dependencies and stacking
 * the nodes that have none left; the second does so in fixed-size arrays and gives up when they
 * overflow. CausalChangeIter splits the nodes into steps of one stored change each and refills a
 * shared version vector for every step. ops_overlapping and cut_to_step then reduce a step to its
 * operations, as visit_container_ops does for one container.
 */
#include "engine/oplog/causal_iter.h"

#include <algorithm>
#include <functional>
#include <tuple>

#include "engine/common/fault.h"
#include "engine/oplog/oplog.h"

namespace vorn {

namespace {

// Spans are half-open, so the last counter inside is end - 1.
Counter span_max(const CounterSpan& s) { return s.end - 1; }

// The spans the union of the versions has beyond `from`, in the order a
// version diff lists them, without building the spans `from` has beyond
// it. The union is read off `to` without a copy unless `to` brings more
// than one peer `from` lacks: their order is then the union's own.
PeerSpanMap causal_spans_beyond(const VersionVector& from, const VersionVector& to) {
  // The order of insertion matters as well as the contents, because FewDagNodesIter::build replays
  // the iteration order of this map. With from {A: 5} and to {A: 8, B: 3} the result is A 5..8 and
  // B 0..3.
  PeerSpanMap target;
  for (const auto& [peer, c] : from.map()) {
    const Counter a = std::max<Counter>(c, 0), t = to.get(peer);
    if (t >= 1 && t > a) target[peer] = {a, t};
  }
  std::size_t new_peers = 0;
  for (const auto& [peer, b] : to.map())
    if (b >= 1 && !from.map().contains(peer)) ++new_peers;
  // A single new peer is inserted last whatever order `to` lists it in, so no merged copy is
  // needed.
  if (new_peers == 1) {
    for (const auto& [peer, b] : to.map())
      if (b >= 1 && !from.map().contains(peer)) target[peer] = {0, b};
  } else if (new_peers > 1) {
    VersionVector merged = from;
    merged.merge(to);
    for (const auto& [peer, b] : merged.map())
      if (b >= 1 && !from.map().contains(peer)) target[peer] = {0, b};
  }
  return target;
}

}  // namespace

// Builds the tables of a topological sort: in_degrees_ counts the unmet dependencies of each node,
// and successors_ maps a dependency to the nodes waiting for it. The target spans are kept and
// used up by next().
DagCausalIter::DagCausalIter(VornDag& dag, PeerSpanMap target) : dag_(&dag), target_(std::move(target)) {
  // One peer's counters are already in causal order: its first node is the
  // only ready one, and each node readies the next (a small import, a
  // peer's own new edits).
  if (target_.size() == 1) {
    const auto& [peer, span] = *target_.begin();
    if (span.start < span.end) stack_.push_back(ID{peer, span.start});
    return;
  }
  std::vector<ID> work;
  for (const auto& [peer, span] : target_)
    if (span.start < span.end) work.push_back(ID{peer, span.start});
  // Visits every node a span touches. The first id of a peer is its span's start, which may lie
  // inside a node; later ids are node starts. Span 3..10 over nodes 0..5 and 5..10 gives the ids 3
  // and 5.
  while (!work.empty()) {
    ID id = work.back();
    work.pop_back();
    DagNodePtr node = dag_->get_node(id);
    if (!node) fault("causal iteration: a target id outside the DAG");
    std::uint32_t count = 0;
    node->deps.for_each([&](ID d) {
      auto it = target_.find(d.peer);
      // A dependency outside the target will never be yielded here, so counting it would leave the
      // node waiting forever.
      if (it == target_.end() || d.counter < it->second.start || d.counter > span_max(it->second)) return;
      successors_[d].push_back(id);
      ++count;
    });
    in_degrees_[id] = count;
    auto it = target_.find(id.peer);
    if (it == target_.end()) fault("causal iteration: an id of a peer outside the target");
    if (span_max(it->second) > node->id_last().counter) work.push_back(ID{id.peer, node->id_last().counter + 1});
  }
  // A peer's node always waits for the peer's previous node; when every
  // peer has one node there is nothing to chain.
  std::size_t peers = 0;
  for (const auto& [peer, span] : target_) peers += span.start < span.end;
  // More nodes than peers with a non-empty span means that some peer has at least two.
  if (in_degrees_.size() > peers) {
    std::vector<ID> ids;
    ids.reserve(in_degrees_.size());
    for (const auto& [id, n] : in_degrees_) ids.push_back(id);
    // Sorting puts a peer's nodes next to each other in counter order, so that each can be chained
    // to the one before it.
    std::sort(ids.begin(), ids.end(), [](ID a, ID b) { return std::pair(a.peer, a.counter) < std::pair(b.peer, b.counter); });
    for (std::size_t i = 1; i < ids.size(); ++i) {
      if (ids[i].peer != ids[i - 1].peer) continue;
      ++in_degrees_[ids[i]];
      successors_[ids[i - 1]].push_back(ids[i]);
    }
  }
  // Ready nodes leave the table as they are stacked. From here on in_degrees_ holds only waiting
  // nodes, which next() relies on when it tests for membership.
  for (auto it = in_degrees_.begin(); it != in_degrees_.end();) {
    if (it->second == 0) {
      stack_.push_back(it->first);
      it = in_degrees_.erase(it);
    } else {
      ++it;
    }
  }
}

DagNodePtr DagCausalIter::next() {
  for (;;) {
    if (stack_.empty()) return nullptr;
    ID id = stack_.back();
    stack_.pop_back();
    auto sit = target_.find(id.peer);
    if (sit == target_.end()) fault("causal iteration: an id of a peer outside the target");
    CounterSpan& span = sit->second;
    // span.start is the first counter of the peer not yet yielded, so any other id has been
    // overtaken.
    if (id.counter != span.start) continue;  // stale
    DagNodePtr node = dag_->get_node(id);
    if (!node) fault("causal iteration: a ready id outside the DAG");
    // from and to are offsets within the node, end is a counter. A node at 10 of length 5 with the
    // span 12..14 gives from 2, end 14 and to 4.
    std::int64_t from = std::max<std::int64_t>(static_cast<std::int64_t>(span.start) - node->cnt, 0);
    std::int64_t end = std::min<std::int64_t>(static_cast<std::int64_t>(node->cnt) + static_cast<std::int64_t>(node->len), span.end);
    std::int64_t to = end - node->cnt;
    if (to <= from) continue;
    // Moving the start records the progress; span_of in CausalChangeIter therefore needs its own
    // copy of the spans.
    span.start = static_cast<Counter>(end);
    if (span.start < span.end) {
      ID s{id.peer, span.start};
      // The peer's next node is stacked here unless it still waits or is stacked already. With a
      // single peer there are no tables, and this line alone keeps the walk going.
      if (!in_degrees_.count(s) && std::find(stack_.begin(), stack_.end(), s) == stack_.end()) stack_.push_back(s);
    }
    // Same peer first, then the others by ascending peer and counter: the
    // stack is pushed greatest first.
    using Freed = std::tuple<bool, PeerID, Counter>;
    std::vector<Freed>& freed = freed_;
    freed.clear();
    std::int64_t node_end = static_cast<std::int64_t>(node->cnt) + static_cast<std::int64_t>(node->len);
    // A node may end one past the largest Counter. The bound is then clamped to that largest
    // value, and upper_bound below keeps it inside the range.
    ID hi{node->peer, static_cast<Counter>(std::min<std::int64_t>(node_end, INT32_MAX))};
    // A dependency may name any counter of the node, not just its last, so all keys within the
    // node are released together.
    auto lo_it = successors_.lower_bound(node->id_start());
    auto hi_it = node_end > INT32_MAX ? successors_.upper_bound(hi) : successors_.lower_bound(hi);
    for (auto it = lo_it; it != hi_it; ++it) {
      for (ID s : it->second) {
        auto d = in_degrees_.find(s);
        if (d == in_degrees_.end()) continue;
        if (--d->second == 0) {
          in_degrees_.erase(d);
          freed.emplace_back(s.peer != node->peer, s.peer, s.counter);
        }
      }
    }
    successors_.erase(lo_it, hi_it);
    std::sort(freed.begin(), freed.end(), std::greater<>());
    // If a node of peer 1 frees nodes of peers 1, 2 and 3, they are pushed as 3, 2, 1 and popped
    // as 1, 2, 3.
    for (const auto& [other, peer, counter] : freed) stack_.push_back(ID{peer, counter});
    return node;
  }
}

// given_ keeps the spans as passed in, while next() uses up target_. When the arrays are too small
// the stack is emptied, so next() returns null at once; the caller must look at fits() to tell
// that from a finished walk.
FewDagNodesIter::FewDagNodesIter(VornDag& dag, const Spans& target, const VersionVector& from,
                                 const VersionVector& to)
    : dag_(&dag), given_(target), target_(target) {
  fits_ = build(from, to);
  if (!fits_) stack_.clear();
}

bool FewDagNodesIter::build(const VersionVector& from, const VersionVector& to) {
  const Spans& target = given_;
  // As DagCausalIter builds its tables: a node per start, an edge per dep
  // inside the target, and each peer's nodes chained when some peer has
  // more than one.
  for (const auto& [peer, span] : target) {
    if (span.start >= span.end) continue;
    ID id{peer, span.start};
    for (;;) {
      DagNodePtr node = dag_->get_node(id);
      if (!node) fault("causal iteration: a target id outside the DAG");
      if (nodes_.full()) return false;
      std::uint32_t count = 0;
      bool fits = true;
      node->deps.for_each([&](ID d) {
        // The few spans are searched one by one; a null result means the dependency's peer is not
        // in the target.
        const CounterSpan* in = nullptr;
        for (const auto& [p, s] : target)
          if (p == d.peer) in = &s;
        if (!in || d.counter < in->start || d.counter > span_max(*in)) return;
        if (edges_.full()) {
          // The lambda cannot return from build, so the overflow is passed out through a flag.
          fits = false;
          return;
        }
        edges_.push_back(Edge{d, id});
        ++count;
      });
      if (!fits) return false;
      // Read before the node is moved into nodes_ on the next line.
      const Counter last = node->id_last().counter;
      nodes_.push_back(Waiting{id, std::move(node), count});
      if (span_max(span) <= last) break;
      id = ID{peer, last + 1};
    }
  }
  std::size_t peers = 0;
  for (const auto& [peer, span] : target) peers += span.start < span.end;
  if (nodes_.size() > peers) {
    // Each peer's nodes were added in counter order, one peer after another.
    for (std::size_t i = 1; i < nodes_.size(); ++i) {
      if (nodes_[i].id.peer != nodes_[i - 1].id.peer) continue;
      if (edges_.full()) return false;
      ++nodes_[i].degree;
      edges_.push_back(Edge{nodes_[i - 1].id, nodes_[i].id});
    }
  }
  ArrayVec<ID, kNodes> ready;
  for (Waiting& w : nodes_) {
    if (w.degree != 0) continue;
    // Clearing waits stands for erasing the node from the in-degree table of DagCausalIter.
    w.waits = false;
    ready.push_back(w.id);
  }
  // With fewer than two ready nodes there is no order to reproduce.
  if (ready.size() < 2) {
    if (!ready.empty()) stack_.push_back(ready[0]);
    return true;
  }
  // DagCausalIter pushes the ready nodes in the order its table of
  // in-degrees lists them. That table, filled with the same ids in the same
  // order, lists them the same way: its work list takes the peers of its
  // span table last to first, each peer's nodes in counter order.
  const PeerSpanMap spans = causal_spans_beyond(from, to);
  ArrayVec<PeerID, kPeers> peer_order;
  for (const auto& [peer, span] : spans) {
    if (span.start >= span.end) continue;
    if (peer_order.full()) return false;
    peer_order.push_back(peer);
  }
  std::unordered_map<ID, std::uint32_t> in_degrees;
  // DagCausalIter pops its work list from the back, so the peers are taken in reverse to insert
  // the ids in the same sequence.
  for (std::size_t p = peer_order.size(); p-- > 0;)
    for (const Waiting& w : nodes_)
      if (w.id.peer == peer_order[p]) in_degrees.emplace(w.id, 0);
  // The rebuilt spans must cover the same nodes as the given ones; otherwise the order cannot be
  // trusted and the build reports failure.
  if (in_degrees.size() != nodes_.size()) return false;
  for (const auto& [id, n] : in_degrees)
    if (std::find(ready.begin(), ready.end(), id) != ready.end()) stack_.push_back(id);
  return true;
}

// Returns null both for an unknown id and for a node already released.
FewDagNodesIter::Waiting* FewDagNodesIter::waiting(ID id) {
  for (Waiting& w : nodes_)
    if (w.id == id) return w.waits ? &w : nullptr;
  return nullptr;
}

// Reads given_ because the starts in target_ have moved on by the time a node's span is asked for.
const CounterSpan& FewDagNodesIter::span_of(PeerID peer) const {
  for (const auto& [p, span] : given_)
    if (p == peer) return span;
  fault("causal iteration: a node of a peer outside the target");
}

// Follows the same steps as DagCausalIter::next and must keep yielding the same order; a change to
// one has to be made in both.
DagNodePtr FewDagNodesIter::next() {
  for (;;) {
    if (stack_.empty()) return nullptr;
    const ID id = stack_.back();
    stack_.pop_back();
    CounterSpan* found = nullptr;
    for (auto& [p, s] : target_)
      if (p == id.peer) found = &s;
    if (!found) fault("causal iteration: an id of a peer outside the target");
    CounterSpan& span = *found;
    if (id.counter != span.start) continue;  // stale
    DagNodePtr node;
    for (const Waiting& w : nodes_)
      if (w.id == id) node = w.node;
    // An id that build did not record is looked up in the DAG.
    if (!node) node = dag_->get_node(id);
    if (!node) fault("causal iteration: a ready id outside the DAG");
    std::int64_t from = std::max<std::int64_t>(static_cast<std::int64_t>(span.start) - node->cnt, 0);
    std::int64_t end = std::min<std::int64_t>(static_cast<std::int64_t>(node->cnt) + static_cast<std::int64_t>(node->len), span.end);
    if (end - node->cnt <= from) continue;
    span.start = static_cast<Counter>(end);
    if (span.start < span.end) {
      ID s{id.peer, span.start};
      if (!waiting(s) && std::find(stack_.begin(), stack_.end(), s) == stack_.end()) stack_.push_back(s);
    }
    // The edges out of the node's counters, each taken once.
    using Freed = std::tuple<bool, PeerID, Counter>;
    // A node is released at most once, so kNodes entries are enough.
    ArrayVec<Freed, kNodes> freed;
    const std::int64_t node_end = static_cast<std::int64_t>(node->cnt) + static_cast<std::int64_t>(node->len);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < edges_.size(); ++i) {
      const Edge e = edges_[i];
      // Compared in 64 bits, so a node ending past the largest Counter needs no special case.
      const bool out = e.dep.peer == node->peer && e.dep.counter >= node->cnt && e.dep.counter < node_end;
      if (!out) {
        // Unused edges slide down over used ones. kept never exceeds i, so no unread edge is
        // overwritten.
        edges_[kept++] = e;
        continue;
      }
      Waiting* w = waiting(e.succ);
      if (w && --w->degree == 0) {
        w->waits = false;
        freed.emplace_back(e.succ.peer != node->peer, e.succ.peer, e.succ.counter);
      }
    }
    edges_.truncate(kept);
    std::sort(freed.begin(), freed.end(), std::greater<>());
    for (const auto& [other, peer, counter] : freed) stack_.push_back(ID{peer, counter});
    return node;
  }
}

// spans_ must be initialised before inner_, which takes the map by move; the declaration order of
// the members decides this. One node is fetched ahead, so current_ is null exactly when the walk
// is over.
CausalChangeIter::CausalChangeIter(VornDag& dag, ChangeStore& store, PeerSpanMap target)
    : dag_(&dag),
      store_(&store),
      spans_(target.begin(), target.end()),
      inner_(std::in_place, dag, std::move(target)),
      shared_(std::make_shared<VersionVector>()) {
  current_ = inner_->next();
}

// The caller supplies the version vector that the steps will share, and must check fits() before
// using the iterator.
CausalChangeIter::CausalChangeIter(VornDag& dag, ChangeStore& store, const FewDagNodesIter::Spans& target,
                                   const VersionVector& from, const VersionVector& to,
                                   std::shared_ptr<VersionVector> vv)
    : dag_(&dag), store_(&store), few_(std::in_place, dag, target, from, to), shared_(std::move(vv)) {
  current_ = few_->next();
}

const CounterSpan& CausalChangeIter::span_of(PeerID peer) const {
  if (few_) return few_->span_of(peer);
  for (const auto& [p, span] : spans_)
    if (p == peer) return span;
  fault("causal iteration: a node of a peer outside the target");
}

// Yields one stored change per call, staying on a node until its changes are used up. Every step
// shares one version vector that the next call overwrites, so a caller wanting to keep a version
// has to copy it.
std::optional<CausalStep> CausalChangeIter::next() {
  if (!current_) return std::nullopt;
  VersionVector& vv = *shared_;
  if (few_) {
    for (const auto& entry : vv.map()) vv.set(entry.first, 0);
  } else {
    vv.clear();
  }
  DagNodePtr node = current_;
  dag_->ensure_vv_for(node).for_each([&](PeerID p, Counter c) { vv.set(p, c); });
  const PeerID peer = node->peer;
  const CounterSpan& span = span_of(peer);
  // Node 0..10, span 4..9 and changes 0..6 and 6..12 give two steps: the first starts at 4, the
  // second at 6, where current_counter_ left off. Both report end 9, so a step's end may lie past
  // its change, and readers must clip to the operations.
  Counter start = std::max({node->cnt, current_counter_, span.start});
  Counter end = static_cast<Counter>(
      std::min<std::int64_t>(static_cast<std::int64_t>(node->cnt) + static_cast<std::int64_t>(node->len), span.end));
  auto ref = store_->get_parsed_block(ID{peer, start});
  if (!ref) fault("causal iteration: the change store lacks a change of the DAG");
  const Change& c = ref->change();
  Counter change_end = c.ctr_end();
  if (change_end < end) {
    current_counter_ = change_end;
  } else {
    // The iterator advances its spans here, before this step is returned.
    current_ = next_node();
    current_counter_ = 0;
  }
  // Raises the peer's own entry to the change's first counter, since a node can hold several
  // changes. For a change at 7 the entry becomes at least 7.
  if (c.id.counter > 0 && vv.get(c.id.peer) < c.id.counter) vv.set(c.id.peer, c.id.counter);
  return CausalStep{std::move(*ref), start, end, shared_};
}

// Covers what either version holds beyond their common ancestor, not just what `to` adds. The
// returned ancestor version is the state the walk starts from.
CausalIteration OpLog::iter_changes_causally(const VersionVector& from_vv, const Frontiers& from_frontiers,
                                             const VersionVector& to_vv, const Frontiers& to_frontiers) {
  VersionVector merged = from_vv;
  merged.merge(to_vv);
  Frontiers common;
  DiffMode mode = DiffMode::Checkout;
  if (!to_frontiers.empty()) std::tie(common, mode) = dag_.find_common_ancestor(from_frontiers, to_frontiers);
  // A target strictly ahead of the start only adds history, so a checkout becomes an import.
  if (mode == DiffMode::Checkout && to_vv.partial_cmp(from_vv) == VersionOrder::Greater) mode = DiffMode::Import;
  auto ancestor = dag_.frontiers_to_vv(common);
  if (!ancestor) fault("causal iteration: the common ancestors are not in the DAG");
  VersionVector shallow = VersionVector::from_persistent(dag_.shallow_root_vv());
  auto order = ancestor->partial_cmp(shallow);
  // A start before or beside the shallow root is replaced by the root, so the walk does not reach
  // below it.
  if (order == VersionOrder::Less || order == VersionOrder::Incomparable) {
    common = dag_.shallow_root_frontiers();
    auto v = dag_.frontiers_to_vv(common);
    ancestor = v ? std::move(*v) : shallow;
  }
  PeerSpanMap target;
  for (const auto& [peer, span] : ancestor->diff(merged).other_ahead) target[peer] = span;
  return CausalIteration{std::move(*ancestor), mode, CausalChangeIter(dag_, change_store_, std::move(target))};
}

// Starts at `from` itself, without looking for a common ancestor or adjusting to the shallow root.
CausalChangeIter OpLog::iter_changes_beyond(const VersionVector& from, const VersionVector& to) {
  return CausalChangeIter(dag_, change_store_, causal_spans_beyond(from, to));
}

// An empty result does not mean there are no changes: it also comes back for a single peer, too
// many peers, or too many nodes or edges.
std::optional<CausalChangeIter> few_changes_beyond(OpLog& log, const VersionVector& from, const VersionVector& to,
                                                   std::shared_ptr<VersionVector> vv) {
  // The peers iter_changes_beyond takes: those `to` holds more of.
  FewDagNodesIter::Spans spans;
  for (const auto& [peer, end] : to.map()) {
    const Counter start = std::max<Counter>(from.get(peer), 0);
    if (end < 1 || end <= start) continue;
    if (spans.full()) return std::nullopt;
    spans.push_back({peer, CounterSpan{start, end}});
  }
  std::optional<CausalChangeIter> out;
  // DagCausalIter already has a short path for one peer.
  if (spans.size() < 2) return out;
  out.emplace(log.dag(), log.change_store(), spans, from, to, std::move(vv));
  // An iterator that did not fit would look like a finished walk.
  if (!out->fits()) out.reset();
  return out;
}

// Returns a view into c's operations, valid only while c keeps them. With operations starting at
// 0, 4 and 7 and the range 5..8, it returns those at 4 and 7: the first reaches past 5, and the
// second starts before 8. They are not cut.
std::span<const Op> ops_overlapping(const Change& c, Counter s, Counter e) {
  auto ops = c.ops.items();
  const auto ends_before = [&](const Op& op) {
    return static_cast<std::int64_t>(op.counter) + static_cast<std::int64_t>(op.atom_len()) - 1 < s;
  };
  // A step most often starts at its change's first op, or at its last (a
  // new op merged into the change before it), whose ops need no search:
  // they lie in counter order, each ending where the next starts.
  auto first = ops.empty() || ops.front().counter >= s ? ops.begin()
               : ops.back().counter <= s ? (ends_before(ops.back()) ? ops.end() : ops.end() - 1)
                                         : std::partition_point(ops.begin(), ops.end(), ends_before);
  auto last = first;
  // When the last operation starts before e, so do all the others, and no scan is needed.
  if (first != ops.end() && ops.back().counter < e) return {first, ops.end()};
  while (last != ops.end() && last->counter < e) ++last;
  return {first, last};
}

// The operation must overlap s..e, since Op::slice refuses an empty cut. One covering 4..7 with
// the step 5..6 is cut to offsets 1..2 and starts at 5.
RichOp cut_to_step(const Change& c, const Op& op, Counter s, Counter e, VersionVector& vv) {
  const auto len = static_cast<std::int64_t>(op.atom_len());
  auto from = static_cast<std::size_t>(std::max<std::int64_t>(static_cast<std::int64_t>(s) - op.counter, 0));
  auto to = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(e) - op.counter, len));
  Op cut = op.slice(from, to);
  // Makes vv the version just before this operation, including the peer's earlier ones; at counter
  // 0 there are none.
  if (cut.counter >= 1 && vv.get(c.id.peer) < cut.counter) vv.set(c.id.peer, cut.counter);
  // Lamport values rise with the counter within a change: one starting at counter 0 with lamport
  // 100 gives 105 at counter 5.
  Lamport lamport = c.lamport + static_cast<Lamport>(cut.counter - c.id.counter);
  // Measured before the operation is moved into the result.
  std::size_t cut_len = cut.atom_len();
  return RichOp{std::move(cut), c.id.peer, lamport, c.timestamp, 0, cut_len};
}

// Starts from the empty version, so the walk covers the history up to target that
// iter_changes_causally can reach. The visitor gets the shared vector by reference and must not
// rely on its contents after returning.
void visit_container_ops(OpLog& log, const VersionVector& target, ContainerIdx container, ContainerOpVisitor visit) {
  Frontiers target_frontiers = log.dag().vv_to_frontiers(target);
  CausalIteration it = log.iter_changes_causally({}, {}, target, target_frontiers);
  while (auto step = it.iter.next()) {
    const Change& c = step->change.change();
    for (const Op& op : ops_overlapping(c, step->start, step->end)) {
      if (!(op.container == container) ||
          op.counter + static_cast<std::int64_t>(op.atom_len()) <= step->start)
        continue;
      VersionVector& vv = *step->vv;
      RichOp rop = cut_to_step(c, op, step->start, step->end, vv);
      visit(vv, rop);
    }
  }
}

}  // namespace vorn
