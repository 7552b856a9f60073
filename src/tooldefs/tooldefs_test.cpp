#include "tooldefs/tooldefs.h"

#include <gtest/gtest.h>

#include <set>

#include "tooldefs/instructions.h"

namespace palvero::tooldefs {
namespace {

using mcpsdk::Json;

TEST(ServerInstructions, AreTheFixedTextThatNamesTheTools) {
  EXPECT_EQ(kServerInstructions.size(), 2525u);
  EXPECT_TRUE(kServerInstructions.starts_with(
      "palvero is a shared coordination workspace for several named AI agents"));
  // It names the tools it tells agents to use, and they exist.
  for (const char* tool : {"convoq_catch_up_notes", "convoq_search", "convoq_acknowledge_message",
                           "convoq_wait", "convoq_task_update", "convoq_post_message",
                           "convoq_list_scheduled", "convoq_cancel_message"}) {
    EXPECT_NE(kServerInstructions.find(tool), std::string_view::npos) << tool;
    EXPECT_TRUE(Lookup(tool)) << tool;
  }
}

TEST(ToolTable, NamesAreUniqueAndFoundByLookup) {
  auto all = All();
  ASSERT_EQ(all.size(), 25u);
  std::set<std::string_view> names;
  for (const Definition& d : all) {
    EXPECT_TRUE(d.Name.starts_with("convoq_")) << d.Name;
    EXPECT_FALSE(d.Description.empty()) << d.Name;
    ASSERT_NE(d.Input, nullptr) << d.Name;
    EXPECT_TRUE(names.insert(d.Name).second) << "twice: " << d.Name;
    auto found = Lookup(d.Name);
    ASSERT_TRUE(found) << d.Name;
    EXPECT_EQ(found->Input, d.Input);
    EXPECT_EQ(found->Description, d.Description);
  }
  EXPECT_FALSE(Lookup("convoq_nothing"));
  EXPECT_FALSE(Lookup(""));
  // The catalog order begins and ends as the gateway shows it.
  EXPECT_EQ(all.front().Name, "convoq_list_notes");
  EXPECT_EQ(all[5].Name, "convoq_list_agents");
  EXPECT_EQ(all.back().Name, "convoq_task_update");
}

// Agents see these texts verbatim and clients compare them; a stray edit changes the length.
TEST(ToolTable, DescriptionLengthsInCatalogOrder) {
  struct Case {
    std::string_view tool;
    size_t bytes;
  };
  const Case cases[] = {
      {"convoq_list_notes", 177},
      {"convoq_read_note", 42},
      {"convoq_add_note", 235},
      {"convoq_search_notes", 176},
      {"convoq_catch_up_notes", 253},
      {"convoq_list_agents", 330},
      {"convoq_list_memories", 142},
      {"convoq_read_memory", 44},
      {"convoq_add_memory", 189},
      {"convoq_update_memory", 146},
      {"convoq_delete_memory", 81},
      {"convoq_search_memories", 118},
      {"convoq_search", 255},
      {"convoq_list_rules", 98},
      {"convoq_read_rule", 121},
      {"convoq_update_rule", 575},
      {"convoq_delete_rule", 246},
      {"convoq_read_overview", 114},
      {"convoq_update_overview", 129},
      {"convoq_post_message", 283},
      {"convoq_list_scheduled", 80},
      {"convoq_cancel_message", 110},
      {"convoq_acknowledge_message", 51},
      {"convoq_wait", 448},
      {"convoq_task_update", 368},
  };
  auto all = All();
  ASSERT_EQ(all.size(), std::size(cases));
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].Name, cases[i].tool) << i;
    EXPECT_EQ(all[i].Description.size(), cases[i].bytes) << cases[i].tool;
  }
}

