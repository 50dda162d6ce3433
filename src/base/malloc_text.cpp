/*
 * Grows the text's buffer with realloc, which carries over the bytes already written.
 */
#include "base/malloc_text.h"

#include <algorithm>
#include <new>

namespace kestrane::base {

void MallocText::grow_to(std::size_t n) {
  const std::size_t want = std::max({n, capacity_ * 2, std::size_t{64}});
  void* p = std::realloc(data_, want);
  // `data_` still owns the old block here, so the text stays intact.
  if (p == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  capacity_ = want;
}

}  // namespace kestrane::base
