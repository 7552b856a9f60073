/*
 * Runs the `tailnet` subcommands of the client. The first word selects the command; enroll parses
 * its flags, obtains a key, proves it with a throwaway node and only then saves it in the client
 * home. Status reads back what was saved and asks each live gateway proxy on loopback about
 * itself, using the stored token. Forget drops the enrolment. The commands share no state in
 * memory, only the files under the client home, and failures travel back as results for the caller
 * to report.
 */
#include "clientcmd/tailnet.h"

#include <utility>

#include "base/flags.h"
#include "base/format.h"
#include "httpc/httpc.h"
#include "os/dir.h"
#include "os/file.h"
#include "os/terminal.h"
#include "tailnet/authkey.h"
#include "tailnet/enrolment.h"
#include "tailnet/node.h"
#include "tailnet/registry.h"
#include "workspace/home.h"
#include "workspace/names.h"

namespace palvero::clientcmd {

namespace {

constexpr std::string_view kEnrollFlagSet = "tailnet enroll";
constexpr std::string_view kHelpAuthKeyFile =
    "file holding the auth key, or - for standard input (default: prompt)";
constexpr std::string_view kHelpControlURL = "control server URL (default Tailscale)";
constexpr std::string_view kHelpHostnamePrefix =
    "gateway node name prefix (default palvero-client-<machine>)";
constexpr std::string_view kHelpTest = "tailnet:// address to dial after enrolment";

constexpr std::string_view kErrUnknown = "unknown tailnet command %q";
constexpr std::string_view kErrNoTerminal =
    "no terminal to paste the auth key into; use --authkey-file <file|->";
constexpr std::string_view kErrTestAddress = "--test: %w";
constexpr std::string_view kErrTestDial = "tailnet test dial failed: %w";
constexpr std::string_view kErrTestStatus = "tailnet test server answered HTTP %d";
constexpr std::string_view kErrProxyStatus = "HTTP %d";

constexpr std::string_view kChecking = "checking the auth key with a throwaway tailnet node\n";
constexpr std::string_view kEnrolled = "enrolled; key and proxy token stored in %s\n";
constexpr std::string_view kReached = "reached %s over the tailnet\n";
constexpr std::string_view kNotEnrolled = "not enrolled; run `palvero-client tailnet enroll`\n";
// An empty control URL in the stored settings means the default control, which is shown by the
// name below.
constexpr std::string_view kEnrolledControl = "enrolled: control %s\n";
constexpr std::string_view kDefaultControl = "Tailscale";
constexpr std::string_view kHostnamePrefix = "hostname prefix: %s\n";
constexpr std::string_view kLastError = "last login error: %s\n";
constexpr std::string_view kNoGateways = "gateways: none\n";
constexpr std::string_view kGateway = "gateway: 127.0.0.1:%d";
constexpr std::string_view kGatewayUnavailable = " (status unavailable: %v)\n";
constexpr std::string_view kGatewayNode = " node %s server %s";
constexpr std::string_view kGatewayConnected = " connected";
constexpr std::string_view kGatewayError = " error: %s";
constexpr std::string_view kForgotten =
    "forgotten; running tailnet nodes disappear when their gateways stop\n";

// A failed write is ignored, so a closed output does not change the result of a command.
void Print(int fd, std::string_view text) {
  (void)os::WriteAll(fd, text);
}

// The key from the option's file or "-", or typed at the console.
base::Result<std::string> KeyFor(const std::string& authkey_file, const TailnetIO& io) {
  if (!authkey_file.empty()) return tailnet::readAuthKey(authkey_file, io.in_fd, io.err_fd);
  // Checked only when no file was given. Without it a run from a script would wait at a prompt
  // that nobody can answer; "-" remains the way to pipe a key in.
  if (!os::Isatty(io.in_fd)) return base::Error(std::string(kErrNoTerminal));
  return tailnet::promptAuthKey(io.in_fd, io.err_fd);
}

// Output that reaches the console once the command ends, also when it fails.
class Buffered {
 public:
  explicit Buffered(int fd) : fd_(fd) {}
  // Printing in the destructor covers each return, including those inside TRY, so lines gathered
  // before an error are still shown. The descriptor is borrowed and stays open.
  ~Buffered() { Print(fd_, text_); }
  void Add(std::string_view text) { text_ += text; }

