#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "file_store/store_journal.h"

// A store journal read from disk: every entry read names a path inside its
// store (or is a link naming the guest store) and encodes back to exactly the bytes it was read from,
// and so does a header that names how much was synced.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrane::file_store;
  kestrane::base::ByteView bytes(data, size);
  const auto contents = read_journal(bytes);
  if (!contents) return 0;
  if (contents->end > size) __builtin_trap();
  if (contents->synced) {
    const auto header = encode_journal_header(contents->epoch, contents->id, *contents->synced);
    if (header.size() != kJournalFileHeader || !std::equal(header.begin(), header.end(), bytes.begin()))
      __builtin_trap();
  }
  std::size_t at = kJournalFileHeader;
  for (const auto& entry : contents->entries) {
    if (entry.link ? !entry.path.empty() || !entry.value || entry.value->size() != kJournalLinkSize
                   : !is_journal_path(entry.path))
      __builtin_trap();
    const auto back = encode_journal_entry(entry, contents->epoch);
    if (back.size() > size - at ||
        !std::equal(back.begin(), back.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at)))
      __builtin_trap();
    at += back.size();
  }
  if (at != contents->end) __builtin_trap();
  return 0;
}
