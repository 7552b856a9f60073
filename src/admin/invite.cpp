/*
 * Builds the invite an admin hands to someone joining a workspace, and the form it is made from.
 * inviteForm fills an empty form with defaults; makeInvite reads the posted form, settles where
 * the auth key comes from, and encodes the result. Both work on one InviteData record, filled by
 * the same helpers for servers, agent names and key choices, so the page shows the same options
 * before and after a post. An error is stored in the record and rendered with it, and the invite
 * text, link and prompt are made only while that error is empty.
 */
#include "invite/invite.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "admin/handlers.h"
#include "base/format.h"
#include "base/strings.h"
#include "http/host.h"
#include "os/net.h"
#include "store/store.h"
#include "tailnet/enrolment.h"
#include "workspace/home.h"
#include "workspace/names.h"

namespace palvero::admin {
namespace {

constexpr std::string_view kKeyTag = "tag:palvero-client";
// 24 * 90 is 2160 hours, so a minted key expires 90 days after it is made.
constexpr auto kKeyValidity = std::chrono::hours(24 * 90);
// A documentation address: the route towards it names the address others reach us at, and
// nothing is ever sent there.
constexpr std::string_view kRouteProbe = "192.0.2.1";
constexpr int kRouteProbePort = 9;

constexpr std::string_view kErrNewKey =
    "a new key is made only on an admin page opened on this PC, with the Tailscale credential in "
    "place";
constexpr std::string_view kErrHeadscale =
    "new keys come from the Tailscale API; for Headscale, paste a key";
constexpr std::string_view kErrLocalKey =
    "this PC's client key is offered only on an admin page opened on this PC, with the client "
    "enrolled";
// The three %s are filled by createKey in this order: the key's ID, the person's name, the expiry
// date. The note carries the ID and not the key itself.
constexpr std::string_view kKeyNote =
    "A new key, %s, was made for %s; it works until %s. To cut them off, revoke it in the "
    "Tailscale admin console under Settings, Keys. After it expires, send them a new invite.";

bool PrivateIPv4(std::string_view ip) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  if (std::sscanf(std::string(ip).c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) {
    return false;
  }
  // %u takes numbers of any size, so the octet range needs its own check.
  if (a > 255 || b > 255 || c > 255 || d > 255) return false;
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

// The port of a Host header; empty when it has none.
std::string HostPort(std::string_view host) {
  // An IPv6 host has colons of its own, so the port is looked for only after the closing bracket:
  // "[::1]:8080" gives "8080", "[::1]" gives an empty string.
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos || close + 1 >= host.size() || host[close + 1] != ':') {
      return {};
    }
    return std::string(host.substr(close + 2));
  }
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return {};
  return std::string(host.substr(colon + 1));
}

// "18 March 2027" in the server's local time.
std::string LongDate(base::Time t) {
  static constexpr std::string_view kMonths[] = {"January",   "February", "March",    "April",
                                                 "May",       "June",     "July",     "August",
                                                 "September", "October",  "November", "December"};
  base::Time local = t.Local();
  std::string month = base::FormatLayout(local, "01");
  // The month goes through its number to index kMonths: "03" becomes 3 and picks entry 2, "March".
  // The names therefore do not depend on the process locale.
  int m = std::stoi(month);
  // The trip through stoi drops the day's leading zero, so "05" is written as "5".
  return std::to_string(std::stoi(base::FormatLayout(local, "02"))) + " " +
         std::string(kMonths[(m - 1) % 12]) + " " + base::FormatLayout(local, "2006");
}

// A key and the control server it belongs to. An empty control means that no other server was
// named.
struct ClientKey {
  std::string key;
  std::string control;
};

// Reads the key of the client enrolled on this PC. A control URL passed in wins; the saved one is
// read only when none was given and a key was found. Failures are not reported: without a home or
// a readable key, the key stays empty, and callers take that as "not available".
ClientKey localClientKey(const AdminUI& ui, std::string_view control) {
  ClientKey out{"", std::string(control)};
  auto home = ui.options().ClientHome ? ui.options().ClientHome() : workspace::ResolveClientHome();
  if (!home) return out;
  if (auto key = tailnet::LoadAuthKey(*home)) out.key = *key;
  if (out.control.empty() && !out.key.empty()) {
    if (auto config = tailnet::LoadConfig(*home)) out.control = config->ControlURL;
  }
  return out;
}

// Decides which key sources this request may use. Both the new and the local key need a loopback
// peer address, taken from the connection and not from the Host header. makeInvite runs this again
// on each post, so the posted keysource alone does not open either source.
void keyChoices(const AdminUI& ui, const httpd::Request& req, InviteData& d) {
  d.Local = http::IsLoopbackHost(http::HostOf(req.remote_addr));
  const bool credential =
      ui.options().HaveCredential ? ui.options().HaveCredential() : tsapi::HaveCredential();
  d.NewKey = d.Local && credential;
  d.LocalKey = d.Local && !localClientKey(ui, "").key.empty();
  if (auto path = tsapi::CredentialPath()) d.CredentialFile = *path;
}

// Mints a key through the Tailscale API when the options supply no function for it. TRY returns
// the first failure to the caller, so a missing credential ends this before any key is asked for.
base::Result<tsapi::Key> defaultCreateInviteKey(const AdminUI& ui, std::stop_token stop,
                                                const std::string& description) {
  tsapi::Credential credential = TRY(tsapi::LoadCredential());
  tsapi::Client api = TRY(tsapi::NewClient(ui.options().TailscaleAPIURL));
  // Reusable lets one invite enrol more than one machine, ephemeral lets the tailnet drop those
  // machines once they go offline, and preauthorized skips device approval.
  return api.CreateKey(credential, stop,
                       {.Tag = std::string(kKeyTag),
                        .Reusable = true,
                        .Ephemeral = true,
                        .Preauthorized = true,
                        .Expiry = kKeyValidity,
                        .Description = description});
}

// Puts a new key into inv and its note into d. Both refusals come before the minting call, so a
// refused request leaves no key behind; on failure neither inv nor d is changed.
base::Result<> createKey(Ctx& c, InviteData& d, invite::Invite& inv) {
  if (!d.NewKey) return base::Error(std::string(kErrNewKey));
  if (!inv.ControlURL.empty()) return base::Error(std::string(kErrHeadscale));
  const std::string who = inv.Name.empty() ? "someone" : inv.Name;
  const std::string description = "palvero invite " + who + " " + c.ws;
  const CreateInviteKeyFunc& mint = c.ui.options().CreateInviteKey;
  tsapi::Key key = TRY(mint ? mint(c.ex->stop_token(), description)
                            : defaultCreateInviteKey(c.ui, c.ex->stop_token(), description));
  inv.AuthKey = key.Key;
  d.KeyNote = base::Sprintf(kKeyNote, key.ID, who, LongDate(key.Expires));
  return base::Ok();
}

}  // namespace

