/*
 * Checks the state's text form, its path and its life in a real file below a temporary directory.
 * The first tests need no file: they compare exact text, feed the decoder good and bad input, and
 * build paths. The fixture tests then run updates and look at the file from outside, through its
 * mode, identity, time and neighbours, to tell a skipped write from a repeated one. Damaged and
 * unreadable files come last, because an update starts over from the first and stops at the
 * second.
 */
#include "hookengine/state.h"

#include "base/crypto.h"
#include "gtest/gtest.h"
#include "os/dir.h"
#include "os/file.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "workspace/names.h"

namespace palvero::hookengine {
namespace {

using testing::TempDir;

TEST(InjectStateTest, FileFormKeepsItsKeyOrderAndLeavesOutEmptyValues) {
  EXPECT_EQ(encodeInjectState(newInjectState("alice")),
            "{\n  \"agent\": \"alice\",\n  \"first_prompt\": false\n}\n");
  // An empty agent is left out like any other empty value; "first_prompt" stays even when false.
  EXPECT_EQ(encodeInjectState(newInjectState("")), "{\n  \"first_prompt\": false\n}\n");

  injectState s = newInjectState("alice");
  s.first_prompt = true;
  s.last_view_id = "v1";
  s.last_shared_id = "s1";
  s.last_post_tool_view_id = "v2";
  s.last_turn_end_view_id = "v3";
  // Given out of order on purpose: the text below must list m1 before m2.
  s.delivered_message_ids = {"m2", "m1"};
  s.announced_message_ids = {"m1"};
  s.followed_up_message_ids = {"m2"};
  s.compact_pending = true;
  s.followup_count = 2;
  s.listening = true;
  s.task_reminder = true;
  s.turn_human = true;
  s.turn_tools = 3;
  s.turn_task_update = true;
  s.turn_reminded = true;
  const std::string text = encodeInjectState(s);
  EXPECT_EQ(text,
            "{\n"
            "  \"agent\": \"alice\",\n"
            "  \"first_prompt\": true,\n"
            "  \"last_view_id\": \"v1\",\n"
            "  \"last_shared_id\": \"s1\",\n"
            "  \"last_post_tool_view_id\": \"v2\",\n"
            "  \"last_turn_end_view_id\": \"v3\",\n"
            "  \"delivered_message_ids\": {\n    \"m1\": true,\n    \"m2\": true\n  },\n"
            "  \"announced_message_ids\": {\n    \"m1\": true\n  },\n"
            "  \"followed_up_message_ids\": {\n    \"m2\": true\n  },\n"
            "  \"compact_pending\": true,\n"
            "  \"followup_count\": 2,\n"
            "  \"listening\": true,\n"
            "  \"task_reminder\": true,\n"
            "  \"turn_human\": true,\n"
            "  \"turn_tools\": 3,\n"
            "  \"turn_task_update\": true,\n"
            "  \"turn_reminded\": true\n"
            "}\n");
  // The round trip catches a member that is written but not read back, which the fixed text above
  // cannot show.
  EXPECT_EQ(encodeInjectState(decodeInjectState(text).value()), text);
}

TEST(InjectStateTest, DecodeRefusesWhatIsNotAState) {
  // Good input covers missing keys, an unknown key and a null. Bad input covers empty text, a
  // wrong top-level type, a wrong type for each kind of member, text after the object and a
  // cut-off object.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"{}", true},
      {"{\"agent\": \"bob\", \"unknown\": [1], \"listening\": null}", true},
      {"{\"delivered_message_ids\": {\"m1\": true, \"m2\": false}}", true},
      {"", false},
      {"[]", false},
      {"{\"agent\": 1}", false},
      {"{\"followup_count\": \"2\"}", false},
      {"{\"followup_count\": 2.5}", false},
      {"{\"listening\": \"yes\"}", false},
      {"{\"announced_message_ids\": [\"m1\"]}", false},
      {"{\"announced_message_ids\": {\"m1\": 1}}", false},
      {"{\"agent\": \"a\"} {}", false},
      {"{\"agent\": \"a\"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeInjectState(c.text).has_value(), c.ok) << c.text;
  }
  // Success alone would not show what became of m2, so the set itself is checked: an ID marked
  // false is not a member.
  EXPECT_EQ(decodeInjectState("{\"delivered_message_ids\": {\"m1\": true, \"m2\": false}}")
                ->delivered_message_ids,
            std::set<std::string>{"m1"});
}

TEST(InjectStateTest, PathIsPerProjectAndConversation) {
  TempDir dir;
  const std::string key = workspace::ProjectKey(dir.path()).value();
  EXPECT_EQ(injectStatePath("/h", dir.path(), "conv-1").value(),
            "/h/state/" + key + "/inject/" + base::Sha256Hex("conv-1") + ".json");
  // An empty project has no key, and that error must come through instead of a path.
  EXPECT_FALSE(injectStatePath("/h", "", "conv-1"));
}

// `dir_` must be declared before `path_`, whose initializer uses it. The directories in `path_` do
// not exist at first, so the first write has to make them.
class InjectStateFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
  const std::string path_ = dir_ / "state/inject/c.json";
};

TEST_F(InjectStateFileTest, WritesOnlyWhatChanged) {
  EXPECT_EQ(readInjectState(path_, "alice")->agent, "alice");  // missing: fresh

  auto nothing = [](injectState&) { return false; };
  ASSERT_TRUE(updateInjectState(path_, "alice", nothing));
  EXPECT_EQ(TempDir::Mode(path_), -1);  // a fresh state that stayed fresh is not written

  ASSERT_TRUE(updateInjectState(path_, "alice", [](injectState& s) {
    s.listening = true;
    return true;
  }));
  EXPECT_EQ(TempDir::Mode(path_), 0600);
  EXPECT_TRUE(readInjectState(path_, "alice")->listening);

  // A rewrite with equal bytes would still be a new file renamed into place, so file identity and
  // time show what comparing the content could not.
  const auto written = os::Stat(path_).value();
  ASSERT_TRUE(updateInjectState(path_, "alice", nothing));
  EXPECT_TRUE(os::SameFile(*os::Stat(path_), written));
  EXPECT_EQ(os::Stat(path_)->mtime_ns, written.mtime_ns);

  // Another agent (a re-join under another name, a subagent) starts over, and that is written.
  EXPECT_FALSE(readInjectState(path_, "bob")->listening);
  // The step reports no change, so only the switch from alice to bob can cause this write.
  ASSERT_TRUE(updateInjectState(path_, "bob", nothing));
  EXPECT_EQ(dir_.Read("state/inject/c.json"), encodeInjectState(newInjectState("bob")));
  EXPECT_EQ(TempDir::Mode(path_ + ".lock"), -1);  // the lock is gone again
}

TEST_F(InjectStateFileTest, EachUpdateReplacesTheWholeFileAndLeavesNothingBeside) {
  // Another process reads the state without the lock: every version it can see is whole.
  for (int64_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(updateInjectState(path_, "alice", [&](injectState& s) {
      s.turn_tools = n;
      return true;
    }));
    // Read without the lock after every update, so the rename must already have put the new number
    // in place: 1, then 2, then 3.
    auto seen = readInjectState(path_, "alice");
    ASSERT_TRUE(seen) << seen.error().message();
    EXPECT_EQ(seen->turn_tools, n);
    EXPECT_EQ(TempDir::Mode(path_), 0600);
  }
  auto entries = os::ListDir(dir_ / "state/inject");
  ASSERT_TRUE(entries);
  // Three updates each made a temporary file and took the lock, so a single entry shows that both
  // are cleaned up.
  ASSERT_EQ(entries->size(), 1u) << "a temporary or lock file was left beside the state";
  EXPECT_EQ((*entries)[0].name, "c.json");
}

TEST_F(InjectStateFileTest, ADamagedFileIsStartedOverOnce) {
  // Empty text and a cut-off object do not parse, null parses but is no object, and the last has a
  // member of the wrong type. All four must take the same way through Load.
  for (const char* damage :
       {"", "{\"agent\": \"alice\", \"listening\": tr", "null", "{\"turn_tools\": \"x\"}"}) {
    SCOPED_TRACE(damage);
    testing::LogCapture logs;
    TempDir::WritePath(path_, damage);
    EXPECT_FALSE(readInjectState(path_, "alice"));  // the early answer does not trust it

    bool stepped = false;
    auto seen = updateInjectState(path_, "alice", [&](injectState& s) {
      stepped = true;
      // The step must get a fresh state, with nothing kept from the part that could be read.
      EXPECT_TRUE(statesEqual(s, newInjectState("alice")));
      return false;
    });
    ASSERT_TRUE(seen);
    EXPECT_TRUE(stepped);
    // Written although the step changed nothing: the next hook reads a valid state again.
    EXPECT_EQ(dir_.Read("state/inject/c.json"), encodeInjectState(newInjectState("alice")));
    EXPECT_TRUE(readInjectState(path_, "alice"));
    // A second update finds the repaired file, so the count below stays at one warning. Without
    // the write after damage it would be two.
    ASSERT_TRUE(updateInjectState(path_, "alice", [](injectState&) { return false; }));
    EXPECT_EQ(logs.Count("hook inject state unreadable, starting over path=" + path_), 1u);
  }
}

TEST_F(InjectStateFileTest, AFileThatCannotBeReadStopsTheStep) {
  // A directory where the file belongs makes the read fail with an error other than a missing
  // file, so Load must not answer with a fresh state.
  dir_.MakeDirs("state/inject/c.json");
  EXPECT_FALSE(readInjectState(path_, "alice"));
  bool stepped = false;
  EXPECT_FALSE(updateInjectState(path_, "alice", [&](injectState&) {
    stepped = true;
    return true;
  }));
  // Had the step run, a caller could act on a state that was never stored.
  EXPECT_FALSE(stepped);
}

}  // namespace
}  // namespace palvero::hookengine
