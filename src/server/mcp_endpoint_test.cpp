// The MCP endpoint and its tools, driven the way a client drives them: identity from the call's
// metadata, argument checks, each tool's reply and output, waits, logging and the HTTP side.

#include "server/mcp_endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "httpc/httpc.h"
#include "httpd/httpd.h"
#include "logging/logging.h"
#include "mcpsdk/client.h"
#include "mcpsdk/http_server.h"
#include "os/file.h"
#include "server/mcp_tools.h"
#include "server/reply_texts.h"
#include "server/routes.h"
#include "server/server.h"
#include "server/tool_outputs.h"
#include "store/store.h"
#include "store/store_test_util.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "tooldefs/tooldefs.h"

namespace palvero::server {
namespace {

using mcpsdk::Json;
using mcpsdk::ToolResult;
using namespace std::chrono_literals;

// Prefix of the error text for arguments that do not match a tool's schema.
constexpr std::string_view kValidating = "validating \"arguments\": ";
// Two different client ids of 32 hex digits, for tests that register more than one agent.
constexpr std::string_view kClientA = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kClientB = "fedcba9876543210fedcba9876543210";

// Builds the identity part of a call. Tests pass odd names or an empty workspace here to see them
// refused.
Json Meta(std::string_view agent, std::string_view workspace = "ws") {
  Json meta = Json::object();
  meta[std::string(kMetaWorkspace)] = workspace;
  meta[std::string(kMetaAgent)] = agent;
  return meta;
}

// A tool call's parameters with the identity of `agent`.
Json CallParams(std::string_view tool, Json args, std::string_view agent = "alice") {
  Json params = Json::object();
  params["name"] = tool;
  params["arguments"] = std::move(args);
  // The workspace is left at the default "ws", the one the tests' direct store calls also use.
  params["_meta"] = Meta(agent);
  return params;
}

// Returns the single text of a result. With any other number it returns a marker such as "<0
// texts>", so a comparison fails and shows the count instead of reading past the end.
std::string Text(const ToolResult& r) {
  auto texts = r.Texts();
  return texts.size() == 1 ? texts[0] : "<" + std::to_string(texts.size()) + " texts>";
}

// The folders a new workspace starts with.
void MakeRecordFolders(const std::string& root) {
  // An ASSERT in a helper returns from the helper alone, so after a failure here the calling SetUp
  // still goes on.
  for (const char* folder : {"notes", "memories", "rules"}) {
    ASSERT_TRUE(os::Mkdir(root + "/" + folder, 0755)) << folder;
  }
}

// One MCP session on the endpoint's server, without HTTP.
class MCPTest : public store::StoreFixture {
 protected:
  // Builds things in the order they depend on each other: store and folders, endpoint, server,
  // session. The initialize request goes last, and its result is kept for the test that looks at
  // it.
  void SetUp() override {
    store::StoreFixture::SetUp();
    MakeRecordFolders(Root());
    endpoint_ = std::make_shared<MCPEndpoint>(*store_);
    auto server = endpoint_->NewServer();
    ASSERT_TRUE(server) << server.error().message();
    // The server is made at run time and can fail, hence the optional member that is filled here.
    server_.emplace(std::move(*server));
    session_ = server_->NewSession("session-1", nullptr);
    Json init = Request("initialize", Json{{"protocolVersion", "2025-06-18"},
                                           {"clientInfo", {{"name", "t"}, {"version", "1"}}}});
    ASSERT_TRUE(init.contains("result")) << init.dump();
    init_ = init["result"];
  }

  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp stopped at a failed assertion, so the session may
    // still be null.
    if (session_) session_->Close();
  }

  using Reply = std::shared_ptr<testing::Latest<std::optional<std::string>>>;

  // Sends a request; its reply arrives in the returned value.
  Reply Send(std::string_view method, Json params, Json id = nullptr,
             std::stop_token transport = {}) {
    mcpsdk::Message m;
    m.kind = mcpsdk::Message::Kind::kRequest;
    // A null id takes the next number of the sequence. The initialize request in SetUp uses 1, so
    // the first call of a test is 2. Tests that must name the request later pass an id of their
    // own.
    m.id = id.is_null() ? Json(++seq_) : std::move(id);
    m.method = std::string(method);
    m.params = std::move(params);
    // Shared with the callback, so a reply that arrives after the test stopped waiting still has
    // somewhere to go.
    auto reply = std::make_shared<testing::Latest<std::optional<std::string>>>();
    session_->Handle(std::move(m), mcpsdk::Incoming{transport, {}},
                     [reply](std::optional<std::string> text) { reply->Set(std::move(text)); });
    return reply;
  }

  // Tells two failures apart: no callback within the wait, and a callback that carried no
  // response. Both come back as an object without "result", so the callers' checks fail and print
  // which one it was.
  static Json Await(const Reply& reply) {
    std::optional<std::string> text;
    if (!reply->WaitFor(text)) return Json{{"test", "no reply"}};
    if (!text) return Json{{"test", "no response"}};
    return Json::parse(*text);
  }

  Json Request(std::string_view method, Json params) { return Await(Send(method, params)); }

  ToolResult CallWith(Json params) {
    Json r = Request(mcpsdk::kMethodToolsCall, std::move(params));
    EXPECT_TRUE(r.contains("result")) << r.dump();
    // The empty object stands in for a missing result, so the test records the failure above and
    // goes on without an exception.
    auto result = ToolResult::FromJson(r.value("result", Json::object()));
    EXPECT_TRUE(result);
    // An unreadable result becomes a failed one, which makes Ok report a failure as well.
    return result ? *result : ToolResult::Failure("unreadable");
  }

  ToolResult Call(std::string_view tool, Json args, std::string_view agent = "alice") {
    return CallWith(CallParams(tool, std::move(args), agent));
  }

  // A call that must succeed; its text and structured output.
  std::pair<std::string, Json> Ok(std::string_view tool, Json args,
                                  std::string_view agent = "alice") {
    ToolResult r = Call(tool, std::move(args), agent);
    // EXPECT does not stop the test, so the text and output are returned even from a failed call;
    // later checks then fail too.
    EXPECT_FALSE(r.is_error) << tool << ": " << Text(r);
    return {Text(r), r.structured_content};
  }

  // A call that must fail; its text.
  std::string Fail(std::string_view tool, Json args, std::string_view agent = "alice") {
    ToolResult r = Call(tool, std::move(args), agent);
    EXPECT_TRUE(r.is_error) << tool << ": " << Text(r);
    // A failed call must carry its message in the text alone, with no structured output beside it.
    EXPECT_TRUE(r.structured_content.is_null());
    return Text(r);
  }

  // Registers straight through the store, since a tool call by an unknown agent does not create a
  // record. The client id doubles as the project key.
  void Register(std::string_view name, std::string_view client = kClientA) {
    store::AgentRecord r;
    r.Name = std::string(name);
    r.ClientID = std::string(client);
    r.ProjectKey = std::string(client);
    r.Host = "box";
    auto ok = store_->agents().RegisterAgent("ws", r, false, false);
    ASSERT_TRUE(ok) << ok.error().message();
  }

