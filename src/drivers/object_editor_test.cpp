/*
 * Runs editObject against real files in a temporary folder and checks content, modes and backup
 * after each outcome: rewritten, refused, unchanged or failed. The last test takes objectField
 * alone, on a decoded object without a file. Expected texts are compared byte for byte, so they
 * also fix the encoder's layout, key order and number literals.
 */
#include "drivers/object_editor.h"

#include "gtest/gtest.h"
#include "os/file.h"
#include "testing/temp_dir.h"

namespace palvero::drivers {
namespace {

using nlohmann::json;
using testing::TempDir;

// The edit the cases make: the managed key set to a fixed value.
base::Result<bool> SetManaged(json& root) {
  // Reports a change whatever the file held, so each input that decodes leads to a write.
  root["palvero"] = "managed";
  return true;
}

// Lstat looks at the name itself, so a symbolic link with a missing target would count as existing
// too.
bool Exists(const std::string& path) {
  return os::Lstat(path).has_value();
}

TEST(ObjectEditorTest, RewritesWhatIsAnObjectAndRefusesTheRest) {
  const std::string kRefused = " is not a JSON object; leaving it unchanged";
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    std::string after;                  // the file afterwards; empty: refused, unchanged
  } cases[] = {
      {"absent", std::nullopt, "{\n  \"palvero\": \"managed\"\n}\n"},
      {"empty", "", "{\n  \"palvero\": \"managed\"\n}\n"},
      {"white space", " \n\t \r\n", "{\n  \"palvero\": \"managed\"\n}\n"},
      {"key order", "{\"b\":[1,{\"y\":2,\"x\":[]}],\"a\":{\"d\":\"4\",\"c\":{}}}",
       "{\n  \"a\": {\n    \"c\": {},\n    \"d\": \"4\"\n  },\n  \"b\": [\n    1,\n    {\n      "
       "\"x\": [],\n      \"y\": 2\n    }\n  ],\n  \"palvero\": \"managed\"\n}\n"},
      {"numbers as written",
       "{\"big\": 123456789012345678901, \"u64\": 18446744073709551615, \"neg\": "
       "-9223372036854775808,"
       " \"f\": 1.50, \"e\": 1E+2, \"tiny\": 5e-324, \"z\": 0.0}",
       "{\n  \"big\": 123456789012345678901,\n  \"e\": 1E+2,\n  \"f\": 1.50,\n"
       "  \"neg\": -9223372036854775808,\n  \"palvero\": \"managed\",\n  \"tiny\": 5e-324,\n"
       "  \"u64\": 18446744073709551615,\n  \"z\": 0.0\n}\n"},
      {"text kept as it is",
       "{\"cmd\": \"a < b && c > d\", \"u\": \"\\u00e9t\\u00e9 \\u2028\", \"q\": \"\\\"\\\\\"}",
       "{\n  \"cmd\": \"a < b && c > d\",\n  \"palvero\": \"managed\",\n  \"q\": \"\\\"\\\\\",\n"
       "  \"u\": \"\xc3\xa9t\xc3\xa9 \\u2028\"\n}\n"},
      {"white space around", "\n  {\"a\": true, \"n\": null}  \n",
       "{\n  \"a\": true,\n  \"n\": null,\n  \"palvero\": \"managed\"\n}\n"},
      {"null", "null", ""},
      {"array", "[{\"a\":1}]", ""},
      {"number", "42", ""},
      {"string", "\"{}\"", ""},
      {"malformed", "{\"a\":", ""},
      {"trailing comma", "{\"a\":1,}", ""},
      {"second value", "{\"a\":1}\n{\"b\":2}\n", ""},
      {"text after the value", "{\"a\":1} // mine\n", ""},
      {"invalid UTF-8", "{\"a\":\"\xff\"}", ""},
  };
  // Every case gets a folder of its own, so a backup left by one cannot satisfy or spoil the
  // checks of another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "config/settings.json";
    // For the absent case not even the config folder exists, so the write has to create it; its
    // mode is checked below.
    if (c.before) dir.Write("config/settings.json", *c.before);

    auto edited = editObject(path, SetManaged);

    if (c.after.empty()) {
      ASSERT_FALSE(edited);
      EXPECT_EQ(edited.error().message(), path + kRefused);
      // Reading c.before without a test holds because each refused case gives a file; the absent
      // one is expected to succeed.
      EXPECT_EQ(dir.Read("config/settings.json"), *c.before);
      EXPECT_FALSE(Exists(path + ".palvero-backup"));
      continue;
    }
    ASSERT_TRUE(edited) << edited.error().message();
    EXPECT_EQ(dir.Read("config/settings.json"), c.after);
    EXPECT_EQ(TempDir::Mode(path), 0600);
    if (!c.before) {
      EXPECT_EQ(TempDir::Mode(dir / "config"), 0700);
    }
    // Follows the rule on bytes: the empty file leaves no backup, while the white-space one does,
    // although both decode to an empty object.
    if (c.before && !c.before->empty()) {
      EXPECT_EQ(dir.Read("config/settings.json.palvero-backup"), *c.before);
      EXPECT_EQ(TempDir::Mode(path + ".palvero-backup"), 0600);
    } else {
      EXPECT_FALSE(Exists(path + ".palvero-backup"));
    }
  }
}