// A failed listing gives an empty list, so the invite page still renders, just without agent
// names.
std::vector<std::string> rosterNames(store::Store& store, std::string_view workspace) {
  std::vector<std::string> names;
  if (auto agents = store.agents().ListAgents(workspace)) {
    for (const store::AgentRecord& a : *agents) names.push_back(a.Name);
  }
  return names;
}

std::vector<std::string> inviteServers(const AdminUI& ui, const httpd::Request& req) {
  std::vector<std::string> out;
  if (TailnetStatus tn = ui.Tailnet(); tn.Enabled && !tn.Join.empty()) out.push_back(tn.Join);
  const std::string port = HostPort(req.host);
  // LAN URLs reuse the port the browser came in on; without one, only the tailnet entry can be
  // offered.
  if (port.empty()) return out;
  const Options& o = ui.options();
  auto routed = o.RoutedAddress ? o.RoutedAddress()
                                : os::RoutedIPv4Address(std::string(kRouteProbe), kRouteProbePort);
  auto addresses = o.InterfaceAddresses ? o.InterfaceAddresses() : os::InterfaceIPv4Addresses();
  if (!addresses) return out;
  std::vector<std::string> lan;
  for (const std::string& ip : *addresses) {
    if (!PrivateIPv4(ip)) continue;
    std::string url = "http://" + ip + ":" + port;
    if (std::find(lan.begin(), lan.end(), url) != lan.end()) continue;
    if (routed && ip == *routed) {
      lan.insert(lan.begin(), url);
    } else {
      lan.push_back(url);
    }
  }
  out.insert(out.end(), lan.begin(), lan.end());
  return out;
}

