/*
 * Turns inbox messages into the single lines that announce them. Line chooses between the whole
 * text and an excerpt by length in code points, and passes either through quote, so a newline in a
 * message cannot break the line. BatchLine hands a lone message to Line and otherwise lists
 * senders and IDs without any text.
 */
#include "watch/lines.h"

#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace palvero::watch {

std::string quote(std::string_view text) {
  return base::json::QuoteString(text, /*escape_html=*/false);
}

std::string excerpt(std::string_view text) {
  std::string out;
  size_t runes = 0;
  bool blank = false;  // a run of white space waits to be written as one blank
  for (size_t pos = 0; pos < text.size();) {
    base::DecodedRune r = base::DecodeRune(text, pos);
    std::string_view bytes = text.substr(pos, r.size);
    pos += r.size;
    if (base::IsSpace(r.rune)) {
      // At the start `out` is empty, so leading white space is dropped; a trailing run sets the
      // flag but no character follows to write it.
      blank = !out.empty();
      continue;
    }
    if (blank) {
      // The blank counts as a character too, so the cut comes before it and "…" never follows a
      // blank.
      if (runes == excerptRunes) return out + "…";
      out += ' ';
      ++runes;
      blank = false;
    }
    if (runes == excerptRunes) return out + "…";
    out += bytes;
    ++runes;
  }
  return out;
}

std::string Line(const mirror::InboxMessage& m) {
  const size_t length = base::RuneCount(m.Content);
  if (length <= fullRunes)
    return base::Sprintf(kLineWhole, m.Priority, m.Sender, m.ID, quote(m.Content));
  return base::Sprintf(kLineExcerpt, m.Priority, m.Sender, m.ID, length, quote(excerpt(m.Content)));
}

std::string BatchLine(const std::vector<mirror::InboxMessage>& messages) {
  if (messages.empty()) return {};
  if (messages.size() == 1) return Line(messages.front());
  std::vector<std::string> senders, ids;
  for (const mirror::InboxMessage& m : messages) {
    // A linear search keeps the senders in order of first appearance.
    if (std::find(senders.begin(), senders.end(), m.Sender) == senders.end()) {
      senders.push_back(m.Sender);
    }
    ids.push_back(m.ID);
  }
  return base::Sprintf(kLineBatch, messages.size(), base::Join(senders, ", "),
                       base::Join(ids, ", "));
}

}  // namespace palvero::watch
