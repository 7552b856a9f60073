#include "drivers/claude/codec.h"

#include <iterator>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "drivers/claude/texts.h"
#include "drivers/helpers.h"
#include "hookengine/runner.h"
#include "logging/logging.h"
#include "os/process.h"
#include "watch/watch.h"
#include "workspace/names.h"

namespace palvero::drivers::claude {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kErrReadInput = "read hook input: %w";
constexpr std::string_view kErrDecodeInput = "decode hook input: %w";
constexpr std::string_view kErrWriteOutput = "write hook output: %w";
constexpr std::string_view kLogInputUnreadable = "hook input unreadable error=%v";
constexpr std::string_view kLogEventIgnored = "hook event ignored event=%s";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kEmptyReply = "{}\n";

// The prompts Claude Code itself makes: a background task's completion notice and a message
// from another of its agents.
constexpr std::string_view kAutomaticPrefixes[] = {"<task-notification>", "<agent-message "};

// A text field: absent and null leave it empty; any other type fails as the decoder would.
base::Result<> TextField(const ordered_json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_string()) return base::Errorf("%s is not a string", key);
  out = v.get<std::string>();
  return base::Ok();
}

std::string ProjectCandidate(std::string_view raw) {
  return std::string(base::TrimRight(base::TrimSpace(raw), "/\\"));
}

}  // namespace

const ManagedEvent* FindManagedEvent(std::string_view name) {
  for (const ManagedEvent& e : kManagedEvents) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

base::Result<Input> DecodeInput(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  Input in;
  if (base::TrimSpace(text).empty()) return in;
  ordered_json payload = TRY(base::json::Parse(text));
  if (payload.is_null()) return in;
  if (!payload.is_object()) return base::Error("the payload is not a JSON object");
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    const std::string key = base::ToLowerASCII(it.key());
    const ordered_json& v = it.value();
    if (key == "hook_event_name") {
      TRY(TextField(v, key, in.hook_event_name));
    } else if (key == "session_id") {
      TRY(TextField(v, key, in.session_id));
    } else if (key == "cwd") {
      TRY(TextField(v, key, in.cwd));
    } else if (key == "tool_name") {
      TRY(TextField(v, key, in.tool_name));
    } else if (key == "tool_input") {
      in.tool_input = base::json::Write(v, {.escape_html = false});
    } else if (key == "prompt") {
      TRY(TextField(v, key, in.prompt));
    } else if (key == "stop_hook_active") {
      if (v.is_null()) continue;
      if (!v.is_boolean()) return base::Errorf("%s is not true or false", key);
      in.stop_hook_active = v.get<bool>();
    } else if (key == "agent_id") {
      TRY(TextField(v, key, in.agent_id));
    }
  }
  return in;
}

hookengine::Event MakeEvent(const Input& input, const ManagedEvent& managed,
                            std::string_view env_project_dir) {
  hookengine::Event e;
  e.Kind = std::string(managed.kind);
  e.Name = input.hook_event_name;
  e.Client = std::string(kClientDisplayName);
  e.ConversationID = std::string(base::TrimSpace(input.session_id));
  std::string root = ProjectCandidate(env_project_dir);
  if (root.empty()) root = ProjectCandidate(input.cwd);
  if (!root.empty()) e.ProjectRoot = workspace::NormalizeClientPath(root);
  e.ToolName = input.tool_name;
  if (e.ToolName.starts_with(kToolPrefix)) e.ToolName.erase(0, kToolPrefix.size());
  e.ToolInput = input.tool_input;
  e.CanInject = e.Kind == hookengine::kPromptSubmit || e.Kind == hookengine::kPostTool;
  e.Prompt = input.prompt;
  if (e.Kind == hookengine::kPromptSubmit) {
    const std::string_view prompt = base::TrimSpace(input.prompt);
    for (std::string_view prefix : kAutomaticPrefixes) e.Automatic |= prompt.starts_with(prefix);
  }
  if (e.Kind == hookengine::kTurnEnd) {
    e.TurnStatus =
        input.stop_hook_active ? "not-end-turn" : std::string(hookengine::kTurnCompleted);
  }
  e.Subagent = !base::TrimSpace(input.agent_id).empty();
  return e;
}

