#pragma once

// Strict reading of one JSON value from a reply or a file: the first value must be followed by
// nothing but white space, as a server's reply or our own pointer file always is.

#include <string_view>

#include "base/error.h"
#include "mcpsdk/schema.h"

namespace palvero::mirror {

// The first JSON value of the text. A second value behind it is "multiple JSON values"; other
// bytes behind it fail as they would parse.
base::Result<mcpsdk::Json> decodeOne(std::string_view text);

// decodeOne, then the record's table: a key the record does not define is an error.
template <class T>
base::Result<T> decodeStrict(std::string_view text, const mcpsdk::Record<T>& record) {
  mcpsdk::Json value = TRY(decodeOne(text));
  if (!value.is_object()) return base::Errorf("expected object, got %s", mcpsdk::JsonTypeOf(value));
  return record.Decode(value);
}

}  // namespace palvero::mirror
