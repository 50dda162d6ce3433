// Arbitrary bytes imported as a sorted table: refused with an error value,
// or readable in full from both ends, by key, and through a store.

#include <cstddef>
#include <cstdint>

#include "engine/kv_store/mem_store.h"
#include "engine/kv_store/sstable.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  SharedBytes file = SharedBytes::copy_of({data, size});
  for (bool verify : {true, false}) {
    auto table = SsTable::import(file, verify);
    if (!table) continue;
    std::size_t forward = 0;
    SsTableIter it(*table, KeyBound::unbounded(), KeyBound::unbounded());
    while (auto e = it.next()) {
      if (!table->get(e->first)) __builtin_trap();
      ++forward;
    }
    std::size_t backward = 0;
    SsTableIter back(*table, KeyBound::unbounded(), KeyBound::unbounded());
    while (back.next_back()) ++backward;
    if (forward != backward) __builtin_trap();
  }
  MemKvStore store;
  if (store.import_all(file)) {
    std::size_t n = store.len();
    MemKvStore again;
    if (!again.import_all(SharedBytes::copy_of(store.export_all()))) __builtin_trap();
    if (again.len() != n) __builtin_trap();
  }
  return 0;
}
