#pragma once

// Modification times set by hand: a heartbeat file says when its writer was last alive.

#include <string>

#include "base/error.h"

namespace palvero::os {

// Sets the access and modification times of the file (not of a link's target) to now
// ("utimes path: ...").
base::Result<> SetTimesNow(const std::string& path);

}  // namespace palvero::os
