/*
 * Returns free heap memory to the system through glibc's malloc_trim; elsewhere does nothing.
 */
#include "platform/memory.h"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velmoran::platform {

void ReturnFreeMemory() noexcept {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

} // namespace velmoran::platform
