/*
 * Serves the tool calls by which a conversation takes an agent name, gives it up, asks for its
 * state and refreshes its workspace text. Each handler resolves the caller first and turns any
 * error into a failed tool result. A join checks its arguments, the current binding and the local
 * store, then points the transport at the chosen server, registers, refreshes the mirror and opens
 * a candidate session. Only after the reply text has been built does it write the binding, assign
 * the name and install the session, in that order, so that a failure has little to take back.
 * Leave, status and sync work on the assignment, binding and mirror state that a join left behind.
 */
#include "gateway/join.h"

#include "base/format.h"
#include "base/utf8.h"
#include "gateway/context_text.h"
#include "gateway/gateway.h"
#include "gateway/results.h"
#include "gateway/tools.h"
#include "logging/names.h"
#include "os/file.h"
#include "tailnet/enrolment.h"
#include "tailnet/transport.h"
#include "watch/watch.h"
#include "workspace/names.h"

namespace palvero::gateway {
namespace {

using mcpsdk::Json;
using mcpsdk::Record;
using mcpsdk::ToolResult;

constexpr std::string_view kErrServerURLType = "server_url must be a string";
constexpr std::string_view kErrWorkspaceType = "workspace must be a string";
constexpr std::string_view kErrAgentMissing = "agent_name is required";
constexpr std::string_view kErrAgentBlank = "agent_name must be a non-empty string";
constexpr std::string_view kErrRoleType = "role must be a string";
constexpr std::string_view kErrTakeoverType = "takeover must be a boolean";

// The %w texts wrap the error passed to them, so its own message follows the prefix.
constexpr std::string_view kErrReadExisting = "read existing binding: %w";
constexpr std::string_view kErrNotBound =
    "server_url and workspace are required when the project is not bound";
constexpr std::string_view kErrNotEnrolled =
    "this machine is not enrolled in a tailnet; run `palvero-client tailnet enroll`";
constexpr std::string_view kErrInvalidWorkspace = "invalid workspace: %w";
constexpr std::string_view kErrInvalidAgent = "invalid agent_name: %w";
// Gives, for example, "agent name is already assigned: carol": the wrapped error first, then the
// name that was asked for.
constexpr std::string_view kErrNameHeld = "%w: %s";
constexpr std::string_view kErrHeldElsewhere =
    "agent name %q is held by another client or project in workspace %s; choose another name "
    "or join with takeover=true (the previous holder is not disconnected)";
constexpr std::string_view kErrVerifySnapshot = "verify workspace snapshot: %w";
constexpr std::string_view kErrConnect = "connect remote MCP: %w";
constexpr std::string_view kErrLoadContext = "load workspace context: %w";
constexpr std::string_view kErrWriteBinding = "write workspace binding: %w";
constexpr std::string_view kErrNoIdentity =
    "this conversation has no active palvero agent identity";
constexpr std::string_view kErrRelease = "release conversation: %w";
constexpr std::string_view kErrStopping = "the palvero gateway is stopping";

// Takes the number of names first and then the names themselves, joined by commas.
constexpr std::string_view kUnseenNotice =
    "\n[palvero notice: the server offers %d tool(s) this session was not given (%s); restart "
    "the palvero MCP server or the session to use them]\n";
constexpr std::string_view kLeftText = "[palvero agent: unassigned]\n";
constexpr std::string_view kWatcherRunning = "running";
// Ends in a space because handleStatus appends the start instruction directly to it.
constexpr std::string_view kWatcherNotRunning = "not running. ";

constexpr std::string_view kLogJoinRejected = "gateway join rejected error=%v";
constexpr std::string_view kLogJoinFailed = "gateway join failed conv=%s agent=%s error=%v";
constexpr std::string_view kLogJoinRequested =
    "gateway join requested conv=%s agent=%s workspace=%s new_agent=%s server=%s takeover=%t";
constexpr std::string_view kLogRegistrationFailed =
    "gateway agent registration failed conv=%s agent=%s error=%v";
// A join is logged twice: this line goes to the log the conversation used until now and names the
// log it continues in, the next one goes to the new agent's log and names the previous agent.
constexpr std::string_view kLogJoinedFrom =
    "gateway joined conv=%s agent=%s workspace=%s server=%s takeover=%t continues_in=%s";
constexpr std::string_view kLogJoinedTo =
    "gateway joined conv=%s agent=%s workspace=%s server=%s takeover=%t previous=%s";
constexpr std::string_view kLogLeaveRejected = "gateway leave rejected error=%v";
constexpr std::string_view kLogLeaveFailed = "gateway leave failed conv=%s agent=%s error=%v";
constexpr std::string_view kLogLeaveNoIdentity =
    "gateway leave rejected conv=%s agent=unassigned reason=no identity";
constexpr std::string_view kLogLeft = "gateway left conv=%s agent=%s";
constexpr std::string_view kLogLeftUnassigned = "gateway left conv=%s agent=unassigned previous=%s";
constexpr std::string_view kLogStatusFailed = "gateway status failed conv=%s error=%v";
constexpr std::string_view kLogStatusNoIdentity =
    "gateway status rejected conv=%s agent=unassigned reason=no identity";
constexpr std::string_view kLogStatus =
    "gateway status conv=%s agent=%s bound=%t remote_connected=%t mirror_snapshot=%s "
    "watcher_running=%t";
constexpr std::string_view kLogSyncRejected =
    "gateway sync rejected conv=%s agent=unassigned error=%v";
constexpr std::string_view kLogSyncNoCache = "gateway sync conv=%s agent=%s no_cache=true error=%v";
constexpr std::string_view kLogSyncFailed = "gateway sync conv=%s agent=%s error=%v";
constexpr std::string_view kLogSynced =
    "gateway sync conv=%s agent=%s snapshot=%s changed=%t stale=%t bytes=%d";

// handleJoin compares the agent label from convLog with this text to see that the conversation had
// no name before, so the two spellings must stay equal.
constexpr std::string_view kUnassigned = "unassigned";

std::string Shown(std::string_view server_url) {
  return workspace::DisplayServerURL(server_url);
}

// The log a conversation falls back to once it has no agent name; the short conversation ID keeps
// the logs of different conversations apart.
std::string UnassignedLog(const std::string& conversation_id) {
  return "unassigned." + logging::ShortConversationID(conversation_id) + ".log";
}

// An optional text member: absent gives "", anything but a text (null too) the error.
base::Result<std::string> OptionalText(const Json& args, std::string_view key,
                                       std::string_view err) {
  auto it = args.find(key);
  if (it == args.end()) return std::string();
  if (!it->is_string()) return base::Error(std::string(err));
  // A text of blanks becomes "", the same as an absent member, so a blank server_url or workspace
  // also falls back to the existing binding in handleJoin.
  return std::string(base::TrimSpace(it->get_ref<const std::string&>()));
}

// The input of the tools that take no arguments of their own.
struct NoArguments {};
// Built on first use and never destroyed, so the returned reference stays valid for the life of
// the process. With no fields the schema lists empty properties.
const Record<NoArguments>& NoArgumentsRecord() {
  static const auto* r = new Record<NoArguments>();
  return *r;
}

// The schema passes through permissiveSchema because calls carry hidden members, such as the
// conversation ID, that the record does not declare; the listed schema therefore has
// additionalProperties set to true.
mcpsdk::Tool LocalTool(std::string_view name, std::string_view description,
                       const mcpsdk::RecordType& input) {
  mcpsdk::Tool t;
  t.name = std::string(name);
  t.description = std::string(description);
  t.input_schema = input.Schema();
  return permissiveSchema(t);
}

}  // namespace

// Only agent_name lacks kOptional, so it alone ends up under "required". The server and workspace
// can come from the binding, which the schema cannot express; handleJoin checks for them once the
// binding has been read.
const Record<joinArguments>& joinArgumentsRecord() {
  static const auto* r =
      &(*new Record<joinArguments>())
           .Field("server_url", &joinArguments::ServerURL, "", mcpsdk::kOptional)
           .Field("workspace", &joinArguments::Workspace, "", mcpsdk::kOptional)
           .Field("agent_name", &joinArguments::AgentName, "")
           .Field("role", &joinArguments::Role, std::string(kRoleDescription), mcpsdk::kOptional)
           .Field("takeover", &joinArguments::Takeover, std::string(kTakeoverDescription),
                  mcpsdk::kOptional);
  return *r;
}

// Checks run in member order and stop at the first fault: {"server_url": 1} reports the server's
// type although agent_name is absent too. Members it does not know are ignored.
base::Result<joinArguments> parseJoinArguments(const Json& args) {
  static const Json kEmpty = Json::object();
  // Anything but an object is read as an empty one, so null arguments end in "agent_name is
  // required". The static kEmpty gives the reference something that outlives the call.
  const Json& a = args.is_object() ? args : kEmpty;
  joinArguments out;
  out.ServerURL = TRY(OptionalText(a, "server_url", kErrServerURLType));
  out.Workspace = TRY(OptionalText(a, "workspace", kErrWorkspaceType));
  auto agent = a.find("agent_name");
  if (agent == a.end()) return base::Error(std::string(kErrAgentMissing));
  // The type is tested before get_ref reads the text. Null, 7 and "  " all get this message, while
  // an absent member gets the one above.
  if (!agent->is_string() || base::TrimSpace(agent->get_ref<const std::string&>()).empty()) {
    return base::Error(std::string(kErrAgentBlank));
  }
  out.AgentName = std::string(base::TrimSpace(agent->get_ref<const std::string&>()));
  out.Role = TRY(OptionalText(a, "role", kErrRoleType));
  // Absent leaves the default false; a present null or "yes" is refused rather than read as false.
  if (auto it = a.find("takeover"); it != a.end()) {
    if (!it->is_boolean()) return base::Error(std::string(kErrTakeoverType));
    out.Takeover = it->get<bool>();
  }
  return out;
}

// The mirror's record is built first because the outer record refers to it as a nested object.
// Flags are not optional, so a false value is still written, while an empty optional text is left
// out.
const Record<Status>& statusRecord() {
  static const auto* mirror =
      &(*new Record<MirrorStatus>())
           .Field("available", &MirrorStatus::available, "")
           .Field("snapshot_id", &MirrorStatus::snapshot_id, "", mcpsdk::kOptional)
           .Field("path", &MirrorStatus::path, "", mcpsdk::kOptional)
           .Field("stale", &MirrorStatus::stale, "")
           .Field("changed", &MirrorStatus::changed, "")
           .Field("error", &MirrorStatus::error, "", mcpsdk::kOptional);
  static const auto* r = &(*new Record<Status>())
                              .Field("bound", &Status::bound, "")
                              .Field("server", &Status::server, "", mcpsdk::kOptional)
                              .Field("workspace", &Status::workspace, "", mcpsdk::kOptional)
                              .Field("agent", &Status::agent, "", mcpsdk::kOptional)
                              .Field("assigned", &Status::assigned, "")
                              .Field("remote_connected", &Status::remote_connected, "")
                              .Field("remote_error", &Status::remote_error, "", mcpsdk::kOptional)
                              .Field("mirror", &Status::mirror, *mirror, "")
                              .Field("watcher", &Status::watcher, "", mcpsdk::kOptional);
  return *r;
}

// Pairs each tool with a handler that holds the gateway only weakly, so a list kept by the server
// does not keep the gateway alive. weak_from_this needs a gateway already owned by a shared_ptr;
// with none, every handler would answer that the gateway is stopping.
std::vector<std::pair<mcpsdk::Tool, mcpsdk::ToolHandler>> Gateway::identityTools() {
  using Handle = ToolResult (Gateway::*)(const mcpsdk::ToolCall&);
  auto bind = [weak = weak_from_this()](Handle handle) -> mcpsdk::ToolHandler {
    return [weak, handle](const mcpsdk::ToolCall& call, mcpsdk::ToolDone done) {
      // The locked pointer keeps the gateway alive until the handler has returned and its result
      // has been handed to done, all within this call.
      auto self = weak.lock();
      if (!self) return done(ToolResult::Failure(std::string(kErrStopping)));
      done(((*self).*handle)(call));
    };
  };
  std::vector<std::pair<mcpsdk::Tool, mcpsdk::ToolHandler>> tools;
  tools.emplace_back(LocalTool(kToolJoin, kJoinDescription, joinArgumentsRecord()),
                     bind(&Gateway::handleJoin));
  tools.emplace_back(LocalTool(kToolLeave, kLeaveDescription, NoArgumentsRecord()),
                     bind(&Gateway::handleLeave));
  tools.emplace_back(LocalTool(kToolStatus, kStatusDescription, NoArgumentsRecord()),
                     bind(&Gateway::handleStatus));
  tools.emplace_back(LocalTool(kToolSync, kSyncDescription, NoArgumentsRecord()),
                     bind(&Gateway::handleSync));
  return tools;
}

// The asking conversation's own entry does not count, so joining again under the same name passes.
// With {conv-two: carol} stored, conv-one asking for carol gets true and conv-two gets false. A
// store that cannot be read is an error, not "free".
base::Result<bool> Gateway::heldByOtherConversation(const std::string& conversation_id,
                                                    const std::string& agent) {
  for (const auto& [conv, held] : TRY(conversations_.Assignments())) {
    if (conv != conversation_id && held == agent) return true;
  }
  return false;
}

// Puts the binding file back as it was before the join: removed if there was none, rewritten
// otherwise. Results are dropped because the caller is already reporting the error that led here.
void Gateway::restoreBinding(const std::optional<workspace::Binding>& previous) {
  if (!previous) {
    (void)os::Remove(workspace::BindingPath(project_root_));
  } else {
    (void)workspace::WriteBinding(project_root_, *previous);
  }
}

// Failures leave by one of three exits, each building on the one before: fail logs and answers,
// undo also takes back the registration and the transport, and drop also closes the candidate
// session. A new step must use the exit that matches what has been done by then.
ToolResult Gateway::handleJoin(const mcpsdk::ToolCall& call) {
  auto who = caller(call);
  if (!who) {
    logging::L_warn(kLogJoinRejected, who.error());
    return toolFailure(who.error());
  }
  const Caller& c = who->caller;
  const std::string& conv = c.ConversationID;
  const std::string short_conv = logging::ShortConversationID(conv);
  // Read before anything is assigned, so previous_agent is the name held ahead of this join. It is
  // needed later to decide whether an old roster entry can go.
  auto [conv_log, conv_agent] = convLog(conv);
  const logging::Scoped log = std::move(conv_log);
  const std::string previous_agent = std::move(conv_agent);
  auto fail = [&](const base::Error& err) {
    log.Warn(kLogJoinFailed, short_conv, previous_agent, err);
    return toolFailure(err);
  };

  auto parsed = parseJoinArguments(who->arguments);
  if (!parsed) return fail(parsed.error());
  joinArguments args = std::move(*parsed);

  std::optional<workspace::Binding> previous;
  // Only a file that does not exist means "not bound". Any other read error ends the join, since
  // going on would overwrite a binding that could not be read.
  if (auto b = workspace::ReadBinding(project_root_)) {
    previous = std::move(*b);
  } else if (!base::IsNotExist(b.error())) {
    return fail(base::Errorf(kErrReadExisting, b.error()));
  }
  // Each value falls back on its own: a call that gives just a workspace keeps the bound server
  // and moves to that workspace.
  if (previous) {
    if (args.ServerURL.empty()) args.ServerURL = previous->Server;
    if (args.Workspace.empty()) args.Workspace = previous->Workspace;
  }
  if (args.ServerURL.empty() || args.Workspace.empty()) {
    return fail(base::Error(std::string(kErrNotBound)));
  }
  // This check only refuses; the next one also returns the spelling to keep. Both look at the
  // value after the binding's fallback, so a stored server is checked as well.
  if (auto valid = validateServerURL(args.ServerURL); !valid) return fail(valid.error());
  // One spelling of the server from here on, the one the binding and the mirror keep.
  auto canonical = workspace::ValidateServer(args.ServerURL);
  if (!canonical) return fail(canonical.error());
  const workspace::Binding next{*canonical, args.Workspace};
  const std::string& agent = args.AgentName;

  if (workspace::IsTailnet(next.Server)) {
    // Asked before the starter runs, so that a machine without enrolment gets the message naming
    // the command to run.
    if (!tailnet::Enrolled(client_home_)) return fail(base::Error(std::string(kErrNotEnrolled)));
    // The node comes with the tailnet; until a starter is given, nothing is started here.
    if (tailnet_) {
      if (auto started = tailnet_(next.Server); !started) return fail(started.error());
    }
  }
  if (auto v = workspace::ValidateSlug(next.Workspace); !v) {
    return fail(base::Errorf(kErrInvalidWorkspace, v.error()));
  }
  if (auto v = workspace::ValidateAgentSlug(agent); !v) {
    return fail(base::Errorf(kErrInvalidAgent, v.error()));
  }
  // The hook is optional. It gets a lookup of other conversations' names instead of the store
  // itself, and it runs after the slug checks, so it sees only well-formed names.
  if (extension_.CheckJoin) {
    AgentLookup lookup = [this](const std::string& id) { return agentOf(id); };
    if (auto ok = extension_.CheckJoin(conv, agent, lookup); !ok) return fail(ok.error());
  }
  logging::L_debug(kLogJoinRequested, short_conv, previous_agent, next.Workspace, agent,
                   Shown(next.Server), args.Takeover);

  // The server's conflict concerns another client or project, so a second conversation of this
  // same project has to be caught here. A takeover skips the check, and with it this read of the
  // store.
  if (!args.Takeover) {
    auto held = heldByOtherConversation(conv, agent);
    if (!held) return fail(held.error());
    if (*held) {
      return fail(base::Errorf(kErrNameHeld, base::Error(workspace::ErrAgentNameInUse), agent));
    }
  }

  const std::stop_token stop = call.stop();
  // Kept so that a failed join can point the transport back to where it was; empty when the
  // project had no binding.
  const std::string previous_server = previous ? previous->Server : std::string();
  // Switched ahead of the registration, the refresh and the connection, which all address the new
  // server. Every failing return below switches it back.
  transport_->Use(next.Server);
  bool registered = false;
  // Without an identity the join goes on unregistered. With one there are three outcomes: success
  // is remembered for undo, a name in use ends the join, and any other error is only logged, so
  // trouble with the roster does not keep a conversation out.
  if (identity_) {
    auto reg = registerAgent(
        stop, next,
        identity_->registration(agent, args.Role, c, sessionClientInfo(call), args.Takeover));
    if (reg) {
      registered = true;
    } else if (base::Is(reg.error(), mirror::ErrAgentNameInUse)) {
      // Nothing was registered, so the transport is all there is to put back and undo is not
      // needed.
      transport_->Use(previous_server);
      return fail(base::Errorf(kErrHeldElsewhere, agent, next.Workspace));
    } else {
      log.Warn(kLogRegistrationFailed, short_conv, agent, reg.error());
    }
  }

  // From here a failure is undone before it is reported. A takeover leaves the server's entry
  // alone: the name was just taken from its previous holder, and removing the entry would
  // leave neither of them on the roster.
  auto undo = [&](const base::Error& err) {
    if (registered && !args.Takeover) unregisterIfUnused(stop, next, agent, log);
    transport_->Use(previous_server);
    return fail(err);
  };

  mirror::Refreshed refreshed = mirrors_.RefreshIfNeeded(stop, next.Server, next.Workspace);
  // Stored before the error is looked at, so that a later status reports the failed refresh.
  // Unlike handleSync, a join does not settle for a cached mirror.
  setMirrorState(refreshed.state, refreshed.error);
  if (refreshed.error) return undo(base::Errorf(kErrVerifySnapshot, *refreshed.error));

  // The new session stays a local candidate while steps can still fail; the gateway's current one
  // is not replaced until installRemote.
  auto candidate = connectRemote(stop, next.Server);
  if (!candidate) return undo(base::Errorf(kErrConnect, candidate.error()));
  // For failures once the candidate exists: it is closed first, then the registration and
  // transport are taken back.
  auto drop = [&](const base::Error& err) {
    (void)candidate->session->Close();
    return undo(err);
  };

  // Built before the two writes below, so an unreadable context fails while the binding file and
  // the store are untouched. The stale flag is false because a failed refresh has already
  // returned.
  auto text = canonicalContext(refreshed.state, next.Workspace, agent, false);
  if (!text) return drop(base::Errorf(kErrLoadContext, text.error()));
  if (auto written = workspace::WriteBinding(project_root_, next); !written) {
    return drop(base::Errorf(kErrWriteBinding, written.error()));
  }
  // The binding is on disk by now, so a failed assignment has to put the previous one back before
  // the usual undoing.
  if (auto assigned = conversations_.Assign(conv, agent, args.Takeover); !assigned) {
    restoreBinding(previous);
    return drop(assigned.error());
  }
  // The last step that can fail is behind. Session and tools are moved out of the candidate here,
  // so drop must not be called after this line.
  installRemote(next, std::move(candidate->session), std::move(candidate->tools));

  // The old name is removed from the workspace it belonged to, hence *previous and not next. It
  // runs after Assign, when this conversation no longer holds the old name: going from alice to
  // alice2 drops alice, joining again as alice drops nothing.
  if (previous && previous_agent != kUnassigned && previous_agent != agent) {
    unregisterIfUnused(stop, *previous, previous_agent, log);
  }
  const std::string agent_log = logging::AgentLogName(next.Workspace, agent);
  log.Info(kLogJoinedFrom, short_conv, agent, next.Workspace, Shown(next.Server), args.Takeover,
           agent_log);
  logging::ConversationLogger(agent_log).Info(kLogJoinedTo, short_conv, agent, next.Workspace,
                                              Shown(next.Server), args.Takeover, previous_agent);

  std::string reply = std::move(*text);
  // Asked after installRemote, so the tools of the server just joined are counted. Two names would
  // read "a, b".
  if (std::vector<std::string> unseen = unseenTools(); !unseen.empty()) {
    std::string names;
    for (const std::string& name : unseen) names += (names.empty() ? "" : ", ") + name;
    reply += base::Sprintf(kUnseenNotice, unseen.size(), names);
  }
  if (join_addendum_) reply += join_addendum_(conv);
  return textResult(std::move(reply));
}

// Gives up the name but leaves the binding and the remote session alone, since other conversations
// of the project may be using them.
ToolResult Gateway::handleLeave(const mcpsdk::ToolCall& call) {
  auto who = caller(call);
  if (!who) {
    logging::L_warn(kLogLeaveRejected, who.error());
    return toolFailure(who.error());
  }
  const std::string& conv = who->caller.ConversationID;
  const std::string short_conv = logging::ShortConversationID(conv);
  const auto [log, log_agent] = convLog(conv);
  auto agent = conversations_.Lookup(conv);
  // Two levels: the outer result fails when the store cannot be read, the inner optional is empty
  // when the conversation has no name. Past both checks **agent is the name.
  if (!agent) {
    logging::L_warn(kLogLeaveFailed, short_conv, log_agent, agent.error());
    return toolFailure(agent.error());
  }
  if (!*agent) {
    logging::L_warn(kLogLeaveNoIdentity, short_conv);
    return toolFailure(base::Error(std::string(kErrNoIdentity)));
  }
  // Released before the roster entry is touched, because unregisterIfUnused keeps a name that a
  // conversation still holds.
  if (auto released = conversations_.Release(conv); !released) {
    logging::L_warn(kLogLeaveFailed, short_conv, **agent, released.error());
    return toolFailure(base::Errorf(kErrRelease, released.error()));
  }
  log.Info(kLogLeft, short_conv, **agent);
  // The removal needs the binding to know server and workspace; if it cannot be read the step is
  // skipped and the leave still succeeds.
  if (auto binding = workspace::ReadBinding(project_root_)) {
    unregisterIfUnused(call.stop(), *binding, **agent, log);
  }
  logging::ConversationLogger(UnassignedLog(conv)).Info(kLogLeftUnassigned, short_conv, **agent);
  return textResult(std::string(kLeftText));
}

// All remote fields come from one remoteState() result, so they describe the same moment. The
// mirror counts as available when its state has a path, even if the last refresh failed; stale and
// error tell that part.
Status Gateway::status(const std::string& agent, bool assigned) const {
  const RemoteState s = remoteState();
  Status out;
  out.bound = s.binding.has_value();
  if (s.binding) {
    out.server = s.binding->Server;
    out.workspace = s.binding->Workspace;
  }
  out.agent = agent;
  out.assigned = assigned;
  out.remote_connected = s.connected;
  out.remote_error = s.error;
  out.mirror = MirrorStatus{
      .available = !s.mirror.Path.empty(),
      .snapshot_id = s.mirror.ID,
      .path = s.mirror.Path,
      .stale = s.mirror.Stale,
      .changed = s.mirror.Changed,
      .error = s.mirror_error,
  };
  return out;
}

ToolResult Gateway::handleStatus(const mcpsdk::ToolCall& call) {
  auto who = caller(call);
  if (!who) return toolFailure(who.error());
  const std::string& conv = who->caller.ConversationID;
  const std::string short_conv = logging::ShortConversationID(conv);
  auto agent = conversations_.Lookup(conv);
  if (!agent) {
    logging::L_warn(kLogStatusFailed, short_conv, agent.error());
    return toolFailure(agent.error());
  }
  if (!*agent) {
    logging::L_debug(kLogStatusNoIdentity, short_conv);
    // notJoined can add the extension's own hint to the plain message, for example "... agent
    // identity. name the chat first".
    return toolFailure(notJoined(conv, kErrNoIdentity));
  }
  Status s = status(**agent, true);
  bool running = false;
  // Without an instruction the watcher text stays empty and is left out of the answer, instead of
  // claiming that the watcher is not running.
  if (watcher_instruction_) {
    running = watch::Running(project_root_, conv);
    s.watcher = running ? std::string(kWatcherRunning)
                        : std::string(kWatcherNotRunning) + watcher_instruction_(conv);
  }
  logging::L_debug(kLogStatus, short_conv, **agent, s.bound, s.remote_connected,
                   s.mirror.snapshot_id, running);
  return structuredResult(statusRecord().Encode(s));
}

ToolResult Gateway::handleSync(const mcpsdk::ToolCall& call) {
  auto who = caller(call);
  if (!who) return toolFailure(who.error());
  const std::string& conv = who->caller.ConversationID;
  const std::string short_conv = logging::ShortConversationID(conv);
  auto assigned = resolveAssigned(conv);
  if (!assigned) {
    logging::L_warn(kLogSyncRejected, short_conv, assigned.error());
    return toolFailure(assigned.error());
  }
  const std::string& agent = assigned->agent;
  const workspace::Binding& binding = assigned->binding;
  mirror::Refreshed refreshed =
      mirrors_.RefreshIfNeeded(call.stop(), binding.Server, binding.Workspace);
  // Recorded on failure too; status then shows the mirror as sync last saw it.
  setMirrorState(refreshed.state, refreshed.error);
  // A failed refresh with no folder to fall back on is answered with a plain warning text, not a
  // tool error. With a cached folder the code goes on and serves the old content.
  if (refreshed.error && refreshed.state.Path.empty()) {
    logging::L_warn(kLogSyncNoCache, short_conv, agent, *refreshed.error);
    return textResult(noCacheContext());
  }
  // Either sign is enough: the refresh failed, or the state itself is marked stale. The flag makes
  // the context open with the "server unavailable" warning.
  const bool stale = refreshed.error.has_value() || refreshed.state.Stale;
  auto text = canonicalContext(refreshed.state, binding.Workspace, agent, stale);
  if (!text) {
    logging::L_warn(kLogSyncFailed, short_conv, agent, text.error());
    return toolFailure(base::Errorf(kErrLoadContext, text.error()));
  }
  logging::L_debug(kLogSynced, short_conv, agent, refreshed.state.ID, refreshed.state.Changed,
                   stale, text->size());
  return textResult(std::move(*text));
}

}  // namespace palvero::gateway
