#include "gateway/context_text.h"

#include "base/error.h"

namespace palvero::gateway {
namespace {

std::string_view TrimNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<std::string> canonicalContext(const mirror::State& state, std::string_view workspace,
                                           std::string_view agent, bool stale) {
  std::string overview;
  if (auto read = state.ReadFile("overview.md")) {
    overview = std::move(*read);
  } else if (!base::IsNotExist(read.error())) {
    return std::move(read).error();
  }
  std::string out;
  if (stale) out += std::string(kStaleWarning) + "\n\n";
  out += "[palvero workspace: " + std::string(workspace) + "]\n";
  out += "[palvero agent: " + std::string(agent) + "]\n\n";
  out += "[palvero overview begin]\n[source: overview.md]\n";
  out += std::string(TrimNewlines(overview)) + "\n";
  out += "[palvero overview end]\n";
  return out;
}

std::string noCacheContext() {
  return std::string(kNoCacheWarning) + "\n";
}

}  // namespace palvero::gateway
