#include "clientcmd/workspace.h"

#include <chrono>
#include <cstdio>
#include <memory>

#include "base/flags.h"
#include "base/path.h"
#include "clientcmd/tailnet_runtime.h"
#include "gateway/tools.h"
#include "mirror/client.h"
#include "mirror/mirror.h"
#include "os/file.h"
#include "os/process.h"
#include "tailnet/process_node.h"
#include "tailnet/transport.h"
#include "workspace/binding.h"
#include "workspace/conversations.h"
#include "workspace/home.h"
#include "workspace/names.h"
#include "workspace/path_lock.h"

namespace palvero::clientcmd {
namespace {

constexpr std::string_view kErrUnknownWord = "unknown workspace command %q";
constexpr std::string_view kErrClearConversations = "clear conversation assignments: %w";
constexpr std::string_view kHelpServer = "palvero server URL";
constexpr std::string_view kHelpProject = "local project root";
constexpr std::string_view kHelpForce = "confirm project-wide unbinding";
constexpr std::string_view kJoined = "joined workspace %s\nmirror: %s\n";
constexpr std::string_view kStatusBinding = "server: %s\nworkspace: %s\n";
constexpr std::string_view kStatusMirror = "mirror: %s\nsnapshot: %s\n";
constexpr std::string_view kStatusNoMirror = "mirror: unavailable\n";
constexpr std::string_view kInjectFolder = "inject";
// A join only asks for the snapshot; a server that takes longer is not one to bind to.
constexpr std::chrono::seconds kJoinRequestTimeout{3};
constexpr std::chrono::seconds kJoinNodeWait{30};

void Write(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

// Parses the options as every command does: a bad option shows the parser's message and the
// option list on standard error and fails the command.
base::Result<> Parse(base::FlagSet& flags, std::string_view name,
                     const std::vector<std::string>& args) {
  auto parsed = flags.Parse(args);
  if (!parsed) {
    std::string text;
    if (!base::Is(parsed.error(), base::kErrHelp)) text = parsed.error().message() + "\n";
    Write(stderr, text + "Usage of " + std::string(name) + ":\n" + flags.Defaults());
  }
  return parsed;
}

base::Result<std::string> ProjectRoot(std::string project) {
  if (project.empty()) project = TRY(os::WorkingDir());
  return workspace::NormalizeClientPath(project);
}

// Removes the binding under its path lock, the one a join writes it under, so a join that
// runs meanwhile binds the project either before the removal or after it.
base::Result<> RemoveBinding(const std::string& root) {
  const std::string path = workspace::BindingPath(root);
  // Taking the lock would create the folder of a project that was never bound.
  if (!os::Stat(base::DirName(path))) return base::Ok();
  const workspace::PathLock lock = TRY(workspace::AcquirePathLock(path));
  if (auto removed = os::Remove(path); !removed && !base::IsNotExist(removed.error())) {
    return removed;
  }
  return base::Ok();
}

// Removes the project's conversation assignments and the hooks' inject state beside them,
// under the store's path lock, so a gateway that writes the store meanwhile either finishes
// before the removal or writes after it; it never leaves the old file half removed. Nothing
// to remove is no failure; a store whose lock cannot be had is.
base::Result<> ClearConversationState(const std::string& root) {
  auto home = workspace::ResolveClientHome();
  if (!home) return base::Ok();
  auto store = workspace::ConversationStatePath(*home, root);
  if (!store) return base::Ok();
  const std::string folder = base::DirName(*store);
  // Taking the lock would create the folder of a project that never had a conversation.
  if (!os::Stat(folder)) return base::Ok();
  auto lock = workspace::AcquirePathLock(*store);
  if (!lock) return base::Errorf(kErrClearConversations, lock.error());
  (void)os::Remove(*store);
  (void)os::RemoveAll(base::JoinPath(folder, kInjectFolder));
  // Releasing the lock removes its file.
  lock->Release();
  return base::Ok();
}

}  // namespace

base::Result<std::string> joinProject(std::stop_token stop, std::string_view server_url,
                                      const std::string& project_root,
                                      std::string_view workspace_slug) {
  const std::string server = TRY(workspace::ValidateServer(server_url));
  // The gateway refuses a bound server with user information, a query or a fragment, so such
  // a URL is refused here before it is written into the binding (a password among them).
  TRY(gateway::validateServerURL(server));
  const std::string home = TRY(workspace::ResolveClientHome());
  // A tailnet server is reached through a node of this process, stopped again (with its
  // proxy) when the join returns, however it ends.
  std::unique_ptr<tailnetRuntime> runtime;
  if (workspace::IsTailnet(server)) {
    runtime = std::make_unique<tailnetRuntime>(home, project_root);
    if (!TRY(runtime->Ensure(server))) return base::Error(std::string(kErrJoinNotEnrolled));
    if (auto node = tailnet::ProcessNode()) TRY(node->Ready(stop, kJoinNodeWait));
  }
  auto transport = tailnet::ClientFor(home, server, {.Request = kJoinRequestTimeout});
  mirror::HTTPClient api = mirror::NewHTTPClientWithClient(transport, kJoinRequestTimeout);
  const mirror::Manager mirrors = mirror::New(home, api);
  mirror::Refreshed refreshed = mirrors.RefreshIfNeeded(stop, server, workspace_slug);
  // A stale snapshot from an earlier join proves nothing about the server now.
  if (refreshed.error) return *refreshed.error;
  TRY(workspace::WriteBinding(project_root, {server, std::string(workspace_slug)}));
  return refreshed.state.Path;
}

base::Result<> runWorkspace(std::stop_token stop, const std::vector<std::string>& args) {
  if (args.empty()) return base::Error(std::string(kErrWorkspaceNoWord));
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "join") return runWorkspaceJoin(stop, rest);
  if (args[0] == "status") return runWorkspaceStatus(stop, rest);
  if (args[0] == "leave") return runWorkspaceLeave(stop, rest);
  return base::Errorf(kErrUnknownWord, args[0]);
}

base::Result<> runWorkspaceJoin(std::stop_token stop, const std::vector<std::string>& args) {
  std::string server, project;
  constexpr std::string_view kName = "workspace join";
  base::FlagSet flags{std::string(kName)};
  flags.String("server", &server, "", std::string(kHelpServer));
  flags.String("project", &project, "", std::string(kHelpProject));
  TRY(Parse(flags, kName, args));
  if (flags.Args().size() != 1 || server.empty()) {
    return base::Error(std::string(kWorkspaceJoinUsage));
  }
  const std::string workspace_slug = flags.Args()[0];
  const std::string root = TRY(ProjectRoot(project));
  const std::string mirror_path = TRY(joinProject(stop, server, root, workspace_slug));
  Write(stdout, base::Sprintf(kJoined, workspace_slug, mirror_path));
  return base::Ok();
}

base::Result<> runWorkspaceStatus(std::stop_token, const std::vector<std::string>& args) {
  std::string project;
  constexpr std::string_view kName = "workspace status";
  base::FlagSet flags{std::string(kName)};
  flags.String("project", &project, "", std::string(kHelpProject));
  TRY(Parse(flags, kName, args));
  if (!flags.Args().empty()) return base::Error(base::kErrHelp);
  const std::string root = TRY(ProjectRoot(project));
  const workspace::Binding binding = TRY(workspace::ReadBinding(root));
  const std::string home = TRY(workspace::ResolveClientHome());
  // The server URL as shown everywhere else: a password written into it stays off the screen.
  Write(stdout, base::Sprintf(kStatusBinding, workspace::DisplayServerURL(binding.Server),
                              binding.Workspace));
  auto current = mirror::New(home, std::nullopt).Current(binding.Server, binding.Workspace);
  if (current) {
    Write(stdout, base::Sprintf(kStatusMirror, current->Path, current->ID));
  } else {
    Write(stdout, kStatusNoMirror);
  }
  return base::Ok();
}

base::Result<> runWorkspaceLeave(std::stop_token, const std::vector<std::string>& args) {
  std::string project;
  bool force = false;
  constexpr std::string_view kName = "workspace leave";
  base::FlagSet flags{std::string(kName)};
  flags.String("project", &project, "", std::string(kHelpProject));
  flags.Bool("force", &force, false, std::string(kHelpForce));
  TRY(Parse(flags, kName, args));
  if (!force) return base::Error(std::string(kErrLeaveNeedsForce));
  const std::string root = TRY(ProjectRoot(project));
  TRY(RemoveBinding(root));
  TRY(ClearConversationState(root));
  Write(stdout, kLeaveDone);
  return base::Ok();
}

}  // namespace palvero::clientcmd
