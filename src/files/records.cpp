#include "files/records.h"

#include <limits>

#include "base/format.h"

namespace palvero::files {
namespace {

constexpr std::string_view kErrNotObject = "the body must be a JSON object";
constexpr std::string_view kErrNotText = "%q must be a string";
constexpr std::string_view kErrNotInteger = "%q must be a whole number";
constexpr std::string_view kErrNotTexts = "%q must be a list of strings";

// The member, or nullptr when it is absent or null.
const nlohmann::ordered_json* Member(const nlohmann::ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

base::Result<> RequireObject(const nlohmann::ordered_json& value) {
  if (!value.is_object() && !value.is_null()) return base::Error(std::string(kErrNotObject));
  return base::Ok();
}

nlohmann::ordered_json TextList(const std::vector<std::string>& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const std::string& s : list) out.push_back(s);
  return out;
}

}  // namespace

base::Result<> ReadText(const nlohmann::ordered_json& object, const char* key, std::string& out) {
  if (!object.is_object()) return base::Ok();
  const auto* v = Member(object, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_string()) return base::Errorf(kErrNotText, key);
  out = v->get<std::string>();
  return base::Ok();
}

base::Result<> ReadInt(const nlohmann::ordered_json& object, const char* key, int64_t& out) {
  if (!object.is_object()) return base::Ok();
  const auto* v = Member(object, key);
  if (v == nullptr) return base::Ok();
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return base::Ok();
  }
  if (v->is_number_unsigned() &&
      v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return base::Ok();
  }
  return base::Errorf(kErrNotInteger, key);
}

base::Result<> ReadTexts(const nlohmann::ordered_json& object, const char* key,
                         std::optional<std::vector<std::string>>& out) {
  if (!object.is_object()) return base::Ok();
  const auto* v = Member(object, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_array()) return base::Errorf(kErrNotTexts, key);
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const auto& item : *v) {
    if (item.is_null()) {
      list.emplace_back();
    } else if (item.is_string()) {
      list.push_back(item.get<std::string>());
    } else {
      return base::Errorf(kErrNotTexts, key);
    }
  }
  out = std::move(list);
  return base::Ok();
}

nlohmann::ordered_json InfoJSON(const Info& info) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["path"] = info.Path;
  j["owner"] = info.Owner;
  j["size"] = info.Size;
  j["sha256"] = info.SHA256;
  j["readers"] = TextList(info.Readers);
  j["created"] = info.Created;
  j["modified"] = info.Modified;
  j["expires"] = info.Expires;
  j["uploaded_by"] = info.UploadedBy;
  return j;
}

nlohmann::ordered_json UploadStateJSON(const UploadState& state) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["upload_id"] = state.UploadID;
  j["path"] = state.Path;
  j["size"] = state.Size;
  j["offset"] = state.Offset;
  return j;
}

nlohmann::ordered_json ListResponseJSON(const std::vector<Info>& files) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Info& info : files) list.push_back(InfoJSON(info));
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["files"] = std::move(list);
  return j;
}

base::Result<UploadStart> ParseUploadStart(const nlohmann::ordered_json& value) {
  TRY(RequireObject(value));
  UploadStart out;
  TRY(ReadText(value, "path", out.Path));
  TRY(ReadInt(value, "size", out.Size));
  TRY(ReadText(value, "sha256", out.SHA256));
  TRY(ReadText(value, "expected_hash", out.ExpectedHash));
  TRY(ReadTexts(value, "readers", out.Readers));
  int64_t hours = 0;
  if (value.is_object() && Member(value, "expires_in") != nullptr) {
    TRY(ReadInt(value, "expires_in", hours));
    out.ExpiresIn = hours;
  }
  std::optional<std::vector<std::string>> notify;
  TRY(ReadTexts(value, "notify", notify));
  if (notify) out.Notify = std::move(*notify);
  TRY(ReadText(value, "message", out.Message));
  return out;
}

base::Result<Patch> ParsePatch(const nlohmann::ordered_json& value) {
  TRY(RequireObject(value));
  Patch out;
  TRY(ReadText(value, "expected_hash", out.ExpectedHash));
  TRY(ReadTexts(value, "readers", out.Readers));
  int64_t hours = 0;
  if (value.is_object() && Member(value, "expires_in") != nullptr) {
    TRY(ReadInt(value, "expires_in", hours));
    out.ExpiresIn = hours;
  }
  std::optional<std::vector<std::string>> notify;
  TRY(ReadTexts(value, "notify", notify));
  if (notify) out.Notify = std::move(*notify);
  TRY(ReadText(value, "message", out.Message));
  return out;
}

}  // namespace palvero::files
