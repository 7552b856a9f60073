#pragma once

// The identity of a build on disk: its size and modification time. A replaced client file
// shows a new footprint; its content is not read.

#include <cstdint>
#include <string>

#include "base/error.h"

namespace palvero::shim {

struct Footprint {
  int64_t size = 0;
  int64_t mod = 0;  // modification time, nanoseconds since 1970 (one instant, any zone)

  friend bool operator==(const Footprint&, const Footprint&) = default;
};

// The file's footprint, following a link ("stat path: ...").
base::Result<Footprint> ReadFootprint(const std::string& path);

// "size=%d mtime=%s", the time in RFC 3339 to the second in the local zone.
std::string FormatValue(const Footprint& f);

}  // namespace palvero::shim
