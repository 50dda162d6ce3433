#include <cstddef>
#include <cstdint>
#include <string_view>

#include "persistence/per_peer_records.h"
#include "persistence/session_state_record.h"

// Values read back from a host's protocol-state store.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto state = kestrane::persistence::read_session_state(text)) {
    auto back = kestrane::persistence::read_session_state(kestrane::persistence::session_state_json(*state));
    if (!back || *back != *state) __builtin_trap();
  }
  (void)kestrane::persistence::ReceivedKeyPackage::from_json(text);
  return 0;
}
