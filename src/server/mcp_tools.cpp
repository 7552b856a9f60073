// The 25 workspace tools of the MCP endpoint. Each is registered with the table's row of its
// name; the registration authorises the call before the handler runs, and each handler runs
// one or two store operations and answers with its reply text and output record.

#include "server/mcp_tools.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "logging/logging.h"
#include "mcpsdk/schema.h"
#include "server/mcp_endpoint.h"
#include "server/reply_texts.h"
#include "server/tool_outputs.h"
#include "store/store.h"
#include "tooldefs/tooldefs.h"

namespace palvero::server {

// Binds the tool table to the store at server start and leaves behind lambdas that serve the
// calls. addRemoteTools uses a short-lived Registry whose Add and AddWaiting look up the table's
// row and wrap the handler; the lambdas keep bare pointers to the endpoint and its store, so both
// must outlive the calls. Workspace and actor come from the authorised identity, not from the
// arguments, and a failed TRY ends a handler with that error as its answer. Reply texts are built
// before the same data is moved into the output record, and that order must stay.
int64_t WaitSeconds(int64_t requested) {
  if (requested <= 0) return tooldefs::WaitDefaultSeconds;
  return std::min(requested, tooldefs::WaitMaxSeconds);
}

// The clamp runs in 64 bits, before the cast. For 4294967297 (2^32 + 1) a bare cast would keep the
// low 32 bits and give 1; here it gives INT_MAX. Zero and negative values within int pass
// unchanged, so -5 reaches the store as -5.
int StoreLimit(int64_t requested) {
  return static_cast<int>(std::clamp<int64_t>(requested, INT_MIN, INT_MAX));
}

namespace {

using mcpsdk::Output;
using mcpsdk::Record;
using mcpsdk::ToolCall;
using mcpsdk::ToolResult;

constexpr std::string_view kErrUnknownTool = "unknown remote tool %s";
constexpr std::string_view kErrRecordMismatch =
    "remote tool %s: argument record differs from the tool table";
constexpr std::string_view kErrAgentNotListed = "agent %q is not registered in this workspace";

constexpr std::string_view kRuleKind = "rule";
constexpr std::string_view kOverviewKind = "overview";
constexpr std::string_view kNotesPrefix = "notes/";
constexpr std::string_view kMemoriesPrefix = "memories/";
constexpr std::string_view kRulesPrefix = "rules/";
constexpr std::string_view kMarkdownSuffix = ".md";
constexpr std::string_view kOverviewPath = "overview.md";
constexpr std::string_view kWakeWait = "wait";
constexpr std::string_view kSearchAll = "all";
constexpr std::string_view kSearchNotes = "notes";
constexpr std::string_view kSearchMemories = "memories";

// Both parts are taken by value, so callers move them in. A record such as
// SearchOutput{hits.size(), std::move(hits)} is well defined because braced initialisers run left
// to right: the count is read before the vector is emptied. Plain function arguments would not
// give that order.
template <class Out>
Output<Out> Reply(std::string text, Out value) {
  return Output<Out>{ToolResult::Text(std::move(text)), std::move(value)};
}

// Builds the path from the id alone, without asking the store: id "n1" gives "notes/n1.md".
std::string NotePath(std::string_view id) {
  return std::string(kNotesPrefix) + std::string(id) + std::string(kMarkdownSuffix);
}

std::string MemoryPath(std::string_view id) {
  return std::string(kMemoriesPrefix) + std::string(id) + std::string(kMarkdownSuffix);
}

// "rules/" and the file name the store used for the rule.
base::Result<std::string> RulePath(std::string_view rule) {
  // A name that normalizeRuleName rejects leaves here as its error, so no path is built from it.
  return std::string(kRulesPrefix) + TRY(store::normalizeRuleName(rule));
}

// The table's row for a tool; the record must be the one the table names, so that the
// server and the gateway's catalog show the same input schema.
template <class In>
base::Result<mcpsdk::Tool> TableTool(std::string_view name, const Record<In>& in) {
  // Looks the row up by name and checks two things before a tool is built: that the row exists,
  // and that its Input is this very record object.
  auto def = tooldefs::Lookup(name);
  if (!def) return base::Errorf(kErrUnknownTool, name);
  // The comparison is by address, not by content: a second record with the same fields would still
  // be refused. Registrations must therefore pass the object that the table row points to.
  if (def->Input != &in) return base::Errorf(kErrRecordMismatch, name);
  // Name and description come from the table, so a change to either is made there and not at the
  // registration.
  mcpsdk::Tool tool;
  tool.name = std::string(def->Name);
  tool.description = std::string(def->Description);
  return tool;
}

// The registrations of one server: every call is authorised here, before its handler, which
// gets the caller's identity and the arguments.
class Registry {
 public:
  // Keeps references and owns nothing; both objects must outlive the Registry.
  Registry(mcpsdk::Server& server, MCPEndpoint& endpoint) : server_(server), endpoint_(endpoint) {}

