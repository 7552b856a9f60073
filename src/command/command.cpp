#include "command/command.h"

#include <memory>
#include <utility>

#include "base/format.h"

namespace palvero::command {

base::Error WithExitCode(base::Error err, int code) {
  return std::move(err).WithDetail(std::make_shared<const ExitCode>(code));
}

CommandFunc Unavailable(const std::string& name) {
  return [name](std::stop_token, const std::vector<std::string>&) -> base::Result<> {
    return base::Errorf("%s: not available in this build", name);
  };
}

}  // namespace palvero::command
