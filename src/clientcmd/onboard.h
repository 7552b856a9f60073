#pragma once

// What a person still does in each agent application once an invitation is accepted: the
// applications' display names, whether one seems to be on this machine, the numbered join
// steps with the text to paste into a chat, the suggested agent names, the advice for an agent
// that ran the invitation itself, and where the Cowork plug-in is downloaded from. No state;
// the only look outside is at folders.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "invite/invite.h"

namespace palvero::clientcmd::onboard {

// The plug-in's path on the release download site; the address is PluginURL().
inline constexpr std::string_view kPluginPath = "/releases/palvero-cowork-plugin.zip";

struct Help {
  std::string Title;
  std::vector<std::string> Steps;  // shown numbered from 1
  std::string Prompt;              // what the user pastes into a chat
};

// The long display name used in lists and headings; the name itself for an unknown one.
std::string Labels(std::string_view app);
// The short name used inside sentences; the name itself for an unknown one.
std::string ShortName(std::string_view app);
// How to quit Claude Desktop on the operating system ("windows", "darwin", ...); empty where it
// does not run.
std::string_view QuitDesktop(std::string_view os_name);
// The download address of the Cowork plug-in zip.
std::string PluginURL();

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
// Whether one of the application's data folders exists (any kind of entry counts), with `home`
// as the base of the folders in the user's home (empty leaves them relative). Unknown names
// give false.
bool Found(std::string_view app, const std::string& home, const EnvLookup& env);
// The same for this user and this process's environment.
bool Found(std::string_view app);

// "<name>_<app>"; empty without a name.
std::string AgentName(std::string_view name, std::string_view app);
// The invitation's agent, else its name followed by "_cowork", else empty.
std::string CoworkAgent(const invite::Invite& inv);
// The join help for the application; `plugin_path` is a plug-in zip saved locally (may be
// empty). `os_name` picks the way to quit Claude Desktop.
Help Join(const invite::Invite& inv, std::string_view app, std::string_view agent,
          std::string_view plugin_path, std::string_view os_name = "linux");
// The advice for an agent that ran the invitation for its user, who must restart the session
// in `folder`.
std::string Restart(std::string_view folder);

}  // namespace palvero::clientcmd::onboard
