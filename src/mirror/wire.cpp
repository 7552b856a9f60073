/*
 * Builds the tables that tie JSON keys to members of the wire structs, and wraps the slug checks
 * for workspace and agent names. Each table is built on the first call of its function and then
 * shared by later callers, so no set-up order is needed. The tables are allocated with new and
 * never deleted, so the references handed out stay good until the process ends, even in code that
 * runs during static destruction. Tables for nested records are passed to the outer table's Field
 * call, so they must outlive it.
 */
#include "mirror/wire.h"

#include "workspace/names.h"

namespace palvero::mirror {

namespace {

using mcpsdk::kOptional;
using mcpsdk::kRequired;
using mcpsdk::Record;

}  // namespace

// Replies are read with every key optional, as a reply may leave out what is empty; a key
// that a record does not define is refused all the same.

const Record<Health>& HealthRecord() {
  // The chain keeps the address of what the last Field call returns. C++ runs the initializer once
  // even when several threads make the first call together.
  static const auto* r = &(*new Record<Health>()).Field("status", &Health::Status, "", kOptional);
  return *r;
}

// A reply may name fewer keys than the table: one with only "workspace" and "snapshot_id", as
// TestServer sends, still decodes because the two other identifiers are optional.
const Record<SnapshotID>& SnapshotIDRecord() {
  static const auto* r = &(*new Record<SnapshotID>())
                              .Field("workspace", &SnapshotID::Workspace, "", kOptional)
                              .Field("snapshot_id", &SnapshotID::ID, "", kOptional)
                              .Field("view_id", &SnapshotID::ViewID, "", kOptional)
                              .Field("shared_id", &SnapshotID::SharedID, "", kOptional);
  return *r;
}

const Record<InboxMessage>& InboxMessageRecord() {
  static const auto* r = &(*new Record<InboxMessage>())
                              .Field("id", &InboxMessage::ID, "", kOptional)
                              .Field("sender", &InboxMessage::Sender, "", kOptional)
                              .Field("recipient", &InboxMessage::Recipient, "", kOptional)
                              .Field("kind", &InboxMessage::Kind, "", kOptional)
                              .Field("priority", &InboxMessage::Priority, "", kOptional)
                              .Field("created_at", &InboxMessage::CreatedAt, "", kOptional)
                              .Field("content", &InboxMessage::Content, "", kOptional);
  return *r;
}

const Record<Events>& EventsRecord() {
  // "messages" takes the inbox table as its element table, so the first call here also builds that
  // one.
  static const auto* r =
      &(*new Record<Events>())
           .Field("workspace", &Events::Workspace, "", kOptional)
           .Field("agent", &Events::Agent, "", kOptional)
           .Field("snapshot_id", &Events::SnapshotID, "", kOptional)
           .Field("view_id", &Events::ViewID, "", kOptional)
           .Field("activity", &Events::Activity, "", kOptional)
           .Field("messages", &Events::Messages, InboxMessageRecord(), "", kOptional)
           .Field("changed", &Events::Changed, "", kOptional);
  return *r;
}

// Unlike the reply tables, this one marks three fields as required: name, client_id and
// project_key go out even when empty, while an empty role is left out.
const Record<AgentRegistration>& RegistrationRecord() {
  using R = AgentRegistration;
  static const auto* r = &(*new Record<R>())
                              .Field("name", &R::Name, "", kRequired)
                              .Field("role", &R::Role, "", kOptional)
                              .Field("client_id", &R::ClientID, "", kRequired)
                              .Field("project_key", &R::ProjectKey, "", kRequired)
                              .Field("project", &R::Project, "", kOptional)
                              .Field("host", &R::Host, "", kOptional)
                              .Field("os", &R::OS, "", kOptional)
                              .Field("os_version", &R::OSVersion, "", kOptional)
                              .Field("arch", &R::Arch, "", kOptional)
                              .Field("client", &R::Client, "", kOptional)
                              .Field("client_version", &R::ClientVersion, "", kOptional)
                              .Field("model", &R::Model, "", kOptional)
                              .Field("palvero_version", &R::PalveroVersion, "", kOptional)
                              .Field("takeover", &R::Takeover, "", kOptional)
                              .Field("refresh", &R::Refresh, "", kOptional);
  return *r;
}

const Record<snapshot::Package>& PackageRecord() {
  using snapshot::File;
  using snapshot::Package;
  // The table of one file is a static of its own because the package table below is built with it;
  // it has to come first and last as long.
  static const auto* file = &(*new Record<File>())
                                 .Field("path", &File::Path, "", kOptional)
                                 .Field("content", &File::Content, "", kOptional);
  static const auto* r = &(*new Record<Package>())
                              .Field("workspace", &Package::Workspace, "", kOptional)
                              .Field("snapshot_id", &Package::SnapshotID, "", kOptional)
                              .Field("files", &Package::Files, *file, "", kOptional);
  return *r;
}

base::Result<> checkWorkspace(std::string_view workspace) {
  // The name is checked before a request is made; the slug rule's own error is wrapped, so the
  // caller learns both which name failed and why.
  if (auto valid = workspace::ValidateSlug(workspace); !valid) {
    return base::Errorf("invalid workspace %q: %w", workspace, valid.error());
  }
  return base::Ok();
}

// Agent names go through ValidateAgentSlug, not the workspace rule, so the two checks must not be
// swapped for each other.
base::Result<> checkAgent(std::string_view agent) {
  if (auto valid = workspace::ValidateAgentSlug(agent); !valid) {
    return base::Errorf("invalid agent name %q: %w", agent, valid.error());
  }
  return base::Ok();
}

}  // namespace palvero::mirror
