#pragma once

#include <expected>
#include <vector>

#include "engine/common/error.h"
#include "engine/oplog/oplog.h"
#include "engine/state/doc_state_records.h"

namespace vorn {

// The per-container differences between two versions of a document's
// history: every container that an op between them touched gets its own
// calculator (text, map, counter), fed the container's ops in causal order.
// Lists, movable lists and trees are not calculated yet; a span that
// touches one fails with NotImplemented.
class DiffCalculator {
 public:
  explicit DiffCalculator(DiffMode mode) : mode_(mode) {}

  std::expected<std::vector<RecordedContainerDiff>, VornError> calc(OpLog& log, const VersionVector& from,
                                                                    const VersionVector& to);

 private:
  DiffMode mode_;
};

}  // namespace vorn
