// The gateway's shared-file tools as the application calls them, with the conversation store
// and the project binding as a join writes them, against the real server program.

#include "gateway/file_tools.h"

#include <filesystem>
#include <future>

#include "base/crypto.h"
#include "gateway/gateway.h"
#include "gateway/testing_remote.h"
#include "gtest/gtest.h"
#include "testing/log_capture.h"
#include "testing/server_program.h"
#include "testing/temp_dir.h"
#include "workspace/binding.h"
#include "workspace/conversations.h"

namespace palvero::gateway {
namespace {

using mcpsdk::Json;
using testing::StdioPeer;

// The fixture assigns these two conversation ids to the agents amy and bob. An id it does not
// assign, such as "conv-new", stands for a conversation that has not joined.
constexpr char kAmy[] = "conv-amy";
constexpr char kBob[] = "conv-bob";

// Needs no server or gateway: fileTools takes the project root as plain text, so "/work/proj" need
// not exist and is only expected back inside the descriptions.
TEST(FileToolRecords, NamesDescriptionsAndSchemas) {
  const std::vector<FileTool> tools = fileTools("/work/proj");
  ASSERT_EQ(tools.size(), 6u);
  struct Want {
    std::string name;
    size_t description_length;
    std::vector<std::string> properties;
    // Null means the schema must leave out the "required" key altogether; an empty array would
    // fail the check below.
    Json required;
  };
  // Row i is compared with tools[i], so the table also pins the order of the tools. A reworded
  // description passes only while its byte length stays the same, so a change of text usually
  // needs a new number here.
  const Want want[] = {
      {"convoq_list_files", 151, {"path", "scope"}, nullptr},
      {"convoq_search_files", 79, {"query"}, {"query"}},
      {"convoq_read_file", 163, {"path", "save_to", "overwrite", "inline"}, {"path"}},
      {"convoq_create_file",
       145,
       {"path", "local_path", "content", "readers", "expires_in", "notify", "message"},
       {"path"}},
      {"convoq_update_file",
       148,
       {"path", "expected_hash", "local_path", "content", "readers", "expires_in", "notify",
        "message"},
       {"path", "expected_hash"}},
      {"convoq_delete_file", 24, {"path", "expected_hash"}, {"path", "expected_hash"}},
  };
  for (size_t i = 0; i < tools.size(); ++i) {
    const mcpsdk::Tool& t = tools[i].tool;
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.name, want[i].name);
    EXPECT_EQ(t.description.size(), want[i].description_length) << t.description;
    EXPECT_EQ(t.input_schema["type"], "object");
    EXPECT_EQ(t.input_schema["additionalProperties"], true);
    // The names are collected in the schema's own order and compared as a list. The order path,
    // save_to, overwrite, inline is not alphabetical, so the check also fails if the Json type
    // starts sorting its keys.
    std::vector<std::string> props;
    for (const auto& [name, _] : t.input_schema["properties"].items()) props.push_back(name);
    EXPECT_EQ(props, want[i].properties);
    if (want[i].required.is_null()) {
      EXPECT_FALSE(t.input_schema.contains("required"));
    } else {
      EXPECT_EQ(t.input_schema["required"], want[i].required);
    }
  }
  // The indexes 0, 2 and 3 used from here on rely on the order the loop has just checked.
  const Json& list = tools[0].tool.input_schema["properties"];
  EXPECT_EQ(list["scope"]["enum"], Json::array({"all", "mine", "shared", "team"}));
  EXPECT_EQ(list["path"]["description"],
            "optional path prefix, such as ~team/ or ~builder/reports/");
  const Json& read = tools[2].tool.input_schema["properties"];
  EXPECT_EQ(read["save_to"]["description"],
            "local file to write; relative paths resolve against the project root /work/proj. An "
            "existing folder or a path ending in a slash saves the file inside it under its own "
            "name. Default: /work/proj/.palvero/files/<home>/<path>.");
  EXPECT_EQ(read["inline"]["description"],
            "return the content as text instead of saving it; only for UTF-8 text up to 65536 "
            "bytes");
  const Json& create = tools[3].tool.input_schema["properties"];
  EXPECT_EQ(create["local_path"]["description"],
            "a local file to upload: any file on this machine, absolute or relative to the "
            "project root /work/proj");
  EXPECT_EQ(create["readers"]["items"], (Json{{"type", "string"}}));
  EXPECT_EQ(create["expires_in"]["type"], "integer");
  EXPECT_EQ(create["expires_in"]["minimum"], 0);
  EXPECT_EQ(create["expires_in"]["description"],
            "hours until the server deletes the file; 0 means never. Omitted: the workspace "
            "default (48 hours unless changed) on create, unchanged on update.");
  EXPECT_EQ(create["readers"]["description"],
            "agent names allowed to read the file, or \"*\" for every agent; [] means the owner "
            "only. Omitted: owner only on create (team files: everyone), unchanged on update.");
}

// A project bound to the real server, joined by amy and bob, and a gateway served on pipes.
class FileToolsTest : public ::testing::Test {
 protected:
  // Writes to disk what a join would leave there, before a gateway exists. The server starts first
  // because the binding holds its URL, and the binding has to be in place before Start, since the
  // gateway decides while it is built whether to connect.
  void SetUp() override {
    server_ = std::make_unique<::palvero::testing::ServerProgram>(server_dir_.path(), "main");
    ASSERT_TRUE(server_->ok()) << server_->error();
    ASSERT_TRUE(workspace::WriteBinding(project_.path(), {server_->url(), "main"}));
    // The gateway derives its store path from the same home and project, so both sides open the
    // same conversation state.
    auto path = workspace::ConversationStatePath(home_.path(), project_.path());
    ASSERT_TRUE(path);
    workspace::ConversationStore store(*path);
    ASSERT_TRUE(store.Assign(kAmy, "amy", false));
    ASSERT_TRUE(store.Assign(kBob, "bob", false));
    root_ = project_.path();
  }
  // A test that never called Start has nothing to end. Otherwise closing the input ends the
  // serving loop, and the bounded wait reports a gateway that does not finish before its result is
  // read.
  void TearDown() override {
    if (!serving_.valid()) return;
    peer_.CloseInput();
    ASSERT_EQ(serving_.wait_for(testing::kBound), std::future_status::ready);
    EXPECT_TRUE(serving_.get());
  }
  // Overwrites the project root and client home in the options it is given, so a test sets only
  // the other fields, such as an extension hook.
  void Start(Options options = {}) {
    options.ProjectRoot = project_.path();
    options.ClientHome = home_.path();
    auto gw = NewGatewayWithOptions(stop_.get_token(), std::move(options));
    ASSERT_TRUE(gw) << gw.error().message();
    gw_ = std::move(*gw);
    // RunOn blocks until the input closes, so it gets a thread of its own; TearDown reads its
    // result from the future.
    serving_ = std::async(std::launch::async, [this] {
      return gw_->RunOn(stop_.get_token(), peer_.gateway_in(), peer_.gateway_out());
    });
    ASSERT_TRUE(peer_.Initialize().is_object());
  }
  // The call's result: its text, prefixed with "ERROR: " when flagged as an error.
  std::string Call(const std::string& tool, Json args, const std::string& conv = kAmy) {
    // Adds the hidden argument by which the gateway learns the conversation. `args` is a copy, so
    // a test's table row stays as written and can still be printed after a failure.
    args["_convoq_conversation_id"] = conv;
    Json r = peer_.Call(tool, args);
    // A reply without content becomes a fixed text, so the test fails on a readable comparison
    // instead of on an access to an element that is not there.
    if (!r.is_object() || r["content"].empty()) return "<no result>";
    const std::string text = r["content"][0]["text"];
    return r.value("isError", false) ? "ERROR: " + text : text;
  }
  // The sha256 a reply names on its "sha256: " line.
  static std::string HashIn(const std::string& reply) {
    // Skips the 8 characters of "sha256: " and takes the 64 hex digits of the hash. A reply
    // without that line gives an empty string, which then fails the caller's comparison.
    const size_t at = reply.find("sha256: ");
    return at == std::string::npos ? "" : reply.substr(at + 8, 64);
  }

