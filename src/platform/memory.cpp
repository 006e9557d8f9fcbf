#include "platform/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorvex::platform {

void keep_freed_memory() {
#if defined(__GLIBC__)
  // Blocks up to 32 MiB come from the heap rather than their own mappings, and the heap's top is
  // trimmed only beyond 64 MiB free. Setting these fixes the thresholds (no dynamic growth).
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
#endif
}

}  // namespace quorvex::platform