 private:
  const int fd_;
  std::string text_;
};

}  // namespace

base::Result<> runTailnet(std::stop_token stop, const std::vector<std::string>& args) {
  return runTailnetIn(std::move(stop), args, TailnetIO{});
}

base::Result<> runTailnetIn(std::stop_token stop, const std::vector<std::string>& args,
                            const TailnetIO& io) {
  // Must come before args[0] is read, which an empty list does not have.
  if (args.empty()) return base::Error(std::string(kTailnetUsage));
  const std::string& word = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // Only enrol waits on the network long enough to need the stop token, and only it takes flags,
  // so it alone gets the remaining words.
  if (word == "enroll") return runTailnetEnroll(std::move(stop), rest, io);
  if (word == "status") return runTailnetStatus(io);
  if (word == "forget") return runTailnetForget(io);
  return base::Errorf(kErrUnknown, word);
}

base::Result<> runTailnetEnroll(std::stop_token stop, const std::vector<std::string>& args,
                                const TailnetIO& io) {
  std::string authkey_file, control_url, hostname_prefix, test;
  base::FlagSet flags{std::string(kEnrollFlagSet)};
  flags.String("authkey-file", &authkey_file, "", std::string(kHelpAuthKeyFile));
  flags.String("control-url", &control_url, "", std::string(kHelpControlURL));
  flags.String("hostname-prefix", &hostname_prefix, "", std::string(kHelpHostnamePrefix));
  flags.String("test", &test, "", std::string(kHelpTest));
  // A request for help also arrives as a parse error. It prints the usage without an error message
  // in front, but the error is still returned, so the caller can tell it from a finished
  // enrolment.
  if (auto parsed = flags.Parse(args); !parsed) {
    std::string text;
    if (!base::Is(parsed.error(), base::kErrHelp)) text = parsed.error().message() + "\n";
    text += std::string(kTailnetEnrollUsage) + "\n" + flags.Defaults();
    Print(io.err_fd, text);
    return parsed;
  }
  // Words left after the flags are refused before the key is asked for, so a mistyped command does
  // not first make the user paste a secret.
  if (!flags.Args().empty()) return base::Error(std::string(kTailnetEnrollUsage));
  const std::string key = TRY(KeyFor(authkey_file, io));
  return enroll(std::move(stop), key, control_url, hostname_prefix, test, io.out_fd);
}

// The order keeps a bad key out of the home: the folder is resolved first, so a failure there
// costs no login, then the key is tested, and only a key that passed is saved.
base::Result<> enroll(std::stop_token stop, const std::string& auth_key,
                      const std::string& control_url, const std::string& hostname_prefix,
                      const std::string& test_server, int out_fd) {
  const std::string home = TRY(workspace::ResolveClientHome());
  Print(out_fd, kChecking);
  TRY(validateAuthKey(std::move(stop), auth_key, control_url, test_server, out_fd));
  TRY(tailnet::SaveEnrolment(home, auth_key,
                             {.ControlURL = control_url, .HostnamePrefix = hostname_prefix}));
  // Names the folder only; the key and token themselves must stay out of the output.
  Print(out_fd, base::Sprintf(kEnrolled, tailnet::HomePaths(home).Dir));
  return base::Ok();
}

base::Result<> validateAuthKey(std::stop_token stop, const std::string& auth_key,
                               const std::string& control_url, const std::string& test_server,
                               int out_fd) {
  std::shared_ptr<tailnet::Node> node = tailnet::NewThrowaway(auth_key, control_url);
  // The device leaves the tailnet at once, whatever the outcome.
  struct LogOut {
    // Its own reference to the node, taken before Start, so the node is still there to close when
    // the function returns early because it did not come up.
    std::shared_ptr<tailnet::Node> node;
    ~LogOut() { (void)node->Close(true); }
  } log_out{node};
  node->Start(stop);
  // Start alone does not prove the key; this wait does, for up to 30 seconds. Without a test
  // server it is the whole check.
  TRY(node->Ready(stop, kEnrollUpLimit));
  if (test_server.empty()) return base::Ok();

  auto target = workspace::TailnetTarget(test_server);
  if (!target) return base::Errorf(kErrTestAddress, target.error());
  httpc::Request req{.url = "http://" + *target + "/health"};
  req.timeout = kEnrollTestLimit;
  auto reply = node->HTTPTransport()->Do(req, stop);
  if (!reply) return base::Errorf(kErrTestDial, reply.error());
  // Reaching the server is not enough: any status other than 200 fails the test, and so the
  // enrolment, and nothing is stored.
  if (reply->status != 200) return base::Errorf(kErrTestStatus, reply->status);
  Print(out_fd, base::Sprintf(kReached, test_server));
  return base::Ok();
}

base::Result<> runTailnetStatus(const TailnetIO& io) {
  // Declared before the first step that can fail, so that whatever has been gathered by then is
  // printed on each way out.
  Buffered out(io.out_fd);
  const std::string home = TRY(workspace::ResolveClientHome());
  // Not being enrolled is an answer and not a failure, so the command still succeeds.
  if (!tailnet::Enrolled(home)) {
    out.Add(kNotEnrolled);
    return base::Ok();
  }
  const tailnet::Config config = TRY(tailnet::LoadConfig(home));
  out.Add(base::Sprintf(kEnrolledControl,
                        config.ControlURL.empty() ? kDefaultControl : config.ControlURL));
  if (!config.HostnamePrefix.empty()) {
    out.Add(base::Sprintf(kHostnamePrefix, config.HostnamePrefix));
  }
  if (std::string last = tailnet::LastError(home); !last.empty()) {
    out.Add(base::Sprintf(kLastError, last));
  }

  const tailnet::Paths paths = tailnet::HomePaths(home);
  auto servers = os::ListDir(paths.Proxies);
  // A proxies folder that cannot be listed is reported as having no gateways, and the token is
  // then not needed.
  if (!servers) {
    out.Add(kNoGateways);
    return base::Ok();
  }
  auto token = tailnet::LoadToken(home);
  // An error here ends the command, but the enrolment lines gathered above are still printed when
  // the buffer goes away.
  if (!token) return base::Errorf("read tailnet token: %w", token.error());
  // Each folder name is a key under which gateway entries are looked up. A key whose entries
  // cannot be read is passed over, so the others are still shown.
  for (const std::string& key : os::NamesOf(*servers, os::FileType::kDir, "")) {
    auto live = tailnet::LiveEntries(home, key, tailnet::HeartbeatMaxAge);
    if (!live) continue;
    for (const tailnet::Entry& entry : *live) {
      out.Add(base::Sprintf(kGateway, entry.Port));
      // The proxies are asked one after another, each for at most a second, so three that do not
      // answer delay the output by about three seconds.
      auto status = proxyStatus(entry.Port, *token);
      if (!status) {
        out.Add(base::Sprintf(kGatewayUnavailable, status.error()));
        // One silent gateway does not fail the command. Its text already ends in a newline, so the
        // rest of the loop body is skipped.
        continue;
      }
      out.Add(base::Sprintf(kGatewayNode, status->Node, status->Server));
      if (status->Connected) out.Add(kGatewayConnected);
      if (!status->Error.empty()) out.Add(base::Sprintf(kGatewayError, status->Error));
      out.Add("\n");
    }
  }
  return base::Ok();
}

base::Result<tailnet::ProxyStatus> proxyStatus(int port, const std::string& token) {
  httpc::Client client({.timeout = kProxyStatusLimit});
  httpc::Request req{.url = "http://127.0.0.1:" + std::to_string(port) +
                            std::string(tailnet::kStatusPath)};
  // The proxy is asked with the token stored at enrolment. It goes in a header and not in the URL,
  // and the error texts below do not contain it.
  req.header.Set(tailnet::kTokenHeader, token);
  httpc::Response reply = TRY(client.Do(req));
  // Checked before parsing, so an error page is reported by its status and not as a malformed
  // answer.
  if (reply.status != 200) return base::Errorf(kErrProxyStatus, reply.status);
  return tailnet::ParseProxyStatus(reply.body);
}

base::Result<> runTailnetForget(const TailnetIO& io) {
  const std::string home = TRY(workspace::ResolveClientHome());
  // The message is printed only after this succeeds. Gateways that are already running are not
  // stopped here, which is why the text says their nodes go when they do.
  TRY(tailnet::Forget(home));
  Print(io.out_fd, kForgotten);
  return base::Ok();
}

}  // namespace palvero::clientcmd
