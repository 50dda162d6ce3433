#include "base/memory_release.h"

// Any libc header says which libc this is.
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kestrane::base {

void release_freed_memory() {
#if defined(__GLIBC__)
  // Also gives back whole free pages in the middle of the heap, not only its top.
  malloc_trim(0);
#endif
}

}  // namespace kestrane::base
