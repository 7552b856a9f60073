/*
 * Turns one hook event into one decision and writes a summary line for it. Handle resolves the
 * event's conversation, project root and binding once, settles whether a subagent sent it, and
 * passes that target on. A pre-tool event has its arguments rewritten or is refused without a
 * request to the server; the other known kinds go through contextHook, which asks the server for
 * identifiers, picks or refreshes a mirrored snapshot, loads it and lets kindStep decide what to
 * deliver. The inject state file links one event to the next: it is read before the request to
 * allow an early answer and changed through updateInjectState.
 */
#include "hookengine/runner.h"

#include <memory>

#include "base/format.h"
#include "base/path.h"
#include "base/utf8.h"
#include "gateway/api/caller.h"
#include "hookengine/context/context.h"
#include "hookengine/context/load.h"
#include "hookengine/state.h"
#include "hookengine/steps.h"
#include "httpc/httpc.h"
#include "httpc/plain.h"
#include "logging/logging.h"
#include "logging/names.h"
#include "mirror/client.h"
#include "mirror/mirror.h"
#include "os/process.h"
#include "tailnet/transport.h"
#include "watch/watch.h"
#include "workspace/home.h"
#include "workspace/names.h"

namespace palvero::hookengine {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kErrUnknownEvent = "unknown hook event %q";

constexpr std::string_view kDenySubagent =
    "Subagents do not use palvero tools. Report what matters to the agent that started you; it "
    "keeps the convoq up to date.";
// Begins with a space because preTool puts the client's name in front, as in "Test App supplied no
// conversation ID."
constexpr std::string_view kDenyNoConversation = " supplied no conversation ID.";
constexpr std::string_view kDenyArguments = "palvero could not parse the MCP tool arguments.";
constexpr std::string_view kDenyNoHome = "palvero could not resolve its client state directory.";
constexpr std::string_view kDenyNoState = "palvero could not resolve conversation state.";
constexpr std::string_view kDenyNotJoined =
    "This chat has not joined an palvero workspace. Join one only when the user asks you to.";

// Each warning is injected as the whole context. contextSections knows a warning by its opening
// words, so new wording has to keep them or the summary line no longer names the section.
constexpr std::string_view kWarnBinding = "[palvero warning: invalid workspace binding]\n";
constexpr std::string_view kWarnNoHome = "[palvero warning: client state directory unavailable]\n";
constexpr std::string_view kWarnNoStore = "[palvero warning: conversation state unavailable]\n";
constexpr std::string_view kWarnInvalid =
    "[palvero warning: cached workspace content is invalid]\n";

constexpr std::string_view kLogStart = "hook start event=%s project=%s";
// logSummary fills the placeholders by position, so a field added or moved here has to be added or
// moved there too.
constexpr std::string_view kLogSummary =
    "hook event=%s conv=%s agent=%s generation=%s tool=%s root=%s pid=%d permission=%s "
    "annotated=%t sections=%s injected_bytes=%d followup=%t path=%s duration=%s error=%v";
constexpr std::string_view kLogInjected = "hook injected context event=%s content=%q";
constexpr std::string_view kLogBindingError = "hook binding error project=%s error=%v";
constexpr std::string_view kLogNoSnapshotID = "hook snapshot id unavailable workspace=%s error=%v";
constexpr std::string_view kLogRefreshed =
    "hook mirror refresh workspace=%s changed=%t snapshot=%s";
constexpr std::string_view kLogReadFailed =
    "hook mirror read failed, refreshing workspace=%s error=%v";

// The context path words of the summary line.
constexpr std::string_view kPathNone = "none";        // no snapshot looked at
constexpr std::string_view kPathEarly = "early";      // nothing changed: the state answered
constexpr std::string_view kPathPointer = "pointer";  // the mirror held the server's snapshot
constexpr std::string_view kPathRefresh = "refresh";  // the mirror was brought up to date
constexpr std::string_view kPathStale = "stale";      // the cached snapshot stood in
constexpr std::string_view kPathNoCache = "nocache";  // no snapshot at all

struct Section {
  std::string_view marker;
  std::string_view name;
};
// The order here is the order of the names in the summary, wherever the markers stand in the text:
// an inbox block followed by a warning still gives "warning,inbox".
constexpr Section kSections[] = {
    {kWarningMark, "warning"},    {kSubagentMark, "subagent"}, {kRulesBegin, "rules"},
    {kOverviewBegin, "overview"}, {kRosterBegin, "roster"},    {kTasksBegin, "tasks"},
    {kMemoriesBegin, "memories"}, {kNotesMark, "notes"},       {kInboxBegin, "inbox"},
    {kNoticeMark, "notice"},
};

// UpdatedInput stays unset, so a refused call carries no arguments, not even partly rewritten
// ones.
Decision Denied(std::string reason) {
  Decision d;
  d.Deny = std::move(reason);
  return d;
}

// The refusals that hold for the join tool as well come first: subagent, missing conversation,
// unreadable arguments. The workspace checks follow the rewriting and skip the join, because a
// join is what gives a conversation the assignment they ask for.
Decision preTool(const Event& event, const logTarget& t) {
  if (event.Subagent) return Denied(std::string(kDenySubagent));
  if (t.conversationID.empty()) return Denied(event.Client + std::string(kDenyNoConversation));
  auto args = decodeToolInput(event.ToolInput);
  if (!args) return Denied(std::string(kDenyArguments));
  // Every hidden argument is the system's: one the model wrote itself, under any of the
  // names, must not reach the gateway as if the hook had set it.
  for (auto it = args->begin(); it != args->end();) {
    // erase already returns the following element, which is why the loop header has no increment.
    // Matching the prefix also removes names that are not set below, such as _convoq_agent, while
    // convoq_x without the leading underscore is kept.
    it = it.key().starts_with(gateway::kHiddenArgumentPrefix) ? args->erase(it) : std::next(it);
  }
  (*args)[std::string(gateway::kArgConversationID)] = t.conversationID;
  (*args)[std::string(gateway::kArgClientVersion)] = base::TrimSpace(event.ClientVersion);
  (*args)[std::string(gateway::kArgModel)] = base::TrimSpace(event.Model);
  // The key is left out when the application reported no root, so an empty path is not passed off
  // as one.
  if (!event.ProjectRoot.empty()) {
    (*args)[std::string(gateway::kArgProjectRoot)] = event.ProjectRoot;
  }
  // The first trouble found is the one reported. An unjoined conversation without a client home is
  // told about the home, since the missing assignment is checked last.
  if (event.ToolName != kJoinTool) {
    if (t.rootErr) return Denied(t.rootErr->message());
    if (t.homeErr) return Denied(std::string(kDenyNoHome));
    if (t.statePathErr) return Denied(std::string(kDenyNoState));
    if (!t.assigned) return Denied(std::string(kDenyNotJoined));
  }
  Decision d;
  d.UpdatedInput = std::move(*args);
  return d;
}

// What the snapshot request reports the agent doing.
std::string Activity(const Event& event) {
  // A post-tool event for Bash gives "tool=Bash". A session start, or a tool event without a tool
  // name, gives an empty activity.
  if (event.Kind == kPromptSubmit || event.Kind == kRequest) return "prompt";
  if (event.Kind == kTurnEnd) return "stop";
  if (event.Kind == kPostTool && !event.ToolName.empty()) return "tool=" + event.ToolName;
  return {};
}

// Carries the hook's requests to the bound server.
std::shared_ptr<httpc::RoundTripper> Transport(const logTarget& t, const Surroundings& s) {
  // Rounded up, so a positive limit below one millisecond becomes 1 ms and not 0.
  const auto request = std::chrono::ceil<std::chrono::milliseconds>(s.http_timeout);
  const auto dial = std::chrono::ceil<std::chrono::milliseconds>(s.dial_timeout);
  // A hook makes one or two requests in its life; for a plain http server it does without
  // libcurl, whose loading would cost the process more than the requests.
  if (httpc::PlainURL(t.binding.Server)) {
    return std::make_shared<httpc::PlainClient>(
        httpc::ClientOptions{.timeout = request, .connect_timeout = dial});
  }
  return tailnet::ClientFor(t.home, t.binding.Server, {.Request = request, .Dial = dial});
}

// A snapshot to read and how it was reached.
struct Snapshot {
  mirror::State state;
  std::string_view path;
};

// Brings the mirror up to date; the cached snapshot (stale) when that fails, nothing when
// there is none.
std::optional<Snapshot> refreshMirror(std::stop_token stop, const mirror::Manager& mirrors,
                                      const workspace::Binding& binding) {
  // A failed refresh can still carry a state. A path in it means that a cached snapshot exists,
  // and its Stale flag is passed on as the manager set it.
  mirror::Refreshed r = mirrors.RefreshIfNeeded(stop, binding.Server, binding.Workspace);
  if (!r.error) {
    // Logged before the next line moves r.state away.
    logging::L_debug(kLogRefreshed, binding.Workspace, r.state.Changed, r.state.ID);
    return Snapshot{std::move(r.state), kPathRefresh};
  }
  if (!r.state.Path.empty()) return Snapshot{std::move(r.state), kPathStale};
  return std::nullopt;
}

// The default path lets contextHook return an empty answer for an event that never looked at a
// snapshot, and the summary then says "none".
struct Answer {
  Decision decision;
  std::string_view path = kPathNone;
};

// Works from cheap checks to costly ones: target errors, then the state file, then one request for
// identifiers, and a refresh or a load when those identifiers call for it. Each return names the
// path taken for the summary line.
Answer contextHook(std::stop_token stop, const Event& event, const logTarget& t,
                   const Surroundings& s) {
  // For an application that cannot take injected text the context stays empty, but the path is
  // still reported.
  auto inject = [&](std::string_view text, std::string_view path) {
    Answer a{.path = path};
    if (event.CanInject) a.decision.Context = std::string(text);
    return a;
  };
  // A project without a binding is passed over in silence, while a binding that exists but does
  // not read earns a warning.
  if (t.rootErr || t.unbound()) return {};
  if (t.bindingErr) {
    logging::L_warn(kLogBindingError, t.root, *t.bindingErr);
    return inject(kWarnBinding, kPathNone);
  }
  if (t.conversationID.empty()) return {};
  // These two warnings come before the assignment check, whose silent return would hide them
  // whenever no assignment was found.
  if (t.homeErr) return inject(kWarnNoHome, kPathNone);
  if (t.statePathErr) return inject(kWarnNoStore, kPathNone);
  // An unjoined conversation gets no context, and a subagent's turn has no follow-ups.
  if (!t.assigned && !event.Subagent) return {};
  if (event.Subagent && event.Kind == kTurnEnd) return {};
  auto state_path = injectStatePath(t.home, t.root, t.conversationID);
  if (!state_path) return {};
  // The empty name marks a subagent in the inject state, in the request and in LoadContext, so its
  // deliveries are tracked apart from the agent's and carry no inbox.
  const std::string agent = event.Subagent ? std::string() : t.agent;

  // A compaction sends no request and injects nothing. It leaves a mark in the state that makes a
  // later event deliver everything again, even if the view is the same.
  if (event.Kind == kCompact) {
    (void)updateInjectState(*state_path, agent, [](injectState& st) {
      if (st.compact_pending) return false;
      st.compact_pending = true;
      return true;
    });
    return {};
  }
  // This copy serves the early check alone. Later changes are made to the state that
  // updateInjectState hands to its callback.
  auto stored = readInjectState(*state_path, agent);

  mirror::HTTPClient api{.Client = Transport(t, s),
                         .Timeout = s.http_timeout,
                         .MaxResponseBytes = mirror::defaultMaxResponseBytes};
  mirror::Manager mirrors = mirror::New(t.home, api);
  auto no_cache = [] { return FormatFull(Context{.NoCache = true}); };

  Snapshot snap;
  std::string view, shared;
  bool from_server = false;
  auto ids = api.GetSnapshotIDFor(stop, t.binding.Server, t.binding.Workspace,
                                  {.Agent = agent, .Model = t.model, .Activity = Activity(event)});
  // No refresh is tried here: the server has just failed to answer, and another request could cost
  // a second timeout. A cached snapshot is used and marked stale, with its own ID as both view and
  // shared.
  if (!ids) {
    logging::L_warn(kLogNoSnapshotID, t.binding.Workspace, ids.error());
    auto pointer = mirrors.Pointer(t.binding.Server, t.binding.Workspace);
    if (!pointer) return inject(no_cache(), kPathNoCache);
    snap = {std::move(*pointer), kPathStale};
    snap.state.Stale = true;
    view = shared = snap.state.ID;
  } else {
    from_server = true;
    // The view identifies what this agent sees. Without a ViewID the snapshot's ID takes its
    // place: ID "a" and an empty ViewID give the view "a".
    view = ids->ViewID.empty() ? ids->ID : ids->ViewID;
    if (stored && unchanged(event, *stored, view)) {
      // An early answer delivers nothing, yet the event still has to be tracked for the task
      // reminder, or quiet tool calls would go uncounted. Subagents are left out.
      if (stored->task_reminder && !event.Subagent) {
        (void)updateInjectState(*state_path, agent,
                                [&](injectState& st) { return trackTurn(event, st); });
      }
      return {.path = kPathEarly};
    }
    auto pointer = mirrors.Pointer(t.binding.Server, t.binding.Workspace);
    // Compared with ID and not with the view, because the mirror's pointer carries the snapshot's
    // ID.
    if (pointer && pointer->ID == ids->ID) {
      snap = {std::move(*pointer), kPathPointer};
    } else if (auto refreshed = refreshMirror(stop, mirrors, t.binding)) {
      snap = std::move(*refreshed);
    } else {
      return inject(no_cache(), kPathNoCache);
    }
    shared = ids->SharedID.empty() ? ids->ID : ids->SharedID;
  }

  auto context = LoadContext(snap.state, t.binding.Workspace, agent);
  // Retried just for a snapshot taken from the mirror as it stood. One that was refreshed a moment
  // ago is not fetched again, so an event refreshes at most once.
  if (!context && from_server && snap.path == kPathPointer) {
    logging::L_warn(kLogReadFailed, t.binding.Workspace, context.error());
    if (auto refreshed = refreshMirror(stop, mirrors, t.binding)) {
      snap = std::move(*refreshed);
      context = LoadContext(snap.state, t.binding.Workspace, agent);
    } else {
      // The context still holds the failed load, so the return below gives the invalid-content
      // warning while the summary says "nocache".
      snap.path = kPathNoCache;
    }
  }
  if (!context) return inject(kWarnInvalid, snap.path);
  context->Stale = snap.state.Stale;
  context->Subagent = event.Subagent;

  // Returns before the state is touched, so the first prompt after a session start still gets its
  // full delivery.
  if (event.Kind == kSessionStart) return inject(FormatFull(*context), snap.path);

  Answer answer{.path = snap.path};
  // The watcher check is passed as a function so that it runs if a step asks for it; an unset one
  // counts as not running. kindStep writes straight into the answer's decision, and what
  // updateInjectState returns does not alter it.
  StepInput input{
      .event = event,
      .context = *context,
      .view = view,
      .shared = shared,
      .watcher_running =
          [&] { return s.watcher_running && s.watcher_running(t.root, t.conversationID); },
  };
  (void)updateInjectState(*state_path, agent,
                          [&](injectState& st) { return kindStep(input, st, answer.decision); });
  return answer;
}

void logSummary(const Event& event, const logTarget& t, const Decision& d, std::string_view path,
                Clock::time_point start, const std::optional<base::Error>& error) {
  const auto duration = std::chrono::duration_cast<base::Duration>(Clock::now() - start);
  logging::L_debug(kLogSummary, event.Name, logging::ShortConversationID(t.conversationID), t.agent,
                   event.GenerationID, event.ToolName, t.root, os::ProcessID(), d.Permission(),
                   d.UpdatedInput.has_value(), contextSections(d.Context), d.Context.size(),
                   !d.Followup.empty(), path, base::FormatDuration(duration),
                   error ? error->message() : std::string("<nil>"));
  // The text itself is logged at trace level, apart from the summary, which gives just its size
  // and sections.
  if (!d.Context.empty()) logging::L_trace(kLogInjected, event.Name, d.Context);
}

}  // namespace

