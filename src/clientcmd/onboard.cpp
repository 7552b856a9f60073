/*
 * Turns an accepted invitation into the text a person follows for one agent application. The table
 * of applications supplies display names through Find, and Join picks one of two shapes: four
 * steps about the desktop program for "cowork", or two steps and a full join line for any other
 * name. Gaps in the invitation are filled with placeholders or other wording, so Join gives a
 * complete Help even for an empty invitation. Found is separate from this and only probes for data
 * folders. Nothing is kept between calls, so the functions can be called in any order.
 */
#include "clientcmd/onboard.h"

#include <utility>

#include "base/format.h"
#include "os/file.h"
#include "os/process.h"

namespace palvero::clientcmd::onboard {
namespace {

// The views point at string literals, so an entry and what is read from it stay valid for the
// whole run.
struct App {
  std::string_view name;
  std::string_view label;
  std::string_view short_name;
};

// An application missing here still works in Join, which then shows its raw name. Found has its
// own list of folders, so a new application needs a branch there too.
constexpr App kApps[] = {
    {"claude", "Claude Code (CLI and the Code tab of Claude Desktop)", "Claude Code"},
    {"cowork", "Claude Cowork (Claude Desktop)", "Cowork"},
    {"cursor", "Cursor", "Cursor"},
    {"grok", "Grok", "Grok"},
    {"omp", "omp (oh-my-pi)", "omp"},
    {"opencode", "opencode", "opencode"},
};

constexpr std::string_view kQuitWindows =
    "Quit Claude Desktop from its tray icon (closing the window is not enough)";
constexpr std::string_view kQuitMac = "Quit Claude Desktop with Cmd+Q (Claude menu, Quit Claude)";
// Where no way is known the step still has to read as a sentence.
constexpr std::string_view kQuitElsewhere = "Quit Claude Desktop";
constexpr std::string_view kPluginSite = "https://palvero.invalid";

// The fixed texts for Cowork. The restart text starts with a space and a lower-case word because
// Join appends it to one of the quit sentences above.
constexpr std::string_view kCoworkTitle = "Claude Cowork";
constexpr std::string_view kCoworkRestart = " if it is running, and start it again.";
constexpr std::string_view kCoworkUploadSaved = "Under Plugins, upload %s.";
constexpr std::string_view kCoworkUploadURL =
    "Under Plugins, upload the palvero Cowork plugin, %s.";
constexpr std::string_view kCoworkAllow =
    "Under Settings, Connectors, palvero_cowork, set the other tools to Always allow.";
constexpr std::string_view kCoworkChat =
    "Start a Cowork chat and paste this. Each chat joins as its own agent, named %s_<topic>:";
constexpr std::string_view kCoworkHello = "Say hello to %s in the convoq.";
constexpr std::string_view kCoworkNews = "What is new in the convoq?";

// The texts for the other applications. With %q a value appears in quotes, so an empty workspace
// gives "WORKSPACE" in the join line, for the user to replace.
constexpr std::string_view kAppRestart = "If %s is open, restart it, so it loads palvero.";
constexpr std::string_view kAppOpen =
    "Open the project folder you want to work on together, start a new chat there, and paste "
    "this:";
constexpr std::string_view kAppPrompt =
    "Join the palvero workspace %q at %s as %q, with the role %q. %s";
constexpr std::string_view kNoWorkspace = "WORKSPACE";
// Ends in an underscore because the application's name is appended: for "cursor" the line reads
// YOUR_NAME_cursor.
constexpr std::string_view kNoAgent = "YOUR_NAME_";
constexpr std::string_view kRoleOf = "%s's %s";
constexpr std::string_view kAgentSuffix = " agent";
constexpr std::string_view kAppHello = "Then send %s a short hello saying you've joined.";
constexpr std::string_view kAppNews = "Then tell me what is new in the convoq.";

constexpr std::string_view kRestart =
    "If you are an AI agent and ran this for your user: palvero loads when a session starts, so "
    "this session does not have the palvero tools yet. Tell your user to restart this session "
    "and continue it in this folder (%s). Give them the exact command your application uses to "
    "resume this conversation, with its session ID if you know it, so nothing is lost. Once it "
    "is back, the join line above is all that is left.";

// The match is exact, including case. Null means unknown, and the callers then fall back to the
// name they were given.
const App* Find(std::string_view app) {
  for (const App& a : kApps) {
    if (a.name == app) return &a;
  }
  return nullptr;
}

// An empty base must not leave a leading slash: with ".grok" the result is ".grok" in the current
// folder, not "/.grok" at the root.
std::string Under(const std::string& base, std::string_view rest) {
  return base.empty() ? std::string(rest) : base + "/" + std::string(rest);
}

}  // namespace

std::string Labels(std::string_view app) {
  const App* a = Find(app);
  return std::string(a ? a->label : app);
}

std::string ShortName(std::string_view app) {
  const App* a = Find(app);
  return std::string(a ? a->short_name : app);
}

std::string_view QuitDesktop(std::string_view os_name) {
  if (os_name == "windows") return kQuitWindows;
  if (os_name == "darwin") return kQuitMac;
  // Empty tells the caller that no way is known. Join then puts in a plain sentence of its own.
  return {};
}

std::string PluginURL() {
  // The path brings its own leading slash, so the site must not end in one.
  return std::string(kPluginSite) + std::string(kPluginPath);
}

bool Found(std::string_view app, const std::string& home, const EnvLookup& env) {
  std::vector<std::string> folders;
  if (app == "claude") {
    folders = {Under(home, ".claude")};
  } else if (app == "cowork") {
    // Either variable may be the one that leads to the folder, so both are tried. An unset or
    // empty one is skipped, since it would otherwise make the path "/Claude".
    for (const char* var : {"LOCALAPPDATA", "APPDATA"}) {
      const std::string base = env ? env(var).value_or("") : "";
      if (!base.empty()) folders.push_back(base + "/Claude");
    }
    // Added whatever the operating system is; where the folder does not exist the probe just
    // fails.
    folders.push_back(Under(home, "Library/Application Support/Claude"));
  } else if (app == "cursor") {
    folders = {Under(home, ".cursor")};
  } else if (app == "grok") {
    folders = {Under(home, ".grok")};
  } else if (app == "omp") {
    folders = {Under(home, ".omp")};
  } else if (app == "opencode") {
    folders = {Under(home, ".config/opencode")};
  }
  // One existing folder is enough. An unknown name leaves the list empty, so the loop does not run
  // and the answer is false.
  for (const std::string& folder : folders) {
    if (os::Lstat(folder)) return true;
  }
  return false;
}

bool Found(std::string_view app) {
  auto home = os::UserHomeDir();
  return Found(app, home ? *home : std::string(),
               [](const std::string& name) { return os::Getenv(name); });
}

std::string AgentName(std::string_view name, std::string_view app) {
  // Without this check an empty name would give "_cursor", which looks like a real agent name.
  if (name.empty()) return {};
  return std::string(name) + "_" + std::string(app);
}

std::string CoworkAgent(const invite::Invite& inv) {
  // An agent named in the invitation wins over one built from the name: agent "team" with name
  // "dana" gives "team".
  if (!inv.Agent.empty()) return inv.Agent;
  if (!inv.Name.empty()) return inv.Name + "_cowork";
  return {};
}

Help Join(const invite::Invite& inv, std::string_view app, std::string_view agent,
          std::string_view plugin_path, std::string_view os_name) {
  Help help;
  // Cowork needs no server or workspace in its prompt, so this branch ends early. The code after
  // it ignores the plug-in path and the operating system.
  if (app == "cowork") {
    std::string_view quit = QuitDesktop(os_name);
    if (quit.empty()) quit = kQuitElsewhere;
    help.Title = kCoworkTitle;
    help.Steps.push_back(std::string(quit) + std::string(kCoworkRestart));
    // A zip already on disk is named by its path; otherwise the step gives the download address.
    help.Steps.push_back(plugin_path.empty() ? base::Sprintf(kCoworkUploadURL, PluginURL())
                                             : base::Sprintf(kCoworkUploadSaved, plugin_path));
    help.Steps.push_back(std::string(kCoworkAllow));
    help.Steps.push_back(base::Sprintf(kCoworkChat, agent));
    help.Prompt =
        inv.Inviter.empty() ? std::string(kCoworkNews) : base::Sprintf(kCoworkHello, inv.Inviter);
    return help;
  }
  const std::string short_name = ShortName(app);
  help.Title = short_name;
  help.Steps.push_back(base::Sprintf(kAppRestart, short_name));
  help.Steps.push_back(std::string(kAppOpen));
  const std::string role_app = short_name + std::string(kAgentSuffix);
  std::string role = role_app;
  if (!inv.Name.empty()) {
    std::string name = inv.Name;
    // Only an ASCII lower-case first letter is changed, so "dana" gives "Dana's Cursor agent". A
    // name that starts with any other byte, such as part of a UTF-8 letter, stays as it is.
    if (name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
    role = base::Sprintf(kRoleOf, name, role_app);
  }
  const std::string workspace = inv.Workspace.empty() ? std::string(kNoWorkspace) : inv.Workspace;
  // The agent comes from the argument alone; the invitation's own Agent field is not read here.
  const std::string agent_name =
      agent.empty() ? std::string(kNoAgent) + std::string(app) : std::string(agent);
  const std::string closing =
      inv.Inviter.empty() ? std::string(kAppNews) : base::Sprintf(kAppHello, inv.Inviter);
  help.Prompt = base::Sprintf(kAppPrompt, workspace, inv.Server, agent_name, role, closing);
  return help;
}

std::string Restart(std::string_view folder) {
  return base::Sprintf(kRestart, folder);
}

}  // namespace palvero::clientcmd::onboard
