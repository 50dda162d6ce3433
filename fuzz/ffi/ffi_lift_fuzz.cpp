// The C interface's lifting of every record, enumeration and callback result
// a host hands over: byte 0 picks the type, the rest is the buffer. A value
// that lifts must lower back to exactly the bytes it came from, and nothing
// but a refusal of the bytes (MalformedValueError, which a call reports as
// the caller's InvalidArgument) may leave the lift.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ffi/buffer_codec.h"
#include "ffi/generated/kestrane_types.h"

using namespace kestrane;
using namespace kestrane::ffi;

namespace {

template <class T>
void lift(base::ByteView bytes) {
  std::optional<T> value;
  try {
    value = read_exactly<T>(bytes);
  } catch (const MalformedValueError&) {
    return;
  }
  const base::Bytes lowered = write_value(*value);
  if (!std::equal(lowered.begin(), lowered.end(), bytes.begin(), bytes.end())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const base::ByteView rest(data + 1, size - 1);
  switch (data[0] % 18) {
    case 0: lift<FfiConfig>(rest); break;
    case 1: lift<FfiMeshRelayConfig>(rest); break;
    case 2: lift<FfiCustodyConfig>(rest); break;
    case 3: lift<FfiTelemetryConfig>(rest); break;
    case 4: lift<TelemetryStats>(rest); break;
    case 5: lift<LockDiagnostics>(rest); break;
    case 6: lift<OutboundPacket>(rest); break;
    case 7: lift<AppState>(rest); break;
    case 8: lift<TelemetryOs>(rest); break;
    case 9: lift<MlsVerbosity>(rest); break;
    case 10: lift<OverflowPolicy>(rest); break;
    case 11: lift<ProtocolState>(rest); break;
    // Callback results and errors.
    case 12: lift<StorageProviderError>(rest); break;
    case 13: lift<std::optional<base::Bytes>>(rest); break;
    case 14: lift<std::vector<std::string>>(rest); break;
    case 15: lift<base::Bytes>(rest); break;
    case 16: lift<std::string>(rest); break;
    default: lift<std::optional<std::string>>(rest); break;
  }
  return 0;
}
