#pragma once

// Records: one descriptor table per C++ argument or output struct, from which both its JSON
// Schema and its JSON decoding and encoding are made, so the schema a peer sees and the values
// a handler gets can never disagree.
//
//   struct TaskItem { std::string title, status; };
//   struct TaskUpdateArgs { std::vector<TaskItem> tasks; };
//
//   const auto& ItemRecord() {
//     static const auto* r = &(*new Record<TaskItem>())
//         .Field("title", &TaskItem::title, "one-line title")
//         .Field("status", &TaskItem::status, "todo, doing, or done", kOptional);
//     return *r;
//   }
//   ... .Field("tasks", &TaskUpdateArgs::tasks, ItemRecord(), "the whole list")
//
// A record's schema is the object schema that schema inference of MCP libraries gives a record
// type: {"type":"object","properties":{...},"required":[...],"additionalProperties":false},
// each property with its "type" and "description", arrays with "items", nested records as
// nested object schemas. Keys come in that fixed order and properties in field order, so the
// bytes are the same in every program that uses the table. "required" is left out when no
// field is required.
//
// Field types: std::string (string), bool (boolean), any integer type (integer), float and
// double (number), a described struct (object), and std::vector of any of these (array).
// Integers keep their exact value: they are never read through a double.
//
// Decoding checks the value against the schema first: a non-object, an unknown property, a
// missing required property, a value of the wrong type or an integer out of the field's range
// is an error naming the property path ("tasks[1].title"). Optional fields absent from the
// value keep their default; encoding leaves optional fields out when they are empty (zero,
// false, the empty text or an empty list).
//
// Records are tables built once and kept for the life of the program: nested records and
// registered tools refer to them by address.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "mcpsdk/jsonrpc.h"

namespace palvero::mcpsdk {

enum class JsonType { kString, kInteger, kNumber, kBoolean, kArray, kObject };
std::string_view JsonTypeName(JsonType t);
// The JSON type a value has, as a schema names it ("null", "integer", "number", ...).
std::string_view JsonTypeOf(const Json& v);

enum class Presence { kRequired, kOptional };
inline constexpr Presence kRequired = Presence::kRequired;
inline constexpr Presence kOptional = Presence::kOptional;

class RecordType;

// The shape of one value: its JSON type, the record of an object, the element of an array.
struct Shape {
  JsonType type = JsonType::kString;
  const RecordType* record = nullptr;
  std::shared_ptr<const Shape> item;
};

struct FieldInfo {
  std::string name;
  std::string description;
  bool required = true;
  Shape shape;
  // Type-erased access to the struct member; `path` names the value in error texts.
  std::function<base::Result<>(void* object, const Json& value, const std::string& path)> decode;
  std::function<std::optional<Json>(const void* object)> encode;  // nullopt: left out
  // Adds to `out` the compact JSON text of what `encode` gives; false (nothing added) when
  // the field is left out.
  std::function<bool(const void* object, std::string& out)> write;
  std::string key;  // the name as a JSON string and ":", as `write`'s caller puts it first
};

class RecordType {
 public:
  virtual ~RecordType() = default;
  const std::vector<FieldInfo>& fields() const { return fields_; }
  // The record's JSON Schema (see the top of this file).
  Json Schema() const;
  // Checks `value` against the table and fills the struct at `object`; `path` is the prefix of
  // property names in error texts (empty at the top).
  base::Result<> DecodeInto(void* object, const Json& value, const std::string& path) const;
  Json EncodeFrom(const void* object) const;
  // Adds to `out` the compact JSON text of EncodeFrom's value, byte for byte, without making
  // the value: a long list is written in one pass.
  void WriteFrom(const void* object, std::string& out) const;

 protected:
  // Fills the parts of a new field that follow from its name.
  void AddField(FieldInfo f);

