#include "gateway/identity.h"

#include <cerrno>

#include "base/format.h"
#include "base/strings.h"

namespace palvero::gateway {
namespace {

using mcpsdk::Json;

constexpr std::string_view kErrDecode = "decode tool arguments: %w";
constexpr std::string_view kErrNotAnObject = "the arguments are not a JSON object";

// Texts of failures that happen before a server could act on a call.
constexpr std::string_view kUnreachedTexts[] = {"connection refused", "failed to connect",
                                                "session not found", "404 not found"};

}  // namespace

base::Result<Extracted> ExtractCaller(const CallerSource& source, const mcpsdk::ToolCall& request,
                                      const Json& raw) {
  Extracted out;
  if (!raw.is_null()) {
    if (!raw.is_object())
      return base::Errorf(kErrDecode, base::Error(std::string(kErrNotAnObject)));
    out.arguments = raw;
  }
  out.caller = TRY(source(request, out.arguments));
  for (auto it = out.arguments.begin(); it != out.arguments.end();) {
    if (std::string_view(it.key()).starts_with(kHiddenArgumentPrefix)) {
      it = out.arguments.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

Json forwardedMeta(const Json& incoming, std::string_view agent, std::string_view workspace) {
  Json meta = Json::object();
  if (incoming.is_object()) {
    for (const auto& [key, value] : incoming.items()) {
      std::string_view k = key;
      // The system's own keys are dropped, not only the two replaced below: an application
      // must not smuggle another trusted key past the gateway.
      if (k.starts_with(kMetaProtocolPrefix) || k.starts_with(kMetaTrustedPrefix)) continue;
      meta[key] = value;
    }
  }
  meta[kMetaAgent] = agent;
  meta[kMetaWorkspace] = workspace;
  return meta;
}

bool neverReachedServer(const base::Error& err) {
  if (base::IsErrno(err, ECONNREFUSED)) return true;
  const std::string text = base::ToLowerASCII(err.message());
  for (std::string_view part : kUnreachedTexts) {
    if (base::Contains(text, part)) return true;
  }
  return false;
}

}  // namespace palvero::gateway
