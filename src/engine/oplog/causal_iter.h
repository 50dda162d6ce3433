#pragma once

#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "engine/common/array_vec.h"
#include "engine/oplog/change_store.h"
#include "engine/oplog/vorn_dag.h"
#include "engine/version/version_vector.h"

namespace vorn {

class OpLog;

// Per peer, the counters still to visit.
using PeerSpanMap = std::unordered_map<PeerID, CounterSpan, PeerHash>;

// The DAG nodes holding a set of counter spans, in a causal order: each
// node after every node of the spans it depends on, and after its peer's
// previous node.
class DagCausalIter {
 public:
  DagCausalIter(VornDag& dag, PeerSpanMap target);
  DagNodePtr next();

 private:
  VornDag* dag_;
  PeerSpanMap target_;
  std::unordered_map<ID, std::uint32_t> in_degrees_;
  std::map<ID, std::vector<ID>> successors_;
  std::vector<ID> stack_;
  // The ids a step frees, kept between steps for its capacity.
  std::vector<std::tuple<bool, PeerID, Counter>> freed_;
};

// DagCausalIter's order over a handful of nodes, its tables held in place:
// a small import beside a few local edits, with no hash or tree table.
// Hands out exactly the nodes DagCausalIter hands out, in its order.
class FewDagNodesIter {
 public:
  static constexpr std::size_t kPeers = 4;
  static constexpr std::size_t kNodes = 8;
  using Spans = ArrayVec<std::pair<PeerID, CounterSpan>, kPeers>;
  // Over the spans `to` holds beyond `from`.
  FewDagNodesIter(VornDag& dag, const Spans& target, const VersionVector& from, const VersionVector& to);
  // False when the spans hold more nodes, or their deps more edges, than
  // it keeps: it then hands out nothing.
  bool fits() const { return fits_; }
  DagNodePtr next();
  // The span given for the peer.
  const CounterSpan& span_of(PeerID peer) const;

 private:
  static constexpr std::size_t kEdges = 16;
  struct Waiting {
    ID id;
    DagNodePtr node;
    std::uint32_t degree = 0;
    bool waits = true;  // not yet ready
  };
  struct Edge {
    ID dep;
    ID succ;
  };
  bool build(const VersionVector& from, const VersionVector& to);
  Waiting* waiting(ID id);

  VornDag* dag_;
  Spans given_;
  Spans target_;  // the counters still to visit
  ArrayVec<Waiting, kNodes> nodes_;
  ArrayVec<Edge, kEdges> edges_;
  // Each node is pushed when it becomes ready and at most once more as
  // its peer's next node.
  ArrayVec<ID, 2 * kNodes> stack_;
  bool fits_ = false;
};

// One change to replay: counters [start, end) of it (the end may lie past
// the change), and the version just before the change's first op. The
// version is shared by every step and overwritten at the next one.
struct CausalStep {
  ChangeRef change;
  Counter start = 0;
  Counter end = 0;
  std::shared_ptr<VersionVector> vv;
};

// The changes between two versions in causal order. Borrows the op log's
// DAG and change store, which must not change while it is stepped.
class CausalChangeIter {
 public:
  // Over the counters of `target`: per peer, from the common version's end
  // to the end of the union of the versions.
  CausalChangeIter(VornDag& dag, ChangeStore& store, PeerSpanMap target);
  // The same over few nodes (see few_changes_beyond). Each step's version
  // is `vv`, the last step's entries overwritten or emptied rather than
  // freed.
  CausalChangeIter(VornDag& dag, ChangeStore& store, const FewDagNodesIter::Spans& target, const VersionVector& from,
                   const VersionVector& to, std::shared_ptr<VersionVector> vv);
  bool fits() const { return !few_ || few_->fits(); }
  std::optional<CausalStep> next();

 private:
  const CounterSpan& span_of(PeerID peer) const;
  DagNodePtr next_node() { return few_ ? few_->next() : inner_->next(); }

  VornDag* dag_;
  ChangeStore* store_;
  // The target's spans as given; a walk covers a peer or a few.
  std::vector<std::pair<PeerID, CounterSpan>> spans_;
  std::optional<DagCausalIter> inner_;
  std::optional<FewDagNodesIter> few_;
  DagNodePtr current_;
  Counter current_counter_ = 0;
  std::shared_ptr<VersionVector> shared_;
};

// The changes `to` holds beyond `from` as OpLog::iter_changes_beyond hands
// them out, when they are the changes of 2 to FewDagNodesIter::kPeers
// peers over few DAG nodes; the steps' version is `vv`. None otherwise.
std::optional<CausalChangeIter> few_changes_beyond(OpLog& log, const VersionVector& from, const VersionVector& to,
                                                   std::shared_ptr<VersionVector> vv);

struct CausalIteration {
  VersionVector common_ancestor_vv;
  DiffMode mode = DiffMode::Checkout;
  CausalChangeIter iter;
};

}  // namespace vorn
