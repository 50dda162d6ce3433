// Parses arbitrary text as a discovery record or tombstone and runs the
// record checks against a fixed query.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mls/discovery_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = kestrane::mls::parse_discovery_record(text);
  if (!parsed) return 0;
  if (auto* record = std::get_if<std::unique_ptr<kestrane::mls::DiscoveryRecordV1>>(&*parsed)) {
    const std::uint8_t author[32] = {};
    (void)kestrane::mls::verify_discovery_record(**record, (*record)->username, kestrane::base::ByteView(author, 32));
  }
  return 0;
}
