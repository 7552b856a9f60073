#pragma once

// The gateway's six shared-file tools: list, search, read (download or inline), create,
// update and delete. They are answered here, never forwarded: each call runs as the agent its
// conversation joined as, through a file transfer client of its own bound to the project's
// server and workspace. Downloads land on the local disk (by default below the project's
// ".palvero/files"), uploads read a local file or inline text. Replies are plain text for the
// model.

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mcpsdk/types.h"
#include "transfer/client.h"

namespace palvero::gateway {

inline constexpr std::string_view kListFilesTool = "convoq_list_files";
inline constexpr std::string_view kSearchFilesTool = "convoq_search_files";
inline constexpr std::string_view kReadFileTool = "convoq_read_file";
inline constexpr std::string_view kCreateFileTool = "convoq_create_file";
inline constexpr std::string_view kUpdateFileTool = "convoq_update_file";
inline constexpr std::string_view kDeleteFileTool = "convoq_delete_file";

// One tool's work once its caller's agent and binding are known: the arguments (hidden ones
// removed) in, the reply text out.
using FileToolFunc = std::function<base::Result<std::string>(
    std::stop_token stop, const transfer::Client& files, const mcpsdk::Json& args)>;

struct FileTool {
  mcpsdk::Tool tool;
  FileToolFunc run;
};

// The six tools in their order, for the project at `project_root` (absolute and clean): the
// root appears in the descriptions of local paths, and downloads default to a folder in it.
std::vector<FileTool> fileTools(const std::string& project_root);

}  // namespace palvero::gateway