std::string EncodeReply(const hookengine::Event& event, const hookengine::Decision& d) {
  ordered_json out = ordered_json::object();
  out["hookEventName"] = event.Name;
  if (event.Kind == hookengine::kPreTool) {
    if (!d.Deny.empty()) {
      out["permissionDecision"] = "deny";
      out["permissionDecisionReason"] = d.Deny;
    } else if (d.UpdatedInput) {
      out["permissionDecision"] = "allow";
      // Keys sorted: the engine's arguments are a sorted map.
      out["updatedInput"] = ordered_json(*d.UpdatedInput);
    } else {
      return std::string(kEmptyReply);
    }
  } else {
    std::string context;
    if (event.Kind == hookengine::kPostTool || event.Kind == hookengine::kPromptSubmit) {
      context = d.Context;
    } else if (event.Kind == hookengine::kTurnEnd) {
      context = d.Followup;
    }
    if (context.empty()) return std::string(kEmptyReply);
    out["additionalContext"] = std::move(context);
  }
  ordered_json reply = ordered_json::object();
  reply["hookSpecificOutput"] = std::move(out);
  return base::json::Write(reply, {.trailing_newline = true});
}

HookSurroundings ProcessHookSurroundings() {
  return HookSurroundings{
      .handle =
          [](std::stop_token stop, hookengine::Event e) {
            return hookengine::Handle(std::move(stop), std::move(e));
          },
      .reminder_due = watch::ReminderDue,
      .reset_reminder = watch::ResetReminder,
      .getenv = os::Getenv,
      .watcher_instruction =
          [](std::string_view conversation_id) {
            return WatcherInstructionFor(WatcherCommand(conversation_id));
          },
  };
}

base::Result<> RunCodec(std::stop_token stop, std::istream& in, std::ostream& out,
                        const HookSurroundings& s) {
  auto reply = [&](std::string_view line) -> base::Result<> {
    out << line;
    out.flush();
    if (!out) return base::Errorf(kErrWriteOutput, base::Error("the output stream failed"));
    return base::Ok();
  };

  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  base::Result<Input> input = base::Error("");
  if (in.bad()) {
    input = base::Errorf(kErrReadInput, base::Error("the input stream failed"));
  } else if (auto decoded = DecodeInput(text)) {
    input = std::move(*decoded);
  } else {
    input = base::Errorf(kErrDecodeInput, decoded.error());
  }
  if (!input) {
    logging::L_warn(kLogInputUnreadable, input.error());
    return reply(kEmptyReply);
  }
  const ManagedEvent* managed = FindManagedEvent(input->hook_event_name);
  if (!managed) {
    logging::L_debug(kLogEventIgnored, input->hook_event_name);
    return reply(kEmptyReply);
  }

  hookengine::Event event =
      MakeEvent(*input, *managed, s.getenv(std::string(kEnvProjectDir)).value_or(""));
  base::Result<hookengine::Decision> handled = s.handle(std::move(stop), event);
  if (!handled) {
    if (event.Kind != hookengine::kPreTool) return handled.error();
    hookengine::Decision denial;
    denial.Deny = std::string(kAttributionFailed) + handled.error().message();
    return reply(EncodeReply(event, denial));
  }
  hookengine::Decision decision = std::move(*handled);

  if (!event.Subagent) {
    const std::string& root = event.ProjectRoot;
    const std::string& conv = event.ConversationID;
    auto due = [&] { return s.reminder_due(root, conv, kReminderInterval); };
    if (event.Kind == hookengine::kSessionStart) {
      s.reset_reminder(root, conv);
    } else if (event.Kind == hookengine::kPostTool &&
               (event.ToolName == hookengine::kJoinTool || event.ToolName == "convoq_status")) {
      // Their replies carry the instruction already: count it as given.
      (void)due();
    } else if ((event.Kind == hookengine::kPromptSubmit && event.HumanPrompt()) ||
               event.Kind == hookengine::kPostTool) {
      if (due()) decision.Context += WatcherReminder(s.watcher_instruction(conv));
    } else if (event.Kind == hookengine::kTurnEnd && decision.Followup.empty() &&
               event.TurnStatus == hookengine::kTurnCompleted) {
      if (due()) decision.Followup = WatcherFollowup(s.watcher_instruction(conv));
    }
  }
  return reply(EncodeReply(event, decision));
}

}  // namespace palvero::drivers::claude
