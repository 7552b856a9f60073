#pragma once

// The 25 workspace tools of the MCP endpoint: each runs one or two store operations for the
// caller that the endpoint authorised and answers with its reply text (reply_texts.h) and its
// output record (tool_outputs.h).

#include <cstdint>

#include "base/error.h"
#include "mcpsdk/server.h"

namespace palvero::server {

class MCPEndpoint;

// The wait tool's time-out in seconds: 0 or less gives the default, above the maximum the
// maximum.
int64_t WaitSeconds(int64_t requested);
// A limit argument as the store takes it: any int64 saturated to the range of int, so a huge
// value still reaches the store's cap instead of wrapping round.
int StoreLimit(int64_t requested);

// Registers the 25 tools of the tool table on the server, each authorised through the
// endpoint before its handler runs. A tool missing from the table fails with "unknown remote
// tool <name>", which stops the server's start.
base::Result<> addRemoteTools(mcpsdk::Server& server, MCPEndpoint& endpoint);

}  // namespace palvero::server
