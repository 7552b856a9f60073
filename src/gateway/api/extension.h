#pragma once

// What a driver may plug into the gateway beyond its caller source. Every member is optional;
// the gateway skips what is absent.

#include <functional>
#include <string>

#include "base/error.h"
#include "gateway/api/caller.h"
#include "mcpsdk/server.h"

namespace palvero::gateway {

struct Extension {
  // Applied to every tool before it is advertised: the gateway's own, the start-up catalog's
  // and every live server tool.
  std::function<mcpsdk::Tool(mcpsdk::Tool)> DecorateTool;
  // Called once while the gateway is built; what it returns wraps all request handling,
  // outside the gateway's own logging, and sees every request, not only tool calls.
  std::function<mcpsdk::Middleware(AgentLookup)> Middleware;
  // Called by the join tool once the arguments are checked; an error refuses the join with
  // its text.
  std::function<base::Result<>(const std::string& conversation_id, const std::string& agent,
                               const AgentLookup& lookup)>
      CheckJoin;
  // A hint appended to the message that a conversation has not joined; empty: none.
  std::function<std::string(const std::string& conversation_id, const AgentLookup& lookup)>
      Unjoined;
};

}  // namespace palvero::gateway
