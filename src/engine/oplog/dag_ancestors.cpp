/*
 * Works out where two versions of the history meet and which diff mode leads from one to the
 * other. Both versions are turned into node spans on a heap; the top span is cut, shortened or
 * replaced by its dependencies until spans of the two sides end on the same op. The result is then
 * checked against the lines that never met the other side, and if it fails to cover them, a slower
 * search for one ancestor of all heads takes over. Several helpers return nullopt when the DAG
 * lacks a node, and the searches read that as history that is not there.
 */
#include <algorithm>
#include <queue>
#include <unordered_set>

#include "engine/common/fault.h"
#include "engine/oplog/vorn_dag.h"

// The common ancestors of two versions and how the first relates to the
// second, found by walking node spans backwards in lamport order.

namespace vorn {

namespace {

enum class AncestorSide : std::uint8_t { From = 0, To = 1, Shared = 2 };

struct SearchEntry {
  NodeSpan span;
  AncestorSide side = AncestorSide::From;
  // The heads or branch points this entry was reached from; empty while its side is still a single
  // line. If the line strands, these ids are what the answer must include.
  std::vector<ID> origins;
};

// For a max-heap: of two equal spans, Shared comes out before To, and To before From.
struct EntryLess {
  bool operator()(const SearchEntry& a, const SearchEntry& b) const {
    if (span_less(a.span, b.span)) return true;
    if (span_less(b.span, a.span)) return false;
    if (a.side != b.side) return a.side < b.side;
    return a.origins < b.origins;
  }
};

struct SpanLess {
  bool operator()(const NodeSpan& a, const NodeSpan& b) const { return span_less(a, b); }
};

struct NodeKeyHash {
  std::size_t operator()(const ID& id) const { return std::hash<ID>{}(id); }
};
using VisitedSet = std::unordered_set<ID, NodeKeyHash>;

// Keeps the node's low end up to and including the given op, so the node's deps still hold for the
// cut. A node starting at counter 10, cut at 14, has length 5.
NodeSpan cut_node(const DagNode& node, ID at) {
  return NodeSpan{node.deps, node.id_start(), static_cast<std::uint64_t>(at.counter - node.cnt + 1), node.lamport};
}

// Drops at least one op off the span's high end, down to just above the
// next entry's last lamport.
void shrink(NodeSpan& x, Lamport next_last) {
  if (next_last < x.lamport) {
    x.len = 1;
  } else {
    // The len - 1 bound ensures progress on a tie. A span at lamport 10 with 8 ops ends at 17: a
    // next last lamport of 12 leaves 3 ops, ending at 12, while 17 leaves 7 rather than 8. The
    // length must be above 1 on entry.
    x.len = std::min<std::uint64_t>(x.len - 1, static_cast<std::uint64_t>(next_last - x.lamport) + 1);
  }
}

// The end is computed in 64 bits, so a span close to the top of the counter range does not
// overflow.
bool inside(const NodeSpan& x, Counter c) {
  return c >= x.id.counter && static_cast<std::int64_t>(c) < static_cast<std::int64_t>(x.id.counter) + static_cast<std::int64_t>(x.len);
}

}  // namespace

std::optional<NodeSpan> VornDag::span_at(ID id) {
  DagNodePtr node = get_node(id);
  if (!node) return std::nullopt;
  return cut_node(*node, id);
}

// All or nothing: one id without a node makes the whole result nullopt, while empty frontiers give
// an empty list. The flag is there because for_each cannot be left early.
std::optional<std::vector<NodeSpan>> VornDag::node_spans(const Frontiers& f) {
  std::vector<NodeSpan> out;
  bool missing = false;
  f.for_each([&](ID id) {
    if (missing) return;
    auto s = span_at(id);
    if (!s) {
      missing = true;
      return;
    }
    out.push_back(std::move(*s));
  });
  if (missing) return std::nullopt;
  return out;
}

std::optional<std::vector<NodeSpan>> VornDag::dep_spans(const NodeSpan& span) {
  auto out = node_spans(span.deps);
  if (!out) return std::nullopt;
  // A peer's previous op is an ancestor even when the deps do not name it. A node starting at
  // counter 5 that depends on another peer alone still gets the span ending at op 4, unless a dep
  // already contains it. If that op has no node, it is left out and the result is not a failure.
  if (span.id.counter > 0) {
    ID prev{span.id.peer, span.id.counter - 1};
    bool held = std::any_of(out->begin(), out->end(), [&](const NodeSpan& d) { return d.contains(prev); });
    if (!held)
      if (auto s = span_at(prev)) out->push_back(std::move(*s));
  }
  return out;
}

// True if the op has no node, or if one of its node's direct deps has none.
bool VornDag::borders_missing_history(ID id) {
  DagNodePtr node = get_node(id);
  if (!node) return true;
  return !node_spans(node->deps).has_value();
}

// Tells whether each id lies in the history of f, its heads included. The walk goes back from the
// heads and strikes out targets as spans cover them; a target without a node gives false, an empty
// set true.
bool VornDag::frontiers_include_all(const Frontiers& f, const std::unordered_set<ID>& ids) {
  if (ids.empty()) return true;
  std::vector<ID> targets;
  Lamport threshold = UINT32_MAX;
  for (ID id : ids) {
    auto s = span_at(id);
    if (!s) return false;
    targets.push_back(id);
    // The span is cut at the id, so its last lamport is the id's own. The threshold is the lowest
    // among the open targets; an ancestor has a lower lamport than its descendants, so spans
    // ending below the threshold cannot lead to one.
    threshold = std::min(threshold, s->last_lamport());
  }
  auto recompute = [&] {
    threshold = UINT32_MAX;
    for (ID t : targets) threshold = std::min(threshold, *get_lamport(t));
  };
  std::vector<NodeSpan> stack;
  f.for_each([&](ID id) {
    if (auto s = span_at(id)) stack.push_back(std::move(*s));
  });
  VisitedSet visited;
  while (!stack.empty()) {
    NodeSpan s = std::move(stack.back());
    stack.pop_back();
    std::size_t before = targets.size();
    // Targets are checked before the visited test, because a longer cut of a node already visited
    // can contain a target the shorter one missed. Its deps are the same and need no second walk.
    std::erase_if(targets, [&](ID t) { return s.contains(t); });
    if (targets.empty()) return true;
    if (targets.size() != before) recompute();
    if (s.last_lamport() >= threshold && visited.insert(s.id).second) {
      if (auto deps = dep_spans(s))
        for (NodeSpan& d : *deps) stack.push_back(std::move(d));
    }
  }
  return false;
}

// Puts the heads of both versions on one heap and merges them until a single span is left, whose
// last op is an ancestor of them all. Missing history, or a root reached while other spans remain,
// gives empty frontiers.
Frontiers VornDag::find_single_common_ancestor(const Frontiers& from, const Frontiers& to) {
  auto a = node_spans(from);
  auto b = node_spans(to);
  if (!a || !b) return {};
  std::priority_queue<NodeSpan, std::vector<NodeSpan>, SpanLess> heap;
  for (NodeSpan& s : *a) heap.push(std::move(s));
  for (NodeSpan& s : *b) heap.push(std::move(s));
  if (heap.empty()) return {};
  NodeSpan x = heap.top();
  heap.pop();
  for (;;) {
    if (heap.empty()) return Frontiers(x.last_id());
    const NodeSpan& top = heap.top();
    if (top.id.peer == x.id.peer) {
      bool equal = top.id == x.id && top.len == x.len && top.lamport == x.lamport && top.deps == x.deps;
      if (equal || top.last_counter() == x.last_counter()) {
        heap.pop();
        continue;
      }
      // The other span ends inside x, so x is cut to that op: counters 10 to 19 against an end of
      // 14 leave 5 ops. The two then end alike and one is dropped in a later round.
      if (inside(x, top.last_counter())) {
        x.len = static_cast<std::uint64_t>(top.last_counter() - x.id.counter) + 1;
        heap.push(std::move(x));
        x = heap.top();
        heap.pop();
        continue;
      }
    }
    if (x.len > 1) {
      shrink(x, top.last_lamport());
      heap.push(std::move(x));
      x = heap.top();
      heap.pop();
      continue;
    }
    // A span of one op that matched nothing is replaced by what it depends on.
    auto deps = dep_spans(x);
    if (!deps || deps->empty()) return {};
    for (NodeSpan& d : *deps) heap.push(std::move(d));
    x = heap.top();
    heap.pop();
  }
}

// Removes answers that are ancestors of other answers, since those add nothing to the version.
void VornDag::reduce_answer(Frontiers& answer) {
  auto spans = node_spans(answer);
  if (!spans) fault("common ancestors should be in dag");
  std::sort(spans->begin(), spans->end(), span_less);
  std::vector<ID> kept;
  // Goes from the highest lamport down, because an op can only be an ancestor of something higher.
  // Checking against the kept ids is enough: what lies below a dropped id also lies below the kept
  // id that covered it.
  for (auto c = spans->rbegin(); c != spans->rend(); ++c) {
    const ID x = c->last_id();
    const Lamport x_lp = c->last_lamport();
    bool redundant = false;
    for (auto k = kept.rbegin(); k != kept.rend() && !redundant; ++k) {
      auto start = span_at(*k);
      if (!start) continue;
      std::vector<NodeSpan> stack{std::move(*start)};
      VisitedSet visited;
      while (!stack.empty()) {
        NodeSpan s = std::move(stack.back());
        stack.pop_back();
        if (s.contains(x)) {
          redundant = true;
          break;
        }
        // This span ends below x in lamport, so x cannot be among its ancestors.
        if (s.last_lamport() < x_lp) continue;
        if (!visited.insert(s.id).second) continue;
        if (auto deps = dep_spans(s))
          for (NodeSpan& d : *deps) stack.push_back(std::move(d));
      }
    }
    if (!redundant) kept.push_back(x);
  }
  Frontiers out;
  for (ID id : kept) out.push(id);
  answer = std::move(out);
}

// Tells whether the part of to outside from's history was built on the whole of from. With from
// made of the concurrent heads A5 and B3, a new change that depends on A5 alone gives false; one
// that depends on both gives true.
bool VornDag::attached_to(const Frontiers& from, const Frontiers& to) {
  std::unordered_set<ID> s_from;
  from.for_each([&](ID id) { s_from.insert(id); });
  auto in_from = [&](ID id) { return s_from.count(id) || frontiers_include_all(from, {id}); };
  std::vector<NodeSpan> stack;
  bool failed = false;
  to.for_each([&](ID id) {
    if (failed || in_from(id)) return;
    auto s = span_at(id);
    if (!s) {
      failed = true;
      return;
    }
    stack.push_back(std::move(*s));
  });
  if (failed) return false;
  VisitedSet visited;
  while (!stack.empty()) {
    NodeSpan s = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(s.id).second) continue;
    auto deps = dep_spans(s);
    if (!deps) return false;
    Frontiers attachment;
    bool pushed = false;
    for (NodeSpan& d : *deps) {
      if (in_from(d.last_id())) {
        attachment.push(d.last_id());
      } else {
        stack.push_back(std::move(d));
        pushed = true;
      }
    }
    // The test applies where the walk has fully reached from's history. If a dep is still outside,
    // the decision is left to the spans just pushed.
    if (!pushed && !(attachment == from) && !frontiers_include_all(attachment, s_from)) return false;
  }
  return true;
}

