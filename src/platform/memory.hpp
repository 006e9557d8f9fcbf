// How the process's allocator returns memory to the system.
#pragma once

namespace quorvex::platform {

// Keeps memory freed by one large reply (a listing of many thousand results) for the next one
// instead of handing it back to the system at once, which costs a page fault per page on every
// call. The allocator keeps at most 64 MiB of such memory. Call once, at start.
void keep_freed_memory();

}  // namespace quorvex::platform