  // Members are destroyed in reverse order, so the session and the server go before the endpoint,
  // which has to outlive the servers it makes.
  std::shared_ptr<MCPEndpoint> endpoint_;
  std::optional<mcpsdk::Server> server_;
  std::shared_ptr<mcpsdk::ServerSession> session_;
  Json init_;
  int seq_ = 0;
};

TEST_F(MCPTest, InitializeNamesTheServerAndSendsTheInstructions) {
  EXPECT_EQ(init_["serverInfo"]["name"], "palvero-server");
  EXPECT_EQ(init_["serverInfo"]["version"], "0.1.0");
  // Compared whole with the constant, so a change on the way to the client would show.
  EXPECT_EQ(init_["instructions"], std::string(kMCPInstructions));
  // Every tool the instructions point the agent to exists.
  for (std::string_view tool :
       {"convoq_catch_up_notes", "convoq_search", "convoq_search_notes", "convoq_search_memories",
        "convoq_acknowledge_message", "convoq_wait", "convoq_task_update", "convoq_post_message",
        "convoq_list_scheduled", "convoq_cancel_message"}) {
    // Checks both sides: the instructions mention the name, and the tool table knows it. Renaming
    // a tool in one place alone fails here.
    EXPECT_NE(kMCPInstructions.find(tool), std::string_view::npos) << tool;
    EXPECT_TRUE(tooldefs::Lookup(tool)) << tool;
  }
}

// Compares what a client receives with the tool table, entry by entry, and also fixes the number
// of tools, so one added or dropped must be reflected here.
TEST_F(MCPTest, ListsTheTableSortedByName) {
  Json r = Request(mcpsdk::kMethodToolsList, Json::object());
  ASSERT_TRUE(r.contains("result")) << r.dump();
  const Json& tools = r["result"]["tools"];
  ASSERT_EQ(tools.size(), 25u);
  std::vector<std::string> names;
  for (const Json& t : tools) {
    std::string name = t["name"];
    names.push_back(name);
    auto def = tooldefs::Lookup(name);
    ASSERT_TRUE(def) << name;
    EXPECT_EQ(t["description"], std::string(def->Description));
    EXPECT_EQ(t["inputSchema"], def->Input->Schema()) << name;
    // The output schema is checked just for its type, while the input schema above must equal the
    // table's in full.
    EXPECT_EQ(t["outputSchema"]["type"], "object") << name;
  }
  // The names were collected in the order of the reply, so this checks the order sent to clients.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

// Runs one valid tool call under many kinds of metadata. Workspace and agent must both be
// non-empty strings, and the agent must also be a valid slug; the workspace is checked first.
TEST_F(MCPTest, IdentityComesFromTheMetadataAlone) {
  struct Case {
    std::string name;
    Json meta;  // null: no "_meta"
    std::string want;
  };
  // A valid agent beside a workspace that is a number, which must read the same as a missing
  // workspace.
  Json number = Meta("alice");
  number[std::string(kMetaWorkspace)] = 7;
  const Case cases[] = {
      {"no meta", nullptr, R"(missing or invalid _meta["com.palvero/workspace"])"},
      {"meta not an object", Json("ws"), R"(missing or invalid _meta["com.palvero/workspace"])"},
      {"workspace a number", number, R"(missing or invalid _meta["com.palvero/workspace"])"},
      {"workspace empty", Meta("alice", ""),
       R"(missing or invalid _meta["com.palvero/workspace"])"},
      {"agent missing", Json{{std::string(kMetaWorkspace), "ws"}},
       R"(missing or invalid _meta["com.palvero/agent"])"},
      {"agent empty", Meta(""), R"(missing or invalid _meta["com.palvero/agent"])"},
      {"agent a list", Json{{std::string(kMetaWorkspace), "ws"}, {std::string(kMetaAgent), {"a"}}},
       R"(missing or invalid _meta["com.palvero/agent"])"},
      {"team", Meta("team"), "invalid trusted actor: "},
      {"upper case", Meta("Alice"), "invalid trusted actor: "},
      // The identity is checked before the store is asked about the workspace.
      {"bad agent, unknown workspace", Meta("Bad Name", "no-such-ws"), "invalid trusted actor: "},
  };
  for (const Case& c : cases) {
    Json params = Json{{"name", "convoq_add_note"}, {"arguments", {{"content", "x"}}}};
    // A null entry in the table means the key is left out, which differs from sending a value of
    // the wrong type.
    if (!c.meta.is_null()) params["_meta"] = c.meta;
    ToolResult r = CallWith(params);
    EXPECT_TRUE(r.is_error) << c.name;
    // Compares the beginning only, because the slug rule adds its own explanation after "invalid
    // trusted actor: ".
    EXPECT_TRUE(Text(r).starts_with(c.want)) << c.name << ": " << Text(r);
  }
  // Nothing was written by any of them.
  EXPECT_EQ(Ok("convoq_list_notes", Json::object()).second["count"], 0);

  EXPECT_EQ(trustedMetadata(nullptr).error().message(), "missing trusted request metadata");
  // A default request context has parameters that are no object and gets the same message as a
  // null pointer.
  mcpsdk::RequestContext no_params;
  EXPECT_EQ(trustedMetadata(&no_params).error().message(), "missing trusted request metadata");
}

TEST_F(MCPTest, AnUnregisteredAgentIsServed) {
  // The author in the output is the name from the metadata, although no agent of that name was
  // registered.
  auto [text, out] = Ok("convoq_add_note", Json{{"content", "hello"}}, "newcomer");
  EXPECT_EQ(out["author"], "newcomer");
  // The touch records nobody that never registered.
  auto agents = store_->agents().ListAgents("ws");
  ASSERT_TRUE(agents);
  // Authorising the call marks the agent as seen, which must not add a record for a name without
  // one.
  EXPECT_TRUE(agents->empty());
}

// Each entry breaks the input schema in one way: a missing or unknown property, a wrong type, a
// fraction, a number out of range, a bad nested element or a list in place of an object. The
// explanation names the exact place, such as tasks[0].title.
TEST_F(MCPTest, ArgumentsThatMissTheSchemaNeverReachTheHandler) {
  struct Case {
    std::string tool;
    Json args;
    std::string explanation;
  };
  // 18446744073709551615 is the largest unsigned 64-bit number and does not fit a signed one, so
  // it must be reported as out of range and not wrap to -1.
  const Case cases[] = {
      {"convoq_read_note", Json::object(), R"(missing required property "note_id")"},
      {"convoq_add_note", Json{{"title", "t"}}, R"(missing required property "content")"},
      // No argument can name the author: the caller is the author.
      {"convoq_add_note", Json{{"content", "x"}, {"author", "bob"}},
       R"(unexpected property "author")"},
      {"convoq_search", Json{{"query", "x"}, {"limit", "5"}},
       R"(property "limit": expected integer, got string)"},
      {"convoq_search", Json{{"query", "x"}, {"limit", 1.5}},
       R"(property "limit": expected integer, got number)"},
      {"convoq_wait", Json{{"timeout_seconds", 18446744073709551615ull}},
       R"(property "timeout_seconds": integer out of range)"},
      {"convoq_task_update", Json{{"tasks", {{{"status", "todo"}}}}},
       R"(missing required property "tasks[0].title")"},
      {"convoq_list_memories", Json::array(), "expected object, got array"},
  };
  for (const Case& c : cases) {
    // The whole text is compared, so the prefix and the explanation must both match and nothing
    // may follow them.
    EXPECT_EQ(Fail(c.tool, c.args), std::string(kValidating) + c.explanation) << c.tool;
  }
  // The refused calls to add a note must have left the workspace without one.
  EXPECT_EQ(Ok("convoq_list_notes", Json::object()).second["count"], 0);
}

// Follows one note through the tools that can show it, with the reply text and the structured
// output checked against each other.
TEST_F(MCPTest, NotesAddListReadSearchAndCatchUp) {
  auto [added, out] = Ok("convoq_add_note", Json{{"content", "Use the blue pipeline\nbecause"},
                                                 {"title", "Pipeline"},
                                                 {"type", "decision"}});
  // The id is made by the store, so the test takes it from the output and builds the expected path
  // and texts from it.
  const std::string id = out["note_id"];
  const std::string path = "notes/" + id + ".md";
  EXPECT_EQ(added, "Added note " + path + " (id " + id + ").");
  EXPECT_EQ(out, (Json{{"note_id", id}, {"path", path}, {"author", "alice"}}));

  auto [listed, list] = Ok("convoq_list_notes", Json{{"type", "decision"}});
  EXPECT_EQ(list["count"], 1);
  // Hash and creation time differ from run to run; they are read from the listing and must then
  // reappear unchanged in the read and search replies.
  const std::string hash = list["notes"][0]["hash"];
  const std::string created = list["notes"][0]["created_at"];
  EXPECT_EQ(listed, "Found 1 notes.\n- " + id + " hash=" + hash + " type=decision (alice, " +
                        created + "): Pipeline");
  // The same note must vanish under another type, which shows that the filter is applied.
  EXPECT_EQ(Ok("convoq_list_notes", Json{{"type", "handover"}}).first, "Found 0 notes.");

  // The text reply puts the fields in a header, then a blank line and the body with its line break
  // kept.
  auto [read, record] = Ok("convoq_read_note", Json{{"note_id", id}});
  EXPECT_EQ(read, "[palvero note: " + path + "]\nid: " + id + "\nhash: " + hash +
                      "\ntitle: Pipeline\ntype: decision\nauthor: alice\ncreated_at: " + created +
                      "\n\nUse the blue pipeline\nbecause");
  EXPECT_EQ(record["record"]["content"], "Use the blue pipeline\nbecause");
  EXPECT_EQ(record["record"]["kind"], "note");

  // The upper-case query finds the lower-case word, and the excerpt is the matching line alone,
  // without the second line of the note.
  auto [found, hits] = Ok("convoq_search_notes", Json{{"query", "BLUE"}});
  EXPECT_EQ(hits["count"], 1);
  EXPECT_EQ(found, "Found 1 matches.\n- note " + id + " hash=" + hash + " (alice, " + created +
                       "): Pipeline\n  > Use the blue pipeline");
  // The memory search must not return notes, while the general search below does find this one.
  EXPECT_EQ(Ok("convoq_search_memories", Json{{"query", "blue"}}).second["count"], 0);
  EXPECT_EQ(Ok("convoq_search", Json{{"query", "blue"}}).second["count"], 1);
  EXPECT_EQ(Fail("convoq_search", Json{{"query", "  "}}), "search query is empty");

  // Catch-up hands bob the note once; alice's own notes are not news to her.
  auto [caught, batch] = Ok("convoq_catch_up_notes", Json::object(), "bob");
  EXPECT_EQ(batch["count"], 1);
  EXPECT_EQ(batch["remaining"], 0);
  EXPECT_TRUE(caught.ends_with("because\n\nYou are caught up.")) << caught;
  // The first catch-up moved bob's position past the note, so the same call now has nothing to
  // give.
  EXPECT_EQ(Ok("convoq_catch_up_notes", Json::object(), "bob").first,
            "You are caught up: no new notes from other agents.");
  EXPECT_EQ(Ok("convoq_catch_up_notes", Json::object(), "alice").second["count"], 0);
}

// A listing's reply is written in one pass; its bytes are those of the reply built as JSON
// values and written whole, also for texts a writer of its own gets wrong first.
TEST_F(MCPTest, ListingBytesEqualTheRepliesWrittenWhole) {
  // Texts that are easy to write wrongly as JSON: quotes and backslashes, control characters,
  // characters of two to four bytes, and line separators and markup that some writers escape and
  // others do not.
  const std::string awkward[] = {
      "quote \" backslash \\ tab \t",
      "ctl \x01 us \x1f del \x7f",
      "caf\u00e9 \u65e5\u672c \U0001F600",
      "sep \u2028 para \u2029 <b>&amp;</b>",
  };
  std::string last_id;
  for (const std::string& text : awkward) {
    // The text is used as title and as first line of the content, so it passes through more than
    // one field of the listing.
    auto [added, out] =
        Ok("convoq_add_note",
           Json{{"content", text + "\nsecond line"}, {"title", text}, {"type", "decision"}});
    last_id = out["note_id"];
  }
  Ok("convoq_add_memory", Json{{"content", awkward[2] + "\n" + awkward[0]}});
  // By hand: controls and a line separator in the title, a control opening the body.
  std::string hand_id = last_id;
  // Changes the last character to get another id of the same form: a final Z becomes Y, anything
  // else becomes Z.
  hand_id.back() = hand_id.back() == 'Z' ? 'Y' : 'Z';
  Write("notes/" + hand_id + ".md",
        "---\ntitle: ctl \x01\x7f \u2028 \\x \"q\"\nauthor: h\n---\n\x02 first\n");

  struct Case {
    std::string tool;
    Json args;
  };
  const Case cases[] = {
      {"convoq_list_notes", Json::object()},
      {"convoq_list_notes", Json{{"type", "decision"}}},
      {"convoq_list_memories", Json::object()},
  };
  // The ids are chosen here because the expected message must carry the same one. Counting starts
  // well above the ids used so far, so none repeats.
  int id = 100;
  for (const Case& c : cases) {
    auto reply = Send(mcpsdk::kMethodToolsCall, CallParams(c.tool, c.args), Json(++id));
    // Waits for the raw text and does not use Await, which would parse it and lose the bytes to be
    // compared.
    std::optional<std::string> text;
    ASSERT_TRUE(reply->WaitFor(text)) << c.tool;
    ASSERT_TRUE(text) << c.tool;

    // Builds the expected reply from the store's own listing with the ordinary text and output
    // encoders, so a difference can only come from how the listing is written.
    const bool notes = c.tool == "convoq_list_notes";
    auto listed = notes ? store_->notes().ListNotesSince("ws", c.args.value("type", ""), "")
                        : store_->notes().ListMemories("ws");
    ASSERT_TRUE(listed) << listed.error().message();
    ToolResult whole = ToolResult::Text(recordListText(notes ? "notes" : "memories", *listed));
    const auto count = static_cast<int64_t>(listed->size());
    whole.structured_content =
        notes ? ListNotesOutputRecord().Encode(ListNotesOutput{count, *listed})
              : ListMemoriesOutputRecord().Encode(ListMemoriesOutput{count, *listed});
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["id"] = id;
    message["result"] = whole.ToJson();
    EXPECT_EQ(*text, mcpsdk::WriteJson(message)) << c.tool;
    // Five notes without a filter: four added and one written by hand. The hand-written one has no
    // type, so the decision filter leaves four. One memory was added.
    EXPECT_EQ(whole.structured_content["count"], notes && c.args.empty() ? 5 : notes ? 4 : 1);
  }
}

// Integer arguments reach the store as the integers sent: a huge limit is the store's cap,
// not whatever its low bits say.
TEST_F(MCPTest, IntegerArgumentsKeepTheirValue) {
  // Three matching notes, so a limit that got mangled to 1 would show as a smaller count.
  for (int i = 0; i < 3; ++i)
    Ok("convoq_add_note", Json{{"content", "match " + std::to_string(i)}});
  struct Case {
    Json limit;
    int count;
  };
  const Case cases[] = {
      {2, 2},
      {Json((int64_t{1} << 32) + 1), 3},     // low 32 bits: 1
      {Json(int64_t{9007199254740993}), 3},  // not a double
      {Json(uint64_t{9223372036854775807u}), 3},
  };
  // 2^32 + 1 would become 1 if cut to 32 bits, and 9007199254740993 is 2^53 + 1, which a double
  // cannot hold. The last value is the largest signed 64-bit number, sent as unsigned.
  for (const Case& c : cases) {
    auto [text, out] = Ok("convoq_search", Json{{"query", "match"}, {"limit", c.limit}});
    EXPECT_EQ(out["count"], c.count) << c.limit.dump();
  }
  // The same check for the catch-up tool. Bob wrote none of the notes, so all three are news to
  // him and a limit cut to 1 would hide two.
  auto [text, out] =
      Ok("convoq_catch_up_notes", Json{{"limit", Json((int64_t{1} << 32) + 1)}}, "bob");
  EXPECT_EQ(out["count"], 3);
}

TEST_F(MCPTest, MemoriesAddUpdateDelete) {
  auto [added, out] = Ok("convoq_add_memory", Json{{"content", "Builds need ninja\nmore"}});
  const std::string path = out["path"];
  ASSERT_TRUE(path.starts_with("memories/") && path.ends_with(".md")) << path;
  // Cuts the 9 characters of "memories/" from the front and the 3 of ".md" from the end:
  // "memories/abc.md" has 15 characters, so substr(9, 3) gives "abc".
  const std::string id = path.substr(9, path.size() - 12);
  auto doc = store_->documents().ReadDocument("ws", path);
  ASSERT_TRUE(doc);
  // The reported hash must be the one a later read computes, since a client passes it back as
  // expected_hash.
  EXPECT_EQ(out["hash"], doc->Hash);
  EXPECT_EQ(added, "Added memory " + id + " at " + path + ".\nhash: " + doc->Hash);

  auto [listed, list] = Ok("convoq_list_memories", Json::object());
  EXPECT_EQ(list["count"], 1);
  // A memory has no title of its own here; the listing shows the first line of its content.
  EXPECT_TRUE(listed.ends_with("): Builds need ninja")) << listed;
  EXPECT_TRUE(Ok("convoq_read_memory", Json{{"memory_id", id}})
                  .first.starts_with("[palvero memory: " + path + "]\nid: " + id +
                                     "\nhash: " + doc->Hash + "\n"));

  // A hash that does not match the stored document must be refused, and the update after it then
  // still works with the hash from the add.
  const std::string stale =
      Fail("convoq_update_memory",
           Json{{"memory_id", id}, {"content", "new"}, {"expected_hash", "0000"}});
  EXPECT_TRUE(stale.starts_with("document changed since it was opened")) << stale;

  // The update gives back a new hash, which the deletion below has to use, as the old one no
  // longer fits.
  auto [updated, upd] = Ok(
      "convoq_update_memory",
      Json{{"memory_id", id}, {"content", "Builds need ninja 1.11"}, {"expected_hash", doc->Hash}});
  auto now = store_->documents().ReadDocument("ws", path);
  ASSERT_TRUE(now);
  EXPECT_EQ(upd, (Json{{"path", path}, {"hash", now->Hash}}));
  EXPECT_EQ(updated, "Updated " + path + ".\nhash: " + now->Hash);

  auto [deleted, del] =
      Ok("convoq_delete_memory", Json{{"memory_id", id}, {"expected_hash", now->Hash}});
  EXPECT_EQ(deleted, "Deleted memory " + id + ".");
  // After a deletion there is no document left to hash, so the field is present but empty.
  EXPECT_EQ(del, (Json{{"path", path}, {"hash", ""}}));
  EXPECT_EQ(Ok("convoq_list_memories", Json::object()).first, "Found 0 memories.");
}

// The hash an add reports is that of the bytes it wrote, taken from the write and not from a
// read afterwards: nothing is read back, so nothing can fail once the memory is stored, and an
// edit made right after the add leaves the reported hash stale rather than adopted.
TEST_F(MCPTest, AddMemoryReportsTheHashOfTheBytesItWrote) {
  // Opened before the calls so that it sees whatever they log.
  testing::LogCapture log;
  // Covers a single line, content with blank and trailing newlines, and characters of more than
  // one byte, where the stored bytes could differ from the bytes hashed.
  const std::vector<std::string> contents = {"A fact", "Line one\n\nline three\n",
                                             "caf\xc3\xa9 \xe2\x80\x94 unicode"};
  for (const std::string& content : contents) {
    ToolResult r = Call("convoq_add_memory", Json{{"content", content}});
    ASSERT_FALSE(r.is_error) << Text(r);
    const std::string path = r.structured_content["path"];
    const std::string hash = r.structured_content["hash"];
    const std::string id = path.substr(9, path.size() - 12);
    // The document is read here by the test, to learn the hash of what is really on disk.
    auto doc = store_->documents().ReadDocument("ws", path);
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(hash, doc->Hash) << content;
    EXPECT_EQ(Text(r), "Added memory " + id + " at " + path + ".\nhash: " + hash);

    // A hand edit after the add: the reported hash names the old bytes, so it is refused.
    Write(path, "---\nid: " + id + "\n---\nedited\n");
    // The refusal also leaves the edited file in place, so the three memories are all still listed
    // after the loop.
    EXPECT_TRUE(Fail("convoq_update_memory",
                     Json{{"memory_id", id}, {"content", "x"}, {"expected_hash", hash}})
                    .starts_with("document changed since it was opened"));
  }
  EXPECT_EQ(Ok("convoq_list_memories", Json::object()).second["count"], 3);
  // The log must hold no line that mentions the add, because nothing went wrong after the write.
  EXPECT_EQ(log.Count("add_memory"), 0u) << log.Text();
}

TEST_F(MCPTest, RulesByStemOrFileName) {
  const std::string content = "# palvero workspace rule: tooling\nUse ninja.\n";
  // An empty expected_hash means the rule must not exist yet, so the update tool creates it.
  auto [created, c] = Ok("convoq_update_rule",
                         Json{{"rule", "30-tooling"}, {"content", content}, {"expected_hash", ""}});
  const std::string hash = c["hash"];
  EXPECT_EQ(c["path"], "rules/30-tooling.md");
  EXPECT_EQ(created, "Updated rules/30-tooling.md.\nhash: " + hash);

  // Both spellings must lead to the same document and report the same path.
  for (std::string_view name : {"30-tooling", "30-tooling.md"}) {
    auto [read, doc] = Ok("convoq_read_rule", Json{{"rule", name}});
    EXPECT_EQ(doc, (Json{{"path", "rules/30-tooling.md"}, {"content", content}, {"hash", hash}}));
    EXPECT_EQ(read, "[palvero rule: rules/30-tooling.md]\nhash: " + hash + "\n\n" + content);
  }
  auto [listed, list] = Ok("convoq_list_rules", Json::object());
  // A rule is listed by its stem with its first line as description. Searching with the leading
  // line break makes sure the entry starts a line.
  EXPECT_NE(listed.find("\n- 30-tooling hash=" + hash + ": # palvero workspace rule: tooling"),
            std::string::npos)
      << listed;

  // A new rule with a hash, and a stale hash, fail with the store's errors.
  EXPECT_FALSE(Fail("convoq_update_rule", Json{{"rule", "40-new"},
                                               {"content", "# palvero workspace rule: new\n"},
                                               {"expected_hash", "abc"}})
                   .empty());
  // A wrong hash must not delete the rule; the deletion with the right hash below relies on it
  // still being there.
  EXPECT_FALSE(
      Fail("convoq_delete_rule", Json{{"rule", "30-tooling"}, {"expected_hash", "abc"}}).empty());

  // Deletes by file name a rule that was created by its stem, so both forms are tried for writing
  // as well.
  auto [deleted, del] =
      Ok("convoq_delete_rule", Json{{"rule", "30-tooling.md"}, {"expected_hash", hash}});
  EXPECT_EQ(deleted, "Deleted rules/30-tooling.md.");
  EXPECT_EQ(del, (Json{{"path", "rules/30-tooling.md"}, {"hash", ""}}));
  EXPECT_FALSE(Fail("convoq_read_rule", Json{{"rule", "30-tooling"}}).empty());
}

TEST_F(MCPTest, OverviewReadAndUpdate) {
  // Written directly to the workspace folder, not through a tool, so the read must take it from
  // disk.
  Write("overview.md", "# Project\n");
  auto [read, doc] = Ok("convoq_read_overview", Json::object());
  const std::string hash = doc["hash"];
  EXPECT_EQ(doc, (Json{{"path", "overview.md"}, {"content", "# Project\n"}, {"hash", hash}}));
  EXPECT_EQ(read, "[palvero overview: overview.md]\nhash: " + hash + "\n\n# Project\n");

  // The refused update must not change the file, or the hash read above would no longer be
  // accepted by the next call.
  EXPECT_TRUE(Fail("convoq_update_overview", Json{{"content", "x"}, {"expected_hash", "bad"}})
                  .starts_with("document changed since it was opened"));
  auto [updated, out] = Ok("convoq_update_overview",
                           Json{{"content", "# Project\nMore.\n"}, {"expected_hash", hash}});
  EXPECT_EQ(updated, "Updated overview.md.\nhash: " + std::string(out["hash"]));
  // Reads the file itself: the stored bytes are exactly the content sent, with no header added.
  EXPECT_EQ(Read("overview.md"), "# Project\nMore.\n");
}

TEST_F(MCPTest, PostNowOrLater) {
  // A fixed clock in +02:00, so that the delivery times and texts are exact.
  auto now = base::ParseRFC3339("2026-10-08T12:00:00+02:00");
  ASSERT_TRUE(now);
  // The clock returns the same instant at each call, so texts such as "in 1h30m0s" do not depend
  // on how long the test takes.
  store::StoreTestAccess::SetClock(*store_, [t = *now] { return t; });

  auto [posted, out] = Ok("convoq_post_message", Json{{"recipient", "bob"}, {"content", "hi"}});
  const std::string id = out["message_id"];
  EXPECT_EQ(posted, "Posted message " + id + " to bob.");
  // Kind and priority were not given, so the output shows their defaults. There is no deliver_at,
  // since the message was posted at once.
  EXPECT_EQ(out, (Json{{"message_id", id},
                       {"recipient", "bob"},
                       {"sender", "alice"},
                       {"kind", "info"},
                       {"priority", "normal"}}));

  // 09:00Z is 11:00 in +02:00, an hour before the fixed clock. A time in the past means delivery
  // now, so the reply says "Posted" and has no deliver_at.
  auto [past, p] = Ok("convoq_post_message", Json{{"recipient", "bob"},
                                                  {"content", "late"},
                                                  {"kind", "task"},
                                                  {"priority", "urgent"},
                                                  {"deliver_at", "2026-10-08T09:00:00Z"}});
  EXPECT_FALSE(p.contains("deliver_at"));
  EXPECT_EQ(p["kind"], "task");
  EXPECT_EQ(p["priority"], "urgent");
  EXPECT_TRUE(past.starts_with("Posted message "));

  // 12:00 plus 90 minutes is 13:30, given in the clock's own zone.
  auto [later, l] =
      Ok("convoq_post_message", Json{{"recipient", "bob"}, {"content", "later"}, {"delay", "90m"}});
  const std::string later_id = l["message_id"];
  EXPECT_EQ(l["deliver_at"], "2026-10-08T13:30:00+02:00");
  EXPECT_EQ(later, "Scheduled message " + later_id +
                       " to bob for 2026-10-08T13:30:00+02:00 (in 1h30m0s). Cancel it with "
                       "convoq_cancel_message.");

  // 10:02Z is 12:02 in +02:00, two minutes ahead. The output keeps the zone the caller wrote.
  auto [at, a] =
      Ok("convoq_post_message",
         Json{{"recipient", "bob"}, {"content", "at"}, {"deliver_at", "2026-10-08T10:02:00Z"}});
  EXPECT_EQ(a["deliver_at"], "2026-10-08T10:02:00Z");
  EXPECT_NE(at.find(" (in 2m0s)."), std::string::npos) << at;

  struct Bad {
    Json args;
    std::string want;
  };
  // Each request is refused for its own reason: two ways of giving the time, a delay of 31 days
  // against the limit of 30, and a name that cannot be a recipient.
  const Bad bad[] = {
      {Json{{"recipient", "bob"},
            {"content", "x"},
            {"delay", "1h"},
            {"deliver_at", "2026-10-09T00:00:00Z"}},
       "give deliver_at or delay, not both"},
      {Json{{"recipient", "bob"}, {"content", "x"}, {"delay", "31d"}},
       "a message can be scheduled at most 30 days ahead"},
      {Json{{"recipient", "team"}, {"content", "x"}}, "invalid recipient: "},
  };
  for (const Bad& b : bad) {
    const std::string text = Fail("convoq_post_message", b.args);
    EXPECT_TRUE(text.starts_with(b.want)) << text;
  }

  // Each sender sees and cancels only its own scheduled messages.
  auto [mine, m] = Ok("convoq_list_scheduled", Json::object());
  // Of the four messages posted so far two are still waiting; the first and the one with a past
  // time were delivered at once.
  EXPECT_EQ(m["count"], 2);
  EXPECT_EQ(mine.substr(0, mine.find('\n')), "Found 2 scheduled messages.");
  EXPECT_NE(
      mine.find("- " + later_id + " to bob at 2026-10-08T13:30:00+02:00 [info, normal]: later"),
      std::string::npos)
      << mine;
  EXPECT_EQ(Ok("convoq_list_scheduled", Json::object(), "bob").first,
            "Found 0 scheduled messages.");
  // Bob is the recipient, and even so may not cancel a message that alice scheduled.
  EXPECT_EQ(Fail("convoq_cancel_message", Json{{"message_id", later_id}}, "bob"),
            "only the sender can cancel a scheduled message");
  auto [cancelled, c] = Ok("convoq_cancel_message", Json{{"message_id", later_id}});
  EXPECT_EQ(cancelled, "Cancelled scheduled message " + later_id + ".");
  // The message was never delivered, so nothing was archived; the acknowledgement further down
  // reports true.
  EXPECT_EQ(c, (Json{{"message_id", later_id}, {"archived", false}}));
  // The cancelled message is gone and the one due at 10:02Z remains.
  EXPECT_EQ(Ok("convoq_list_scheduled", Json::object()).second["count"], 1);

  // The recipient acknowledges what was delivered.
  auto [acked, k] = Ok("convoq_acknowledge_message", Json{{"message_id", id}}, "bob");
  EXPECT_EQ(acked, "Acknowledged message " + id + ".");
  EXPECT_EQ(k, (Json{{"message_id", id}, {"archived", true}}));
  // The first acknowledgement archived the message, so a second one no longer finds it. Comparing
  // the position with 0 checks that the text begins this way.
  EXPECT_EQ(
      Fail("convoq_acknowledge_message", Json{{"message_id", id}}, "bob").find("message not found"),
      0u);
}

TEST_F(MCPTest, WaitAnswersAtOnceWhenTheInboxHoldsMessages) {
  // Posts through the store with an empty kind and no delivery time, so the message lies in the
  // inbox before the wait begins.
  auto posted =
      store_->messages().ScheduleMessage("ws", "bob", "", "urgent", "look\n", "alice", {});
  ASSERT_TRUE(posted);
  auto [text, out] = Ok("convoq_wait", Json{{"timeout_seconds", 90}}, "bob");
  EXPECT_EQ(out["count"], 1);
  // The timeout is 90 seconds, so a wait that ignored the inbox would go on far beyond what the
  // test allows for a reply.
  EXPECT_EQ(out["timed_out"], false);
  EXPECT_EQ(out["messages"][0]["id"], *posted);
  // The whole text is fixed, including the markers around the inbox. The priority has a line
  // because it is urgent; the kind, which was left empty, has none.
  EXPECT_EQ(text,
            "1 unacknowledged message(s). Acknowledge each with "
            "convoq_acknowledge_message once read.\n\n[palvero inbox begin]\n\n[message: " +
                *posted + "]\nfrom: alice\npriority: urgent\nlook\n\n[palvero inbox end]\n");
}

TEST_F(MCPTest, WaitThatRunsOutSaysSo) {
  // Really waits a second, the shortest way in this test to reach the timeout.
  auto [text, out] = Ok("convoq_wait", Json{{"timeout_seconds", 1}}, "bob");
  // A timeout is a normal result and not an error: Ok accepts it, and the output holds an empty
  // list with timed_out set.
  EXPECT_EQ(out, (Json{{"count", 0}, {"messages", Json::array()}, {"timed_out", true}}));
  EXPECT_EQ(text,
            "No messages arrived within 1 seconds. Call convoq_wait again to keep listening.");
}

TEST_F(MCPTest, WaitWakesOnAMessageAndCountsAsListening) {
  // Uses Send because Call would block until the reply, and the message that ends the wait is
  // posted further down.
  Reply reply = Send(mcpsdk::kMethodToolsCall, CallParams("convoq_wait", Json::object(), "bob"));
  // The wait registers before the call returns to us: bob is listening.
  store::ListenState state = store_->waits().listening("ws", "bob");
  EXPECT_TRUE(state.listening);
  EXPECT_EQ(state.wake, "wait");
  // Shows that the wait is still open, so the reply read later must come from the message posted
  // next.
  EXPECT_FALSE(reply->IsSet());

  auto posted = store_->messages().ScheduleMessage("ws", "bob", "", "", "wake up", "alice", {});
  ASSERT_TRUE(posted);
  Json r = Await(reply);
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(r["result"]["structuredContent"]["count"], 1);
  EXPECT_EQ(r["result"]["structuredContent"]["timed_out"], false);
  // The wait is over once it has answered, and bob no longer counts as listening until he calls
  // again.
  EXPECT_FALSE(store_->waits().listening("ws", "bob").listening);
}

TEST_F(MCPTest, CancelledWaitEndsAndStopsListening) {
  struct Case {
    std::string name;
    bool by_notification;  // else the transport goes away
  };
  // Both ways of ending run against the same store, so a waiter left over from the first case
  // would show up in the second.
  for (const Case& c : {Case{"client cancels", true}, Case{"connection ends", false}}) {
    std::stop_source transport;
    // A text id chosen here, because the cancel notification has to name the request it ends.
    const Json id = "wait-" + c.name;
    Reply reply = Send(mcpsdk::kMethodToolsCall, CallParams("convoq_wait", Json::object(), "bob"),
                       id, transport.get_token());
    ASSERT_TRUE(store_->waits().listening("ws", "bob").listening) << c.name;
    if (c.by_notification) {
      mcpsdk::Message cancel;
      cancel.kind = mcpsdk::Message::Kind::kNotification;
      cancel.method = std::string(mcpsdk::kNotifyCancelled);
      cancel.params = Json{{"requestId", id}};
      // A notification gets no reply, so no callback is passed.
      session_->Handle(std::move(cancel), {}, nullptr);
    } else {
      transport.request_stop();
    }
    std::optional<std::string> text;
    // Checks only that the callback came. Its content is left open, since a cancelled request may
    // end without a response.
    ASSERT_TRUE(reply->WaitFor(text)) << c.name;
    // Bounded wait for the store to drop the waiter (it finishes on the store's threads).
    (void)testing::Eventually([&] { return store::StoreTestAccess::PendingWaits(*store_) == 0; });
    EXPECT_EQ(store::StoreTestAccess::PendingWaits(*store_), 0u) << c.name;
    EXPECT_FALSE(store_->waits().listening("ws", "bob").listening) << c.name;
  }
}

TEST_F(MCPTest, ListAgentsWithTheirTasks) {
  Register("alice");
  // Bob gets the other client id, so the two agents belong to different clients.
  Register("bob", kClientB);
  auto [none, n] = Ok("convoq_list_agents", Json::object());
  EXPECT_EQ(n["count"], 2);
  // Nobody has published tasks yet, and the field is left out instead of being sent empty.
  EXPECT_FALSE(n.contains("tasks"));
  EXPECT_TRUE(none.starts_with("Found 2 agents.\n- alice (host box, ")) << none;

  auto [published, list] =
      Ok("convoq_task_update",
         Json{{"tasks",
               {{{"title", "Build"}, {"status", "doing"}, {"detail", "why\nhow"}},
                {{"title", "Ship"}}}}});
  EXPECT_EQ(published,
            "Your task list is published:\n- [doing] Build (with detail)\n- [todo] Ship\n");
  EXPECT_EQ(list["agent"], "alice");
  EXPECT_EQ(list["tasks"][1], (Json{{"title", "Ship"}, {"status", "todo"}}));

  auto [all, a] = Ok("convoq_list_agents", Json::object(), "bob");
  // Bob is listed as an agent but has no entry here, because he published no tasks.
  ASSERT_EQ(a["tasks"].size(), 1u);
  // The listing of all agents leaves details out to stay short; asking for one agent below brings
  // them back.
  EXPECT_FALSE(a["tasks"][0]["tasks"][0].contains("detail"));
  EXPECT_NE(all.find("  - [doing] Build\n  - [todo] Ship\n- bob"), std::string::npos) << all;

  auto [one, o] = Ok("convoq_list_agents", Json{{"agent", "alice"}}, "bob");
  EXPECT_EQ(o["count"], 1);
  EXPECT_EQ(o["agents"][0]["name"], "alice");
  EXPECT_EQ(o["tasks"][0]["tasks"][0]["detail"], "why\nhow");
  // Each line of the detail is indented by six spaces, so a detail of several lines stays under
  // its task.
  EXPECT_TRUE(one.ends_with("  - [doing] Build\n      why\n      how\n  - [todo] Ship\n")) << one;

  EXPECT_EQ(Fail("convoq_list_agents", Json{{"agent", "zed"}}),
            "agent \"zed\" is not registered in this workspace");

  // An empty list is a valid update and removes the published tasks; the field is then missing
  // again for everyone.
  auto [cleared, c] = Ok("convoq_task_update", Json{{"tasks", Json::array()}});
  EXPECT_EQ(cleared, "Your task list is cleared.");
  EXPECT_EQ(c["tasks"], Json::array());
  EXPECT_FALSE(Ok("convoq_list_agents", Json::object()).second.contains("tasks"));
}

TEST_F(MCPTest, StoreErrorsComeBackAsTheyAre) {
  struct Case {
    std::string tool;
    Json args;
    std::string want_prefix;
  };
  // The note id tries to leave its folder and is refused as a path. The other two ids have a valid
  // form but belong to nothing.
  const Case cases[] = {
      {"convoq_read_note", Json{{"note_id", "../etc"}}, "unsafe path"},
      {"convoq_read_memory", Json{{"memory_id", "01J0000000000000000000000A"}}, ""},
      {"convoq_cancel_message", Json{{"message_id", "01J0000000000000000000000A"}},
       "message not found"},
  };
  for (const Case& c : cases) {
    const std::string text = Fail(c.tool, c.args);
    EXPECT_FALSE(text.empty()) << c.tool;
    // An empty prefix matches any text, so for the unknown memory the check before this one is the
    // one that counts.
    EXPECT_TRUE(text.starts_with(c.want_prefix)) << c.tool << ": " << text;
  }
  // A workspace that does not exist.
  ToolResult r = CallWith(Json{{"name", "convoq_list_notes"},
                               {"arguments", Json::object()},
                               {"_meta", Meta("alice", "elsewhere")}});
  EXPECT_TRUE(r.is_error);
  // Searched for anywhere in the text, as the message may have something in front of it.
  EXPECT_NE(Text(r).find("workspace not found"), std::string::npos) << Text(r);
}

// ---- logging ----

TEST_F(MCPTest, LogsEachOutcome) {
  {
    testing::LogCapture log;
    logging::LogConfig config = logging::DefaultLogConfig();
    // Successful calls and protocol failures are logged at debug level, so the level has to be
    // lowered for them to appear.
    config.Level = logging::LevelDebug;
    ASSERT_TRUE(logging::Init(&config));
    // Three requests for the three branches of the logging: a tool that reports an error, a tool
    // that succeeds and a method that does not exist.
    Fail("convoq_read_note", Json{{"note_id", "nope"}});
    Ok("convoq_list_notes", Json::object());
    Request("no/such/method", Json::object());
    const std::string text = log.Text();
    // Just the failed tool call is a warning. The unknown method is a failed request and stays at
    // debug level.
    EXPECT_EQ(log.Count("WARN"), 1u) << text;
    EXPECT_EQ(log.Count("mcp tool error component=server tool=convoq_read_note duration="), 1u)
        << text;
    EXPECT_EQ(log.Count(" error=unsafe path"), 1u) << text;
    // Counts one although two tools were called, because the failed call is logged in the other
    // format, with the tool name in place of the method.
    EXPECT_EQ(log.Count("mcp request component=server method=tools/call duration="), 1u) << text;
    EXPECT_EQ(log.Count("mcp request component=server method=no/such/method duration="), 1u)
        << text;
    EXPECT_EQ(log.Count("error=Method not found: no/such/method"), 1u) << text;
  }
}

TEST(ResultText, OneCleanLineOfAtMost128Characters) {
  ToolResult r;
  // The image has no text and must not leave a gap. Tabs, line breaks and the control character
  // have to turn into single spaces.
  r.content = Json::array({Json{{"type", "text"}, {"text", "first\tline\nsecond\x01 line  "}},
                           Json{{"type", "image"}, {"data", "x"}},
                           Json{{"type", "text"}, {"text", std::string(200, 'x')}}});
  const std::string text = resultText(r);
  // "first line second line " takes 23 characters, which leaves 105 of the 128 for the run of x.
  EXPECT_EQ(text, "first line second line " + std::string(105, 'x'));
  EXPECT_EQ(text.size(), 128u);

  // The two spaces become one, so a cut at 128 would end in a space. That space is dropped as
  // well, which leaves the 127 letters.
  ToolResult spaces = ToolResult::Text(std::string(127, 'a') + "  b");
  EXPECT_EQ(resultText(spaces), std::string(127, 'a'));
  EXPECT_EQ(resultText(ToolResult{}), "");
}

TEST(CalledTool, NamesOnlyToolCalls) {
  mcpsdk::RequestContext call;
  call.method = "tools/call";
  call.params = Json{{"name", "convoq_wait"}};
  EXPECT_EQ(calledTool(call), "convoq_wait");
  // The parameters equal those of the call above, so the method alone decides that no tool name is
  // returned.
  mcpsdk::RequestContext list;
  list.method = "tools/list";
  list.params = Json{{"name", "convoq_wait"}};
  EXPECT_EQ(calledTool(list), "");
  mcpsdk::RequestContext odd;
  odd.method = "tools/call";
  // A name that is not a string reads as empty and must not throw, since this runs while logging
  // whatever a client sent.
  odd.params = Json{{"name", 3}};
  EXPECT_EQ(calledTool(odd), "");
}

// ---- over HTTP ----

constexpr std::string_view kTestViaHeader = "X-Test-Via";

// The endpoint behind an origin wrapper whose origin a test header chooses, as the listeners'
// wrappers attach theirs.
class MCPHttpTest : public store::StoreFixture {
 protected:
  // Builds the path a real request takes: HTTP server, origin wrapper, endpoint handler,
  // transport. The wrapper has to be outside the endpoint, which reads the origin it attached.
  void SetUp() override {
    store::StoreFixture::SetUp();
    MakeRecordFolders(Root());
    endpoint_ = std::make_shared<MCPEndpoint>(*store_);
    auto handler = endpoint_->NewHandler();
    ASSERT_TRUE(handler) << handler.error().message();
    httpd::Handler chain = withVia(std::move(*handler), [](const httpd::Request& req) {
      std::string value = req.header.Get(kTestViaHeader);
      // A request without the test header has an empty origin, which the endpoint does not record.
      if (value.empty()) return store::Via{};
      return store::Via{std::string(store::kViaIP), value};
    });
    http_ = std::make_unique<httpd::Server>(std::move(chain));
    // Port 0 lets the system choose a free port, and the returned address holds the real one, so
    // tests can run side by side.
    auto addr = http_->Listen("127.0.0.1:0");
    ASSERT_TRUE(addr) << addr.error().message();
    http_->Start();
    url_ = "http://" + *addr + "/mcp";
  }

  void TearDown() override {
    if (http_) {
      // Open requests are cancelled first, so the shutdown does not have to wait for them; it is
      // limited to five seconds in any case.
      http_->CancelRequests();
      (void)http_->Shutdown(5s);
    }
  }

  // Sends a raw request so that a test controls the session and origin headers itself. An empty
  // argument leaves its header out.
  base::Result<httpc::Response> Post(const std::string& body, const std::string& session,
                                     const std::string& via) {
    httpc::Request req{.method = "POST", .url = url_, .body = body};
    req.header.Set("Content-Type", "application/json");
    // Streamable HTTP asks clients to accept both a plain JSON reply and an event stream.
    req.header.Set("Accept", "application/json, text/event-stream");
    if (!session.empty()) req.header.Set(mcpsdk::kSessionHeader, session);
    if (!via.empty()) req.header.Set(kTestViaHeader, via);
    return raw_.Do(req);
  }

  std::string ListNotesBody() {
    return mcpsdk::EncodeRequest(++seq_, mcpsdk::kMethodToolsCall,
                                 CallParams("convoq_list_notes", Json::object()));
  }

  std::shared_ptr<MCPEndpoint> endpoint_;
  std::unique_ptr<httpd::Server> http_;
  std::string url_;
  httpc::Client raw_;
  int seq_ = 0;
};

TEST_F(MCPHttpTest, SessionOriginsFollowTheLatestRequestAndEndWithTheSession) {
  store::AgentRecord alice;
  alice.Name = "alice";
  alice.ClientID = std::string(kClientA);
  alice.ProjectKey = std::string(kClientA);
  // Alice must have a record, because the origin of a call is stored on the record of a registered
  // agent.
  ASSERT_TRUE(store_->agents().RegisterAgent("ws", alice, false, false));

  // Later sizes are compared with this one, so the test follows the change and not an absolute
  // number.
  const size_t before = endpoint_->sessionVias().size();
  auto init = Post(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
      "", "10.0.0.1");
  ASSERT_TRUE(init);
  ASSERT_EQ(init->status, 200) << init->body;
  const std::string session = init->header.Get(mcpsdk::kSessionHeader);
  ASSERT_FALSE(session.empty());
  // The entry appears as soon as the transport starts the session, even though it holds no origin
  // yet.
  EXPECT_EQ(endpoint_->sessionVias().size(), before + 1);
  // The initialize request carried no session header: no origin yet.
  EXPECT_FALSE(endpoint_->recentVia(session));

  auto first = Post(ListNotesBody(), session, "10.0.0.2");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  // The handler noted the header's origin before the tool ran, so this very call could already
  // copy it to alice's record, as the next checks show.
  EXPECT_EQ(endpoint_->recentVia(session), (store::Via{"ip", "10.0.0.2"}));
  auto agents = store_->agents().ListAgents("ws");
  ASSERT_TRUE(agents);
  ASSERT_EQ(agents->size(), 1u);
  EXPECT_EQ((*agents)[0].ViaKind, "ip");
  EXPECT_EQ((*agents)[0].Via, "10.0.0.2");

  // A later request over another route replaces the origin; one without an origin keeps it.
  ASSERT_EQ(Post(ListNotesBody(), session, "100.64.0.9")->status, 200);
  EXPECT_EQ(endpoint_->recentVia(session), (store::Via{"ip", "100.64.0.9"}));
  // The agent's record follows the session at each call, so the newer address is stored there too.
  EXPECT_EQ((*store_->agents().ListAgents("ws"))[0].Via, "100.64.0.9");
  ASSERT_EQ(Post(ListNotesBody(), session, "")->status, 200);
  EXPECT_EQ(endpoint_->recentVia(session), (store::Via{"ip", "100.64.0.9"}));

  // A session the transport never gave out is refused and leaves nothing behind.
  auto made_up = Post(ListNotesBody(), "0123456789abcdef0123456789abcdef", "10.9.9.9");
  ASSERT_TRUE(made_up);
  // 404 tells a client that its session is unknown and that it has to initialize again.
  EXPECT_EQ(made_up->status, 404);
  EXPECT_FALSE(endpoint_->recentVia("0123456789abcdef0123456789abcdef"));
  // The request carried an origin, yet the size is unchanged, because noting never creates an
  // entry.
  EXPECT_EQ(endpoint_->sessionVias().size(), before + 1);

  // The end of the session ends its entry.
  httpc::Request del{.method = "DELETE", .url = url_};
  del.header.Set(mcpsdk::kSessionHeader, session);
  auto deleted = raw_.Do(del);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 204);
  EXPECT_FALSE(endpoint_->recentVia(session));
  // Back to the count before the session began, so a finished session leaves nothing in the map.
  EXPECT_EQ(endpoint_->sessionVias().size(), before);
  // Using the ended session again must not bring its entry back, even with a new origin.
  ASSERT_EQ(Post(ListNotesBody(), session, "10.0.0.3")->status, 404);
  EXPECT_EQ(endpoint_->sessionVias().size(), before);
}

// Runs the project's own MCP client against the endpoint, so the handshake, session header and
// reply format are checked from both ends.
TEST_F(MCPHttpTest, OurClientCallsTools) {
  auto client =
      mcpsdk::Client::Connect({.client_info = {"palvero-gateway", "v0.1.0"}, .endpoint = url_});
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ((*client)->server().server_info.name, "palvero-server");
  // The identity goes with the single call and not with the connection, so one session could carry
  // calls of several agents.
  auto r = (*client)->CallTool("convoq_add_note", Json{{"content", "from http"}}, Meta("alice"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->is_error) << Text(*r);
  EXPECT_TRUE(Text(*r).starts_with("Added note notes/"));
  ASSERT_TRUE((*client)->Close());
}

// The whole handler chain of the server program: a browser page of another origin cannot
// reach /mcp, local or not.
TEST(MCPServerChain, RefusesForeignOrigins) {
  // Declared first and so destroyed last, which keeps the data folder in place while the server
  // still uses it.
  testing::TempDir dir;
  Config config;
  config.Listen = "127.0.0.1:0";
  config.DataDir = dir.path() + "/data";
  auto server = New(config);
  ASSERT_TRUE(server) << server.error().message();
  // Serves the program's complete handler from an HTTP server of the test, which picks its own
  // port and whose address then counts as the page's own origin.
  httpd::Server http((*server)->handler());
  auto addr = http.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr) << addr.error().message();
  http.Start();
  const std::string url = "http://" + *addr + "/mcp";

  struct Case {
    std::string origin;  // empty: none
    int status;
  };
  // No origin and the server's own address are let through. Another host is refused, and so is
  // localhost with another port. "null" is what browsers send for pages without a proper origin,
  // and it must not pass as absent.
  const Case cases[] = {
      {"", 200},
      {"http://" + *addr, 200},
      {"http://evil.example", 403},
      {"http://localhost:1", 403},
      {"null", 403},
  };
  httpc::Client raw;
  for (const Case& c : cases) {
    httpc::Request req{
        .method = "POST",
        .url = url,
        .body =
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"};
    req.header.Set("Content-Type", "application/json");
    req.header.Set("Accept", "application/json, text/event-stream");
    // Programs that are not browsers usually send no Origin header, so the empty case leaves it
    // out instead of sending it blank.
    if (!c.origin.empty()) req.header.Set("Origin", c.origin);
    auto resp = raw.Do(req);
    ASSERT_TRUE(resp) << c.origin;
    // The body is the same valid initialize request each time, so the origin alone accounts for
    // the difference in status.
    EXPECT_EQ(resp->status, c.status) << c.origin << ": " << resp->body;
  }
  http.CancelRequests();
  (void)http.Shutdown(5s);
}

}  // namespace
}  // namespace palvero::server