TEST(ObjectEditorTest, WritesNothingWithoutAChangeAndKeepsOneBackup) {
  TempDir dir;
  const std::string path = dir / "settings.json";
  dir.Write("settings.json", "{\"v\": 1}");
  auto bump = [](json& root) -> base::Result<bool> {
    // A decoded number is a tagged literal and not a JSON integer, so it is read through
    // RawNumberText and stored as a RawNumber again.
    root["v"] = RawNumber(std::to_string(std::stoi(RawNumberText(root["v"]).value()) + 1));
    return true;
  };
  ASSERT_TRUE(editObject(path, bump));
  // The first call turns 1 into 2 and saves the text with 1; the second turns 2 into 3 and saves
  // the text with 2 over it.
  ASSERT_TRUE(editObject(path, bump));
  EXPECT_EQ(dir.Read("settings.json"), "{\n  \"v\": 3\n}\n");
  // Each backup replaces the one before: it holds the content of the last write's eve.
  EXPECT_EQ(dir.Read("settings.json.palvero-backup"), "{\n  \"v\": 2\n}\n");

  const auto file_before = os::Stat(path).value();
  const auto backup_before = os::Stat(path + ".palvero-backup").value();
  bool seen = false;
  ASSERT_TRUE(editObject(path, [&](json& root) -> base::Result<bool> {
    // Shows that the edit did run and saw the current value, so the missing write comes from its
    // false and not from an early return.
    seen = root["v"] == RawNumber("3");
    return false;
  }));
  EXPECT_TRUE(seen);
  // Modification time and file identity are both compared, because the content alone would look
  // the same after a rewrite with equal text.
  EXPECT_EQ(os::Stat(path)->mtime_ns, file_before.mtime_ns);
  EXPECT_TRUE(os::SameFile(*os::Stat(path), file_before));
  EXPECT_TRUE(os::SameFile(*os::Stat(path + ".palvero-backup"), backup_before));
  EXPECT_EQ(dir.Read("settings.json.palvero-backup"), "{\n  \"v\": 2\n}\n");
}

TEST(ObjectEditorTest, AFailedEditOrBackupLeavesTheFileAsItWas) {
  TempDir dir;
  const std::string path = dir / "settings.json";
  const std::string before = "{\"keep\": \"me\"}";
  dir.Write("settings.json", before);

  auto failed = editObject(path, [](json& root) -> base::Result<bool> {
    // The decoded object is changed before the edit fails, which shows that a half-done edit stays
    // in memory.
    root["half"] = "done";
    return base::Error("edit went wrong");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "edit went wrong");
  EXPECT_EQ(dir.Read("settings.json"), before);

  // A folder where the backup goes makes the backup fail.
  dir.MakeDirs("settings.json.palvero-backup/inside");
  auto unsaved = editObject(path, SetManaged);
  ASSERT_FALSE(unsaved);
  // The prefix alone is compared, since the rest is the system's own wording of the failure.
  EXPECT_TRUE(unsaved.error().message().starts_with("back up " + path + ": "))
      << unsaved.error().message();
  EXPECT_EQ(dir.Read("settings.json"), before);

  // A file that cannot be read is reported as it is, not taken for an empty one.
  dir.MakeDirs("folder.json");
  // Reading a folder fails with something other than "does not exist", the one error that
  // editObject treats as an empty file.
  auto unread = editObject(dir / "folder.json", SetManaged);
  ASSERT_FALSE(unread);
  EXPECT_FALSE(base::IsNotExist(unread.error()));
}

TEST(ObjectEditorTest, ObjectFieldGivesACopyToStoreBack) {
  json root = decodeObject(R"({"hooks": {"Stop": []}, "nothing": null, "text": "x", "list": []})",
                           "settings.json")
                  .value();
  struct Case {
    const char* key;
    std::string error;  // empty: an object
  } cases[] = {
      {"hooks", ""},
      {"nothing", ""},
      {"absent", ""},
      {"text", "settings.json text is not a JSON object; leaving it unchanged"},
      {"list", "settings.json list is not a JSON object; leaving it unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto field = objectField(root, c.key, "settings.json");
    if (!c.error.empty()) {
      ASSERT_FALSE(field);
      EXPECT_EQ(field.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(field);
    EXPECT_TRUE(field->is_object());
  }
  // The one member is "Stop": an existing object comes back with its content, not as a fresh empty
  // one.
  EXPECT_EQ(objectField(root, "hooks", "settings.json")->size(), 1u);
  // Nothing is stored until the caller stores it.
  EXPECT_FALSE(root.contains("absent"));
  // Asking for a null field gave an empty object, yet the null in root stays until a caller
  // assigns the copy.
  EXPECT_TRUE(root["nothing"].is_null());
}

}  // namespace
}  // namespace palvero::drivers
