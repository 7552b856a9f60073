#include "gateway/context_text.h"

#include "hookengine/context/context.h"
#include "hookengine/context/load.h"

namespace palvero::gateway {

base::Result<std::string> canonicalContext(const mirror::State& state, std::string_view workspace,
                                           std::string_view agent, bool stale) {
  hookengine::Context context = TRY(hookengine::LoadContext(state, workspace, agent));
  context.Stale = stale;
  return hookengine::FormatFull(context);
}

std::string noCacheContext() {
  return hookengine::FormatFull(hookengine::Context{.NoCache = true});
}

}  // namespace palvero::gateway
