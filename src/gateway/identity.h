#pragma once

// From an incoming tool call to what goes to the server: the caller and the arguments without
// the hidden ones, the trusted metadata of a forwarded call, and whether a failed call can be
// sent again.

#include <string_view>

#include "base/error.h"
#include "gateway/api/caller.h"
#include "mcpsdk/types.h"

namespace palvero::gateway {

// The "_meta" keys through which the server learns the caller of a forwarded call.
inline constexpr std::string_view kMetaWorkspace = "com.palvero/workspace";
inline constexpr std::string_view kMetaAgent = "com.palvero/agent";
// Keys of the system's own metadata: an application may set none of them.
inline constexpr std::string_view kMetaTrustedPrefix = "com.palvero/";
// Keys of the protocol's own metadata, which belong to the hop they arrived on.
inline constexpr std::string_view kMetaProtocolPrefix = "io.modelcontextprotocol/";

struct Extracted {
  Caller caller;
  mcpsdk::Json arguments = mcpsdk::Json::object();  // hidden arguments removed
};

// Asks the source for the caller of the call whose arguments are `raw` (absent or null: none),
// then removes every argument whose name begins with "_convoq_".
base::Result<Extracted> ExtractCaller(const CallerSource& source, const mcpsdk::ToolCall& request,
                                      const mcpsdk::Json& raw);

// The metadata of a forwarded call: the incoming members but the protocol's own and the
// system's own, then the trusted agent and workspace.
mcpsdk::Json forwardedMeta(const mcpsdk::Json& incoming, std::string_view agent,
                           std::string_view workspace);

// The failure means the server never handled the call (no connection, or a session it no
// longer knows), so sending it again cannot do anything twice.
bool neverReachedServer(const base::Error& err);

}  // namespace palvero::gateway
