#pragma once

// Whether a conversation's inbox watcher runs, as the status tool reports it. The watcher
// touches a heartbeat file every few seconds; one younger than kHeartbeatMaxAge means it
// runs. Until the watcher is part of this build this reads its heartbeat file directly; the
// watcher's own check then takes its place.

#include <chrono>
#include <string>

namespace palvero::gateway {

inline constexpr std::chrono::seconds kHeartbeatMaxAge{15};

// home/state/<project key>/watch/<sha256 of the conversation ID>.heartbeat
std::string heartbeatPath(const std::string& home, const std::string& project_key,
                          const std::string& conversation_id);

// The project is bound and the conversation's heartbeat is younger than kHeartbeatMaxAge.
bool watcherRunning(const std::string& home, const std::string& root,
                    const std::string& conversation_id);

}  // namespace palvero::gateway
