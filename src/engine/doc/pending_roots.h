#pragma once

#include <vector>

#include "engine/change/change.h"
#include "engine/common/container_id.h"

namespace vorn {

class OpLog;

// The plain root containers named by the decoded changes of an import that
// the op log cannot apply yet (a dependency it lacks, counted before the
// import, so one on a change of the same import counts as missing). Run
// before the op log takes the changes; the import then makes sure each is
// in the document state, so a root named only by waiting changes is known.
// Each id once, in no particular order.
std::vector<ContainerID> root_containers_of_pending_changes(OpLog& log, const std::vector<Change>& changes);

}  // namespace vorn