  ::palvero::testing::LogCapture logs_;
  ::palvero::testing::TempDir server_dir_, home_, project_;
  // Declared after the temporary folders, so it is destroyed before the folder it runs in is
  // removed.
  std::unique_ptr<::palvero::testing::ServerProgram> server_;
  std::string root_;
  StdioPeer peer_;
  std::stop_source stop_;
  std::shared_ptr<Gateway> gw_;
  // Must stay the last member: members are destroyed in reverse order, and the destructor of a
  // std::async future waits for its task, which still uses gw_, stop_ and peer_.
  std::future<base::Result<>> serving_;
};

// Covers three callers in turn: a conversation that has not joined, a call with no conversation
// id, and a joined conversation.
TEST_F(FileToolsTest, ToolsAreListedBesideTheServersAndNeedAJoin) {
  Start({.Extension = {.Unjoined = [](const std::string&, const AgentLookup&) {
           return std::string("join with the palvero chat name");
         }}});
  std::vector<std::string> names = peer_.ToolNames();
  for (std::string_view t : {kListFilesTool, kSearchFilesTool, kReadFileTool, kCreateFileTool,
                             kUpdateFileTool, kDeleteFileTool}) {
    // A count of exactly one catches both a tool that is absent and one that is listed twice.
    EXPECT_EQ(std::count(names.begin(), names.end(), t), 1) << t;
  }
  // The gateway puts ". " and the hook's hint after its own sentence, which is why the hint passed
  // to Start ends this text.
  EXPECT_EQ(Call("convoq_create_file", {{"path", "~team/a.md"}, {"content", "x"}}, "conv-new"),
            "ERROR: this conversation has not joined an palvero workspace; call convoq_join "
            "first. join with the palvero chat name");
  EXPECT_EQ(Call("convoq_list_files", Json::object(), "conv-new").substr(0, 7), "ERROR: ");
  // Goes to the peer directly, because Call would add the conversation id whose absence is being
  // tested.
  Json missing = peer_.Call("convoq_list_files", Json::object());
  EXPECT_EQ(missing["content"][0]["text"], "missing trusted conversation identity");
  // Nothing reached the server.
  EXPECT_EQ(Call("convoq_list_files", Json::object()), "no files (scope all)\n");
}

// Every argument check fails before a request; the texts name what to pass instead.
TEST_F(FileToolsTest, ArgumentChecks) {
  Start();
  // One byte over the inline limit of 65536. The next test creates a file of exactly 65536 bytes,
  // so the two together pin the boundary.
  const std::string big(65537, 'b');
  struct Case {
    std::string tool;
    Json args;
    std::string want;
  };
  // Some rows look alike but test different rules. A null content counts as given and is refused
  // for its type, and an empty content still conflicts with local_path. 2147483648.0 is a whole
  // number but one more than a signed 32-bit integer holds, so it gets the same answer as 1.5.
  // Strings with a NUL byte are built with an explicit length, since a plain literal would end at
  // the NUL.
  const Case cases[] = {
      {"convoq_read_file", Json::object(), "path is required, such as ~team/notes.md"},
      {"convoq_read_file", {{"path", 7}}, "path must be a string"},
      {"convoq_read_file",
       {{"path", "team/a"}},
       R"(file path "team/a" must start with ~<agent>/ or ~team/)"},
      {"convoq_read_file",
       {{"path", "~team/"}},
       R"(file path "~team/" names a home folder, not a file)"},
      {"convoq_read_file",
       {{"path", "~team/a"}, {"inline", true}, {"save_to", "x"}},
       "pass inline or save_to, not both"},
      {"convoq_read_file",
       {{"path", "~team/a"}, {"overwrite", "yes"}},
       "overwrite must be a boolean"},
      {"convoq_read_file",
       {{"path", "~team/a"}, {"save_to", std::string("a\0b", 3)}},
       "save_to holds a NUL byte, which no file name may hold"},
      {"convoq_create_file",
       {{"path", "~team/a"}},
       "pass local_path or content with the file's content"},
      {"convoq_create_file",
       {{"path", "~team/a"}, {"content", nullptr}},
       "content must be a string"},
      {"convoq_create_file",
       {{"path", "~team/a"}, {"local_path", "x"}, {"content", ""}},
       "pass local_path or content, not both"},
      {"convoq_create_file",
       {{"path", "~team/a"}, {"content", big}},
       "content is 65537 bytes, more than the 65536-byte inline limit; write it to a local file "
       "and pass local_path"},
      {"convoq_create_file",
       {{"path", "~team/a"}, {"content", "x"}, {"expires_in", 1.5}},
       "expires_in must be a whole number of hours, 0 for never"},
      {"convoq_create_file",
       {{"path", "~team/a"}, {"content", "x"}, {"expires_in", -1}},
       "expires_in must be a whole number of hours, 0 for never"},
      {"convoq_create_file",
       {{"path", "~team/a"}, {"content", "x"}, {"expires_in", "48"}},
       "expires_in must be a whole number of hours, 0 for never"},
      {"convoq_create_file",
       {{"path", "~team/a"}, {"content", "x"}, {"expires_in", 2147483648.0}},
       "expires_in must be a whole number of hours, 0 for never"},
      {"convoq_create_file",
       {{"path", "~team/a"}, {"content", "x"}, {"readers", "bob"}},
       "readers must be an array of agent names"},
      {"convoq_create_file",
       {{"path", "~team/a"}, {"content", "x"}, {"notify", {"bob", " "}}},
       "notify must be an array of agent names"},
      {"convoq_create_file",
       {{"path", "~team/a"}, {"local_path", std::string("f\0", 2)}},
       "local_path holds a NUL byte, which no file name may hold"},
      {"convoq_update_file",
       {{"path", "~team/a"}, {"content", "x"}},
       "expected_hash is required: pass the file's current sha256"},
      {"convoq_update_file",
       {{"path", "~team/a"}, {"expected_hash", "h"}, {"message", "hi"}},
       "nothing to change: pass local_path or content for new content, or readers, expires_in "
       "or notify"},
      {"convoq_delete_file",
       {{"path", "~team/a"}},
       "expected_hash is required: pass the file's current sha256"},
      {"convoq_search_files", {{"query", "  "}}, "query must be a non-empty string"},
      {"convoq_list_files",
       {{"scope", "everything"}},
       R"(scope "everything" must be mine, shared, team or all)"},
      {"convoq_list_files",
       {{"path", "nowhere"}},
       R"(file path "nowhere" must start with ~<agent>/ or ~team/)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Call(c.tool, c.args), "ERROR: " + c.want) << c.tool << " " << c.args.dump();
  }
  // Several rows are create calls, so an empty listing afterwards shows that they were refused
  // before a file came into being.
  EXPECT_EQ(Call("convoq_list_files", Json::object()), "no files (scope all)\n")
      << "no check created anything";
}

// The steps build on one another: each works on the files, hashes and local copies that the
// earlier ones left, so they cannot be reordered or run alone.
TEST_F(FileToolsTest, CreateListReadUpdateDelete) {
  Start();
  // Inline text of exactly the limit, and a local file relative to the project root.
  const std::string limit(65536, 'l');
  // The spaces around the path are there on purpose, and the reply must name the trimmed path. An
  // expires_in of 0 has to come back as "expires: never", not as a file that is already due.
  const std::string created = Call(
      "convoq_create_file", {{"path", " ~team/docs/a.md "}, {"content", limit}, {"expires_in", 0}});
  EXPECT_EQ(created.substr(0, created.find('\n')), "created ~team/docs/a.md") << created;
  EXPECT_NE(created.find("size: 64.0 KiB (65536 bytes)\n"), std::string::npos) << created;
  EXPECT_NE(created.find("readers: everyone (team folder)\nexpires: never\n"), std::string::npos)
      << created;
  // Kept for the download further down, whose reply has to name the same hash as verified.
  const std::string team_hash = HashIn(created);
  EXPECT_EQ(team_hash, base::Sha256Hex(limit));

  project_.Write("notes/own.txt", "mine");
  // An empty readers list alone would leave the file to its owner. Naming bob in notify makes him
  // a reader, and his inline read further down depends on that.
  const std::string own = Call("convoq_create_file", {{"path", "~amy/own.txt"},
                                                      {"local_path", "notes/own.txt"},
                                                      {"readers", Json::array()},
                                                      {"notify", {"bob"}},
                                                      {"message", "fyi"}});
  EXPECT_EQ(own.substr(0, own.find('\n')), "created ~amy/own.txt") << own;
  EXPECT_NE(own.find("size: 4 bytes\n"), std::string::npos) << own;
  EXPECT_NE(own.find("readers: bob\n"), std::string::npos) << "notify adds the reader: " << own;
  EXPECT_TRUE(own.ends_with("notified: bob\n")) << own;

  // Differs from the first file only in letter case and is still refused as a conflict, so paths
  // are compared without regard to case.
  const std::string exists =
      Call("convoq_create_file", {{"path", "~team/DOCS/A.md"}, {"content", "y"}});
  EXPECT_TRUE(exists.starts_with("ERROR: ") && exists.ends_with("(HTTP 409)")) << exists;

  const std::string list = Call("convoq_list_files", Json::object());
  // The file under ~amy comes first although it was created second, so the listing does not follow
  // creation order.
  EXPECT_TRUE(list.starts_with("2 file(s) (scope all):\n~amy/own.txt  4 bytes  sha256=")) << list;
  EXPECT_NE(list.find("  owner=team  readers=everyone (team folder)  expires=never\n"),
            std::string::npos)
      << list;
  // Only the first 34 characters are compared, which ends the expected text inside the prefix
  // "~team/" and leaves out the varying details of the file.
  EXPECT_EQ(Call("convoq_list_files", {{"path", "~team/"}, {"scope", "team"}}).substr(0, 34),
            "1 file(s) (scope team, prefix ~tea");
  EXPECT_EQ(Call("convoq_search_files", {{"query", "OWN"}}).substr(0, 35),
            "1 file(s) (path contains \"OWN\"):\n~a");
  EXPECT_EQ(Call("convoq_search_files", {{"query", "zzz"}}), "no files (path contains \"zzz\")\n");

  // The default save path, then a folder, then a path ending in a slash.
  const std::string saved = Call("convoq_read_file", {{"path", "~team/docs/a.md"}});
  // The default path drops the "~" of the home folder: ~team/docs/a.md is saved as team/docs/a.md
  // below .palvero/files.
  const std::string default_path = root_ + "/.palvero/files/team/docs/a.md";
  EXPECT_EQ(saved.substr(0, saved.find('\n')), "saved ~team/docs/a.md to " + default_path) << saved;
  EXPECT_NE(saved.find("sha256: " + team_hash + " (verified)\nowner: team\n"), std::string::npos)
      << saved;
  EXPECT_EQ(::palvero::testing::TempDir::ReadPath(default_path), limit);
  EXPECT_EQ(::palvero::testing::TempDir::Mode(root_ + "/.palvero/files/team/docs"), 0755);
  const std::string again = Call("convoq_read_file", {{"path", "~team/docs/a.md"}});
  EXPECT_EQ(again,
            "ERROR: " + default_path + " already exists; pass overwrite: true to replace it");
  EXPECT_TRUE(Call("convoq_read_file", {{"path", "~team/docs/a.md"}, {"overwrite", true}})
                  .starts_with("saved "));
  // Because "out" exists before the call, it is taken as a folder and the file is saved in it as
  // a.md. "fresh/" does not exist beforehand, so there the ending slash alone marks a folder.
  project_.MakeDirs("out");
  EXPECT_TRUE(Call("convoq_read_file", {{"path", "~team/docs/a.md"}, {"save_to", "out"}})
                  .starts_with("saved ~team/docs/a.md to " + root_ + "/out/a.md\n"));
  // The C++ literal stands for new followed by one backslash, which has to count as an ending
  // slash just as "/" does.
  EXPECT_TRUE(Call("convoq_read_file", {{"path", "~team/docs/a.md"}, {"save_to", "new\\"}})
                  .starts_with("saved ~team/docs/a.md to " + root_ + "/new/a.md\n"));
  EXPECT_TRUE(Call("convoq_read_file", {{"path", "~team/docs/a.md"}, {"save_to", "fresh/"}})
                  .starts_with("saved ~team/docs/a.md to " + root_ + "/fresh/a.md\n"));

  const std::string text =
      Call("convoq_read_file", {{"path", "~amy/own.txt"}, {"inline", true}}, kBob);
  EXPECT_TRUE(text.starts_with("~amy/own.txt (4 bytes, sha256 " + base::Sha256Hex("mine") +
                               ")\nowner: amy\nreaders: bob\nexpires: "))
      << text;
  EXPECT_NE(text.find(" by amy\ncontent:\nmine"), std::string::npos) << text;
  // Nothing may follow the content, not even a line break, so the text after "content:" and its
  // newline is exactly the file.
  EXPECT_TRUE(text.ends_with("content:\nmine")) << text;

  // Readers changed without new content; a stale hash is the server's refusal.
  const std::string own_hash = base::Sha256Hex("mine");
  // Only the readers change, so the reply says "changed" rather than "updated", and own_hash still
  // matches the file for the next call.
  const std::string changed =
      Call("convoq_update_file",
           {{"path", "~amy/own.txt"}, {"expected_hash", own_hash}, {"readers", {"*"}}});
  EXPECT_TRUE(changed.starts_with("changed ~amy/own.txt\nsize: 4 bytes\n")) << changed;
  EXPECT_NE(changed.find("readers: *\n"), std::string::npos) << changed;
  const std::string updated =
      Call("convoq_update_file",
           {{"path", "~amy/own.txt"}, {"expected_hash", own_hash}, {"content", "mine, longer"}});
  EXPECT_TRUE(updated.starts_with("updated ~amy/own.txt\n")) << updated;
  // The update just before replaced the content, so own_hash no longer names the current file and
  // the server answers with a conflict.
  const std::string stale =
      Call("convoq_update_file",
           {{"path", "~amy/own.txt"}, {"expected_hash", own_hash}, {"content", "again"}});
  EXPECT_TRUE(stale.starts_with("ERROR: ") && stale.ends_with("(HTTP 409)")) << stale;
  EXPECT_EQ(Call("convoq_delete_file",
                 {{"path", "~amy/own.txt"}, {"expected_hash", base::Sha256Hex("mine, longer")}}),
            "deleted ~amy/own.txt\n");
  // The explicit length keeps both bytes, 0 and 1, in the content. Creating such a file inline
  // works, but reading it inline is refused, although both bytes are valid UTF-8 on their own.
  const std::string inline_big =
      Call("convoq_create_file", {{"path", "~team/b.bin"}, {"content", std::string("\0\1", 2)}});
  EXPECT_TRUE(inline_big.starts_with("created ")) << inline_big;
  EXPECT_EQ(Call("convoq_read_file", {{"path", "~team/b.bin"}, {"inline", true}}),
            "ERROR: ~team/b.bin is not UTF-8 text; read it without inline to save it to a local "
            "file (optionally with save_to)");
}

// Nothing in the client home is uploaded or replaced, whichever way the path reaches it.
TEST_F(FileToolsTest, TheClientHomeStaysOutOfReach) {
  Start();
  home_.Write("tailnet/authkey", "tskey-secret");
  // Makes the client home reachable by a path that reads as if it lay inside the project, so a
  // check that compared only the path's text would let it through.
  std::filesystem::create_symlink(home_.path(), project_ / "innocent");
  for (const std::string& local :
       {home_ / "tailnet/authkey", std::string("innocent/tailnet/authkey")}) {
    const std::string r = Call("convoq_create_file", {{"path", "~amy/key"}, {"local_path", local}});
    EXPECT_TRUE(r.starts_with("ERROR: ") &&
                r.find("lies in the palvero client home") != std::string::npos)
        << r;
  }
  // The file must exist on the server, or the downloads below could fail because there is nothing
  // to read instead of because of their target.
  ASSERT_TRUE(
      Call("convoq_create_file", {{"path", "~team/k"}, {"content", "x"}}).starts_with("created"));
  // The first target names an existing file, and overwrite is set so that the refusal cannot come
  // from the "already exists" rule. The second names a folder, in which the file would be saved
  // under its own name.
  for (const std::string& target : {home_ / "tailnet/authkey", std::string("innocent/tailnet")}) {
    const std::string r =
        Call("convoq_read_file", {{"path", "~team/k"}, {"save_to", target}, {"overwrite", true}});
    EXPECT_TRUE(r.find("lies in the palvero client home") != std::string::npos) << r;
  }
  EXPECT_EQ(home_.Read("tailnet/authkey"), "tskey-secret");
  // Shows that the two refused uploads left nothing behind in amy's folder.
  EXPECT_EQ(Call("convoq_list_files", {{"scope", "mine"}}), "no files (scope mine)\n");
}

}  // namespace
}  // namespace palvero::gateway