  // A tool whose handler returns at once: fn(who, args) -> Result<Output<Out>>.
  template <class In, class Out, class F>
  base::Result<> Add(std::string_view name, const Record<In>& in, const Record<Out>& out, F fn) {
    // A missing or mismatched row returns here, before the tool reaches the server.
    mcpsdk::Tool tool = TRY(TableTool(name, in));
    // The lambda captures this pointer rather than the Registry itself, because the Registry is a
    // local of addRemoteTools and is gone by the time a call arrives.
    MCPEndpoint* endpoint = &endpoint_;
    mcpsdk::AddSyncTool(server_, std::move(tool), in, out,
                        [endpoint, fn = std::move(fn)](
                            const ToolCall& call, const In& args) -> base::Result<Output<Out>> {
                          // A refused call returns the endpoint's error here, and fn does not run.
                          TrustedRequest who = TRY(endpoint->authorize(call));
                          return fn(who, args);
                        });
    return base::Ok();
  }

  // A tool that answers later: fn(who, call, args, done), done called once.
  template <class In, class Out, class F>
  base::Result<> AddWaiting(std::string_view name, const Record<In>& in, const Record<Out>& out,
                            F fn) {
    mcpsdk::Tool tool = TRY(TableTool(name, in));
    MCPEndpoint* endpoint = &endpoint_;
    // The arguments arrive by value, unlike in Add, because the handler may still need them after
    // this lambda has returned. done is moved along for the same reason.
    mcpsdk::AddTool(server_, std::move(tool), in, out,
                    [endpoint, fn = std::move(fn)](const ToolCall& call, In args,
                                                   mcpsdk::OutputDone<Out> done) {
                      // The lambda returns nothing, so TRY cannot be used: a refusal has to be
                      // delivered through done, or the caller would get no answer.
                      auto who = endpoint->authorize(call);
                      if (!who) return done(std::move(who).error());
                      // who lives in this lambda's frame. A handler that answers later must take
                      // what it needs from it before returning, as WaitTool does with the
                      // workspace and the actor.
                      fn(*who, call, std::move(args), std::move(done));
                    });
    return base::Ok();
  }

