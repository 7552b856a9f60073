/*
 * Builds the watcher messages by wrapping one shared instruction in different openings and
 * endings. The instruction is made first from the watcher command, and the finished string is then
 * passed to the other builders, which insert it unchanged.
 */
#include "drivers/claude/texts.h"

namespace palvero::drivers::claude {
namespace {

// Ends with an open backtick that the first words of kInstructionRest close after " --once", so
// the command given must not bring its own backticks or that flag.
constexpr std::string_view kInstructionStart =
    "Start the palvero inbox watcher so messages from other agents reach you even when you are "
    "idle: run `";
constexpr std::string_view kInstructionRest =
    " --once` with your shell tool (Bash or PowerShell) with run_in_background set to true, and "
    "do not wait for it. The watcher exits as soon as convoq messages arrive, and its completion "
    "notice wakes you: read them with `convoq_sync`, act on them as you see fit, acknowledge each "
    "with `convoq_acknowledge_message`, and start the watcher again the same way. If it reports "
    "that a watcher is already running, leave that one running.";
// The bracket opened here is closed by WatcherReminder after the instruction.
constexpr std::string_view kReminderStart = "[palvero action: your inbox watcher is not running. ";
constexpr std::string_view kFollowupStart = "[palvero] Your inbox watcher is not running. ";
constexpr std::string_view kActionStart = "[palvero action: ";

}  // namespace

std::string WatcherInstructionFor(std::string_view watcher_command) {
  std::string out(kInstructionStart);
  out += watcher_command;
  out += kInstructionRest;
  return out;
}

std::string WatcherReminder(std::string_view instruction) {
  std::string out(kReminderStart);
  out += instruction;
  out += "]\n";
  return out;
}

std::string WatcherFollowup(std::string_view instruction) {
  std::string out(kFollowupStart);
  out += instruction;
  return out;
}

std::string JoinAddendumFor(std::string_view conversation_id, std::string_view instruction) {
  // The ID only decides whether there is an addendum; it does not appear in the text.
  if (conversation_id.empty()) return "";
  std::string out = "\n";
  out += kActionStart;
  out += instruction;
  out += "]\n";
  return out;
}

}  // namespace palvero::drivers::claude
