#include <malloc.h>

#include "os/memory.h"

namespace palvero::os {

void ReturnFreeMemory() {
#ifdef __GLIBC__
  (void)::malloc_trim(0);
#endif
}

}  // namespace palvero::os
