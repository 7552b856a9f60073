#pragma once

// The driver of a test application, "testapp", for the hook command's tests and benchmarks
// while no real application's driver is built: its hook payload is the engine's Event itself
// as one JSON object, and its reply the Decision, so a test drives the engine through a real
// hook process without any application's format in between.
//
//   payload  {"kind": "prompt-submit", "conversation_id": "c1", "can_inject": true, ...}
//            keys: kind name client conversation_id generation_id client_version model
//            project_root tool_name tool_input (any JSON) can_inject prompt automatic
//            turn_status subagent maybe_subagent
//   reply    one line: {"context": ..., "deny": ..., "permission": ..., "updated_input": {...},
//            "followup": ...}, each key only when it has a value; {} for no opinion

#include <iterator>
#include <string>

#include "base/json.h"
#include "drivers/testing_driver.h"
#include "hookengine/runner.h"

namespace palvero::hookengine {

inline constexpr std::string_view kTestAppName = "testapp";

inline base::Result<Event> DecodeTestPayload(std::string_view text) {
  auto payload = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!payload.is_object()) return base::Error("testapp payload is not a JSON object");
  auto text_of = [&](const char* key) {
    auto it = payload.find(key);
    return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto flag = [&](const char* key) {
    auto it = payload.find(key);
    return it != payload.end() && it->is_boolean() && it->get<bool>();
  };
  Event e;
  e.Kind = text_of("kind");
  e.Name = text_of("name").empty() ? e.Kind : text_of("name");
  e.Client = text_of("client").empty() ? "Test App" : text_of("client");
  e.ConversationID = text_of("conversation_id");
  e.GenerationID = text_of("generation_id");
  e.ClientVersion = text_of("client_version");
  e.Model = text_of("model");
  e.ProjectRoot = text_of("project_root");
  e.ToolName = text_of("tool_name");
  if (auto it = payload.find("tool_input"); it != payload.end()) e.ToolInput = it->dump();
  e.CanInject = flag("can_inject");
  e.Prompt = text_of("prompt");
  e.Automatic = flag("automatic");
  e.TurnStatus = text_of("turn_status");
  e.Subagent = flag("subagent");
  e.MaybeSubagent = flag("maybe_subagent");
  return e;
}

inline std::string EncodeTestReply(const Decision& d) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  if (!d.Context.empty()) reply["context"] = d.Context;
  if (!d.Deny.empty()) reply["deny"] = d.Deny;
  if (!d.Permission().empty()) reply["permission"] = d.Permission();
  if (d.UpdatedInput) reply["updated_input"] = *d.UpdatedInput;
  if (!d.Followup.empty()) reply["followup"] = d.Followup;
  return base::json::Write(reply, {.escape_html = false, .trailing_newline = true});
}

class TestAppDriver : public drivers::TestDriver {
 public:
  TestAppDriver() : TestDriver(std::string(kTestAppName)) {}
  base::Result<> RunHook(std::stop_token stop, const std::vector<std::string>& args,
                         std::istream& in, std::ostream& out) const override {
    if (!args.empty()) return base::Error("usage: palvero-client hook testapp");
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Event event = TRY(DecodeTestPayload(text));
    Decision decision = TRY(Handle(std::move(stop), std::move(event)));
    out << EncodeTestReply(decision);
    out.flush();
    if (!out) return base::Error("write hook output");
    return base::Ok();
  }
};

}  // namespace palvero::hookengine