// Returns the common ancestors and a mode. Empty versions and two heads of one peer in the same or
// directly linked nodes are settled early; the rest goes through the heap search. Heads without a
// node are a fault in the search, not a result.
std::pair<Frontiers, DiffMode> VornDag::find_common_ancestor(const Frontiers& from, const Frontiers& to) {
  if (to.empty()) return {{}, DiffMode::Checkout};
  if (from.empty()) {
    if (!to.is_single()) return {{}, DiffMode::ImportGreaterUpdates};
    DagNodePtr node = get_node(*to.as_single());
    if (!node) fault("find_common_ancestor: an id outside the DAG");
    // Starting from nothing, the mode is Linear if single deps lead all the way down to a root. A
    // merge or a missing node on the way gives ImportGreaterUpdates.
    while (auto dep = node->deps.as_single()) {
      node = get_node(*dep);
      if (!node) return {{}, DiffMode::ImportGreaterUpdates};
    }
    return {{}, node->deps.empty() ? DiffMode::Linear : DiffMode::ImportGreaterUpdates};
  }
  const bool both_single = from.is_single() && to.is_single();
  if (both_single && from.as_single()->peer == to.as_single()->peer) {
    ID f = *from.as_single(), t = *to.as_single();
    DagNodePtr a = get_node(f), b = get_node(t);
    if (!a || !b) fault("find_common_ancestor: an id outside the DAG");
    if (a->cnt == b->cnt) {
      if (f.counter < t.counter) return {from, DiffMode::Linear};
      return {to, DiffMode::Checkout};
    }
    // One peer's ops form a chain, so if the node of f hangs off the node of t, then t comes
    // before f and is itself the common ancestor. The next line is the mirrored case.
    if (auto d = a->deps.as_single(); d && b->contains(*d)) return {to, DiffMode::Checkout};
    if (auto d = b->deps.as_single(); d && a->contains(*d)) return {from, DiffMode::Linear};
  }

  // The general search.
  Frontiers answer;
  // Gathers lines that hit a root, or were last on the heap, without meeting the other side.
  std::unordered_set<ID> stranded;
  bool missing = false;
  bool from_alone = false;
  const bool from_many = from.size() >= 2;
  std::priority_queue<SearchEntry, std::vector<SearchEntry>, EntryLess> heap;
  auto seed = [&](const Frontiers& f, AncestorSide side, bool many) {
    auto spans = node_spans(f);
    if (!spans) fault("find_common_ancestor: an id outside the DAG");
    for (NodeSpan& s : *spans) {
      std::vector<ID> origins;
      if (many) origins.push_back(s.last_id());
      heap.push(SearchEntry{std::move(s), side, std::move(origins)});
    }
  };
  seed(from, AncestorSide::From, from_many);
  seed(to, AncestorSide::To, to.size() >= 2);
  auto strand = [&](const SearchEntry& x) {
    if (x.origins.empty()) {
      stranded.insert(x.span.last_id());
    } else {
      stranded.insert(x.origins.begin(), x.origins.end());
    }
  };

  while (!heap.empty()) {
    SearchEntry x = heap.top();
    heap.pop();
    // Spans that end on the same op become one entry with the joined origins, and two different
    // sides make it Shared. The pop must follow the reads, as t refers into the heap.
    while (!heap.empty() && heap.top().span.id.peer == x.span.id.peer &&
           heap.top().span.last_counter() == x.span.last_counter()) {
      const SearchEntry& t = heap.top();
      for (ID o : t.origins)
        if (std::find(x.origins.begin(), x.origins.end(), o) == x.origins.end()) x.origins.push_back(o);
      if (t.side != x.side) x.side = AncestorSide::Shared;
      heap.pop();
    }
    if (heap.empty()) {
      if (x.side == AncestorSide::Shared) {
        answer.push(x.span.last_id());
        continue;
      }
      strand(x);
      break;
    }
    // A shared op is an answer and is not expanded: its ancestors are common too, but older.
    if (x.side == AncestorSide::Shared) {
      answer.push(x.span.last_id());
      continue;
    }
    // A From span on top that no To span matched shows that from has ops which to lacks, so the
    // move cannot be a pure advance.
    if (x.side == AncestorSide::From) from_alone = true;
    const SearchEntry& t = heap.top();
    // The other side ends within this span, so the span is cut to that op. The pair then meets in
    // the merge above and becomes Shared.
    if (t.span.id.peer == x.span.id.peer && inside(x.span, t.span.last_counter()) && t.side != x.side) {
      x.span.len = static_cast<std::uint64_t>(t.span.last_counter() - x.span.id.counter) + 1;
      heap.push(std::move(x));
      continue;
    }
    if (x.span.len > 1) {
      shrink(x.span, t.span.last_lamport());
      heap.push(std::move(x));
      continue;
    }
    auto deps = dep_spans(x.span);
    if (!deps) {
      missing = true;
      continue;
    }
    if (deps->empty()) {
      strand(x);
      continue;
    }
    // A side with one head gets its origins at its first fork, where each dep becomes the origin
    // of its own line. Later forks inherit these, so a stranded line is traced back to the branch
    // it came from.
    const bool branch = x.origins.empty() && deps->size() >= 2;
    for (NodeSpan& d : *deps) {
      std::vector<ID> origins;
      if (branch) {
        origins.push_back(d.last_id());
      } else if (!x.origins.empty()) {
        origins = x.origins;
      }
      heap.push(SearchEntry{std::move(d), x.side, std::move(origins)});
    }
  }

  if (answer.size() >= 2) reduce_answer(answer);

  // An answer that does not include a stranded line would leave out history that one side has. An
  // answer at the edge of the missing history is still returned, as nothing older can be searched;
  // otherwise a single ancestor is looked for.
  if (missing || !frontiers_include_all(answer, stranded)) {
    bool on_edge = false;
    answer.for_each([&](ID id) { on_edge = on_edge || borders_missing_history(id); });
    if (on_edge && !answer.empty()) return {answer, DiffMode::Checkout};
    return {find_single_common_ancestor(from, to), DiffMode::Checkout};
  }
  // Here from lies wholly within to, so the move only adds ops. One head to one head is Linear;
  // with several heads in from, attached_to decides whether the new ops rest on all of them.
  if (answer == from || !from_alone) {
    if (from.is_single()) return {answer, to.is_single() ? DiffMode::Linear : DiffMode::ImportGreaterUpdates};
    if (attached_to(from, to)) return {answer, DiffMode::ImportGreaterUpdates};
    return {find_single_common_ancestor(from, to), DiffMode::Checkout};
  }
  return {answer, DiffMode::Checkout};
}