Surroundings ProcessSurroundings() {
  return Surroundings{
      .target = ProcessTargetSources(),
      .watcher_running =
          [](const std::string& project, const std::string& conversation_id) {
            return watch::Running(project, conversation_id);
          },
  };
}

// Parsing without exceptions turns broken JSON into a discarded value that is neither null, object
// nor string, so it falls through to the empty result. Blank input is caught first because it is
// not valid JSON.
std::optional<nlohmann::json> decodeToolInput(std::string_view raw) {
  if (base::TrimSpace(raw).empty()) return nlohmann::json::object();
  nlohmann::json v = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (v.is_null()) return nlohmann::json::object();
  if (v.is_object()) return v;
  if (v.is_string()) {
    // Decoded one level further and no more: "{\"a\":1}" gives {"a":1}, but a string holding null,
    // an array or another string is refused.
    nlohmann::json inner =
        nlohmann::json::parse(v.get_ref<const std::string&>(), nullptr, /*allow_exceptions=*/false);
    if (inner.is_object()) return inner;
  }
  return std::nullopt;
}

std::string contextSections(std::string_view context) {
  std::string out;
  for (const Section& s : kSections) {
    if (context.find(s.marker) == std::string_view::npos) continue;
    if (!out.empty()) out += ',';
    out += s.name;
  }
  return out.empty() ? "none" : out;
}

