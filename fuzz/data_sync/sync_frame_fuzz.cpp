// A peer's sync frame: the envelope, then the body of an accepted one; what
// is read writes back to a text that reads as the same body.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "data_sync/sync_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrane::data_sync;
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto envelope = read_sync_envelope(frame);
  if (!envelope || !envelope->object) return 0;
  auto body = read_sync_body(frame);
  if (!body) return 0;
  auto again = read_sync_body(write_sync_frame(*body));
  if (!again || !(*again == *body)) std::abort();
  return 0;
}
