#pragma once

// One hook event as the engine sees it, and the engine's answer. Every application's driver
// turns its own payload into an Event and writes the Decision back in its own reply format;
// the engine knows no application format.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace palvero::hookengine {

// The engine's event kinds; the drivers map their applications' events onto these.
using Kind = std::string;
inline constexpr std::string_view kSessionStart = "session-start";  // a conversation (re)starts
inline constexpr std::string_view kPromptSubmit = "prompt-submit";  // a prompt reaches the model
inline constexpr std::string_view kPreTool = "pre-tool";            // a tool call is about to run
inline constexpr std::string_view kPostTool = "post-tool";          // a tool call returned
inline constexpr std::string_view kCompact = "compact";             // the conversation compacts
inline constexpr std::string_view kTurnEnd = "turn-end";            // the agent's turn ended
inline constexpr std::string_view kRequest = "request";  // a request to the model is being built

// How a turn ended normally; any other non-empty status suppresses follow-ups.
inline constexpr std::string_view kTurnCompleted = "completed";

// Every follow-up the engine asks an application to send begins with this, so that a prompt
// carrying it is never taken for a person's.
inline constexpr std::string_view kFollowupPrefix = "[palvero] ";

struct Event {
  std::string Kind;            // one of the kinds above
  std::string Name;            // the application's own name of the event, for logs
  std::string Client;          // the application's display name ("Claude Code")
  std::string ConversationID;  // unchanged
  std::string GenerationID;    // for logs
  std::string ClientVersion;
  std::string Model;
  std::string ProjectRoot;  // normalised by the driver; empty means the working folder
  std::string ToolName;     // without the application's MCP prefix
  std::string ToolInput;    // the call's arguments as raw JSON, as the application passed them
  bool CanInject = false;   // the application takes context in its answer to this event
  std::string Prompt;
  bool Automatic = false;  // the application made the prompt, not a person
  std::string TurnStatus;
  bool Subagent = false;
  bool MaybeSubagent = false;  // counts as a subagent's when the conversation is not assigned

  // A person typed the prompt: neither made by the application nor one of our follow-ups.
  bool HumanPrompt() const;
};

// The text holds the prefix of the engine's follow-ups.
bool IsFollowup(std::string_view prompt);

// The empty value means no opinion and nothing to add.
struct Decision {
  std::string Context;  // to inject into the agent's context
  std::string Deny;     // refuse the tool call with this reason
  // Allow the tool call with these arguments instead of the application's.
  std::optional<nlohmann::json> UpdatedInput;
  std::string Followup;  // a message that continues the agent's turn

  // "deny", "allow" (with replaced arguments) or empty.
  std::string Permission() const;
};

}  // namespace palvero::hookengine
