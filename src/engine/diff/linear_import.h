#pragma once

#include <optional>
#include <vector>

#include "engine/change/change.h"
#include "engine/common/reentrant_lock.h"
#include "engine/diff/diff_calculator.h"
#include "engine/oplog/oplog.h"
#include "engine/state/document_state.h"

namespace vorn {

// The differences of an import batch made right on the state's version:
// each change's deps are the version before it (the state's own for the
// first), so every op's positions are positions in the state as it stands
// and the differences read straight off the ops, with no causal walk and no
// tracker. They are the ones the diff calculation gives for such a batch.
//
// Read into `out`, emptied first; false, `out` left empty, and the import
// takes the calculation, when the batch is anything else: a change that is
// known, concurrent or out of order, an op the state could not take as it
// stands (a position out of range), a style mark, a movable list or tree, a
// list op, or a text touched by more than one op.
// The caller checks after the import that the op log took exactly this
// batch (nothing waiting was released along with it).
// `sole`, when given, takes the difference of a batch that is one text op
// in place of `out`: the state applies it with no list around it.
// `held` is the document's hold, under which the inserted text is cut from
// the string arena.
bool read_linear_import_diffs(OpLog& log, DocumentState& st, const std::vector<Change>& changes,
                              std::vector<RecordedContainerDiff>& out, std::optional<SoleTextEdit>* sole,
                              const ReentrantLock::Hold& held);
// The common refusal first, inline: most batches are made beside the state
// and need no call to learn it.
inline bool linear_import_diffs(OpLog& log, DocumentState& st, const std::vector<Change>& changes,
                                std::vector<RecordedContainerDiff>& out, std::optional<SoleTextEdit>* sole,
                                const ReentrantLock::Hold& held) {
  if (changes.empty() || changes.front().deps != log.frontiers() || st.frontiers() != log.frontiers() ||
      !log.pending_changes().empty()) {
    if (!out.empty()) out.clear();
    return false;
  }
  return read_linear_import_diffs(log, st, changes, out, sole, held);
}

}  // namespace vorn
