/*
 * Tells a person's prompts from made ones and derives a decision's permission, where a denial
 * outranks replaced arguments.
 */
#include "hookengine/event.h"

namespace palvero::hookengine {

bool Event::HumanPrompt() const {
  return !Automatic && !IsFollowup(Prompt);
}

bool IsFollowup(std::string_view prompt) {
  return prompt.find(kFollowupPrefix) != std::string_view::npos;
}

std::string Decision::Permission() const {
  if (!Deny.empty()) return "deny";
  if (UpdatedInput) return "allow";
  return {};
}

}  // namespace palvero::hookengine
