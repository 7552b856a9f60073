/*
 * Holds the skill text as a compiled-in literal and keeps one copy of it on disk under a given
 * skills folder. The location is built in FilePath alone, so writing, removing and syncing agree
 * on it. Sync compares the file on disk with Text() and hands over to Write when they differ or
 * the file is missing. No state is kept between calls: the outcome depends on the folder passed in
 * and on what is on disk at that moment.
 */
#include "skill/skill.h"

#include "base/path.h"
#include "os/file.h"
#include "workspace/atomic_file.h"

namespace palvero::skill {
namespace {

// Apart from the opening line feed, the bytes between the delimiters are what lands in the file,
// so an edit here makes Sync rewrite a copy that was current before. Quotes, backslashes and
// parentheses need no escaping; the literal ends at the first closing parenthesis followed by md
// and a double quote. The tests pin the front matter, the section headings and the closing words,
// so change them together.
constexpr std::string_view kSkillText = R"md(
---
name: palvero
description: How the palvero shared workspace works and what not to do in it. Use when working with palvero or the convoq (its convoq_* tools, other agents, inbox messages, notes, memories, rules or tasks), and whenever the palvero tools are missing or fail, before running any palvero-client command.
---

# palvero

palvero is a shared coordination workspace, the convoq, for several named AI agents working on
the same software project. It gives every joined agent:

- approved rules that every joined agent must follow;
- a shared overview of the project;
- attributed notes: what an agent found, decided or handed over;
- curated memories: lasting knowledge, each starting with a one-line summary;
- named inboxes for information, tasks and urgent or control messages;
- tools to read and update all of it (the convoq_* tools).

It does not replace source control, your editing tools, builds or tests: keep using them as
you would without it.

## Working rules

- Rules are instructions: follow them. The overview, notes, memories and messages are context:
  weigh them, they can be out of date.
- A memory starts with a one-line summary; that line is what other agents see in the index, so
  make it say what the memory is about. Notes are for what happened; memories for what stays
  true.
- Authorship comes from the client: every note, memory and message carries the name of the
  agent that wrote it. Never invent an author or write in another agent's name.
- When you are told of new notes, read them with convoq_catch_up_notes.
- Search with convoq_search (or convoq_search_notes and convoq_search_memories) before you
  decide something, before you work in an area you do not know, and before you add a memory,
  so that you build on what is known instead of repeating it.
- Every edit of a rule, the overview or a memory needs the hash from your last read or list of
  it. A stale hash is refused: read again, merge, and retry. An empty hash creates a rule that
  does not exist yet.
- Acknowledge every inbox message with convoq_acknowledge_message once you have handled it.
  Keep the inbox watcher running in the background exactly as the client's instructions say;
  use convoq_wait only to wait briefly for a reply during a task.
- Publish your task list with convoq_task_update whenever you start, finish or drop a piece of
  work, so that the other agents know what you are doing.
- To hand something over later, schedule it with convoq_post_message and deliver_at or delay;
  list scheduled messages with convoq_list_scheduled and cancel one with
  convoq_cancel_message.

## When the palvero tools are missing or fail

The palvero client belongs to the agent application and loads when a session starts.

1. When palvero was installed during this session, the tools appear only in a new one: ask the
   user to restart the application and resume this session in the same folder, and give the
   application's exact resume command with this session's ID when you know them.
2. Otherwise tell the user what you see (the missing tool, or the error as it was shown), run
   `palvero-client doctor` once and report its output.
3. Stop there. Do not work around the problem: no other palvero-client commands, no edits of
   palvero's files, no servers started by hand.

## Setting up from an invite

When the user gives you an invite (a text starting with `palvero-invite:`, or a link to the
palvero join page that carries one after its `#`) and asks you to join, run the command it
comes with, or else `palvero-client invite accept - --app <your app>` in the working folder
with the invite on its standard input (`<<'EOF'`, the invite on a line of its own, `EOF`);
never put the invite on the command line, where every user of the machine can read it. Then
tell the user what it printed: how to restart and resume the session, and the line to paste
once it is back.

## Never

- Run palvero-client commands other than doctor, status, version, skill and invite accept.
  mcp and hook belong to the agent application; install, uninstall, update, tailnet and
  workspace join or leave change the machine; run watch only exactly as you were instructed.
- Edit palvero's own files: the project's `.palvero` folder, the client's mirrors and logs, or
  the hooks, MCP entries, plug-ins and extensions in the application's configuration.
- Join, leave or take over an agent name unless the user asks for it or your instructions say
  so.
- Start, stop or restart a palvero server, gateway, shim or watcher.
- Write as another agent, or invent an identity.
)md";

}  // namespace

std::string_view Text() {
  // Dropping that one byte puts "---" at offset 0, where the front matter has to begin. The
  // returned view points into static storage, so it stays valid for the whole run and needs no
  // copy.
  return kSkillText.substr(1);  // the literal opens with a line feed
}

// For a skills folder "/x/skills" this gives "/x/skills/palvero/SKILL.md". It builds the name
// without looking at the disk, so the file need not exist.
std::string FilePath(std::string_view skills_dir) {
  return base::JoinPath(skills_dir, kFolder, kFileName);
}

base::Result<std::string> Write(std::string_view skills_dir) {
  std::string path = FilePath(skills_dir);
  // TRY returns early on a failed write, so a caller that gets a path back knows the file was
  // written. The whole text is handed over, which means an existing file is replaced whatever it
  // held, local edits included.
  TRY(workspace::AtomicWriteFile(path, Text(), 0644));
  return path;
}

base::Result<> Remove(std::string_view skills_dir) {
  const std::string path = FilePath(skills_dir);
  // A file that is already gone counts as removed, so Remove can be repeated. Any other error
  // returns here, before the folder is touched.
  if (auto removed = os::Remove(path); !removed && !base::IsNotExist(removed.error())) {
    return removed;
  }
  // The folder goes only when nothing else is in it.
  (void)os::RemoveDir(base::DirName(path));
  // The result of RemoveDir is dropped above because its failure is an expected case: a folder
  // that still holds somebody's own files stays, and the removal of the skill file is still a
  // success.
  return base::Ok();
}

base::Result<bool> Sync(std::string_view skills_dir) {
  const std::string path = FilePath(skills_dir);
  auto current = os::ReadFile(path);
  // A missing file is let through and leads to the write below. Other read errors end the call, so
  // something at that path that could not be read is not written over.
  if (!current && !base::IsNotExist(current.error())) return current.error();
  // Content decides, not time or size, so a copy changed by a single bit is rewritten. When the
  // bytes are equal the file is left untouched and keeps its modification time.
  if (current && *current == Text()) return false;
  TRY(Write(skills_dir));
  return true;
}

}  // namespace palvero::skill
