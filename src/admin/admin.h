#pragma once

// The admin pages: a person at the server's machine reads and runs every workspace in a
// browser. One page per workspace with its document tree, a document pane and a live
// console of its events; views, forms and actions answer with HTML fragments that htmx swaps
// in. Every change made here is made in the name of the actor "human".
//
// Every reply is built whole in memory before it is sent, so a view that fails half-way
// answers with its error instead of half a page; every reply carries a content security
// policy that lets only our own scripts and styles run; and changes are taken only from our
// own pages (same origin and htmx's request header), never from a form of another site.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "html/markdown.h"
#include "httpd/httpd.h"
#include "tsapi/tsapi.h"

namespace palvero::store {
class Store;
}  // namespace palvero::store

namespace palvero::admin {

// What the admin pages show of the server's tailnet; the zero record when it has none.
struct TailnetStatus {
  bool Enabled = false;
  std::string Name;
  std::string DNSName;
  std::vector<std::string> IPs;
  std::vector<std::string> Tags;
  bool Connected = false;
  std::string Join;  // the address clients join with ("tailnet://name")
  std::vector<std::string> Warnings;
};
using TailnetFunc = std::function<TailnetStatus()>;

// Mints a tailnet auth key with the description; replaceable for tests.
using CreateInviteKeyFunc =
    std::function<base::Result<tsapi::Key>(std::stop_token stop, const std::string& description)>;

// The actor of every change made on these pages.
inline constexpr std::string_view kActor = "human";

struct Options {
  // The base address of the key-minting API.
  std::string TailscaleAPIURL = std::string(tsapi::kDefaultBaseURL);
  // Where the invitation maker finds this machine's addresses; empty: the OS layer's.
  std::function<base::Result<std::vector<std::string>>()> InterfaceAddresses;
  std::function<base::Result<std::string>()> RoutedAddress;
  // Where "this PC's client key" is read from; empty: the client home of this user.
  std::function<base::Result<std::string>()> ClientHome;
  // Whether a key-minting credential is in place; empty: tsapi::HaveCredential.
  std::function<bool()> HaveCredential;
  // The key minting; empty: the credential file and the API at TailscaleAPIURL.
  CreateInviteKeyFunc CreateInviteKey;
  // The comment line that keeps an idle event stream open through proxies.
  std::chrono::milliseconds KeepAlive{25000};
  // Deployment settings of the invitation: the join page, and the install script with the
  // SHA-256 digest its release publishes.
  std::string JoinPageURL = "https://palvero.invalid/join";
  std::string InstallScriptURL = "https://palvero.invalid/install.sh";
  std::string InstallScriptSHA256 =
      "0000000000000000000000000000000000000000000000000000000000000000";
};

class AdminUI {
 public:
  AdminUI(store::Store& store, Options options = {});
  AdminUI(const AdminUI&) = delete;
  AdminUI& operator=(const AdminUI&) = delete;

  // Set once before serving (the server hands over its own status).
  void SetTailnet(TailnetFunc tailnet) { tailnet_ = std::move(tailnet); }

  // "/admin", everything below "/admin/" and "/favicon.ico".
  void ServeHTTP(const httpd::ExchangePtr& ex) const;

  store::Store& store() const { return store_; }
  const html::Markdown& markdown() const { return markdown_; }
  const Options& options() const { return options_; }
  TailnetStatus Tailnet() const { return tailnet_ ? tailnet_() : TailnetStatus{}; }

 private:
  store::Store& store_;
  Options options_;
  html::Markdown markdown_;
  TailnetFunc tailnet_;
};

// The handler the router calls for the admin paths.
httpd::Handler NewHandler(std::shared_ptr<AdminUI> ui);

}  // namespace palvero::admin
