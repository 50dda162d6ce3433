/*
 * Raises engine faults by throwing the given message as a Fault.
 */
#include "engine/common/fault.h"

namespace vorn {

void fault(std::string message) { throw Fault(message); }

}  // namespace vorn
