#pragma once

// Names shared by every program: workspace and agent slugs, the canonical text of a server
// URL, tailnet addresses, the stable keys that name per-server and per-project folders, and
// the cleaning of project paths that agent applications report.

#include <string>
#include <string_view>

#include "base/error.h"

namespace palvero::workspace {

// Every slug error matches this sentinel.
inline constexpr base::Sentinel ErrInvalidSlug{"invalid slug"};

// The agent name that names the shared files' common folder.
inline constexpr std::string_view kReservedAgentName = "team";

// A slug: 1 to 32 bytes of [a-z0-9_-], starting with a letter or a digit.
bool IsSlug(std::string_view text);
base::Result<> ValidateSlug(std::string_view text);
// A slug that is not the reserved "team".
base::Result<> ValidateAgentSlug(std::string_view text);

// The parts of a URL as written (percent-encoding kept), split by the generic URL syntax:
// [scheme ":"] ["//" [userinfo "@"] host [":" port]] path ["?" query] ["#" fragment].
struct URLParts {
  std::string scheme;
  bool has_authority = false;
  bool has_userinfo = false;
  std::string user;      // before the first ":" of the user information
  std::string userinfo;  // the whole user information, password included
  std::string host;      // without brackets
  bool bracketed = false;
  std::string port;  // empty when none or empty
  std::string path;
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
};
// Splits a URL; refuses characters a URL may not hold, bad escapes, a bad scheme, host or
// port ("parse server URL: ...").
base::Result<URLParts> ParseURL(std::string_view text);

// The canonical text of a server URL: scheme and host lower-cased, default port, fragment and
// trailing "/" of the path dropped, user information and query kept. Any scheme with a host.
base::Result<std::string> canonicalServerURL(std::string_view text);
// canonicalServerURL restricted to the schemes http, https and tailnet.
base::Result<std::string> ValidateServer(std::string_view text);
// The URL for log lines and printed text: without a password, query or fragment, so a
// credential written into a server URL never reaches a log or a screen.
std::string DisplayServerURL(std::string_view text);

// 64 lower-case hex digits: SHA-256 of the text's bytes.
std::string stableKey(std::string_view text);
// The stable key of the canonical URL.
base::Result<std::string> ServerKey(std::string_view server_url);

bool IsTailnet(std::string_view server_url);
// "host:port" of a tailnet URL, the port 7070 when none is given.
base::Result<std::string> TailnetTarget(std::string_view server_url);

// The stable key of a project folder: absolute, cleaned, symbolic links resolved when the
// folder exists. Letter case is kept: the file system tells apart what differs in case.
base::Result<std::string> ProjectKey(std::string_view root);
// Both paths name one project folder.
bool SameProject(std::string_view a, std::string_view b);
// A project path as an agent application reported it, trimmed and cleaned ("." when blank).
std::string NormalizeClientPath(std::string_view path);

}  // namespace palvero::workspace
