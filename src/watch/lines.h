#pragma once

// The lines the inbox watcher prints or hands over: one per urgent message, one per settled
// batch. Every line begins with "palvero ", which the applications' background-task rules
// match on.

#include <string>
#include <string_view>
#include <vector>

#include "mirror/client.h"

namespace palvero::watch {

// Characters (code points) of a long message's excerpt, and the longest message printed whole.
inline constexpr size_t excerptRunes = 160;
inline constexpr size_t fullRunes = 1000;

inline constexpr std::string_view kLineWhole =
    "palvero %s from %s (message %s; its complete text follows, nothing is cut; acknowledge it "
    "with convoq_acknowledge_message once handled): %s";
inline constexpr std::string_view kLineExcerpt =
    "palvero %s from %s (message %s, %d characters; only its start is shown here: read it in "
    "full with convoq_sync, then acknowledge it): %s";
inline constexpr std::string_view kLineBatch =
    "palvero %d new messages from %s (messages %s; read them with convoq_sync, then acknowledge "
    "them)";

// The message's own line: its whole text, or an excerpt when it is longer than fullRunes.
std::string Line(const mirror::InboxMessage& message);
// One line for the messages: the message's own line for one, else their count, senders and
// IDs. Empty for none.
std::string BatchLine(const std::vector<mirror::InboxMessage>& messages);

// The text as a JSON string on one line, with "<", ">" and "&" left as they are.
std::string quote(std::string_view text);
// White space runs made one blank, none at the ends, cut to excerptRunes followed by "…".
std::string excerpt(std::string_view text);

}  // namespace palvero::watch
