#include <cstddef>
#include <cstdint>

#include "file_store/store_journal.h"

// A store journal read from disk: every entry read names a path inside the
// store and encodes back to exactly the bytes it was read from.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrane::file_store;
  kestrane::base::ByteView bytes(data, size);
  std::size_t consumed = 0;
  const auto entries = decode_journal_entries(bytes, &consumed);
  if (consumed > size) __builtin_trap();
  std::size_t at = 0;
  for (const auto& entry : entries) {
    if (!is_journal_path(entry.path)) __builtin_trap();
    const auto back = encode_journal_entry(entry);
    if (back.size() > size - at || !std::equal(back.begin(), back.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at)))
      __builtin_trap();
    at += back.size();
  }
  if (at != consumed) __builtin_trap();
  return 0;
}
