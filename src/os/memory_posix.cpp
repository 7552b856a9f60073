/*
 * Wraps glibc's malloc_trim and mallopt, discarding their results; built against another C
 * library, both functions do nothing.
 */
#include <malloc.h>

#include "os/memory.h"

namespace palvero::os {

void ReturnFreeMemory() {
#ifdef __GLIBC__
  (void)::malloc_trim(0);
#endif
}

void ReturnLargeBlocksWhenFreed(size_t large, size_t keep) {
#ifdef __GLIBC__
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(large));
  (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(keep));
#else
  (void)large;
  (void)keep;
#endif
}

}  // namespace palvero::os
