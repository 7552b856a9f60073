/*
 * Converts protocol records to and from JSON and gives a tool handler its view of one call.
 * Reading is lenient for Implementation and Tool, where a member of the wrong type is dropped, but
 * strict for ToolResult, where a malformed member fails the whole read. Tool and ToolResult put
 * members they do not know into `extra`, and their ToJson writes those back after the known ones.
 * ToolCall reads its values on demand from the shared request context.
 */
#include "mcpsdk/types.h"

namespace palvero::mcpsdk {
namespace {

std::string StringMember(const Json& v, std::string_view key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Has static storage because ToolCall::arguments() returns a reference and needs something lasting
// to refer to when there are no arguments.
const Json kNull = nullptr;

}  // namespace

bool IsSupportedProtocolVersion(std::string_view version) {
  for (auto v : kSupportedProtocolVersions) {
    if (v == version) return true;
  }
  return false;
}

Json Implementation::ToJson() const {
  Json out = Json::object();
  out["name"] = name;
  out["version"] = version;
  return out;
}

Implementation Implementation::FromJson(const Json& v) {
  if (!v.is_object()) return {};
  return Implementation{StringMember(v, "name"), StringMember(v, "version")};
}

Json Tool::ToJson() const {
  Json out = Json::object();
  out["name"] = name;
  if (!title.empty()) out["title"] = title;
  if (!description.empty()) out["description"] = description;
  // Every listed tool needs an input schema; an absent one means "no arguments".
  out["inputSchema"] = input_schema.is_null() ? Json{{"type", "object"}} : input_schema;
  if (!output_schema.is_null()) out["outputSchema"] = output_schema;
  if (!annotations.is_null()) out["annotations"] = annotations;
  // The typed members win: an `extra` entry whose key is already written, such as "name", is
  // skipped.
  if (extra.is_object()) {
    for (const auto& [k, v] : extra.items()) {
      if (!out.contains(k)) out[k] = v;
    }
  }
  return out;
}

// A known key of the wrong type does not move to `extra`: {"name":"a","title":5,"x":1} gives name
// "a", an empty title and extra {"x":1}.
Tool Tool::FromJson(const Json& v) {
  Tool t;
  if (!v.is_object()) return t;
  for (const auto& [k, m] : v.items()) {
    if (k == "name") {
      if (m.is_string()) t.name = m.get<std::string>();
    } else if (k == "title") {
      if (m.is_string()) t.title = m.get<std::string>();
    } else if (k == "description") {
      if (m.is_string()) t.description = m.get<std::string>();
    } else if (k == "inputSchema") {
      t.input_schema = m;
    } else if (k == "outputSchema") {
      t.output_schema = m;
    } else if (k == "annotations") {
      t.annotations = m;
    } else {
      t.extra[k] = m;
    }
  }
  return t;
}

ToolResult ToolResult::Text(std::string text) {
  // Member by member: an initializer list would copy the text, which can be megabytes.
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  ToolResult r;
  r.content.push_back(std::move(item));
  return r;
}

ToolResult ToolResult::Failure(std::string text) {
  ToolResult r = Text(std::move(text));
  r.is_error = true;
  return r;
}

std::vector<std::string> ToolResult::Texts() const {
  std::vector<std::string> out;
  if (!content.is_array()) return out;
  for (const auto& item : content) {
    if (!item.is_object() || StringMember(item, "type") != "text") continue;
    auto text = item.find("text");
    if (text != item.end() && text->is_string()) out.push_back(text->get<std::string>());
  }
  return out;
}

// The temporary copy selects the && overload below, so this is not a recursion and the object
// itself stays intact.
Json ToolResult::ToJson() const& {
  return ToolResult(*this).ToJson();
}

Json ToolResult::ToJson() && {
  Json out = Json::object();
  // Anything but an array is replaced by an empty one, so "content" is a list in the output
  // whatever the field held.
  out["content"] = content.is_array() ? std::move(content) : Json::array();
  if (!structured_content.is_null()) out["structuredContent"] = std::move(structured_content);
  // False is expressed by leaving the member out, which FromJson reads back as false.
  if (is_error) out["isError"] = true;
  if (extra.is_object()) {
    for (auto& [k, v] : extra.items()) {
      if (!out.contains(k)) out[k] = std::move(v);
    }
  }
  return out;
}

// Missing members keep their defaults, so {} is a valid result with empty content; only a present
// member of the wrong type is an error.
base::Result<ToolResult> ToolResult::FromJson(const Json& v) {
  if (!v.is_object()) return base::Error("tool result is not a JSON object");
  ToolResult r;
  for (const auto& [k, m] : v.items()) {
    if (k == "content") {
      if (!m.is_array()) return base::Error("tool result content is not a list");
      r.content = m;
    } else if (k == "structuredContent") {
      r.structured_content = m;
    } else if (k == "isError") {
      if (!m.is_boolean()) return base::Error("tool result isError is not a boolean");
      r.is_error = m.get<bool>();
    } else {
      r.extra[k] = m;
    }
  }
  return r;
}

std::string ToolCall::name() const {
  if (!ctx_->params.is_object()) return {};
  return StringMember(ctx_->params, "name");
}

// The reference points into the shared context, or to kNull, so it must not outlive the last
// holder of that context.
const Json& ToolCall::arguments() const {
  if (!ctx_->params.is_object()) return kNull;
  auto it = ctx_->params.find("arguments");
  return it == ctx_->params.end() ? kNull : *it;
}

}  // namespace palvero::mcpsdk
