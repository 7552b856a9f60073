#pragma once

// The tables of the server's wire records, and the name checks every request makes first.

#include <string_view>

#include "base/error.h"
#include "mcpsdk/schema.h"
#include "mirror/client.h"
#include "snapshot/snapshot.h"

namespace palvero::mirror {

const mcpsdk::Record<Health>& HealthRecord();
const mcpsdk::Record<SnapshotID>& SnapshotIDRecord();
const mcpsdk::Record<InboxMessage>& InboxMessageRecord();
const mcpsdk::Record<Events>& EventsRecord();
// Written only: required fields are always sent, optional ones only when not empty.
const mcpsdk::Record<AgentRegistration>& RegistrationRecord();
const mcpsdk::Record<snapshot::Package>& PackageRecord();

// "invalid workspace %q: %w" and "invalid agent name %q: %w" with the slug rule's error.
base::Result<> checkWorkspace(std::string_view workspace);
base::Result<> checkAgent(std::string_view agent);

}  // namespace palvero::mirror
