#include "catalog/catalog.h"

#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "os/file.h"
#include "tooldefs/tooldefs.h"
#include "workspace/atomic_file.h"
#include "workspace/names.h"

namespace palvero::catalog {
namespace {

using base::json::SortedKeys;
using mcpsdk::Json;
using mcpsdk::Tool;

constexpr std::string_view kFolder = "catalog";
constexpr std::string_view kLatestFile = "latest.json";
constexpr mode_t kFileMode = 0600;

constexpr std::string_view kErrInfer = "infer schema for %s: %w";
constexpr std::string_view kErrNoRecord = "the tool has no argument record";
constexpr std::string_view kErrDecode = "decode tool catalog %s: %w";
constexpr std::string_view kErrNotAList = "not a JSON array of tool records";
constexpr std::string_view kErrNotARecord = "tool record %d is not a JSON object";
constexpr std::string_view kErrEmpty = "cached tool catalog is empty";
constexpr std::string_view kErrWrite = "write tool catalog: %w";

// The members of a listed tool that the catalog keeps besides the typed ones.
constexpr std::string_view kMetaKey = "_meta";
constexpr std::string_view kIconsKey = "icons";

bool Empty(const Json& v) {
  return v.is_null() || ((v.is_object() || v.is_array() || v.is_string()) && v.empty());
}

Json Member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

Json RecordOf(const Tool& t) {
  Json o = Json::object();
  if (Json meta = Member(t.extra, kMetaKey); !Empty(meta)) o[kMetaKey] = SortedKeys(meta);
  if (!Empty(t.annotations)) o["annotations"] = SortedKeys(t.annotations);
  if (!t.description.empty()) o["description"] = t.description;
  o["inputSchema"] = SortedKeys(t.input_schema);
  o["name"] = t.name;
  if (!Empty(t.output_schema)) o["outputSchema"] = SortedKeys(t.output_schema);
  if (!t.title.empty()) o["title"] = t.title;
  if (Json icons = Member(t.extra, kIconsKey); !Empty(icons)) o[kIconsKey] = SortedKeys(icons);
  return o;
}

// A record as stored: the typed members and the two kept ones; anything else is dropped.
Tool ToolOf(const Json& record) {
  Tool t = Tool::FromJson(record);
  Json kept = Json::object();
  for (std::string_view key : {kMetaKey, kIconsKey}) {
    if (auto it = t.extra.find(key); it != t.extra.end()) kept[key] = *it;
  }
  t.extra = std::move(kept);
  return t;
}

bool Valid(const Tool& t) {
  return !t.name.empty() && !t.input_schema.is_null();
}

base::Result<> Write(const std::string& path, std::string_view bytes) {
  if (auto r = workspace::AtomicWriteFile(path, bytes, kFileMode); !r) {
    return base::Errorf(kErrWrite, r.error());
  }
  return base::Ok();
}

}  // namespace

base::Result<std::string> Path(std::string_view home, std::string_view server_url) {
  if (server_url.empty()) return base::JoinPath(home, kFolder, kLatestFile);
  std::string key = TRY(workspace::ServerKey(server_url));
  return base::JoinPath(home, kFolder, key + ".json");
}

base::Result<std::vector<Tool>> Baseline() {
  std::vector<Tool> out;
  for (const auto& def : tooldefs::All()) {
    if (def.Input == nullptr) {
      return base::Errorf(kErrInfer, def.Name, base::Error(std::string(kErrNoRecord)));
    }
    out.push_back(Tool{.name = std::string(def.Name),
                       .description = std::string(def.Description),
                       .input_schema = def.Input->Schema()});
  }
  return out;
}

std::string Encode(std::vector<Tool> tools) {
  std::stable_sort(tools.begin(), tools.end(),
                   [](const Tool& a, const Tool& b) { return a.name < b.name; });
  Json list = nullptr;
  for (const Tool& t : tools) {
    if (list.is_null()) list = Json::array();
    list.push_back(RecordOf(t));
  }
  return base::json::Write(list, base::json::WriteOptions{.indent = 2});
}

base::Result<std::vector<Tool>> Decode(std::string_view bytes) {
  Json list = TRY(base::json::Parse(bytes));
  std::vector<Tool> out;
  if (list.is_null()) return out;
  if (!list.is_array()) return base::Error(std::string(kErrNotAList));
  for (size_t i = 0; i < list.size(); ++i) {
    const Json& record = list[i];
    if (record.is_null()) continue;
    if (!record.is_object()) return base::Errorf(kErrNotARecord, i);
    Tool t = ToolOf(record);
    if (Valid(t)) out.push_back(std::move(t));
  }
  return out;
}

base::Result<std::vector<Tool>> Load(std::string_view home, std::string_view server_url) {
  std::string path = TRY(Path(home, server_url));
  std::string bytes = TRY(os::ReadFile(path));
  auto tools = Decode(bytes);
  if (!tools) return base::Errorf(kErrDecode, path, tools.error());
  if (tools->empty()) return base::Error(std::string(kErrEmpty));
  return tools;
}

base::Result<> Save(std::string_view home, std::string_view server_url,
                    const std::vector<Tool>& tools) {
  std::string server_path = TRY(Path(home, server_url));
  std::string latest_path = TRY(Path(home, ""));
  const std::string bytes = Encode(tools);
  TRY(Write(server_path, bytes));
  return Write(latest_path, bytes);
}

base::Result<StartupList> Startup(std::string_view home, std::string_view server_url) {
  if (!server_url.empty()) {
    if (auto tools = Load(home, server_url))
      return StartupList{std::move(*tools), kSourceServerCache};
  }
  if (auto tools = Load(home, "")) return StartupList{std::move(*tools), kSourceLatestCache};
  return StartupList{TRY(Baseline()), kSourceBaseline};
}

}  // namespace palvero::catalog
