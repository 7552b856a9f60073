#pragma once

// The drivers by application name. The registry is made once, when the program starts, and
// never changes, so it may be read from any thread.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "drivers/driver.h"

namespace palvero::drivers {

class Registry {
 public:
  explicit Registry(std::vector<std::unique_ptr<Driver>> drivers);
  // The application names in ascending byte order: the order of every list of applications
  // the system prints or walks.
  std::vector<std::string> Names() const;
  // The driver registered under exactly that name (case matters, no trimming), or null.
  const Driver* Lookup(std::string_view name) const;
  // Lookup for the command line: "unknown client %q (supported: %s)" for a name it lacks.
  base::Result<const Driver*> lookupClient(std::string_view name) const;

 private:
  std::map<std::string, std::unique_ptr<Driver>, std::less<>> all_;
};

// The program's registry.
const Registry& Builtin();
std::vector<std::string> Names();
const Driver* Lookup(std::string_view name);
base::Result<const Driver*> lookupClient(std::string_view name);

}  // namespace palvero::drivers
