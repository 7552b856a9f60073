#pragma once

// The conversation store: which agent name each conversation of a project joined as, one
// JSON file per project in the client home, read anew by every operation.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace palvero::workspace {

inline constexpr base::Sentinel ErrAgentNameInUse{"agent name is already assigned"};

// home/state/<project key>/conversations.json
base::Result<std::string> ConversationStatePath(std::string_view home, std::string_view root);

class ConversationStore {
 public:
  explicit ConversationStore(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }
  // The agent name of the conversation, or nullopt when it holds none.
  base::Result<std::optional<std::string>> Lookup(std::string_view conversation_id) const;
  // The same read without the path lock, for reads on a hot path: the file is only ever
  // replaced whole, so a read sees one state or the next, never a mix.
  base::Result<std::optional<std::string>> Peek(std::string_view conversation_id) const;
  // Gives the conversation the agent name. A name held by another conversation is refused
  // with ErrAgentNameInUse, unless `takeover` moves it here.
  base::Result<> Assign(std::string_view conversation_id, std::string_view agent,
                        bool takeover) const;
  // Every assignment, read without the lock (the file is only ever replaced whole).
  base::Result<std::map<std::string, std::string>> Assignments() const;
  // Drops the conversation's assignment; an unassigned conversation is no error.
  base::Result<> Release(std::string_view conversation_id) const;

 private:
  std::string path_;
};

ConversationStore NewConversationStore(std::string path);
base::Result<std::optional<std::string>> LookupConversation(const std::string& path,
                                                            std::string_view conversation_id);

// The store file's text and its reader, without the file.
std::string ConversationFileContent(const std::map<std::string, std::string>& conversations);
base::Result<std::map<std::string, std::string>> ParseConversationFile(std::string_view content);

}  // namespace palvero::workspace
