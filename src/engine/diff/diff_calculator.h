#pragma once

#include <expected>
#include <vector>

#include "engine/common/error.h"
#include "engine/oplog/oplog.h"
#include "engine/state/doc_state_records.h"

namespace vorn {

// The per-container differences between two versions of a document's
// history: one causal walk over the changes, every container an op of it
// touches with its own calculator (text, list, movable list, map, tree,
// counter), and a difference for each container whose ops differ between
// the two versions.
class DiffCalculator {
 public:
  explicit DiffCalculator(DiffMode mode) : mode_(mode) {}

  std::expected<std::vector<RecordedContainerDiff>, VornError> calc(OpLog& log, const VersionVector& from,
                                                                    const VersionVector& to);

 private:
  DiffMode mode_;
};

}  // namespace vorn
