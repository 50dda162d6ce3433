#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json_reader.h"

// Any input is read to its end or refused; nothing may crash or run away.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kestrane::base::json::Reader r(text);
  if (r.skip()) (void)r.finish();
  return 0;
}
