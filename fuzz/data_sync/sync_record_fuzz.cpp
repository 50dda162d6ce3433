// A stored replication record: read, written back, read the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "data_sync/sync_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrane::data_sync;
  auto record = read_sync_record(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!record) return 0;
  auto again = read_sync_record(write_sync_record(*record));
  if (!again || !(*again == *record)) std::abort();
  return 0;
}
