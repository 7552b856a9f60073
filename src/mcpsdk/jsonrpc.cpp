#include "mcpsdk/jsonrpc.h"

#include "base/json.h"

namespace palvero::mcpsdk {
namespace {

constexpr std::string_view kBatchRefused = "Invalid Request: batch requests are not supported";
constexpr std::string_view kNotAnObject = "Invalid Request: a message must be a JSON object";
constexpr std::string_view kBadVersion = "Invalid Request: \"jsonrpc\" must be \"2.0\"";
constexpr std::string_view kBadId = "Invalid Request: \"id\" must be a string or an integer";
constexpr std::string_view kBadMethod = "Invalid Request: \"method\" must be a string";
constexpr std::string_view kBadParams = "Invalid params: \"params\" must be an object";
constexpr std::string_view kBadError =
    "Invalid Request: \"error\" must be an object with an integer \"code\" and a string "
    "\"message\"";
constexpr std::string_view kNotAMessage =
    "Invalid Request: neither a request, a notification nor a response";

std::unexpected<ParseFailure> Fail(int code, std::string_view message, Json id = nullptr) {
  return std::unexpected(
      ParseFailure{RpcError{code, std::string(message), nullptr}, std::move(id)});
}

bool ValidId(const Json& id) {
  return id.is_string() || id.is_number_integer();
}

}  // namespace

std::expected<Message, ParseFailure> ParseMessage(std::string_view text) {
  auto parsed = base::json::Parse(text);
  if (!parsed) return Fail(kParseError, "Parse error: " + parsed.error().message());
  Json& v = *parsed;
  if (v.is_array()) return Fail(kInvalidRequest, kBatchRefused);
  if (!v.is_object()) return Fail(kInvalidRequest, kNotAnObject);

  Json id = nullptr;
  bool has_id = v.contains("id");
  if (has_id && ValidId(v["id"])) id = v["id"];
  auto version = v.find("jsonrpc");
  if (version == v.end() || !version->is_string() ||
      version->get<std::string>() != kJsonRpcVersion) {
    return Fail(kInvalidRequest, kBadVersion, id);
  }

  Message m;
  if (auto method = v.find("method"); method != v.end()) {
    if (!method->is_string()) return Fail(kInvalidRequest, kBadMethod, id);
    if (has_id && !ValidId(v["id"])) return Fail(kInvalidRequest, kBadId);
    m.kind = has_id ? Message::Kind::kRequest : Message::Kind::kNotification;
    m.method = method->get<std::string>();
    m.id = std::move(id);
    if (auto params = v.find("params"); params != v.end() && !params->is_null()) {
      if (!params->is_object()) {
        auto failure = Fail(kInvalidParams, kBadParams, m.id);
        failure.error().notification = m.is_notification();
        return failure;
      }
      m.params = std::move(*params);
    }
    return m;
  }

  // A response. Error replies to unreadable messages carry a null id.
  if (!has_id || !(ValidId(v["id"]) || v["id"].is_null())) return Fail(kInvalidRequest, kBadId);
  m.id = v["id"];
  bool has_result = v.contains("result");
  auto error = v.find("error");
  if (has_result == (error != v.end())) return Fail(kInvalidRequest, kNotAMessage, m.id);
  if (has_result) {
    m.kind = Message::Kind::kResult;
    m.result = std::move(v["result"]);
    return m;
  }
  if (!error->is_object()) return Fail(kInvalidRequest, kBadError, m.id);
  auto code = error->find("code");
  auto message = error->find("message");
  if (code == error->end() || !code->is_number_integer() || message == error->end() ||
      !message->is_string()) {
    return Fail(kInvalidRequest, kBadError, m.id);
  }
  m.kind = Message::Kind::kError;
  m.error.code = code->get<int64_t>();
  m.error.message = message->get<std::string>();
  if (auto data = error->find("data"); data != error->end()) m.error.data = *data;
  return m;
}

std::string WriteJson(const Json& value) {
  return base::json::Write(value, base::json::WriteOptions{.indent = 0, .escape_html = false});
}

std::string EncodeRequest(const Json& id, std::string_view method, const Json& params) {
  Json m = Json::object();
  m["jsonrpc"] = kJsonRpcVersion;
  m["id"] = id;
  m["method"] = method;
  if (!params.is_null()) m["params"] = params;
  return WriteJson(m);
}

std::string EncodeNotification(std::string_view method, const Json& params) {
  Json m = Json::object();
  m["jsonrpc"] = kJsonRpcVersion;
  m["method"] = method;
  if (!params.is_null()) m["params"] = params;
  return WriteJson(m);
}

namespace {

// About how long the compact text of `v` is: strings with a sixteenth more for escapes.
// Sized once, the text of a large result is neither copied while it grows nor left with twice
// the room it needs.
size_t TextSizeHint(const Json& v) {
  if (v.is_string()) {
    const size_t n = v.get_ref<const Json::string_t&>().size();
    return n + n / 16 + 2;
  }
  if (const auto* written = base::json::WrittenText(v)) return written->size();
  if (v.is_object()) {
    size_t n = 2;
    for (const auto& [key, item] : v.items()) n += key.size() + 4 + TextSizeHint(item);
    return n;
  }
  if (v.is_array()) {
    size_t n = 2;
    for (const auto& item : v) n += 1 + TextSizeHint(item);
    return n;
  }
  return 24;
}

}  // namespace

std::string EncodeResult(const Json& id, const Json& result) {
  // Written around the result, not as a new message holding a copy of it: the same bytes as
  // WriteJson of {"jsonrpc","id","result"}.
  const base::json::WriteOptions compact{.indent = 0, .escape_html = false};
  std::string out;
  out.reserve(48 + TextSizeHint(id) + TextSizeHint(result));
  out += R"({"jsonrpc":)";
  base::json::AppendQuoted(out, kJsonRpcVersion, false);
  out += R"(,"id":)";
  base::json::Append(out, id, compact);
  out += R"(,"result":)";
  if (result.is_null()) {
    out += "{}";
  } else {
    base::json::Append(out, result, compact);
  }
  out += '}';
  return out;
}

std::string EncodeError(const Json& id, const RpcError& error) {
  Json e = Json::object();
  e["code"] = error.code;
  e["message"] = error.message;
  if (!error.data.is_null()) e["data"] = error.data;
  Json m = Json::object();
  m["jsonrpc"] = kJsonRpcVersion;
  m["id"] = id;
  m["error"] = std::move(e);
  return WriteJson(m);
}

}  // namespace palvero::mcpsdk
