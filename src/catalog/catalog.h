#pragma once

// The tool catalog: the list of the server's workspace tools that the gateway advertises the
// moment it starts, before (and without) a connection to the server. It is the list last seen
// from the same server, else the one last seen from any server, else a baseline made from the
// tool table built into the program. Two files in the client home, no state in memory:
//
//   <home>/catalog/<server key>.json   the list last saved from that server
//   <home>/catalog/latest.json         the list last saved from any server
//
// Both hold the same form: a JSON array sorted by tool name, two-space indent, no trailing
// newline, each record's keys in the order "_meta", "annotations", "description",
// "inputSchema", "name", "outputSchema", "title", "icons" (all but "inputSchema" and "name"
// left out when empty), schemas with their keys sorted; an empty list is "null".

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mcpsdk/types.h"

namespace palvero::catalog {

// Where a start-up list came from.
inline constexpr std::string_view kSourceServerCache = "server cache";
inline constexpr std::string_view kSourceLatestCache = "latest cache";
inline constexpr std::string_view kSourceBaseline = "baseline";

// The per-server file of the URL, or "latest.json" for an empty URL; fails with the server
// key's error for a URL that cannot be made canonical.
base::Result<std::string> Path(std::string_view home, std::string_view server_url);

// The server's tools as its tool table describes them, in table order: name, description and
// the input schema of the tool's argument record (the schema the server itself lists).
base::Result<std::vector<mcpsdk::Tool>> Baseline();

// The valid records of the file for the URL (empty: "latest.json"), in file order. A record
// is valid when it has a name and an input schema; a file without one is "cached tool catalog
// is empty".
base::Result<std::vector<mcpsdk::Tool>> Load(std::string_view home, std::string_view server_url);

// Writes the list, sorted by name, to the per-server file of the URL and then to
// "latest.json"; the first failure stops.
base::Result<> Save(std::string_view home, std::string_view server_url,
                    const std::vector<mcpsdk::Tool>& tools);

struct StartupList {
  std::vector<mcpsdk::Tool> tools;
  std::string_view source;  // one of the three source words
};

// The first of: the server's cache (when the URL is not empty), the latest cache, the
// baseline. Only the baseline's failure is reported.
base::Result<StartupList> Startup(std::string_view home, std::string_view server_url);

// The file form of a list and its reader (all valid records, in file order).
std::string Encode(std::vector<mcpsdk::Tool> tools);
base::Result<std::vector<mcpsdk::Tool>> Decode(std::string_view bytes);

}  // namespace palvero::catalog
