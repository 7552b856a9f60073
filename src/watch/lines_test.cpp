/*
 * Checks the exact wording and the limits of the watcher's lines. The tables feed Line, excerpt
 * and BatchLine with messages built by Message and Repeat, and compare whole strings, so a change
 * to a format text in the header must be made here as well.
 */
#include "watch/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palvero::watch {
namespace {

using mirror::InboxMessage;

// Recipient and kind are fixed because no line shows them.
InboxMessage Message(std::string id, std::string sender, std::string priority,
                     std::string content) {
  return InboxMessage{.ID = std::move(id),
                      .Sender = std::move(sender),
                      .Recipient = "bob",
                      .Kind = "info",
                      .Priority = std::move(priority),
                      .Content = std::move(content)};
}

std::string Repeat(std::string_view piece, size_t n) {
  // `n` counts pieces, not bytes: 1000 times "é" is 1000 code points but 2000 bytes, which tells
  // the two ways of counting apart.
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Written out instead of taken from kLineWhole, so the test notices a changed format. The ID is
// part of it, so each case using it must name its message 01J.
constexpr std::string_view kWholeTail =
    " (message 01J; its complete text follows, nothing is cut; acknowledge it with "
    "convoq_acknowledge_message once handled): ";

TEST(LineTest, Table) {
  // The length in an excerpt line is that of the original text, before folding. In the last case 9
  // characters up to "b", 1000 blanks, then "c" and two more white space characters make 1012,
  // though the excerpt has only 5.
  struct Case {
    std::string name;
    InboxMessage message;
    std::string want;
  } const cases[] = {
      {"a short message is whole, as a JSON string", Message("01J", "alice", "normal", "hello"),
       "palvero normal from alice" + std::string(kWholeTail) + "\"hello\""},
      {"quotes, newlines and controls are escaped; <, > and & stay",
       Message("01J", "alice", "urgent", "say \"hi\"\n<b>&\t\\ \x01"),
       "palvero urgent from alice" + std::string(kWholeTail) +
           "\"say \\\"hi\\\"\\n<b>&\\t\\\\ \\u0001\""},
      {"bytes that are not UTF-8 become an escaped replacement character",
       Message("01J", "alice", "control",
               "a\xff"
               "b"),
       "palvero control from alice" + std::string(kWholeTail) + "\"a\\ufffdb\""},
      {"1000 characters, counted as code points, are still whole",
       Message("01J", "alice", "normal", Repeat("é", 1000)),
       "palvero normal from alice" + std::string(kWholeTail) + "\"" + Repeat("é", 1000) + "\""},
      {"1001 characters give the first 160 and the length",
       Message("01J", "alice", "normal", Repeat("x", 1001)),
       "palvero normal from alice (message 01J, 1001 characters; only its start is shown here: "
       "read it in full with convoq_sync, then acknowledge it): \"" +
           Repeat("x", 160) + "…\""},
      {"an excerpt makes each run of white space one blank and trims the ends",
       Message("01J", "alice", "urgent", " \n a \t\n b" + Repeat(" ", 1000) + "c\u3000 "),
       "palvero urgent from alice (message 01J, 1012 characters; only its start is shown here: "
       "read it in full with convoq_sync, then acknowledge it): \"a b c\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Line(c.message), c.want) << c.name;
    // Readers take one line as one announcement, so the line must hold no raw newline even when
    // the content does.
    EXPECT_EQ(Line(c.message).find('\n'), std::string::npos) << c.name;
  }
}

TEST(ExcerptTest, CutsAtTheLimit) {
  // In the first case 53 times "ab " is 159 characters and "c" is the 160th; the blanks after it
  // are never written, so nothing is cut. In the second, 160 characters are already out when "z"
  // asks for its blank first.
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  } const cases[] = {
      {"exactly the limit after folding is not cut", Repeat("ab ", 53) + "c   ",
       Repeat("ab ", 53) + "c"},
      {"a blank that would be the 161st character cuts there", Repeat("y", 160) + " z",
       Repeat("y", 160) + "…"},
      {"multi-byte characters count once", Repeat("ü", 161), Repeat("ü", 160) + "…"},
      {"nothing but white space gives nothing", " \t\n ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(excerpt(c.text), c.want) << c.name;
}

TEST(BatchLineTest, Table) {
  // Carol sends twice but is named once, while the count and the IDs cover all three messages. The
  // contents "1", "2" and "3" must not show up.
  struct Case {
    std::string name;
    std::vector<InboxMessage> messages;
    std::string want;
  } const cases[] = {
      {"none", {}, ""},
      {"one message is its own line",
       {Message("01J", "alice", "normal", "hello")},
       "palvero normal from alice" + std::string(kWholeTail) + "\"hello\""},
      {"senders once each in order of first appearance, every ID in order",
       {Message("01A", "carol", "normal", "1"), Message("01B", "alice", "normal", "2"),
        Message("01C", "carol", "normal", "3")},
       "palvero 3 new messages from carol, alice (messages 01A, 01B, 01C; read them with "
       "convoq_sync, then acknowledge them)"},
  };
  for (const Case& c : cases) EXPECT_EQ(BatchLine(c.messages), c.want) << c.name;
}

}  // namespace
}  // namespace palvero::watch
