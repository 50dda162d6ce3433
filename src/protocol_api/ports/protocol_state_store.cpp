/*
 * Turns a state store error into one line of text, a fixed phrase for its kind followed by the
 * detail.
 */
#include "protocol_api/ports/protocol_state_store.h"

namespace kestrane::protocol {

std::string ProtocolStateError::display() const {
  switch (kind_) {
    case Kind::NotFound: return "Protocol state entry not found: " + detail_;
    case Kind::Corrupted: return "Protocol state entry corrupted: " + detail_;
    case Kind::StoreFailed: return "Failed to store protocol state: " + detail_;
    case Kind::LoadFailed: return "Failed to load protocol state: " + detail_;
    case Kind::DeleteFailed: return "Failed to delete protocol state: " + detail_;
  }
  // Reached only by a kind outside the enumerators, which gives the detail alone.
  return detail_;
}

}  // namespace kestrane::protocol