base::Result<Decision> Handle(std::stop_token stop, Event event) {
  return Handle(std::move(stop), std::move(event), ProcessSurroundings());
}

base::Result<Decision> Handle(std::stop_token stop, Event event, const Surroundings& surroundings) {
  const auto start = Clock::now();
  const logTarget target = resolveLogTarget(event, surroundings.target);
  logging::L_trace(kLogStart, event.Name, event.ProjectRoot);
  // A doubtful event counts as the agent's own when its conversation is assigned, otherwise as a
  // subagent's. This has to be settled before either branch reads Subagent.
  if (event.MaybeSubagent && !target.assigned) event.Subagent = true;

  Decision decision;
  std::string_view path = kPathNone;
  std::optional<base::Error> error;
  // The kinds are listed one by one, so a new kind ends in the error branch until it is added
  // here.
  if (event.Kind == kPreTool) {
    decision = preTool(event, target);
  } else if (event.Kind == kSessionStart || event.Kind == kPromptSubmit ||
             event.Kind == kPostTool || event.Kind == kCompact || event.Kind == kTurnEnd ||
             event.Kind == kRequest) {
    Answer answer = contextHook(stop, event, target, surroundings);
    decision = std::move(answer.decision);
    path = answer.path;
  } else {
    error = base::Errorf(kErrUnknownEvent, event.Kind);
  }
  // Written before the error is returned, so an unknown kind leaves a summary line too.
  logSummary(event, target, decision, path, start, error);
  if (error) return *error;
  return decision;
}

}  // namespace palvero::hookengine