  std::vector<FieldInfo> fields_;
};

// The JSON Schema of one value shape; `description` is added when not empty.
Json ShapeSchema(const Shape& shape, std::string_view description);

namespace detail {

std::string Join(const std::string& path, std::string_view name);
base::Error TypeError(const std::string& path, std::string_view want, const Json& got);
base::Error RangeError(const std::string& path);
// The compact text of one value, as the reply writer gives it.
void WriteValue(std::string& out, const Json& v);
void WriteString(std::string& out, std::string_view s);
// Room for the rest of a list once its first item is written, so a long list grows its text
// once instead of doubling it many times.
void ReserveForList(std::string& out, size_t first_item_bytes, size_t items);

template <class V>
struct IsVector : std::false_type {};
template <class V>
struct IsVector<std::vector<V>> : std::true_type {};

// Codec of scalars and lists of scalars.
template <class V>
struct Codec;

template <>
struct Codec<std::string> {
  static Shape MakeShape() { return Shape{JsonType::kString}; }
  static base::Result<> Decode(std::string& out, const Json& v, const std::string& path) {
    if (!v.is_string()) return TypeError(path, "string", v);
    out = v.get<std::string>();
    return base::Ok();
  }
  static Json Encode(const std::string& v) { return v; }
  static void Write(std::string& out, const std::string& v) { WriteString(out, v); }
  static bool Empty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
  static Shape MakeShape() { return Shape{JsonType::kBoolean}; }
  static base::Result<> Decode(bool& out, const Json& v, const std::string& path) {
    if (!v.is_boolean()) return TypeError(path, "boolean", v);
    out = v.get<bool>();
    return base::Ok();
  }
  static Json Encode(bool v) { return v; }
  static void Write(std::string& out, bool v) { out += v ? "true" : "false"; }
  static bool Empty(bool v) { return !v; }
};

template <class V>
requires(std::is_integral_v<V> && !std::is_same_v<V, bool>) struct Codec<V> {
  static Shape MakeShape() { return Shape{JsonType::kInteger}; }
  static base::Result<> Decode(V& out, const Json& v, const std::string& path) {
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (!std::in_range<V>(u)) return RangeError(path);
      out = static_cast<V>(u);
      return base::Ok();
    }
    if (v.is_number_integer()) {
      int64_t i = v.get<int64_t>();
      if (!std::in_range<V>(i)) return RangeError(path);
      out = static_cast<V>(i);
      return base::Ok();
    }
    if (v.is_number_float()) {
      // A whole number written with a fraction or an exponent ("5.0", "1e3") is still an
      // integer; beyond 2^53 a double no longer says which integer was meant.
      double d = v.get<double>();
      if (!std::isfinite(d) || std::trunc(d) != d) return TypeError(path, "integer", v);
      if (std::fabs(d) > 9007199254740992.0) return RangeError(path);
      auto i = static_cast<int64_t>(d);
      if (!std::in_range<V>(i)) return RangeError(path);
      out = static_cast<V>(i);
      return base::Ok();
    }
    return TypeError(path, "integer", v);
  }
  static Json Encode(V v) { return v; }
  static void Write(std::string& out, V v) { WriteValue(out, Json(v)); }
  static bool Empty(V v) { return v == 0; }
};

template <class V>
requires std::is_floating_point_v<V>
struct Codec<V> {
  static Shape MakeShape() { return Shape{JsonType::kNumber}; }
  static base::Result<> Decode(V& out, const Json& v, const std::string& path) {
    if (!v.is_number()) return TypeError(path, "number", v);
    out = v.get<V>();
    return base::Ok();
  }
  static Json Encode(V v) { return v; }
  static void Write(std::string& out, V v) { WriteValue(out, Json(v)); }
  static bool Empty(V v) { return v == 0; }
};

template <class V>
struct Codec<std::vector<V>> {
  static Shape MakeShape() {
    return Shape{JsonType::kArray, nullptr, std::make_shared<Shape>(Codec<V>::MakeShape())};
  }
  static base::Result<> Decode(std::vector<V>& out, const Json& v, const std::string& path) {
    if (!v.is_array()) return TypeError(path, "array", v);
    out.clear();
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      V item{};
      TRY(Codec<V>::Decode(item, v[i], path + "[" + std::to_string(i) + "]"));
      out.push_back(std::move(item));
    }
    return base::Ok();
  }
  static Json Encode(const std::vector<V>& v) {
    Json a = Json::array();
    for (const auto& item : v) a.push_back(Codec<V>::Encode(item));
    return a;
  }
  static void Write(std::string& out, const std::vector<V>& v) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      Codec<V>::Write(out, v[i]);
    }
    out += ']';
  }
  static bool Empty(const std::vector<V>& v) { return v.empty(); }
};

template <class V>
constexpr bool IsScalar() {
  if constexpr (IsVector<V>::value) {
    return IsScalar<typename V::value_type>();
  } else {
    return std::is_same_v<V, std::string> || std::is_arithmetic_v<V>;
  }
}

template <class V>
concept Scalar = IsScalar<V>();

}  // namespace detail