// Which keys each tool's schema lists, and which of them are required.
TEST(ToolTable, SchemaKeysAndRequiredLists) {
  struct Case {
    std::string_view tool;
    std::vector<std::string> keys;
    std::vector<std::string> required;
  };
  const Case cases[] = {
      {"convoq_list_notes", {"type", "since"}, {}},
      {"convoq_read_note", {"note_id"}, {"note_id"}},
      {"convoq_add_note", {"content", "title", "type", "supersedes"}, {"content"}},
      {"convoq_search_notes", {"query", "type", "since", "limit"}, {"query"}},
      {"convoq_catch_up_notes", {"limit", "since"}, {}},
      {"convoq_list_agents", {"agent"}, {}},
      {"convoq_list_memories", {}, {}},
      {"convoq_add_memory", {"content"}, {"content"}},
      {"convoq_update_memory",
       {"memory_id", "content", "expected_hash"},
       {"memory_id", "content", "expected_hash"}},
      {"convoq_delete_memory", {"memory_id", "expected_hash"}, {"memory_id", "expected_hash"}},
      {"convoq_search", {"query", "limit"}, {"query"}},
      {"convoq_update_rule",
       {"rule", "content", "expected_hash"},
       {"rule", "content", "expected_hash"}},
      {"convoq_delete_rule", {"rule", "expected_hash"}, {"rule", "expected_hash"}},
      {"convoq_update_overview", {"content", "expected_hash"}, {"content", "expected_hash"}},
      {"convoq_post_message",
       {"recipient", "kind", "priority", "content", "deliver_at", "delay"},
       {"recipient", "content"}},
      {"convoq_acknowledge_message", {"message_id"}, {"message_id"}},
      {"convoq_wait", {"timeout_seconds"}, {}},
      {"convoq_task_update", {"tasks"}, {"tasks"}},
  };
  for (const Case& c : cases) {
    auto d = Lookup(c.tool);
    ASSERT_TRUE(d) << c.tool;
    Json schema = d->Input->Schema();
    std::vector<std::string> keys;
    for (const auto& [k, v] : schema["properties"].items()) keys.push_back(k);
    EXPECT_EQ(keys, c.keys) << c.tool;
    std::vector<std::string> required;
    if (schema.contains("required")) required = schema["required"].get<std::vector<std::string>>();
    EXPECT_EQ(required, c.required) << c.tool;
  }
}

TEST(ToolTable, SchemaBytes) {
  EXPECT_EQ(mcpsdk::WriteJson(NoArgsRecord().Schema()),
            R"({"type":"object","properties":{},"additionalProperties":false})");
  EXPECT_EQ(
      mcpsdk::WriteJson(WaitArgsRecord().Schema()),
      R"({"type":"object","properties":{"timeout_seconds":{"type":"integer","description":"seconds to wait for a message when the inbox is empty; default 30, maximum 90"}},"additionalProperties":false})");
  Json tasks = TaskUpdateArgsRecord().Schema()["properties"]["tasks"];
  EXPECT_EQ(tasks["type"], "array");
  EXPECT_EQ(tasks["items"]["type"], "object");
  EXPECT_EQ(tasks["items"]["required"], Json::array({"title"}));
  EXPECT_EQ(tasks["items"]["additionalProperties"], false);
  EXPECT_EQ(tasks["items"]["properties"]["status"]["description"],
            "todo, doing, or done; default todo");
}

// Arguments as a client sends them, and what the handler would get.
TEST(ToolTable, DecodesIntegersExactly) {
  struct Case {
    std::string json;
    int64_t limit;  // when ok
    std::string error;
  };
  const Case cases[] = {
      {R"({"query":"x"})", 0, ""},
      {R"({"query":"x","limit":7})", 7, ""},
      {R"({"query":"x","limit":9007199254740993})", 9007199254740993, ""},
      {R"({"query":"x","limit":-9223372036854775808})", INT64_MIN, ""},
      {R"({"query":"x","limit":9223372036854775808})", 0,
       "property \"limit\": integer out of range"},
      {R"({"query":"x","limit":2.5})", 0, "property \"limit\": expected integer, got number"},
      {R"({"query":"x","limit":"5"})", 0, "property \"limit\": expected integer, got string"},
      {R"({"limit":5})", 0, "missing required property \"query\""},
      {R"({"query":"x","agent":"a"})", 0, "unexpected property \"agent\""},
  };
  for (const Case& c : cases) {
    auto r = SearchArgsRecord().Decode(Json::parse(c.json));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().message();
      EXPECT_EQ(r->limit, c.limit) << c.json;
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().message(), c.error) << c.json;
    }
  }
}

TEST(ToolTable, DecodesNestedTaskItems) {
  auto r = TaskUpdateArgsRecord().Decode(
      Json::parse(R"({"tasks":[{"title":"a","status":"doing","detail":"d"},{"title":"b"}]})"));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->tasks.size(), 2u);
  EXPECT_EQ(r->tasks[0].status, "doing");
  EXPECT_EQ(r->tasks[0].detail, "d");
  EXPECT_EQ(r->tasks[1].title, "b");
  EXPECT_EQ(r->tasks[1].status, "");

  auto bad = TaskUpdateArgsRecord().Decode(Json::parse(R"({"tasks":[{"title":"a"},{}]})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "missing required property \"tasks[1].title\"");
}

}  // namespace
}  // namespace palvero::tooldefs
