#pragma once

// The owner of chunk messages among the registered modules: the module
// that claims the file_chunk content type, when it speaks for them.

#include "protocol/module_registry.h"
#include "protocol_api/ports/chunk_message_owner.h"

namespace kestrane::protocol {

inline ChunkMessageOwner* chunk_owner_of(const ModuleRegistry& modules) { return modules.chunk_message_owner(); }

}  // namespace kestrane::protocol
