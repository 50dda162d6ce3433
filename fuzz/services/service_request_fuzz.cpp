/*
 * Runs the parse, write and reparse check on service request payloads.
 */
#include "service_payload_fuzz.h"
#include "services/service_payloads.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz_service_payload<kestrane::services::ServiceRequestPayload>(data, size);
}
