/*
 * Accepts an invite on the command line and gets this machine working with the server it names.
 * runInviteWith drives the whole run: it parses the flags, decodes the invite, settles which agent
 * apps to connect, makes sure the server can be used, installs each app, optionally binds a
 * project folder, and prints the next steps. Checks that need no network come first, so a bad
 * argument ends the run before anything is enrolled or installed. From the install loop on, the
 * lists of installed and failed apps decide which later stages run and what is returned.
 * InviteContext carries the descriptors and the replaceable hooks.
 */
#include "clientcmd/invite_accept.h"

#include <chrono>
#include <utility>

#include "base/flags.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "clientcmd/onboard.h"
#include "clientcmd/tailnet.h"
#include "clientcmd/workspace.h"
#include "http/escape.h"
#include "http/status.h"
#include "httpc/httpc.h"
#include "os/file.h"
#include "os/process.h"
#include "tailnet/enrolment.h"
#include "workspace/atomic_file.h"
#include "workspace/home.h"
#include "workspace/names.h"

namespace palvero::clientcmd {
namespace {

constexpr std::string_view kHelpApp =
    "agent app to connect: %s (repeatable; default: the apps found)";
constexpr std::string_view kHelpName =
    "your name; agents are suggested as <name>_<app> (default: the invite's)";
constexpr std::string_view kHelpProject = "project folder to bind to the invite's workspace";

constexpr std::string_view kErrNoApp =
    "no agent app found on this machine; name yours with --app (%s)";
constexpr std::string_view kErrUnknownApp = "unknown agent app %q; one of %s";
constexpr std::string_view kErrJoinTailnet = "joining the tailnet: %w";
constexpr std::string_view kErrReaching = "reaching %s: %w";
constexpr std::string_view kErrNotServer = "%s answered %s; is it an palvero server?";
constexpr std::string_view kErrNoKey =
    "the invite has no tailnet key and this machine is not enrolled; ask for an invite with a key";
constexpr std::string_view kErrBinding = "binding %s to workspace %s: %w";
constexpr std::string_view kErrNotInstalled = "not installed: %s";
// Goes into the list of failures in place of an app name when cowork itself was installed but its
// wake-ups were not ready.
constexpr std::string_view kWakesFailure = "Cowork wake-ups";

constexpr std::string_view kReached = "reached %s\n";
constexpr std::string_view kHeading = "\n== %s\n";
constexpr std::string_view kNotInstalled = "not installed: %v\n";
constexpr std::string_view kBound = "\n%s is bound to workspace %s (mirror: %s)\n";
constexpr std::string_view kNext = "\nNext, for %s:\n";
constexpr std::string_view kStep = "  %d. %s\n";
constexpr std::string_view kPrompt = "     %s\n";
constexpr std::string_view kRestart = "\n%s\n";

constexpr std::string_view kPluginFailed = "could not download the Cowork plugin: %v\n";
constexpr std::string_view kPluginSaved = "saved the Cowork plugin to %s\n";
constexpr std::string_view kPluginNotSaved = "could not save the Cowork plugin to %s\n";
constexpr std::string_view kPluginInsecure =
    "%s is not an https address; the plugin is fetched only over https";
// This text and the next are causes placed inside kPluginFailed, so they read as the end of that
// sentence.
constexpr std::string_view kPluginTooLarge = "it is larger than %d bytes";
constexpr std::string_view kPluginShort = "received %d of the %d bytes announced";
constexpr std::string_view kPluginFile = "palvero-cowork-plugin.zip";

constexpr std::chrono::seconds kHealthDeadline{10};
constexpr std::chrono::seconds kPluginDeadline{60};

// Write errors are dropped on purpose: output that cannot be shown does not change the result of
// the command.
void Print(int fd, std::string_view text) {
  (void)os::WriteAll(fd, text);
}

// Gives "404 Not Found" for 404, and the bare number for a status that has no known reason phrase.
std::string StatusText(int status) {
  std::string text = std::to_string(status);
  if (std::string_view reason = http::ReasonPhrase(status); !reason.empty()) {
    text += " " + std::string(reason);
  }
  return text;
}

// The host of an absolute URL, without user information, port or brackets.
std::string HostOf(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return {};
  std::string_view rest = url.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // A bracketed address holds colons of its own, so it must be handled before the cut at ':'
  // below. A missing closing bracket gives an empty host, which IsLoopbackHost refuses.
  if (rest.starts_with("[")) {
    size_t end = rest.find(']');
    return end == std::string_view::npos ? std::string() : std::string(rest.substr(1, end - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// A plug-in is run by Claude Desktop: it comes over https only (plain http to this machine
// serves tests and local demos).
base::Result<> CheckPluginURL(const std::string& url) {
  const std::string lower = base::ToLowerASCII(url);
  if (lower.starts_with("https://")) return base::Ok();
  if (lower.starts_with("http://") && IsLoopbackHost(HostOf(lower))) return base::Ok();
  return base::Errorf(kPluginInsecure, httpc::RedactURL(url));
}

// The file name the address ends in, or the plug-in's usual name where that is no plain name.
std::string PluginFileName(std::string_view url) {
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  // The query and fragment are already gone, so ".../a/plug.zip?v=2" gives "plug.zip". An address
  // ending in '/' leaves an empty name and takes the default. A backslash is refused because
  // Windows treats it as a path separator, and the name is joined to a folder later.
  std::string_view last = path.substr(path.rfind('/') + 1);
  if (last.empty() || last == "." || last == ".." || last.find('\\') != std::string_view::npos) {
    return std::string(kPluginFile);
  }
  return std::string(last);
}

// Three cases, tried in order: an invite with a key enrols this machine, a server outside the
// tailnet must answer its health check, and a tailnet server without a key needs an enrolment that
// already exists.
base::Result<> reachServer(const InviteContext& ctx, std::stop_token stop,
                           const invite::Invite& inv) {
  const int out = ctx.install.out_fd;
  if (!inv.AuthKey.empty()) {
    // A hook in the context replaces the real enrolment. Success ends the function here, with no
    // health request afterwards.
    auto enrolled = ctx.enroll ? ctx.enroll(stop, inv.AuthKey, inv.ControlURL, inv.Server, out)
                               : enroll(stop, inv.AuthKey, inv.ControlURL, "", inv.Server, out);
    if (!enrolled) return base::Errorf(kErrJoinTailnet, enrolled.error());
    return base::Ok();
  }
  if (!workspace::IsTailnet(inv.Server)) {
    std::string base_url = inv.Server;
    while (base_url.ends_with("/")) base_url.pop_back();
    httpc::Client client({.timeout = kHealthDeadline});
    httpc::Request req{.url = base_url + "/health"};
    // The answer's status is all that counts.
    req.on_body = [](const httpc::Response&, std::string_view) { return true; };
    auto reply = client.Do(req, stop);
    if (!reply) return base::Errorf(kErrReaching, inv.Server, reply.error());
    if (reply->status != 200)
      return base::Errorf(kErrNotServer, inv.Server, StatusText(reply->status));
    Print(out, base::Sprintf(kReached, inv.Server));
    return base::Ok();
  }
  const std::string home = TRY(workspace::ResolveClientHome());
  if (!tailnet::Enrolled(home)) return base::Error(std::string(kErrNoKey));
  return base::Ok();
}

}  // namespace

// Takes a bare invite, a link carrying the invite in its fragment, or "-" to read either from
// in_fd.
base::Result<invite::Invite> decodeInvite(std::string_view arg, int in_fd) {
  std::string text(arg);
  if (arg == "-") text = TRY(os::ReadAtMost(in_fd, kInviteInputLimit, "standard input"));
  std::string_view trimmed = base::TrimSpace(text);
  // A '#' marks a link only if "://" comes before it; otherwise the whole text is decoded as it
  // stands. The fragment is percent-decoded first, since a link may have escaped some of its
  // characters.
  if (size_t hash = trimmed.find('#');
      hash != std::string_view::npos &&
      trimmed.substr(0, hash).find("://") != std::string_view::npos) {
    const std::string fragment = TRY(http::PathUnescape(trimmed.substr(hash + 1)));
    return invite::Decode(fragment);
  }
  return invite::Decode(trimmed);
}

// Returns the path of the saved file, or an empty string on failure. No failure here stops the
// caller: the reason is printed and the run goes on without the file.
std::string downloadPlugin(std::stop_token stop, const std::string& url, const std::string& home,
                           int out_fd) {
  // The caller passes an empty home when the user's folder could not be found; the download is
  // then skipped without a message.
  if (home.empty()) return {};
  if (auto allowed = CheckPluginURL(url); !allowed) {
    Print(out_fd, base::Sprintf(kPluginFailed, allowed.error()));
    return {};
  }
  httpc::Client client({.timeout = kPluginDeadline});
  httpc::Request req{.url = url};
  std::string body;
  bool too_large = false;
  // The callback writes to body and too_large by reference, so both are declared before the
  // request and outlive client.Do.
  req.on_body = [&](const httpc::Response& head, std::string_view chunk) {
    // A declared length over the limit is refused before its bytes come.
    if (head.status == 200) {
      const std::string declared = head.header.Get("Content-Length");
      uint64_t length = 0;
      if (!declared.empty() && (!base::ParseUint(declared, length) || length > kPluginLimit)) {
        too_large = true;
      }
    }
    // Counts the bytes that really arrive, which also covers replies that declare no length. The
    // test comes before the append, so body never grows past kPluginLimit; a body of exactly that
    // size is accepted.
    if (body.size() + chunk.size() > kPluginLimit) too_large = true;
    if (too_large) return false;
    body.append(chunk);
    return true;
  };
  auto reply = client.Do(req, stop);
  // Checked before the reply because the callback stopped the transfer itself; the size is the
  // cause to report, whatever client.Do returned for the halted request.
  if (too_large) {
    Print(out_fd, base::Sprintf(kPluginFailed, base::Sprintf(kPluginTooLarge,
                                                             static_cast<int64_t>(kPluginLimit))));
    return {};
  }
  if (!reply) {
    Print(out_fd, base::Sprintf(kPluginFailed, reply.error()));
    return {};
  }
  if (reply->status != 200) {
    Print(out_fd, base::Sprintf(kPluginFailed, StatusText(reply->status)));
    return {};
  }
  // libcurl reports a connection dropped early as an error; a reply that stops short of its
  // own length without one is refused all the same.
  if (const std::string declared = reply->header.Get("Content-Length"); !declared.empty()) {
    uint64_t want = 0;
    // The sizes must match exactly: 900 bytes received of 1000 declared are discarded and nothing
    // is written. A reply without Content-Length skips this test.
    if (!base::ParseUint(declared, want) || want != body.size()) {
      Print(out_fd, base::Sprintf(
                        kPluginFailed,
                        base::Sprintf(kPluginShort, static_cast<int64_t>(body.size()), declared)));
      return {};
    }
  }
  const std::string path = base::JoinPath(home, "Downloads", PluginFileName(url));
  // The temporary file is renamed into place once whole, so no cut-off zip is ever there.
  if (auto saved = workspace::AtomicWriteFile(path, body, 0644, 0755); !saved) {
    Print(out_fd, base::Sprintf(kPluginNotSaved, path));
    return {};
  }
  Print(out_fd, base::Sprintf(kPluginSaved, path));
  return path;
}

base::Result<> runInvite(std::stop_token stop, const std::vector<std::string>& args) {
  return runInviteWith(InviteContext{}, std::move(stop), args);
}

base::Result<> runInviteWith(const InviteContext& ctx, std::stop_token stop,
                             const std::vector<std::string>& args) {
  const int out = ctx.install.out_fd;
  // The registry in use sets both the names offered in the help and errors and the apps that --app
  // may name.
  const drivers::Registry& registry =
      ctx.install.registry ? *ctx.install.registry : drivers::Builtin();
  const std::vector<std::string> names = registry.Names();
  const std::string listed = base::Join(names, ", ");
  const base::Error usage{std::string(kInviteUsage)};
  if (args.empty() || args[0] != "accept") return usage;
  // The invite must come straight after "accept", before the flags. A lone "-" has one dash, so it
  // still passes as the request to read standard input.
  if (args.size() < 2 || args[1].starts_with("--")) return usage;

  std::vector<std::string> apps;
  std::string name, project;
  base::FlagSet flags("invite accept");
  flags.Func("app", base::Sprintf(kHelpApp, listed), [&](std::string_view v) -> base::Result<> {
    apps.emplace_back(v);
    return base::Ok();
  });
  flags.String("name", &name, "", std::string(kHelpName));
  flags.String("project", &project, "", std::string(kHelpProject));
  if (auto parsed = flags.Parse(std::vector<std::string>(args.begin() + 2, args.end())); !parsed) {
    std::string text;
    // A request for help prints only the usage and the flags; a real mistake puts its message
    // first. Both return the parser's error.
    if (!base::Is(parsed.error(), base::kErrHelp)) text = parsed.error().message() + "\n";
    Print(ctx.install.err_fd, text + std::string(kInviteUsage) + "\n" + flags.Defaults());
    return parsed;
  }
  if (!flags.Args().empty()) return usage;

  invite::Invite inv = TRY(decodeInvite(args[1], ctx.install.in_fd));
  // Seen tells an explicit empty --name from an absent one, so the empty value also replaces the
  // invite's name. The changed invite has to be validated again.
  if (flags.Seen("name")) {
    inv.Name = name;
    TRY(inv.Validate());
  }

  // Detection runs only when no --app was given; apps named by the user are not probed for.
  if (apps.empty()) {
    for (const std::string& app : names) {
      if (ctx.found ? ctx.found(app) : onboard::Found(app)) apps.push_back(app);
    }
    if (apps.empty()) return base::Errorf(kErrNoApp, listed);
  }
  // Every name is looked up before the first side effect, so a typo in the second --app does not
  // leave the first one installed.
  for (const std::string& app : apps) {
    if (!registry.Lookup(app)) return base::Errorf(kErrUnknownApp, app, listed);
  }

  TRY(reachServer(ctx, stop, inv));

  std::vector<std::string> installed, failures;
  for (const std::string& app : apps) {
    Print(out, base::Sprintf(kHeading, onboard::Labels(app)));
    std::vector<std::string> words = {app};
    // Other apps are installed by name alone; cowork also gets its agent, and the server and
    // workspace when the invite names a workspace.
    if (app == "cowork") {
      if (std::string agent = onboard::CoworkAgent(inv); !agent.empty()) {
        words.insert(words.end(), {"--agent", agent});
      }
      if (!inv.Workspace.empty()) {
        words.insert(words.end(), {"--server", inv.Server, "--workspace", inv.Workspace});
      }
    }
    // One failure does not stop the loop. If app a fails and cowork lacks its wake-ups, installed
    // holds cowork, failures holds a and "Cowork wake-ups", and the run still prints the steps for
    // cowork.
    auto done = runInstallWith(ctx.install, stop, words);
    if (done) {
      installed.push_back(app);
    } else if (base::Is(done.error(), errWakesNotReady)) {
      // Counted in both lists: the app is usable, so it gets its next steps, but the command still
      // ends in an error.
      installed.push_back(app);
      failures.emplace_back(kWakesFailure);
    } else {
      Print(out, base::Sprintf(kNotInstalled, done.error()));
      failures.push_back(app);
    }
  }
  // Folder binding and the restart advice apply only when some app besides cowork was installed;
  // with cowork alone, --project has no effect.
  bool other_than_cowork = false;
  for (const std::string& app : installed) other_than_cowork = other_than_cowork || app != "cowork";

  std::string bound_folder;
  if (flags.Seen("project") && !inv.Workspace.empty() && other_than_cowork) {
    const std::string folder = TRY(os::AbsPath(project));
    auto mirror = joinProject(stop, inv.Server, folder, inv.Workspace);
    // Returns at once, so the plugin download and the next steps are skipped, while the installs
    // made above stay in place.
    if (!mirror) return base::Errorf(kErrBinding, folder, inv.Workspace, mirror.error());
    Print(out, base::Sprintf(kBound, folder, inv.Workspace, *mirror));
    bound_folder = folder;
  }

  // Stays empty when cowork was not installed or the download failed, and is handed to
  // onboard::Join in that state.
  std::string plugin;
  for (const std::string& app : installed) {
    if (app != "cowork") continue;
    auto home = os::UserHomeDir();
    plugin = downloadPlugin(stop, ctx.plugin_url.empty() ? onboard::PluginURL() : ctx.plugin_url,
                            home ? *home : std::string(), out);
  }

  for (const std::string& app : installed) {
    const std::string agent =
        app == "cowork" ? onboard::CoworkAgent(inv) : onboard::AgentName(inv.Name, app);
    const onboard::Help help = onboard::Join(inv, app, agent, plugin, ctx.os_name);
    Print(out, base::Sprintf(kNext, help.Title));
    for (size_t i = 0; i < help.Steps.size(); ++i) {
      // Steps are numbered from 1 for the reader.
      Print(out, base::Sprintf(kStep, static_cast<int>(i + 1), help.Steps[i]));
    }
    Print(out, base::Sprintf(kPrompt, help.Prompt));
  }

  if (other_than_cowork) {
    std::string folder = bound_folder;
    // Without a bound folder, the restart text refers to the directory the command was run in.
    if (folder.empty()) folder = TRY(os::WorkingDir());
    Print(out, base::Sprintf(kRestart, onboard::Restart(folder)));
  }
  // Reported last, so the apps that did install have already had their instructions printed.
  if (!failures.empty()) return base::Errorf(kErrNotInstalled, base::Join(failures, ", "));
  return base::Ok();
}

}  // namespace palvero::clientcmd
