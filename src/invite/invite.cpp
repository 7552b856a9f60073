/*
 * Turns an Invite into one line of copyable text and back, and wraps that text in a link or in a
 * prompt for an agent. The text is a prefix followed by base64url of a JSON object. Encode and
 * Decode both run Validate, so the same rules hold on either side, and both walk kFields for the
 * keys. Link and AgentPrompt take the finished text as it is and do not check it.
 */
#include "invite/invite.h"

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "workspace/names.h"

namespace palvero::invite {

namespace {

constexpr std::string_view kErrServer = "server: %w";
constexpr std::string_view kErrWorkspace = "workspace: %w";
constexpr std::string_view kErrAuthKey = "an auth key is only for a tailnet:// server";
constexpr std::string_view kErrControlURL = "a control server URL comes with an auth key";
constexpr std::string_view kErrControlURLForm =
    "control_url: the control server URL must be an absolute http or https URL";
constexpr std::string_view kErrNameLength = "name: at most %d characters, so the app fits after it";
constexpr std::string_view kErrLabelLength = "label: at most %d characters";
constexpr std::string_view kErrPrefix = "not an palvero invite: it starts with palvero-invite:";
constexpr std::string_view kErrDamaged = "the invite is damaged: copy it again in full";

constexpr std::string_view kPromptIntro =
    "Set up palvero on this machine and connect yourself to it with the invite below. In your "
    "current working directory, run this, with APP replaced by your own agent app (claude, "
    "cursor, grok, omp or opencode):";
constexpr std::string_view kPromptOutro =
    "Then tell me exactly what it says to do next, including how to restart and resume this "
    "session.";

// JSON keys in the order of the text form.
struct FieldKey {
  const char* key;
  std::string Invite::*field;
};
constexpr FieldKey kFields[] = {
    {"server", &Invite::Server},   {"workspace", &Invite::Workspace},
    {"authkey", &Invite::AuthKey}, {"control_url", &Invite::ControlURL},
    {"agent", &Invite::Agent},     {"inviter", &Invite::Inviter},
    {"name", &Invite::Name},       {"label", &Invite::Label},
};

// The auth key is sent to the control server: only to a real http(s) address.
bool IsHTTPURL(std::string_view url) {
  // The scheme is tested on the canonical form, and an address that canonicalServerURL refuses
  // gives false.
  auto canonical = workspace::canonicalServerURL(url);
  return canonical && (canonical->starts_with("http://") || canonical->starts_with("https://"));
}

// A word for a POSIX shell, in single quotes.
std::string ShellQuote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote
    // and opens them again: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

base::Result<> Invite::Validate() {
  auto server = workspace::ValidateServer(Server);
  if (!server) return base::Errorf(kErrServer, server.error());
  // The tailnet check below reads this replaced value, so the server has to come first. A later
  // failure leaves the replacement in place.
  Server = *server;
  if (!Workspace.empty()) {
    if (auto v = workspace::ValidateSlug(Workspace); !v) {
      return base::Errorf(kErrWorkspace, v.error());
    }
  }
  if (!AuthKey.empty() && !workspace::IsTailnet(Server)) {
    return base::Error(std::string(kErrAuthKey));
  }
  if (!ControlURL.empty()) {
    // A key that got this far has passed the tailnet check, so a control URL also implies a
    // tailnet server.
    if (AuthKey.empty()) return base::Error(std::string(kErrControlURL));
    if (!IsHTTPURL(ControlURL)) return base::Error(std::string(kErrControlURLForm));
  }
  struct Slug {
    const char* key;
    const std::string& value;
  };
  for (const Slug& s : {Slug{"agent", Agent}, Slug{"inviter", Inviter}, Slug{"name", Name}}) {
    if (s.value.empty()) continue;
    if (auto v = workspace::ValidateAgentSlug(s.value); !v) {
      return base::Errorf("%s: %w", s.key, v.error());
    }
  }
  if (Name.size() > maxName) return base::Errorf(kErrNameLength, static_cast<int>(maxName));
  // Trimmed before counting, so blanks at the ends do not use up the limit. The label is counted
  // in runes, the name above in bytes.
  Label = std::string(base::TrimSpace(Label));
  if (base::RuneCount(Label) > maxLabel) {
    return base::Errorf(kErrLabelLength, static_cast<int>(maxLabel));
  }
  return base::Ok();
}

base::Result<std::string> Encode(const Invite& invite) {
  // Validate rewrites Server and Label, so it works on a copy: the caller's invite stays unchanged
  // and the text carries the cleaned values.
  Invite copy = invite;
  TRY(copy.Validate());
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  for (const FieldKey& f : kFields) {
    const std::string& value = copy.*f.field;
    if (value.empty() && f.field != &Invite::Server) continue;
    json[f.key] = value;
  }
  return std::string(kPrefix) + base::Base64URLEncode(base::json::Write(json));
}

base::Result<Invite> Decode(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // White space is dropped anywhere, so an invite broken over several lines still decodes. A
    // byte that is not valid UTF-8 is kept for the later checks to judge.
    base::DecodedRune d = base::DecodeRune(text, i);
    bool invalid_byte = d.rune == base::kRuneError && d.size == 1;
    if (invalid_byte || !base::IsSpace(d.rune)) compact.append(text.substr(i, d.size));
    i += d.size;
  }
  if (!compact.starts_with(kPrefix)) return base::Error(std::string(kErrPrefix));
  const std::string_view encoded =
      base::TrimRight(std::string_view(compact).substr(kPrefix.size()), "=");

  auto damaged = [] { return base::Error(std::string(kErrDamaged)); };
  auto bytes = base::Base64URLDecode(encoded);
  if (!bytes) return damaged();
  auto json = base::json::Parse(*bytes);
  if (!json || !json->is_object()) return damaged();
  Invite invite;
  for (const FieldKey& f : kFields) {
    auto it = json->find(f.key);
    // An absent key or a null leaves the member empty, and Validate decides whether that is
    // acceptable. Another type, such as a number, counts as damage, while keys outside the table
    // are ignored.
    if (it == json->end() || it->is_null()) continue;
    if (!it->is_string()) return damaged();
    invite.*f.field = it->get<std::string>();
  }
  TRY(invite.Validate());
  return invite;
}

std::string Link(std::string_view join_page_url, std::string_view invitation) {
  // Browsers do not send the part after "#" to the server, so opening the link does not put the
  // invitation into the page request.
  return std::string(join_page_url) + "#" + std::string(invitation);
}

std::string AgentPrompt(std::string_view invitation, std::string_view install_script_url,
                        std::string_view install_script_sha256) {
  // Download to a file, compare its digest, and only then run it.
  std::string command =
      "f=\"$(mktemp)\" && curl -fsSL --proto '=https' -o \"$f\" " + ShellQuote(install_script_url) +
      " && { [ \"$(sha256sum \"$f\" | cut -d ' ' -f 1)\" = " + ShellQuote(install_script_sha256) +
      " ] || { echo 'palvero: the install script does not match its published SHA-256, not "
      "running it' >&2; false; }; } && PALVERO_INSTALL_DIR=\"$HOME/.local/bin\" sh \"$f\" "
      "--app APP --project \"$PWD\" --invite " +
      ShellQuote(invitation);
  return std::string(kPromptIntro) + "\n\n" + command + "\n\n" + std::string(kPromptOutro);
}

}  // namespace palvero::invite
