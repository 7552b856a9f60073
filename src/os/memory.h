#pragma once

// The process's heap. After one large reply the allocator keeps the pages its pieces freed
// (dozens of small blocks per record of a long listing), so the process would stay at its
// largest size for good; handing them back keeps a server's memory at what it holds.

#include <cstddef>

namespace palvero::os {

// Gives the free pages of every heap arena back to the system. Costs about a millisecond per
// hundred megabytes held; meant for after a large piece of work, not for every call.
void ReturnFreeMemory();

}  // namespace palvero::os
