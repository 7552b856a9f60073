/*
 * Turns a single stat of a path into a Footprint, handing a failed stat back to the caller, and
 * renders one in local time.
 */
#include "shim/footprint.h"

#include "base/time.h"
#include "os/file.h"

namespace palvero::shim {

base::Result<Footprint> ReadFootprint(const std::string& path) {
  const os::FileInfo info = TRY(os::Stat(path));
  return Footprint{info.size, info.mtime_ns};
}

std::string FormatValue(const Footprint& f) {
  return base::Sprintf("size=%d mtime=%s", f.size,
                       base::FormatRFC3339(base::Time::FromUnixNanos(f.mod).Local()));
}

}  // namespace palvero::shim
