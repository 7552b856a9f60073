#pragma once

// The process's heap. After one large reply the allocator keeps the pages its pieces freed
// (dozens of small blocks per record of a long listing), so the process would stay at its
// largest size for good; handing them back keeps a server's memory at what it holds.

#include <cstddef>

namespace palvero::os {

// Gives the free pages of every heap arena back to the system (all but the free top of a
// thread's arena, which the allocator gives back itself past its trim threshold). Costs about a
// millisecond per hundred megabytes held; meant for after a large piece of work, not for every
// call.
void ReturnFreeMemory();

// Blocks of at least `large` bytes get mappings of their own, given back to the system as
// soon as they are freed, and each arena gives back free space at its top beyond `keep`.
// Fixed once set: the allocator would otherwise raise both after the first large block is
// freed, so that later large replies are carved from thread arenas, whose top
// ReturnFreeMemory cannot shrink. Call before threads start.
void ReturnLargeBlocksWhenFreed(size_t large, size_t keep);

}  // namespace palvero::os
