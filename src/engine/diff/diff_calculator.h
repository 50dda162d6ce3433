#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/reentrant_lock.h"
#include "engine/container/richtext/richtext_container_state.h"
#include "engine/oplog/oplog.h"
#include "engine/state/doc_state_records.h"

namespace vorn {

// A difference that is one edit of one text, and the text it goes to: the
// state applies it with no list around it.
struct SoleTextEdit {
  ContainerIdx idx;
  RichtextSoleEdit edit;
};

// The per-container differences between two versions of a document's
// history: one causal walk over the changes, every container an op of it
// touches with its own calculator (text, list, movable list, map, tree,
// counter), and a difference for each container whose ops differ between
// the two versions.
//
// Moving forward, the walk starts at the source. Any other move starts it at
// the two versions' common part; the text and list trackers then come from
// the calculator itself, which keeps them across calculations, fed with
// every op up to the versions it has seen, so each later move walks only the
// ops between its versions and the ops new since the last. A forward move
// whose changes were made beside the source (an import of concurrent edits)
// takes the kept trackers too and walks only its own changes.
class DiffCalculator {
 public:
  explicit DiffCalculator(DiffMode mode);
  ~DiffCalculator();
  DiffCalculator(DiffCalculator&&) noexcept;
  DiffCalculator& operator=(DiffCalculator&&) noexcept;

  // The differences go into `out`, emptied first, and left empty on a
  // failure: a caller keeps the vector's room between moves. `held`, the
  // caller's hold on the lock the arena shares, spares its own lock.
  // `sole`, when given, empty, takes in place of `out` a forward move's
  // difference that is one edit of one text, as the list would hold it.
  std::expected<void, VornError> calc(OpLog& log, const VersionVector& from, const VersionVector& to,
                                      std::vector<RecordedContainerDiff>& out,
                                      const ReentrantLock::Hold* held = nullptr,
                                      std::optional<SoleTextEdit>* sole = nullptr);
  // Forgets the kept trackers: the history they were fed is no longer the
  // op log's (a rolled-back import, a replaced op log).
  void reset();

  // The kept trackers; opaque outside the calculator.
  struct Retained;

 private:
  // Feeds the kept trackers every op up to the version, creating them the
  // first time; dropped on a failure.
  std::expected<void, VornError> keep_trackers_to(OpLog& log, const VersionVector& merged);
  // A move that is not forward: the walk from the versions' common part,
  // with the kept trackers.
  std::expected<void, VornError> calc_back(OpLog& log, const VersionVector& from, const VersionVector& to,
                                           std::vector<RecordedContainerDiff>& out, const ReentrantLock::Hold* held);

  DiffMode mode_;
  std::unique_ptr<Retained> retained_;
};

// The differences of a batch that only writes plain values into root maps
// no change before it touched, as a fast import plan admits it: each key's
// winner among the batch's writes, the maps in the order the batch first
// writes them.
std::vector<RecordedContainerDiff> root_map_winners(const std::vector<Change>& changes);

}  // namespace vorn
