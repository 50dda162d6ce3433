#pragma once

#include <vector>

#include "engine/arena/engine_arena.h"
#include "engine/change/change.h"
#include "engine/doc/edit_hint.h"
#include "engine/state/doc_state_records.h"

namespace vorn {

class VornDoc;

// What a committed change did, container by container, in event form: each
// container's ops paired in order with its hints, one or more differences
// per hint. Containers whose ops came without hints are left out. Child
// containers come as handlers attached to `doc`.
std::vector<RecordedContainerDiff> local_diffs(const Change& change, EditHints& hints, EngineArena& arena,
                                               VornDoc* doc = nullptr);

}  // namespace vorn
