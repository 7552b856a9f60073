#pragma once

// `palvero-client invite accept <invite|join link|->`: turns one invitation into a working
// set-up: reaches the invitation's server (enrolling in its tailnet when the invitation
// carries a key), installs each chosen agent application, binds a project folder when asked,
// fetches the Cowork plug-in for Cowork, and prints what the user still does in each
// application. An invitation on the command line shows in the process list, so "-" (standard
// input) is the form every hint gives.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clientcmd/install.h"
#include "invite/invite.h"

namespace palvero::clientcmd {

inline constexpr std::string_view kInviteUsage =
    "usage: palvero-client invite accept <invite|join link|-> [--app NAME]... [--name NAME] "
    "[--project DIR]";
// The most read of standard input for an invitation, and of a plug-in download.
inline constexpr size_t kInviteInputLimit = 65536;
inline constexpr uint64_t kPluginLimit = 16u << 20;

using EnrollFunc = std::function<base::Result<>(std::stop_token, const std::string& auth_key,
                                                const std::string& control_url,
                                                const std::string& test_server, int out_fd)>;

struct InviteContext {
  InstallContext install;  // the registry, the client and the descriptors
  std::string plugin_url;  // empty: the release site's
  std::string os_name = "linux";
  // Whether an application is on this machine; null: its data folders are looked for.
  std::function<bool(std::string_view app)> found;
  // Enrols with the invitation's key; null: enroll() with no host-name prefix.
  EnrollFunc enroll;
};

base::Result<> runInvite(std::stop_token stop, const std::vector<std::string>& args);
base::Result<> runInviteWith(const InviteContext& ctx, std::stop_token stop,
                             const std::vector<std::string>& args);

// The invitation in the argument ("-": read from `in_fd`), a join link's fragment or the text
// itself, decoded and validated.
base::Result<invite::Invite> decodeInvite(std::string_view arg, int in_fd);

// Fetches the plug-in zip into the home's "Downloads" folder and returns its path, or empty
// with the problem printed. Only over https, or plain http to a loopback address; a body over
// the limit or short of its announced length is refused, and the file appears whole or not
// at all.
std::string downloadPlugin(std::stop_token stop, const std::string& url, const std::string& home,
                           int out_fd);

}  // namespace palvero::clientcmd
