#include "clientcmd/hook.h"

#include <iostream>

#include "base/format.h"
#include "base/strings.h"

namespace palvero::clientcmd {

void UnsyncStandardStreams() {
  std::ios::sync_with_stdio(false);
}

base::Result<> runHook(std::stop_token stop, const std::vector<std::string>& args) {
  UnsyncStandardStreams();
  return runHookWith(drivers::Builtin(), std::move(stop), args, std::cin, std::cout);
}

base::Result<> runHookWith(const drivers::Registry& registry, std::stop_token stop,
                           const std::vector<std::string>& args, std::istream& in,
                           std::ostream& out) {
  const drivers::Driver* driver = args.empty() ? nullptr : registry.Lookup(args[0]);
  if (!driver) return base::Errorf(kHookUsage, base::Join(registry.Names(), "|"));
  return driver->RunHook(std::move(stop), std::vector<std::string>(args.begin() + 1, args.end()),
                         in, out);
}

}  // namespace palvero::clientcmd
