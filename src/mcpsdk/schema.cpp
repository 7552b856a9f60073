#include "mcpsdk/schema.h"

#include "base/format.h"
#include "base/json.h"

namespace palvero::mcpsdk {
namespace {

// The members of an object schema after "type" (and a description): properties in field
// order, the required names, and no other properties allowed.
void AddObjectMembers(Json& out, const RecordType& record) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& f : record.fields()) {
    properties[f.name] = ShapeSchema(f.shape, f.description);
    if (f.required) required.push_back(f.name);
  }
  out["properties"] = std::move(properties);
  if (!required.empty()) out["required"] = std::move(required);
  out["additionalProperties"] = false;
}

}  // namespace

std::string_view JsonTypeName(JsonType t) {
  switch (t) {
    case JsonType::kString:
      return "string";
    case JsonType::kInteger:
      return "integer";
    case JsonType::kNumber:
      return "number";
    case JsonType::kBoolean:
      return "boolean";
    case JsonType::kArray:
      return "array";
    case JsonType::kObject:
      return "object";
  }
  return "object";
}

std::string_view JsonTypeOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "binary";
  }
}

Json ShapeSchema(const Shape& shape, std::string_view description) {
  Json out = Json::object();
  out["type"] = JsonTypeName(shape.type);
  if (!description.empty()) out["description"] = description;
  if (shape.type == JsonType::kArray && shape.item) {
    out["items"] = ShapeSchema(*shape.item, "");
  } else if (shape.type == JsonType::kObject && shape.record != nullptr) {
    AddObjectMembers(out, *shape.record);
  }
  return out;
}

Json RecordType::Schema() const {
  Json out = Json::object();
  out["type"] = "object";
  AddObjectMembers(out, *this);
  return out;
}

base::Result<> RecordType::DecodeInto(void* object, const Json& value,
                                      const std::string& path) const {
  if (!value.is_object()) {
    if (path.empty()) return base::Errorf("expected object, got %s", JsonTypeOf(value));
    return detail::TypeError(path, "object", value);
  }
  for (const auto& [key, v] : value.items()) {
    bool known = false;
    for (const auto& f : fields_) {
      if (f.name == key) {
        known = true;
        break;
      }
    }
    if (!known) return base::Errorf("unexpected property %q", detail::Join(path, key));
  }
  for (const auto& f : fields_) {
    auto it = value.find(f.name);
    if (it == value.end()) {
      if (f.required)
        return base::Errorf("missing required property %q", detail::Join(path, f.name));
      continue;
    }
    TRY(f.decode(object, *it, detail::Join(path, f.name)));
  }
  return base::Ok();
}

Json RecordType::EncodeFrom(const void* object) const {
  Json out = Json::object();
  for (const auto& f : fields_) {
    if (auto v = f.encode(object)) out[f.name] = std::move(*v);
  }
  return out;
}

void RecordType::AddField(FieldInfo f) {
  f.key = base::json::QuoteString(f.name, false) + ":";
  fields_.push_back(std::move(f));
}

void RecordType::WriteFrom(const void* object, std::string& out) const {
  out += '{';
  bool first = true;
  for (const auto& f : fields_) {
    const size_t mark = out.size();
    if (!first) out += ',';
    out += f.key;
    if (!f.write(object, out)) {
      out.resize(mark);
      continue;
    }
    first = false;
  }
  out += '}';
}

namespace detail {

void WriteValue(std::string& out, const Json& v) {
  base::json::Append(out, v, base::json::WriteOptions{.indent = 0, .escape_html = false});
}

void WriteString(std::string& out, std::string_view s) {
  base::json::AppendQuoted(out, s, false);
}

void ReserveForList(std::string& out, size_t first_item_bytes, size_t items) {
  if (items < 2) return;
  // The rest like the first, with an eighth to spare for items longer than it.
  const size_t rest = (first_item_bytes + 1) * (items - 1);
  out.reserve(out.size() + rest + rest / 8 + 64);
}

std::string Join(const std::string& path, std::string_view name) {
  if (path.empty()) return std::string(name);
  return path + "." + std::string(name);
}

base::Error TypeError(const std::string& path, std::string_view want, const Json& got) {
  return base::Errorf("property %q: expected %s, got %s", path, want, JsonTypeOf(got));
}

base::Error RangeError(const std::string& path) {
  return base::Errorf("property %q: integer out of range", path);
}

}  // namespace detail
}  // namespace palvero::mcpsdk
