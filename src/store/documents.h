#pragma once

// The document layer: any workspace document by its workspace-relative path, the kinds of
// path it knows, and optimistic saves on the content hash.

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace palvero::store {

enum class DocumentKind {
  kInvalid = 0,
  kTop = 1,      // "overview.md"
  kRule = 2,     // "rules/<rule name>.md"
  kMemory = 3,   // "memories/<ID>.md"
  kNote = 4,     // "notes/<ID>.md"
  kInbox = 5,    // "inbox/<agent>/<ID>[.md]"
  kArchive = 6,  // "archive/messages/<ID>[.md]"
};

struct Document {
  std::string Path;                           // as passed in
  std::map<std::string, std::string> Fields;  // front matter; empty for overview and rules
  std::string Body;                           // after the front matter; the whole file for
                                              // overview and rules
  std::string Hash;                           // content hash of the whole file
  bool Editable = false;                      // overview, rules and memories
};

// The kind of a workspace-relative path ("/"-separated); DocumentKind::kInvalid for anything else,
// including empty parts, backslashes and "..".
DocumentKind classifyDocument(std::string_view path);

// A rule's stem or file name to its file name (stem and ".md").
base::Result<std::string> normalizeRuleName(std::string_view rule);
// The content must begin with the heading line of the rule's file name.
base::Result<> validateRuleHeading(std::string_view file_name, std::string_view content);

class Core;

class Documents {
 public:
  explicit Documents(Core& core) : core_(core) {}
  Documents(const Documents&) = delete;
  Documents& operator=(const Documents&) = delete;

  base::Result<Document> ReadDocument(std::string_view workspace, std::string_view path);
  base::Result<> SaveDocument(std::string_view workspace, std::string_view path,
                              std::string_view content, std::string_view expected_hash,
                              std::string_view actor);
  // SaveDocument that returns the content hash of the bytes it wrote (a later writer's
  // version is never reported).
  base::Result<std::string> SaveDocumentHash(std::string_view workspace, std::string_view path,
                                             std::string_view content,
                                             std::string_view expected_hash,
                                             std::string_view actor);

 private:
  friend class Notes;  // its writes check the hash under their own hold of the store lock
  friend struct StoreTestAccess;

  // The bytes of a regular file named by a workspace-relative path; the caller holds the
  // store lock.
  base::Result<std::string> readWorkspaceFileLocked(std::string_view workspace,
                                                    std::string_view path);
  // The file must have the expected hash (or be missing with an empty one); the caller holds
  // the store lock, taken with Core::LockWorkspaceFile for the file it changes.
  base::Result<> requireHash(std::string_view workspace, std::string_view path,
                             std::string_view expected_hash);

  Core& core_;
};

}  // namespace palvero::store
