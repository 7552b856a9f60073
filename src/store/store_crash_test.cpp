// A writer process killed in the middle of its writes: every message the store confirmed is
// there afterwards, whole, and the workspace database still opens.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "store/store.h"
#include "store/store_test_util.h"
#include "store/testprog/crash_message.h"
#include "testing/program.h"
#include "testing/temp_dir.h"
#include "workspace/frontmatter.h"

namespace palvero::store {
namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 3;
constexpr size_t kPostsBeforeKill = 60;
constexpr auto kBound = std::chrono::seconds(120);  // a hung writer fails, never a slow one

// The writer, its confirmations on its standard output.
testing::ProgramOptions Writer(const std::string& data_dir, const std::string& workspace) {
  testing::ProgramOptions o;
  o.path = PALVERO_STORE_CRASH_WRITER;
  o.args = {data_dir, workspace};
  return o;
}

size_t CountPosts(const std::string& text) {
  size_t n = 0;
  for (size_t pos = text.find("post "); pos != std::string::npos;
       pos = text.find("post ", pos + 1)) {
    ++n;
  }
  return n;
}

TEST(StoreCrashTest, ConfirmedMessagesSurviveAKill) {
  testing::TempDir dir;
  const std::string data = dir.path() + "/data";
  ASSERT_TRUE(fs::create_directories(data + "/workspaces/ws"));

  // Three writers in turn, each killed at whatever point its storm has reached.
  std::map<std::string, int> posted;  // ID -> n
  std::set<std::string> acked;
  for (int round = 0; round < kRounds; ++round) {
    testing::Program writer(Writer(data, "ws"));
    ASSERT_TRUE(writer.started()) << writer.start_error();
    ASSERT_TRUE(
        writer.WaitForOutput([](const std::string& out,
                                const std::string&) { return CountPosts(out) >= kPostsBeforeKill; },
                             kBound))
        << writer.out() << writer.err();
    writer.Kill();
    // What it printed before it died was confirmed too: Wait reads to the end of its output.
    (void)writer.Wait(kBound);
    ASSERT_NE(writer.status().signal, 0)
        << "the writer stopped by itself: " << writer.out() << writer.err();

    // Only whole lines count: the last one may have been cut by the kill.
    std::string text = writer.out();
    text.resize(text.rfind('\n') + 1);
    std::istringstream lines(text);
    size_t posts = 0;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string verb, id;
      int n = -1;
      if (line.starts_with("post ")) {
        words >> verb >> n >> id;
        EXPECT_TRUE(posted.emplace(id, n).second) << "ID given twice: " << id;
        ++posts;
      } else if (line.starts_with("ack ")) {
        words >> verb >> id;
        acked.insert(id);
      } else {
        ADD_FAILURE() << "unexpected line " << line;
      }
    }
    ASSERT_GE(posts, kPostsBeforeKill);
  }

  // Every message file there is, confirmed or not, is whole: nothing torn or half-written.
  const std::string root = data + "/workspaces/ws";
  std::map<std::string, std::string> where;  // ID -> folder
  for (const std::string folder :
       {"inbox/agent0", "inbox/agent1", "inbox/agent2", "inbox/agent3", "archive/messages"}) {
    if (!fs::exists(root + "/" + folder)) continue;
    for (const auto& entry : fs::directory_iterator(root + "/" + folder)) {
      const std::string name = entry.path().filename().string();
      if (!name.ends_with(".md")) continue;  // a temporary file of the write in flight
      const std::string id = name.substr(0, name.size() - 3);
      EXPECT_FALSE(where.count(id)) << id << " lies in " << where[id] << " and " << folder;
      where[id] = folder;
      auto doc = workspace::ParseFrontmatter(testing::TempDir::ReadPath(entry.path()));
      ASSERT_TRUE(doc) << name;
      EXPECT_EQ(doc->fields["id"], id);
      EXPECT_EQ(doc->fields["sender"], "writer");
      int n = -1;
      ASSERT_EQ(std::sscanf(doc->body.c_str(), "message %d", &n), 1) << name;
      const CrashMessageText want = CrashMessage(n);
      EXPECT_EQ(doc->fields["recipient"], want.recipient) << name;
      EXPECT_TRUE(doc->body == want.content) << name << " is not whole";
    }
  }
  for (const auto& [id, n] : posted) {
    ASSERT_TRUE(where.count(id)) << "confirmed message " << n << " " << id << " is gone";
    if (acked.count(id)) {
      EXPECT_EQ(where[id], "archive/messages") << id;
    } else {
      EXPECT_TRUE(where[id] == "inbox/" + CrashMessage(n).recipient ||
                  where[id] == "archive/messages")
          << id << " in " << where[id];
    }
  }

  // The store opens again: its database, the listings and a new post all work.
  auto store = NewStore(data);
  ASSERT_TRUE(store);
  (*store)->EnablePersistence();
  auto db = (*store)->workspaceDB("ws");
  ASSERT_TRUE(db) << db.error().message();
  std::string check;
  ASSERT_TRUE(
      (*db)->Query("PRAGMA integrity_check", {}, [&](const wsdb::Row& row) -> base::Result<> {
        check = row.Text(0);
        return base::Ok();
      }));
  EXPECT_EQ(check, "ok");
  EXPECT_TRUE((*store)->events().EventsBefore("ws", 0, {}, 1));
  for (int a = 0; a < 4; ++a) {
    auto inbox = (*store)->messages().ListInbox("ws", "agent" + std::to_string(a));
    ASSERT_TRUE(inbox) << inbox.error().message();
  }
  auto id =
      (*store)->messages().postMessage("ws", "agent0", "", "", "after the crash", "writer", "");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_TRUE((*store)->messages().AcknowledgeMessage("ws", *id, "agent0"));
  ASSERT_TRUE((*store)->Close());
}

}  // namespace
}  // namespace palvero::store