// Reduces the heads pair by pair until at most one is left. Five sorted ids give two searches and
// one id carried over, so three results at most if each search yields one.
Frontiers VornDag::common_ancestor_frontiers(Frontiers f) {
  while (f.size() >= 2) {
    std::vector<ID> ids = f.sorted_ids();
    Frontiers g;
    for (std::size_t i = 0; i < ids.size(); i += 2) {
      if (i + 1 < ids.size()) {
        auto [common, mode] = find_common_ancestor(Frontiers(ids[i]), Frontiers(ids[i + 1]));
        common.for_each([&](ID id) { g.push(id); });
      } else {
        g.push(ids[i]);
      }
    }
    // A round that changes nothing would repeat forever, so the heads are returned as they are.
    if (g == f) return clamp_to_shallow_root(std::move(g));
    f = std::move(g);
  }
  Frontiers g;
  f.for_each([&](ID id) {
    auto ref = store_.get_parsed_block(id);
    bool style_start = false;
    if (ref && id.counter < ref->change().ctr_end()) {
      const Change& c = ref->change();
      if (auto i = c.op_index_containing(id.counter))
        if (const ListOp* l = c.ops[*i].content.as_list()) style_start = l->get<ListStyleStart>() != nullptr;
    }
    // A head on a ListStyleStart op is moved one op on, from counter 7 to 8 for example, so the
    // result does not end right on it. The bound keeps the addition from overflowing.
    if (style_start && id.counter < INT32_MAX) {
      g.push(ID{id.peer, id.counter + 1});
    } else {
      g.push(id);
    }
  });
  return clamp_to_shallow_root(std::move(g));
}

}  // namespace vorn
