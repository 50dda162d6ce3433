// Verifies arbitrary bytes as an identity assertion: no input may crash it,
// and a verified one names the address of its own key.

#include <cstddef>
#include <cstdint>

#include "mls/canonical_payload.h"
#include "mls/identity_assertion.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kestrane::base::ByteView input(data, size);
  auto address = kestrane::mls::IdentityAssertion::verify(input);
  if (!address) return 0;
  auto derived = kestrane::mls::derive_address_bytes(input.subspan(0, 32));
  if (!derived || *derived != *address) __builtin_trap();
  return 0;
}
