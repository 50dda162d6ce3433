#pragma once

#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "engine/oplog/change_store.h"
#include "engine/oplog/vorn_dag.h"
#include "engine/version/version_vector.h"

namespace vorn {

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
  std::optional<CausalStep> next();

 private:
  const CounterSpan& span_of(PeerID peer) const;

  VornDag* dag_;
  ChangeStore* store_;
  // The target's spans as given; a walk covers a peer or a few.
  std::vector<std::pair<PeerID, CounterSpan>> spans_;
  DagCausalIter inner_;
  DagNodePtr current_;
  Counter current_counter_ = 0;
  std::shared_ptr<VersionVector> shared_;
};

struct CausalIteration {
  VersionVector common_ancestor_vv;
  DiffMode mode = DiffMode::Checkout;
  CausalChangeIter iter;
};

}  // namespace vorn
