#include <cstddef>
#include <cstdint>
#include <string_view>

#include "groups/relay_group_records.h"

// The first byte picks the reader; the rest is the frame text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  using namespace kestrane::groups;
  switch (data[0] % 3) {
    case 0: (void)UserGroupsPayload::from_json(text); break;
    case 1: (void)GroupErrorPayload::from_json(text); break;
    default: {
      kestrane::base::json::Reader r(text);
      (void)read_group_info_members(r);
      break;
    }
  }
  return 0;
}
