// A writer process killed in the middle of its writes: every message the store confirmed is
// there afterwards, whole, and the workspace database still opens.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "workspace/frontmatter.h"
#include "workspace/test_dir.h"

namespace palvero::store {
namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 3;
constexpr size_t kPostsBeforeKill = 60;
constexpr auto kBound = std::chrono::seconds(120);  // a hung writer fails, never a slow one

// The writer with its standard output on a pipe.
class Writer {
 public:
  Writer(const std::string& data_dir, const std::string& workspace) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string path = PALVERO_STORE_CRASH_WRITER;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execl(path.c_str(), path.c_str(), data_dir.c_str(), workspace.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~Writer() {
    Kill();
    if (out_ >= 0) ::close(out_);
  }

  // Reads output until `done` holds for it or the stream ends; false at the bound.
  template <class Pred>
  bool ReadUntil(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!done(text_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return done(text_);
      text_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
  }
  bool started() const { return out_ >= 0 && pid_ > 0; }
  int status() const { return status_; }
  const std::string& text() const { return text_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = 0;
  std::string text_;
};

size_t CountPosts(const std::string& text) {
  size_t n = 0;
  for (size_t pos = text.find("post "); pos != std::string::npos;
       pos = text.find("post ", pos + 1)) {
    ++n;
  }
  return n;
}

TEST(StoreCrashTest, ConfirmedMessagesSurviveAKill) {
  workspace::TestDir dir;
  const std::string data = dir.path() + "/data";
  ASSERT_TRUE(fs::create_directories(data + "/workspaces/ws"));

  // Three writers in turn, each killed at whatever point its storm has reached.
  std::map<std::string, int> posted;  // ID -> n
  std::set<std::string> acked;
  for (int round = 0; round < kRounds; ++round) {
    Writer writer(data, "ws");
    ASSERT_TRUE(writer.started());
    ASSERT_TRUE(writer.ReadUntil([](const std::string& t) {
      return CountPosts(t) >= kPostsBeforeKill;
    })) << writer.text();
    writer.Kill();
    ASSERT_TRUE(WIFSIGNALED(writer.status())) << "the writer stopped by itself: " << writer.text();
    // What it printed before it died was confirmed too: read to the end of its output.
    writer.ReadUntil([](const std::string&) { return false; });

    // Only whole lines count: the last one may have been cut by the kill.
    std::string text = writer.text();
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
      auto doc = workspace::ParseFrontmatter(workspace::TestDir::ReadPath(entry.path()));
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