 private:
  mcpsdk::Server& server_;
  MCPEndpoint& endpoint_;
};

// Shared by the three search tools, which differ in the kinds they search and in which filters
// they pass on. A store error is returned as it stands.
base::Result<Output<SearchOutput>> RunSearch(store::Store& store, const TrustedRequest& who,
                                             std::string_view kinds, std::string_view note_type,
                                             std::string_view since, std::string_view query,
                                             int64_t limit) {
  // The argument order changes here: RunSearch takes note_type, since, query, while SearchSince
  // takes query, note_type, since. They are all string views, so a mix-up would still compile.
  std::vector<store::SearchHit> hits = TRY(
      store.notes().SearchSince(who.workspace, kinds, query, note_type, since, StoreLimit(limit)));
  std::string text = searchText(hits);
  return Reply(std::move(text), SearchOutput{static_cast<int64_t>(hits.size()), std::move(hits)});
}

// The wait tool: parked on the store's thread-free wait, answered from its finish callback.
void WaitTool(store::Store& store, const TrustedRequest& who, const ToolCall& call,
              tooldefs::WaitArgs args, mcpsdk::OutputDone<WaitOutput> done) {
  // The effective time-out is used for the wait and for the text alike: a request for 500 waits 90
  // seconds and the reply says 90.
  const int64_t seconds = WaitSeconds(args.timeout_seconds);

  // Written by the checks and read by the finish callback; the store never runs them at the
  // same time.
  struct LastCheck {
    // What the latest successful inbox read returned; empty after a failed one.
    std::vector<store::InboxMessage> messages;
    // Set when the latest read failed; finish then answers with it instead of the messages.
    std::optional<base::Error> error;
  };
  // Shared ownership, because both callbacks outlive this function and must see the same state,
  // whichever of them is released last.
  auto last = std::make_shared<LastCheck>();
  // Returns true when the wait should end. Workspace and agent are captured by value since who is
  // gone once the handler has returned; the store is captured by reference and must outlive the
  // wait.
  auto check = [&store, last, ws = who.workspace, agent = who.actor]() {
    auto inbox = store.messages().ListInbox(ws, agent);
    if (!inbox) {
      // Messages from an earlier check are dropped and the error is kept. Returning true ends the
      // wait at once, so the caller hears of the failure now and not as an empty time-out.
      last->messages.clear();
      last->error = std::move(inbox).error();
      return true;
    }
    // Clears what an earlier failed check may have left; otherwise finish would report an old
    // error although this read succeeded.
    last->error.reset();
    last->messages = std::move(*inbox);
    // An empty inbox keeps the wait going; one message is enough to end it.
    return !last->messages.empty();
  };
  // Gives the single answer of the call. It owns done, and it reads the result of the last check
  // instead of querying the inbox again.
  auto finish = [last, seconds, done = std::move(done)](bool arrived) {
    // Tested before arrived, because a failed check also returns true and would otherwise pass for
    // an arrival.
    if (last->error) return done(*last->error);
    std::string text = formatWaitResult(last->messages, seconds);
    // The count is read before the messages are moved, and the text above was made from them
    // before that. The last field is the inverse of arrived, so a wait that ended without a
    // successful check sets it to true.
    WaitOutput out{static_cast<int64_t>(last->messages.size()), std::move(last->messages),
                   !arrived};
    done(Reply(std::move(text), std::move(out)));
  };
  // No executor of our own: the store's pool runs every check it is given.
  store.waits().WaitAsync(call.stop(), who.workspace, who.actor, std::string(kWakeWait),
                          std::chrono::seconds(seconds), std::move(check), std::move(finish));
}

}  // namespace

// Registers the tools in order and stops at the first failure, returning its error. Tools added
// before that are not taken back, so the server should not be started after an error.
base::Result<> addRemoteTools(mcpsdk::Server& server, MCPEndpoint& endpoint) {
  using namespace tooldefs;
  using Who = const TrustedRequest&;
  // Each handler below captures this plain pointer by value. It owns nothing, so the endpoint's
  // store must stay alive while calls can arrive.
  store::Store* s = &endpoint.store();
  Registry tools(server, endpoint);

  // ---- notes ----
  TRY(tools.Add("convoq_list_notes", ListNotesArgsRecord(), ListNotesOutputRecord(),
                [s](Who who, const ListNotesArgs& a) -> base::Result<Output<ListNotesOutput>> {
                  // Type and since go to the store unchecked by this handler; a value it rejects
                  // comes back as the tool's error.
                  std::vector<store::RecordSummary> notes =
                      TRY(s->notes().ListNotesSince(who.workspace, a.type, a.since));
                  // The text has to be finished first: the next statement moves the notes away.
                  std::string text = recordListText("notes", notes);
                  return Reply(std::move(text), ListNotesOutput{static_cast<int64_t>(notes.size()),
                                                                std::move(notes)});
                }));
  TRY(tools.Add("convoq_read_note", NoteIDArgsRecord(), ReadRecordOutputRecord(),
                [s](Who who, const NoteIDArgs& a) -> base::Result<Output<ReadRecordOutput>> {
                  store::Record note = TRY(s->notes().ReadNote(who.workspace, a.note_id));
                  std::string text = recordText(note);
                  return Reply(std::move(text), ReadRecordOutput{std::move(note)});
                }));
  TRY(tools.Add("convoq_add_note", AddNoteArgsRecord(), AppendedNoteOutputRecord(),
                [s](Who who, const AddNoteArgs& a) -> base::Result<Output<AppendedNoteOutput>> {
                  // Filled by position: content, title, type, supersedes. The order must follow
                  // NoteInput's fields, since swapped strings would still compile.
                  store::NoteInput input{a.content, a.title, a.type, a.supersedes};
                  // The author is the authorised actor, so a caller cannot name someone else
                  // through the arguments.
                  std::string id = TRY(s->notes().AddNote(who.workspace, input, who.actor));
                  std::string path = NotePath(id);
                  std::string text = AddedNoteText(path, id);
                  return Reply(std::move(text), AppendedNoteOutput{id, path, who.actor});
                }));
  TRY(tools.Add("convoq_search_notes", SearchNotesArgsRecord(), SearchOutputRecord(),
                [s](Who who, const SearchNotesArgs& a) {
                  // Of the three searches this is the one that passes the caller's type and since
                  // filters on.
                  return RunSearch(*s, who, kSearchNotes, a.type, a.since, a.query, a.limit);
                }));
  TRY(tools.Add(
      "convoq_catch_up_notes", CatchUpNotesArgsRecord(), CatchUpOutputRecord(),
      [s](Who who, const CatchUpNotesArgs& a) -> base::Result<Output<CatchUpOutput>> {
        // The actor is passed along with since, so the batch is selected for this caller.
        // Remaining tells how many notes the limit left out, and both the text and the record
        // report it.
        store::CatchUp batch =
            TRY(s->notes().CatchUpNotes(who.workspace, who.actor, a.since, StoreLimit(a.limit)));
        std::string text = catchUpText(batch.Notes, batch.Remaining);
        return Reply(std::move(text), CatchUpOutput{static_cast<int64_t>(batch.Notes.size()),
                                                    batch.Remaining, std::move(batch.Notes)});
      }));

  // ---- agents ----
  TRY(tools.Add(
      "convoq_list_agents", ListAgentsArgsRecord(), ListAgentsOutputRecord(),
      [s](Who who, const ListAgentsArgs& a) -> base::Result<Output<ListAgentsOutput>> {
        std::vector<store::AgentRecord> agents = TRY(s->agents().ListAgents(who.workspace));
        // An empty agent argument asks for the whole workspace; a name switches to the detailed
        // view of one agent.
        const bool one = !a.agent.empty();
        if (one) {
          // Names must match exactly, including case.
          std::erase_if(agents, [&a](const store::AgentRecord& r) { return r.Name != a.agent; });
          // Having no match is an error just when a name was given; a workspace without agents is
          // answered with a count of 0.
          if (agents.empty()) return base::Errorf(kErrAgentNotListed, a.agent);
        }
        // All task lists of the workspace are read even for a single agent; the lookups by name
        // below pick out the ones needed.
        std::vector<store::TaskList> lists = TRY(s->tasks().ListTasks(who.workspace));
        std::map<std::string, store::TaskList> by_agent;
        for (store::TaskList& list : lists) {
          // The name is copied out first, so that the map's key does not depend on a list that the
          // same call moves from.
          std::string agent = list.Agent;
          // emplace keeps the first entry: if two lists had the same agent, the later one would be
          // ignored.
          by_agent.emplace(std::move(agent), std::move(list));
        }
        // Made while agents and by_agent are still complete; below, the agents are moved into the
        // record.
        std::string text = AgentListText(agents, by_agent, one);
        ListAgentsOutput out;
        // Follows the order of agents, not the map's sorted order. Agents without a list are
        // skipped, so tasks can be shorter than agents and must be matched by name, not by index.
        for (const store::AgentRecord& r : agents) {
          auto list = by_agent.find(r.Name);
          if (list == by_agent.end()) continue;
          // A copy, so that clearing details does not alter the map's entry.
          store::TaskList shown = list->second;
          if (!one) {
            // In the overview of all agents the details are blanked to keep the answer short;
            // asking for one agent by name returns them. AgentListText applies the same rule to
            // the text.
            for (store::Task& t : shown.Tasks) t.Detail.clear();
          }
          out.tasks.push_back(std::move(shown));
        }
        // Counts agents, not task lists, and must be read before the vector is moved.
        out.count = static_cast<int64_t>(agents.size());
        out.agents = std::move(agents);
        return Reply(std::move(text), std::move(out));
      }));

  // ---- memories ----
  TRY(tools.Add(
      "convoq_list_memories", NoArgsRecord(), ListMemoriesOutputRecord(),
      [s](Who who, const NoArgs&) -> base::Result<Output<ListMemoriesOutput>> {
        // Takes no filters, unlike the note listing: every memory the store returns is listed.
        std::vector<store::RecordSummary> memories = TRY(s->notes().ListMemories(who.workspace));
        std::string text = recordListText("memories", memories);
        return Reply(std::move(text), ListMemoriesOutput{static_cast<int64_t>(memories.size()),
                                                         std::move(memories)});
      }));
  TRY(tools.Add("convoq_read_memory", MemoryIDArgsRecord(), ReadRecordOutputRecord(),
                [s](Who who, const MemoryIDArgs& a) -> base::Result<Output<ReadRecordOutput>> {
                  store::Record memory = TRY(s->notes().ReadMemory(who.workspace, a.memory_id));
                  std::string text = recordText(memory);
                  return Reply(std::move(text), ReadRecordOutput{std::move(memory)});
                }));
  TRY(tools.Add("convoq_add_memory", ContentArgsRecord(), UpdatedFileOutputRecord(),
                [s](Who who, const ContentArgs& a) -> base::Result<Output<UpdatedFileOutput>> {
                  // The hash comes from the write itself: a read afterwards can fail once the
                  // memory is stored (and an agent told so would add it twice), or see another
                  // writer's version.
                  store::NewMemory memory =
                      TRY(s->notes().CreateMemoryHashed(who.workspace, a.content, who.actor));
                  std::string path = MemoryPath(memory.ID);
                  std::string text = AddedMemoryText(memory.ID, path, memory.Hash);
                  return Reply(std::move(text), UpdatedFileOutput{path, memory.Hash});
                }));
  TRY(tools.Add("convoq_update_memory", MemoryHashArgsRecord(), UpdatedFileOutputRecord(),
                [s](Who who, const MemoryHashArgs& a) -> base::Result<Output<UpdatedFileOutput>> {
                  // The caller's expected hash goes to the store together with the write, with no
                  // separate read and compare here that another writer could slip between. The
                  // hash returned by the write is the one reported.
                  std::string hash = TRY(s->notes().UpdateMemory(
                      who.workspace, a.memory_id, a.content, a.expected_hash, who.actor));
                  std::string path = MemoryPath(a.memory_id);
                  std::string text = UpdatedText(path, hash);
                  return Reply(std::move(text), UpdatedFileOutput{path, hash});
                }));
  TRY(tools.Add("convoq_delete_memory", DeleteMemoryArgsRecord(), UpdatedFileOutputRecord(),
                [s](Who who, const DeleteMemoryArgs& a) -> base::Result<Output<UpdatedFileOutput>> {
                  TRY(s->notes().DeleteMemory(who.workspace, a.memory_id, a.expected_hash,
                                              who.actor));
                  // The hash field is left empty because no content remains. The text names the
                  // memory by id, while the record carries its path.
                  return Reply(DeletedMemoryText(a.memory_id),
                               UpdatedFileOutput{MemoryPath(a.memory_id), ""});
                }));

  // ---- search ----
  TRY(tools.Add("convoq_search_memories", SearchArgsRecord(), SearchOutputRecord(),
                [s](Who who, const SearchArgs& a) {
                  // Query and limit are all that is taken from the arguments; the note type and
                  // since filters do not apply to this tool.
                  return RunSearch(*s, who, kSearchMemories, "", "", a.query, a.limit);
                }));
  TRY(tools.Add("convoq_search", SearchArgsRecord(), SearchOutputRecord(),
                [s](Who who, const SearchArgs& a) {
                  // Differs from the memory search in the kinds value alone.
                  return RunSearch(*s, who, kSearchAll, "", "", a.query, a.limit);
                }));

  // ---- rules and overview ----
  TRY(tools.Add("convoq_list_rules", NoArgsRecord(), ListRulesOutputRecord(),
                [s](Who who, const NoArgs&) -> base::Result<Output<ListRulesOutput>> {
                  // Fetches the rule details, since the listing shows each rule's hash and first
                  // line beside its name.
                  std::vector<store::RuleSummary> rules =
                      TRY(s->notes().ListRuleDetails(who.workspace));
                  std::string text = ruleListText(rules);
                  return Reply(std::move(text), ListRulesOutput{static_cast<int64_t>(rules.size()),
                                                                std::move(rules)});
                }));
  TRY(tools.Add("convoq_read_rule", ReadRuleArgsRecord(), DocumentOutputRecord(),
                [s](Who who, const ReadRuleArgs& a) -> base::Result<Output<DocumentOutput>> {
                  store::Document doc = TRY(s->notes().ReadRule(who.workspace, a.rule));
                  // The store was given the name as the caller wrote it; the reply shows the
                  // normalised file name, so different spellings of one rule lead to the same
                  // path.
                  std::string path = TRY(RulePath(a.rule));
                  std::string text = DocumentText(kRuleKind, path, doc.Hash, doc.Body);
                  return Reply(std::move(text), DocumentOutput{path, doc.Body, doc.Hash});
                }));
  TRY(tools.Add("convoq_update_rule", UpdateRuleArgsRecord(), UpdatedFileOutputRecord(),
                [s](Who who, const UpdateRuleArgs& a) -> base::Result<Output<UpdatedFileOutput>> {
                  // As with memories, the expected hash travels with the write and the reply
                  // reports the hash that came back.
                  std::string hash = TRY(s->notes().UpdateRule(who.workspace, a.rule, a.content,
                                                               a.expected_hash, who.actor));
                  std::string path = TRY(RulePath(a.rule));
                  std::string text = UpdatedText(path, hash);
                  return Reply(std::move(text), UpdatedFileOutput{path, hash});
                }));
  TRY(tools.Add("convoq_delete_rule", RuleHashArgsRecord(), UpdatedFileOutputRecord(),
                [s](Who who, const RuleHashArgs& a) -> base::Result<Output<UpdatedFileOutput>> {
                  TRY(s->notes().DeleteRule(who.workspace, a.rule, a.expected_hash, who.actor));
                  std::string path = TRY(RulePath(a.rule));
                  // The empty string is the hash field: a deleted rule has none to report.
                  return Reply(DeletedText(path), UpdatedFileOutput{path, ""});
                }));
  TRY(tools.Add("convoq_read_overview", NoArgsRecord(), DocumentOutputRecord(),
                [s](Who who, const NoArgs&) -> base::Result<Output<DocumentOutput>> {
                  // The overview is read as a plain document at a fixed path, but written through
                  // notes() by the update tool below.
                  store::Document doc =
                      TRY(s->documents().ReadDocument(who.workspace, kOverviewPath));
                  std::string text = DocumentText(kOverviewKind, kOverviewPath, doc.Hash, doc.Body);
                  return Reply(std::move(text),
                               DocumentOutput{std::string(kOverviewPath), doc.Body, doc.Hash});
                }));
  TRY(tools.Add(
      "convoq_update_overview", HashContentArgsRecord(), UpdatedFileOutputRecord(),
      [s](Who who, const HashContentArgs& a) -> base::Result<Output<UpdatedFileOutput>> {
        // No path is taken from the caller: there is one overview for each workspace.
        std::string hash =
            TRY(s->notes().UpdateOverview(who.workspace, a.content, a.expected_hash, who.actor));
        std::string text = UpdatedText(kOverviewPath, hash);
        return Reply(std::move(text), UpdatedFileOutput{std::string(kOverviewPath), hash});
      }));

  // ---- messages ----
  TRY(tools.Add(
      "convoq_post_message", PostMessageArgsRecord(), PostedMessageOutputRecord(),
      [s](Who who, const PostMessageArgs& a) -> base::Result<Output<PostedMessageOutput>> {
        // The clock is read once, so that parsing a delay and stating the time left use the same
        // instant. A delay of 10 minutes then gives a difference of exactly 10 minutes.
        const base::Time now = s->now();
        // A delivery time that cannot be parsed ends the call here, before any message is stored.
        base::Time deliver = TRY(store::ParseDelivery(a.deliver_at, a.delay, now));
        std::string id = TRY(s->messages().ScheduleMessage(
            who.workspace, a.recipient, a.kind, a.priority, a.content, who.actor, deliver));
        PostedMessageOutput out;
        out.message_id = id;
        out.recipient = a.recipient;
        out.sender = who.actor;
        // The store received kind and priority as sent; the record names the defaults for empty
        // ones, so these must stay in step with what the store treats as default.
        out.kind = a.kind.empty() ? std::string(store::kKindInfo) : a.kind;
        out.priority = a.priority.empty() ? std::string(store::kPriorityNormal) : a.priority;
        std::string text;
        // A zero time means that no later delivery was asked for: the text says posted and
        // deliver_at stays empty in the record.
        if (deliver.IsZero()) {
          text = PostedText(id, a.recipient);
        } else {
          // Set before the text is built, which quotes the same formatted time.
          out.deliver_at = base::FormatRFC3339(deliver);
          text = ScheduledPostText(id, a.recipient, out.deliver_at, deliver.Sub(now));
        }
        return Reply(std::move(text), std::move(out));
      }));
  TRY(tools.Add("convoq_list_scheduled", NoArgsRecord(), ListScheduledOutputRecord(),
                [s](Who who, const NoArgs&) -> base::Result<Output<ListScheduledOutput>> {
                  // The actor is passed as a filter, so the listing is for the caller's own
                  // scheduled messages.
                  std::vector<store::ScheduledMessage> messages =
                      TRY(s->messages().ListScheduled(who.workspace, who.actor));
                  std::string text = scheduledText(messages);
                  return Reply(std::move(text),
                               ListScheduledOutput{static_cast<int64_t>(messages.size()),
                                                   std::move(messages)});
                }));
  TRY(tools.Add(
      "convoq_cancel_message", MessageIDArgsRecord(), AcknowledgedMessageOutputRecord(),
      [s](Who who, const MessageIDArgs& a) -> base::Result<Output<AcknowledgedMessageOutput>> {
        TRY(s->messages().CancelScheduled(who.workspace, a.message_id, who.actor, who.actor));
        // Cancelling and acknowledging share one record; the flag is false here and true in the
        // acknowledge tool.
        return Reply(CancelledText(a.message_id), AcknowledgedMessageOutput{a.message_id, false});
      }));
  TRY(tools.Add(
      "convoq_acknowledge_message", MessageIDArgsRecord(), AcknowledgedMessageOutputRecord(),
      [s](Who who, const MessageIDArgs& a) -> base::Result<Output<AcknowledgedMessageOutput>> {
        // Acknowledges on behalf of the caller: the actor goes with the message id, so the store
        // knows whose inbox is meant.
        TRY(s->messages().AcknowledgeMessage(who.workspace, a.message_id, who.actor));
        return Reply(AcknowledgedText(a.message_id), AcknowledgedMessageOutput{a.message_id, true});
      }));
  // The one tool registered with AddWaiting: its answer may come up to 90 seconds later, and a
  // handler that returned its result directly would hold a thread for that long.
  TRY(tools.AddWaiting(
      "convoq_wait", WaitArgsRecord(), WaitOutputRecord(),
      [s](Who who, const ToolCall& call, WaitArgs a, mcpsdk::OutputDone<WaitOutput> done) {
        WaitTool(*s, who, call, a, std::move(done));
      }));

  // ---- tasks ----
  TRY(tools.Add("convoq_task_update", TaskUpdateArgsRecord(), TaskListRecord(),
                [s](Who who, const TaskUpdateArgs& a) -> base::Result<Output<store::TaskList>> {
                  // Converts the arguments into store tasks in the order given. An empty list is
                  // allowed and is answered as cleared.
                  std::vector<store::Task> tasks;
                  tasks.reserve(a.tasks.size());
                  for (const TaskItem& item : a.tasks) {
                    tasks.push_back(store::Task{item.title, item.status, item.detail});
                  }
                  // The list is stored under the caller's own name; there is no argument for
                  // another agent. The reply is made from what the store returned, not from what
                  // was sent.
                  store::TaskList stored =
                      TRY(s->tasks().UpdateTasks(who.workspace, who.actor, std::move(tasks)));
                  std::string text = TaskUpdateText(stored);
                  return Reply(std::move(text), std::move(stored));
                }));
  return base::Ok();
}

}  // namespace palvero::server