template <class T>
class Record : public RecordType {
 public:
  // A field of a scalar type or a list of scalars.
  template <class M>
  requires detail::Scalar<M> Record& Field(std::string name, M T::*member, std::string description,
                                           Presence presence = kRequired) {
    using C = detail::Codec<M>;
    FieldInfo f;
    f.name = std::move(name);
    f.description = std::move(description);
    f.required = presence == kRequired;
    f.shape = C::MakeShape();
    f.decode = [member](void* obj, const Json& v, const std::string& path) {
      return C::Decode(static_cast<T*>(obj)->*member, v, path);
    };
    bool optional = !f.required;
    f.encode = [member, optional](const void* obj) -> std::optional<Json> {
      const M& m = static_cast<const T*>(obj)->*member;
      if (optional && C::Empty(m)) return std::nullopt;
      return C::Encode(m);
    };
    f.write = [member, optional](const void* obj, std::string& out) {
      const M& m = static_cast<const T*>(obj)->*member;
      if (optional && C::Empty(m)) return false;
      C::Write(out, m);
      return true;
    };
    AddField(std::move(f));
    return *this;
  }

  // A field holding a described struct.
  template <class U>
  Record& Field(std::string name, U T::*member, const Record<U>& nested, std::string description,
                Presence presence = kRequired) {
    FieldInfo f;
    f.name = std::move(name);
    f.description = std::move(description);
    f.required = presence == kRequired;
    f.shape = Shape{JsonType::kObject, &nested};
    const Record<U>* rec = &nested;
    f.decode = [member, rec](void* obj, const Json& v, const std::string& path) {
      return rec->DecodeInto(&(static_cast<T*>(obj)->*member), v, path);
    };
    f.encode = [member, rec](const void* obj) -> std::optional<Json> {
      return rec->EncodeFrom(&(static_cast<const T*>(obj)->*member));
    };
    f.write = [member, rec](const void* obj, std::string& out) {
      rec->WriteFrom(&(static_cast<const T*>(obj)->*member), out);
      return true;
    };
    AddField(std::move(f));
    return *this;
  }

  // A field holding a list of described structs.
  template <class U>
  Record& Field(std::string name, std::vector<U> T::*member, const Record<U>& items,
                std::string description, Presence presence = kRequired) {
    FieldInfo f;
    f.name = std::move(name);
    f.description = std::move(description);
    f.required = presence == kRequired;
    f.shape =
        Shape{JsonType::kArray, nullptr, std::make_shared<Shape>(Shape{JsonType::kObject, &items})};
    const Record<U>* rec = &items;
    f.decode = [member, rec](void* obj, const Json& v, const std::string& path) -> base::Result<> {
      if (!v.is_array()) return detail::TypeError(path, "array", v);
      auto& out = static_cast<T*>(obj)->*member;
      out.clear();
      out.reserve(v.size());
      for (size_t i = 0; i < v.size(); ++i) {
        U item{};
        TRY(rec->DecodeInto(&item, v[i], path + "[" + std::to_string(i) + "]"));
        out.push_back(std::move(item));
      }
      return base::Ok();
    };
    bool optional = !f.required;
    f.encode = [member, rec, optional](const void* obj) -> std::optional<Json> {
      const auto& list = static_cast<const T*>(obj)->*member;
      if (optional && list.empty()) return std::nullopt;
      Json a = Json::array();
      for (const auto& item : list) a.push_back(rec->EncodeFrom(&item));
      return a;
    };
    f.write = [member, rec, optional](const void* obj, std::string& out) {
      const auto& list = static_cast<const T*>(obj)->*member;
      if (optional && list.empty()) return false;
      out += '[';
      for (size_t i = 0; i < list.size(); ++i) {
        const size_t start = out.size();
        if (i > 0) out += ',';
        rec->WriteFrom(&list[i], out);
        if (i == 0) detail::ReserveForList(out, out.size() - start, list.size());
      }
      out += ']';
      return true;
    };
    AddField(std::move(f));
    return *this;
  }

  // Checks and decodes a value; null counts as the empty object (a call without arguments).
  base::Result<T> Decode(const Json& value) const {
    T out{};
    TRY(DecodeInto(&out, value.is_null() ? Json::object() : value, ""));
    return out;
  }

  Json Encode(const T& value) const { return EncodeFrom(&value); }
  // WriteJson(Encode(value)), written without making the value.
  std::string Write(const T& value) const {
    std::string out;
    WriteFrom(&value, out);
    return out;
  }
};

}  // namespace palvero::mcpsdk
