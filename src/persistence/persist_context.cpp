/*
 * Zeroes the record key's bytes before the optional is emptied, on request or at destruction.
 */
#include "persistence/persist_context.h"

#include "crypto/secret_bytes.h"

namespace kestrane::persistence {

PersistContext::~PersistContext() { clear_record_key(); }

void PersistContext::clear_record_key() {
  if (record_key) crypto::secure_zero(*record_key);
  record_key.reset();
}

}  // namespace kestrane::persistence
