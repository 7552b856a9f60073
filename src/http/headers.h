#pragma once

// Header fields as both the server and the client keep them.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palvero::http {

// Header fields with case-insensitive names; the order of values of one name is kept.
class Headers {
 public:
  // The first value of the name, or empty.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value, in the place and spelling of the first field of the name.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Every field in insertion order (names as first written).
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace palvero::http
