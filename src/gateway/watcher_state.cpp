#include "gateway/watcher_state.h"

#include "base/crypto.h"
#include "base/path.h"
#include "base/time.h"
#include "os/file.h"
#include "workspace/binding.h"
#include "workspace/names.h"

namespace palvero::gateway {

std::string heartbeatPath(const std::string& home, const std::string& project_key,
                          const std::string& conversation_id) {
  return base::JoinPath(home, "state", project_key,
                        base::JoinPath("watch", base::Sha256Hex(conversation_id) + ".heartbeat"));
}

bool watcherRunning(const std::string& home, const std::string& root,
                    const std::string& conversation_id) {
  if (conversation_id.empty() || !workspace::ReadBinding(root)) return false;
  auto key = workspace::ProjectKey(root);
  if (!key) return false;
  auto info = os::Stat(heartbeatPath(home, *key, conversation_id));
  if (!info) return false;
  const base::Duration age = base::Time::Now().Sub(base::Time::FromUnixNanos(info->mtime_ns));
  return age < kHeartbeatMaxAge;
}

}  // namespace palvero::gateway
