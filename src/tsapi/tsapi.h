#pragma once

// Minting device auth keys through the coordination service's HTTP API, for invitations to a
// workspace served on a tailnet: an OAuth client credential that the server's user keeps in
// a small text file buys an access token (the client-credentials exchange), which creates one
// key. Nothing here logs, and the secret goes only to a base address that is https, or
// plain http on this machine's loopback (a local fake, say).
//
//   auto api = TRY(tsapi::NewClient(base_url));
//   auto credential = TRY(tsapi::LoadCredential());
//   auto key = TRY(api.CreateKey(credential, stop, {.Tag = "tag:palvero-client", ...}));

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "httpc/httpc.h"

namespace palvero::tsapi {

// The public API's base address; a deployment may set another.
inline constexpr std::string_view kDefaultBaseURL = "https://api.tailscale.com";

// There is no credential file.
inline constexpr base::Sentinel ErrNoCredential("no Tailscale OAuth credential");

// An OAuth client: its ID and its secret.
struct Credential {
  std::string ID;
  std::string Secret;
};

struct KeyOptions {
  std::string Tag;  // the one tag of the devices that join with the key
  bool Reusable = false;
  bool Ephemeral = false;
  bool Preauthorized = false;
  base::Duration Expiry{0};  // sent in whole seconds
  std::string Description;   // free text, cleaned before it is sent (CleanDescription)
};

struct Key {
  std::string ID;
  std::string Key;  // the auth key: a secret
  base::Time Expires;
};

// The user's configuration folder + "/palvero/tailscale-oauth.txt": $XDG_CONFIG_HOME, or
// ~/.config without it.
base::Result<std::string> CredentialPath();
// The credential file: UTF-8, an optional byte-order mark, two non-empty lines (the ID, then
// the secret) with blank lines and white space around them ignored. Errors: ErrNoCredential
// without a file, the read error, "<path> must hold two lines, ...".
base::Result<Credential> LoadCredential();
bool HaveCredential();

// The description as keys may carry it: each run of characters other than letters, digits,
// space, "_" and "-" one space, trimmed, at most 50 characters.
std::string CleanDescription(std::string_view description);

class Client {
 public:
  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;

  const std::string& BaseURL() const { return base_url_; }

  // A fresh auth key; calls may run at once. Errors: "Tailscale OAuth token: ..." for the exchange,
  // "Tailscale API, creating a key: ..." for the key (the reply's status line and the API's
  // message, say).
  base::Result<Key> CreateKey(const Credential& credential, std::stop_token stop,
                              const KeyOptions& options);

 private:
  friend base::Result<Client> NewClient(std::string_view base_url);
  Client(std::string base_url);

  base::Result<std::string> token(const Credential& credential, std::stop_token stop);

  std::string base_url_;
  std::unique_ptr<httpc::Client> http_;
};

// A client of the API at the base address (no trailing "/" needed). Refused unless the
// address is https, or http to a loopback address: the credential's secret goes there.
base::Result<Client> NewClient(std::string_view base_url = kDefaultBaseURL);

}  // namespace palvero::tsapi
