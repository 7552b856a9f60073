#include "workspace/conversations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"
#include "workspace/names.h"
#include "workspace/path_lock.h"

namespace palvero::workspace {
namespace {

using testing::TempDir;

base::Result<> WithoutValue(const base::Result<std::optional<std::string>>& r) {
  if (!r) return r.error();
  return base::Ok();
}

class ConversationStoreTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_ / "state/key/conversations.json"; }
  std::string content() const { return TempDir::ReadPath(path()); }
  // Rewrites the file in another (still valid) layout, so a later rewrite shows.
  void Relayout(const std::string& json) const {
    std::filesystem::create_directories(dir_ / "state/key");
    dir_.Write("state/key/conversations.json", json);
  }
  ConversationStore store() const { return NewConversationStore(path()); }

  TempDir dir_;
};

TEST_F(ConversationStoreTest, ExactFileBytes) {
  ASSERT_TRUE(store().Assign("c2", "tester", false));
  ASSERT_TRUE(store().Assign("<c&1>", "builder", false));
  EXPECT_EQ(content(),
            "{\n  \"conversations\": {\n    \"\\u003cc\\u00261\\u003e\": \"builder\",\n"
            "    \"c2\": \"tester\"\n  }\n}\n");
  EXPECT_EQ(TempDir::Mode(path()), 0600);
  ASSERT_TRUE(store().Release("c2"));
  ASSERT_TRUE(store().Release("<c&1>"));
  EXPECT_EQ(content(), "{\n  \"conversations\": {}\n}\n");
}

TEST_F(ConversationStoreTest, LookupWithoutFile) {
  auto got = store().Lookup("c1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->has_value());
  EXPECT_FALSE(std::filesystem::exists(path()));
  auto direct = LookupConversation(path(), "c1");
  ASSERT_TRUE(direct);
  EXPECT_FALSE(direct->has_value());
}

TEST_F(ConversationStoreTest, PeekReadsWithoutTheLock) {
  ASSERT_TRUE(store().Assign("c1", "builder", false));
  // Held here: a locked read would wait for it.
  auto held = AcquirePathLock(path());
  ASSERT_TRUE(held);
  auto got = store().Peek("c1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, std::optional<std::string>("builder"));
  EXPECT_FALSE(store().Peek("c2")->has_value());
  EXPECT_EQ(store().Peek(" ").error().message(), "conversation ID is empty");
}

TEST_F(ConversationStoreTest, AssignIsIdempotentAndRefusesHeldNames) {
  ASSERT_TRUE(store().Assign("c1", "builder", false));
  const std::string compact = R"({"conversations":{"c1":"builder"}})";
  Relayout(compact);
  ASSERT_TRUE(store().Assign("c1", "builder", false));
  EXPECT_EQ(content(), compact) << "an unchanged assignment must not rewrite the file";

  auto held = store().Assign("c2", "builder", false);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), "agent name is already assigned: builder");
  EXPECT_TRUE(base::Is(held.error(), ErrAgentNameInUse));
  EXPECT_EQ(content(), compact);

  ASSERT_TRUE(store().Assign("c2", "builder", true));
  auto all = store().Assignments();
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::map<std::string, std::string>{{"c2", "builder"}}));

  // A conversation holds one name: a new one replaces the old.
  ASSERT_TRUE(store().Assign("c2", "tester", false));
  EXPECT_EQ(store().Lookup("c2")->value_or(""), "tester");
  EXPECT_TRUE(store().Assign("c3", "builder", false));
}

TEST_F(ConversationStoreTest, ReleaseOfUnknownWritesNothing) {
  ASSERT_TRUE(store().Assign("c1", "builder", false));
  const std::string compact = R"({"conversations":{"c1":"builder"}})";
  Relayout(compact);
  ASSERT_TRUE(store().Release("nobody"));
  EXPECT_EQ(content(), compact);
  ASSERT_TRUE(store().Release("c1"));
  EXPECT_FALSE(store().Lookup("c1")->has_value());
}

TEST_F(ConversationStoreTest, RefusesBlankIDsAndBadNames) {
  struct Case {
    base::Result<> got;
    std::string error;
  };
  Case cases[] = {
      {store().Assign(" ", "builder", false), "conversation ID is empty"},
      {store().Release("\t"), "conversation ID is empty"},
      {WithoutValue(store().Lookup("")), "conversation ID is empty"},
      {store().Assign("c1", "Builder", false),
       "invalid agent name: invalid slug\nmust match [a-z0-9][a-z0-9_-]{0,31}"},
      {store().Assign("c1", "team", false),
       "invalid agent name: invalid slug\n\"team\" is reserved for shared files"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got) << c.error;
    EXPECT_EQ(c.got.error().message(), c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(ConversationStoreTest, StoredFileChecks) {
  struct Case {
    std::string json;
    std::map<std::string, std::string> want;
    std::string error_prefix;  // empty when the file reads
  };
  const Case cases[] = {
      {R"({"conversations":{"c":"team"}})", {{"c", "team"}}, ""},
      {R"({"conversations":null,"version":3})", {}, ""},
      {R"({"other":1})", {}, ""},
      {"not json", {}, "parse conversations file: "},
      {R"({"conversations":[]})", {}, "parse conversations file: "},
      {R"({"conversations":{"c":1}})", {}, "parse conversations file: "},
      {R"([1])", {}, "parse conversations file: "},
      {R"({"conversations":{" ":"a"}})",
       {},
       "invalid stored conversation ID: conversation ID is empty"},
      {R"({"conversations":{"c":"Bad"}})",
       {},
       "invalid stored agent name \"Bad\": invalid slug\nmust match [a-z0-9][a-z0-9_-]{0,31}"},
  };
  for (const Case& c : cases) {
    Relayout(c.json);
    auto got = store().Assignments();
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(got) << c.json << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got) << c.json;
    EXPECT_TRUE(got.error().message().starts_with(c.error_prefix)) << got.error().message();
    // A damaged file makes every operation fail and is never rewritten.
    EXPECT_FALSE(store().Assign("x", "agent", false));
    EXPECT_FALSE(store().Release("c"));
    EXPECT_FALSE(store().Lookup("c"));
    EXPECT_EQ(content(), c.json);
  }
}

TEST_F(ConversationStoreTest, ConcurrentAssignmentsAreAllKept) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this, i] {
      EXPECT_TRUE(store().Assign("c" + std::to_string(i), "agent" + std::to_string(i), false));
    });
  }
  for (auto& t : threads) t.join();
  auto all = store().Assignments();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), static_cast<size_t>(kThreads));
}

TEST(ConversationStatePath, UnderTheProjectKey) {
  TempDir dir;
  auto got = ConversationStatePath("/home/x/.palvero", dir.path());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "/home/x/.palvero/state/" + *ProjectKey(dir.path()) + "/conversations.json");
  auto empty = ConversationStatePath("/h", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "project root is empty");
}

}  // namespace
}  // namespace palvero::workspace
