/*
 * Keeps the drivers in a map sorted by name and answers lookups from it. The free functions pass
 * their calls to one shared registry, built on first use. The registry owns the drivers, so the
 * pointers it hands out last as long as it does.
 */
#include "drivers/registry.h"

#include "base/format.h"
#include "base/strings.h"
#include "drivers/claude/driver.h"

namespace palvero::drivers {
namespace {

constexpr std::string_view kErrUnknownClient = "unknown client %q (supported: %s)";

}  // namespace

Registry::Registry(std::vector<std::unique_ptr<Driver>> drivers) {
  for (auto& d : drivers) {
    std::string name = d->Name();
    // When two drivers give the same name, the later one replaces the earlier, which is destroyed.
    all_.insert_or_assign(std::move(name), std::move(d));
  }
}

std::vector<std::string> Registry::Names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : all_) out.push_back(name);
  return out;
}

const Driver* Registry::Lookup(std::string_view name) const {
  auto it = all_.find(name);
  return it == all_.end() ? nullptr : it->second.get();
}

base::Result<const Driver*> Registry::lookupClient(std::string_view name) const {
  if (const Driver* d = Lookup(name)) return d;
  return base::Errorf(kErrUnknownClient, name, base::Join(Names(), ", "));
}

const Registry& Builtin() {
  // The application drivers join this list as they are built.
  static const Registry* all = [] {
    std::vector<std::unique_ptr<Driver>> drivers;
    drivers.push_back(claude::New());
    return new Registry(std::move(drivers));
  }();
  return *all;
}

std::vector<std::string> Names() {
  return Builtin().Names();
}

const Driver* Lookup(std::string_view name) {
  return Builtin().Lookup(name);
}

base::Result<const Driver*> lookupClient(std::string_view name) {
  return Builtin().lookupClient(name);
}

}  // namespace palvero::drivers
