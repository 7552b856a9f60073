#pragma once

// The invitation: one line of text that names a workspace server, optionally the workspace,
// the invitee's names and, for a server on a tailnet, the auth key that enrols the invitee's
// machine. The auth key is a secret: never log an invitation.

#include <string>
#include <string_view>

#include "base/error.h"

namespace palvero::invite {

inline constexpr std::string_view kPrefix = "palvero-invite:";
inline constexpr size_t maxName = 20;
inline constexpr size_t maxLabel = 80;

struct Invite {
  std::string Server;
  std::string Workspace;
  std::string AuthKey;
  std::string ControlURL;
  std::string Agent;
  std::string Inviter;
  std::string Name;
  std::string Label;

  // Checks every field; makes Server canonical and trims Label.
  base::Result<> Validate();
  friend bool operator==(const Invite&, const Invite&) = default;
};

// The text form of a validated copy: the prefix and unpadded URL-safe base64 of compact JSON.
base::Result<std::string> Encode(const Invite& invite);
// Reads an invitation pasted with any white space in it; the record comes back validated.
base::Result<Invite> Decode(std::string_view text);
// The join page's address with the invitation as its fragment.
std::string Link(std::string_view join_page_url, std::string_view invitation);
// The prompt that asks an agent to install the client and accept the invitation. The install
// script runs only when its SHA-256 digest is the published one.
std::string AgentPrompt(std::string_view invitation, std::string_view install_script_url,
                        std::string_view install_script_sha256);

}  // namespace palvero::invite
