#include "gateway/tools.h"

#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "workspace/names.h"

namespace palvero::gateway {
namespace {

using mcpsdk::Json;

constexpr std::string_view kErrParse = "parse server_url: %s";
constexpr std::string_view kErrScheme = "server_url scheme must be http, https or tailnet";
constexpr std::string_view kErrParts =
    "server_url must have a host and no user information, query, or fragment";
// The URL parser's own prefix, which the gateway's message replaces.
constexpr std::string_view kParserPrefix = "parse server URL: ";
constexpr std::string_view kTailnetScheme = "tailnet://";

}  // namespace

bool IsLocalTool(std::string_view name) {
  return std::find(kLocalToolNames.begin(), kLocalToolNames.end(), name) != kLocalToolNames.end();
}

mcpsdk::Tool permissiveSchema(const mcpsdk::Tool& tool) {
  mcpsdk::Tool out = tool;
  if (!out.input_schema.is_object()) return out;
  auto type = out.input_schema.find("type");
  if (type != out.input_schema.end() && type->is_string() && *type == "object") {
    out.input_schema["additionalProperties"] = true;
  }
  return out;
}

bool HasObjectSchema(const mcpsdk::Tool& tool) {
  if (!tool.input_schema.is_object()) return false;
  auto type = tool.input_schema.find("type");
  return type != tool.input_schema.end() && type->is_string() && *type == "object";
}

std::string canonicalJSON(const Json& value) {
  return base::json::Write(base::json::SortedKeys(value),
                           base::json::WriteOptions{.indent = 0, .escape_html = false});
}

bool sameTool(const mcpsdk::Tool& a, const mcpsdk::Tool& b) {
  return a.description == b.description &&
         canonicalJSON(a.input_schema) == canonicalJSON(b.input_schema);
}

base::Result<> validateServerURL(std::string_view text) {
  auto parts = workspace::ParseURL(base::TrimSpace(text));
  if (!parts) {
    std::string_view why = parts.error().message();
    if (why.starts_with(kParserPrefix)) why.remove_prefix(kParserPrefix.size());
    return base::Errorf(kErrParse, why);
  }
  const std::string scheme = base::ToLowerASCII(parts->scheme);
  if (scheme != "http" && scheme != "https" && scheme != "tailnet") {
    return base::Error(std::string(kErrScheme));
  }
  if (!parts->has_authority || parts->host.empty() || parts->has_userinfo || parts->has_query ||
      parts->has_fragment) {
    return base::Error(std::string(kErrParts));
  }
  return base::Ok();
}

std::string remoteMCPEndpoint(std::string_view server_url) {
  std::string url(base::TrimRight(base::TrimSpace(server_url), "/"));
  if (base::EqualFoldASCII(std::string_view(url).substr(0, kTailnetScheme.size()),
                           kTailnetScheme)) {
    url = "http://" + url.substr(kTailnetScheme.size());
  }
  return url + "/mcp";
}

}  // namespace palvero::gateway
