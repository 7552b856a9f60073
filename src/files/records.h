#pragma once

// The records of the shared-file protocol as they travel as JSON: one file's record, the
// request that opens an upload, an upload's progress and a change of readers or expiry.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace palvero::files {

// One shared file.
struct Info {
  std::string Path;  // "~home/rel"
  std::string Owner;
  int64_t Size = 0;
  std::string SHA256;
  std::vector<std::string> Readers;  // sorted; ["*"] for every agent
  std::string Created;
  std::string Modified;
  std::string Expires;  // "" for never
  std::string UploadedBy;
  friend bool operator==(const Info&, const Info&) = default;
};

// The body that opens an upload. An absent list or lifetime differs from an empty one:
// absent keeps what a replaced file has.
struct UploadStart {
  std::string Path;
  int64_t Size = 0;
  std::string SHA256;
  std::string ExpectedHash;
  std::optional<std::vector<std::string>> Readers;
  std::optional<int64_t> ExpiresIn;
  std::vector<std::string> Notify;
  std::string Message;
};

// An upload's progress: the next chunk starts at Offset.
struct UploadState {
  std::string UploadID;
  std::string Path;
  int64_t Size = 0;
  int64_t Offset = 0;
  friend bool operator==(const UploadState&, const UploadState&) = default;
};

// A change of a file's readers or expiry, made against its current hash.
struct Patch {
  std::string ExpectedHash;
  std::optional<std::vector<std::string>> Readers;
  std::optional<int64_t> ExpiresIn;
  std::vector<std::string> Notify;
  std::string Message;
};

nlohmann::ordered_json InfoJSON(const Info& info);
nlohmann::ordered_json UploadStateJSON(const UploadState& state);
// {"files": [...]}
nlohmann::ordered_json ListResponseJSON(const std::vector<Info>& files);

// Reads a request body already parsed as JSON. Keys not named are ignored, absent keys and
// null keep the zero value; a key of the wrong type fails.
base::Result<UploadStart> ParseUploadStart(const nlohmann::ordered_json& value);
base::Result<Patch> ParsePatch(const nlohmann::ordered_json& value);

// The client's side of the same records: the bodies it sends (keys in the order above; a list
// or lifetime that was not given is left out, a given empty list or zero is sent) and the
// replies it reads (keys it does not know are ignored, as the parsers above do).
nlohmann::ordered_json UploadStartJSON(const UploadStart& start);
nlohmann::ordered_json PatchJSON(const Patch& patch);
base::Result<Info> ParseInfo(const nlohmann::ordered_json& value);
base::Result<UploadState> ParseUploadState(const nlohmann::ordered_json& value);
base::Result<std::vector<Info>> ParseListResponse(const nlohmann::ordered_json& value);

// The field readers the parsers use, for other records of the same rules. Each leaves `out`
// alone when the key is absent or null.
base::Result<> ReadText(const nlohmann::ordered_json& object, const char* key, std::string& out);
base::Result<> ReadInt(const nlohmann::ordered_json& object, const char* key, int64_t& out);
base::Result<> ReadTexts(const nlohmann::ordered_json& object, const char* key,
                         std::optional<std::vector<std::string>>& out);

}  // namespace palvero::files
