#include "command/command.h"

#include "base/format.h"

namespace palvero::command {

CommandFunc Unavailable(const std::string& name) {
  return [name](std::stop_token, const std::vector<std::string>&) -> base::Result<> {
    return base::Errorf("%s: not available in this build", name);
  };
}

}  // namespace palvero::command
