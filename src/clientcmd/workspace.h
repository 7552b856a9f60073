#pragma once

// `palvero-client workspace join|status|leave`: a person binds a project folder to a
// workspace from the command line, looks at the binding and the local mirror, and removes the
// binding again. joinProject is also what the install and invitation commands bind with.

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace palvero::clientcmd {

inline constexpr std::string_view kWorkspaceJoinUsage =
    "usage: palvero-client workspace join --server URL [--project PATH] <workspace>";
inline constexpr std::string_view kErrWorkspaceNoWord =
    "workspace command requires create, join, status, or leave";
inline constexpr std::string_view kErrLeaveNeedsForce =
    "workspace leave affects every chat in this checkout; rerun with --force";
inline constexpr std::string_view kErrJoinNotEnrolled =
    "this machine is not enrolled in a tailnet; run `palvero-client tailnet enroll` first";
inline constexpr std::string_view kLeaveDone = "workspace binding removed\n";

// Mirrors the workspace's snapshot from the server (which proves both are there) and only
// then writes the project's binding with the canonical server URL; the snapshot's folder.
base::Result<std::string> joinProject(std::stop_token stop, std::string_view server_url,
                                      const std::string& project_root, std::string_view workspace);

// The arguments after "workspace": "join", "status" or "leave" and their own.
base::Result<> runWorkspace(std::stop_token stop, const std::vector<std::string>& args);
base::Result<> runWorkspaceJoin(std::stop_token stop, const std::vector<std::string>& args);
base::Result<> runWorkspaceStatus(std::stop_token stop, const std::vector<std::string>& args);
base::Result<> runWorkspaceLeave(std::stop_token stop, const std::vector<std::string>& args);

}  // namespace palvero::clientcmd
