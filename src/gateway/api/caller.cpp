#include "gateway/api/caller.h"

#include "base/utf8.h"

namespace palvero::gateway {
namespace {

std::string TrimmedText(const mcpsdk::Json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return std::string(base::TrimSpace(it->get_ref<const std::string&>()));
}

}  // namespace

base::Result<Caller> HookArgumentCaller(const mcpsdk::ToolCall&, const mcpsdk::Json& args) {
  if (!args.is_object()) return base::Error(std::string(kErrMissingIdentity));
  auto id = args.find(kArgConversationID);
  if (id == args.end()) return base::Error(std::string(kErrMissingIdentity));
  if (!id->is_string() || id->get_ref<const std::string&>().empty()) {
    return base::Error(std::string(kErrInvalidIdentity));
  }
  Caller c;
  c.ConversationID = id->get<std::string>();
  c.ClientVersion = TrimmedText(args, kArgClientVersion);
  c.Model = TrimmedText(args, kArgModel);
  c.ProjectRoot = TrimmedText(args, kArgProjectRoot);
  return c;
}

}  // namespace palvero::gateway