// The first server is preselected, and Tailnet is derived from it, so Server must be set before
// IsTailnet is asked. The key source falls back from new to local to pasted, by what keyChoices
// allows.
InviteData inviteForm(Ctx& c) {
  InviteData d;
  d.Workspace = c.ws;
  d.Servers = inviteServers(c.ui, c.ex->request());
  d.Agents = rosterNames(c.store, c.ws);
  d.Label = "the " + c.ws + " convoq";
  if (!d.Servers.empty()) d.Server = d.Servers.front();
  d.Tailnet = workspace::IsTailnet(d.Server);
  keyChoices(c.ui, c.ex->request(), d);
  d.KeySource = d.NewKey ? "new" : d.LocalKey ? "local" : "paste";
  return d;
}

void makeInvite(Ctx& c, html::Builder& b) {
  auto field = [&](std::string_view name) {
    return std::string(base::TrimASCII(c.form.Get(name)));
  };
  InviteData d;
  d.Workspace = c.ws;
  d.Servers = inviteServers(c.ui, c.ex->request());
  d.Agents = rosterNames(c.store, c.ws);
  d.Server = field("server");
  d.Control = field("control_url");
  d.Agent = field("agent");
  d.Inviter = field("inviter");
  d.Name = field("name");
  d.Label = field("label");
  d.KeySource = field("keysource");
  d.Tailnet = workspace::IsTailnet(d.Server);
  keyChoices(c.ui, c.ex->request(), d);

  invite::Invite inv{d.Server, c.ws,      field("authkey"), d.Control,
                     d.Agent,  d.Inviter, d.Name,           d.Label};
  // A pasted key wins over whatever source was selected, so nothing is minted or read from this PC
  // when one is given.
  if (!inv.AuthKey.empty()) d.KeySource = "paste";
  // A control URL without a key would read as a bad form; with "new" the useful answer is
  // that new keys come only for Tailscale's own control server.
  if (d.Tailnet && d.KeySource == "new" && !inv.ControlURL.empty()) {
    d.Error = std::string(kErrHeadscale);
  } else if (auto valid = inv.Validate(); !valid) {
    d.Error = valid.error().message();
  } else if (d.Tailnet) {
    if (d.KeySource == "new") {
      if (auto made = createKey(c, d, inv); !made) d.Error = made.error().message();
    } else if (d.KeySource == "local") {
      if (d.LocalKey) {
        // A control URL from the form is kept; an empty one is filled from the client's saved
        // configuration, so that the key and its server match.
        ClientKey key = localClientKey(c.ui, inv.ControlURL);
        inv.AuthKey = key.key;
        inv.ControlURL = key.control;
      } else {
        d.Error = std::string(kErrLocalKey);
      }
    }
  }
  // Reached with an empty error only if validation and the key step both succeeded.
  if (d.Error.empty()) {
    if (auto text = invite::Encode(inv); !text) {
      d.Error = text.error().message();
    } else {
      d.Invite = *text;
      d.Link = invite::Link(c.ui.options().JoinPageURL, *text);
      d.Prompt = invite::AgentPrompt(*text, c.ui.options().InstallScriptURL,
                                     c.ui.options().InstallScriptSHA256);
    }
  }
  RenderInvite(b, d);
}

}  // namespace palvero::admin
