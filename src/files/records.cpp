#include "files/records.h"

#include <limits>

#include "base/format.h"

namespace palvero::files {
namespace {

constexpr std::string_view kErrNotObject = "the body must be a JSON object";
constexpr std::string_view kErrNotText = "%q must be a string";
constexpr std::string_view kErrNotInteger = "%q must be a whole number";
constexpr std::string_view kErrNotTexts = "%q must be a list of strings";
constexpr std::string_view kErrNotFiles = "\"files\" must be a list of files";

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

namespace {

// The members a change carries besides its hash, in the order both bodies give them.
void PutChange(nlohmann::ordered_json& j, const std::optional<std::vector<std::string>>& readers,
               const std::optional<int64_t>& expires_in, const std::vector<std::string>& notify,
               const std::string& message) {
  if (readers) j["readers"] = TextList(*readers);
  if (expires_in) j["expires_in"] = *expires_in;
  if (!notify.empty()) j["notify"] = TextList(notify);
  if (!message.empty()) j["message"] = message;
}

}  // namespace

nlohmann::ordered_json UploadStartJSON(const UploadStart& start) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["path"] = start.Path;
  j["size"] = start.Size;
  j["sha256"] = start.SHA256;
  if (!start.ExpectedHash.empty()) j["expected_hash"] = start.ExpectedHash;
  PutChange(j, start.Readers, start.ExpiresIn, start.Notify, start.Message);
  return j;
}

nlohmann::ordered_json PatchJSON(const Patch& patch) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["expected_hash"] = patch.ExpectedHash;
  PutChange(j, patch.Readers, patch.ExpiresIn, patch.Notify, patch.Message);
  return j;
}

base::Result<Info> ParseInfo(const nlohmann::ordered_json& value) {
  TRY(RequireObject(value));
  Info out;
  TRY(ReadText(value, "path", out.Path));
  TRY(ReadText(value, "owner", out.Owner));
  TRY(ReadInt(value, "size", out.Size));
  TRY(ReadText(value, "sha256", out.SHA256));
  std::optional<std::vector<std::string>> readers;
  TRY(ReadTexts(value, "readers", readers));
  if (readers) out.Readers = std::move(*readers);
  TRY(ReadText(value, "created", out.Created));
  TRY(ReadText(value, "modified", out.Modified));
  TRY(ReadText(value, "expires", out.Expires));
  TRY(ReadText(value, "uploaded_by", out.UploadedBy));
  return out;
}

base::Result<UploadState> ParseUploadState(const nlohmann::ordered_json& value) {
  TRY(RequireObject(value));
  UploadState out;
  TRY(ReadText(value, "upload_id", out.UploadID));
  TRY(ReadText(value, "path", out.Path));
  TRY(ReadInt(value, "size", out.Size));
  TRY(ReadInt(value, "offset", out.Offset));
  return out;
}

base::Result<std::vector<Info>> ParseListResponse(const nlohmann::ordered_json& value) {
  TRY(RequireObject(value));
  std::vector<Info> out;
  if (!value.is_object()) return out;
  const auto* list = Member(value, "files");
  if (list == nullptr) return out;
  if (!list->is_array()) return base::Error(std::string(kErrNotFiles));
  out.reserve(list->size());
  for (const auto& item : *list) out.push_back(TRY(ParseInfo(item)));
  return out;
}

}  // namespace palvero::files
