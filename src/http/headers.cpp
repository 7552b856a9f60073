/*
 * Keeps header fields in one flat vector and finds them by a linear scan that ignores ASCII case.
 * The order of the vector is the order of the fields, so changes are made in place or at the end.
 */
#include "http/headers.h"

#include <algorithm>

#include "base/strings.h"

namespace palvero::http {

using base::EqualFoldASCII;

std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFoldASCII(n, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (EqualFoldASCII(n, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return EqualFoldASCII(f.first, name); });
}

// With X: 1, Y: 2, x: 3, setting x to 4 leaves X: 4, Y: 2. A name not found is appended as given.
void Headers::Set(std::string_view name, std::string_view value) {
  bool seen = false;
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (!EqualFoldASCII(it->first, name)) {
      ++it;
    } else if (!seen) {
      it->second.assign(value);
      seen = true;
      ++it;
    } else {
      it = fields_.erase(it);
    }
  }
  if (!seen) fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  for (const auto& f : fields_) {
    if (EqualFoldASCII(f.first, name)) {
      // Reuses the first spelling of the name. The return must follow at once, because growing the
      // vector can invalidate the loop's iterators.
      fields_.emplace_back(f.first, std::string(value));
      return;
    }
  }
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFoldASCII(f.first, name); });
}

}  // namespace palvero::http
