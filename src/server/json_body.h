#pragma once

// Request bodies that hold one JSON value.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/error.h"

namespace palvero::server {

// Decodes the first JSON value of the body's first `limit` bytes; what follows the value is
// not looked at. An empty body, a value cut off by the limit and nesting deeper than 512
// levels fail with the reader's message.
base::Result<nlohmann::ordered_json> DecodeFirstValue(std::string_view body, size_t limit);

}  // namespace palvero::server
