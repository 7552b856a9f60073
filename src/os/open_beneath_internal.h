#pragma once

// The two ways OpenBeneath resolves a path, for tests that run both whatever the kernel has.

#include <string>
#include <string_view>

#include "os/open_beneath.h"

namespace palvero::os {

enum class BeneathMethod { kKernel, kWalk };

// Whether this kernel resolves a path below a folder in one call.
bool KernelOpensBeneath();
// OpenBeneath by the given method; kKernel requires KernelOpensBeneath().
base::Result<UniqueFd> OpenBeneathBy(BeneathMethod method, int root, std::string_view rel,
                                     OpenAs as, const std::string& shown);

}  // namespace palvero::os
