#pragma once

// The Range header reader behind ServeContent, open to its tests.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace palvero::httpd {

// More pieces than this in one Range header are not worth a multipart reply: the whole file
// is sent instead.
inline constexpr size_t kMaxRanges = 10;

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class RangeResult {
  kIgnore,         // no usable byte ranges: serve the whole file
  kUnsatisfiable,  // none of the ranges lies inside the file: 416
  kRanges,         // the satisfiable ranges, in request order
};

// Reads a Range header against a file of `size` bytes. Malformed headers, other units, more
// than kMaxRanges pieces and piece sets larger than the file are ignored.
RangeResult ParseRange(std::string_view header, uint64_t size, std::vector<ByteRange>& out);

}  // namespace palvero::httpd
