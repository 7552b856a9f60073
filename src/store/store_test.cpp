/*
 * Checks the ground rules the store rests on: error texts and kinds, record IDs, actors and times,
 * front matter bytes, folder walks that refuse links, and workspace lookup. Most tests run a table
 * of cases through one loop, so a new rule usually needs only a new row. The free functions are
 * called directly, SafeDirTest builds its own small tree of file kinds, and the StoreFixture tests
 * work on a store whose data directory already holds the workspace "ws". Expected messages are
 * compared as whole texts, so rewording an error breaks a test here.
 */
#include "store/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "os/file.h"
#include "os/process.h"
#include "store/disk.h"
#include "store/store_test_util.h"
#include "testing/system.h"
#include "testing/temp_dir.h"
#include "workspace/frontmatter.h"
#include "workspace/names.h"

namespace palvero::store {
namespace {

namespace fs = std::filesystem;

// Pins both sides of a sentinel: its exact text, and that it can still be recognised once wrapped.
// A new sentinel needs a row of its own, as nothing here lists them automatically.
TEST(StoreErrors, SentinelsCarryTheirTexts) {
  struct Case {
    const base::Sentinel& sentinel;
    std::string_view text;
  } cases[] = {
      {kErrUnsafePath, "unsafe path"},
      {kErrReadOnly, "document is read-only"},
      {kErrEditConflict, "document changed since it was opened"},
      {kErrWorkspaceNotFound, "workspace not found"},
      {kErrRecordNotFound, "record not found"},
      {kErrRuleNotFound, "rule not found"},
      {kErrMessageNotFound, "message not found"},
      {kErrNotSender, "only the sender can cancel a scheduled message"},
      {kErrInvalidAgent, "invalid agent"},
      {kErrAgentNameInUse, "agent name in use"},
      {kErrAgentNotRegistered, "agent not registered"},
      {kErrStoreClosed, "store closed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.sentinel.text(), c.text);
    // %w keeps the sentinel reachable for base::Is while its text joins the message, so
    // kErrStoreClosed becomes "op: store closed".
    base::Error wrapped = base::Errorf("op: %w", base::Error(c.sentinel));
    EXPECT_TRUE(base::Is(wrapped, c.sentinel)) << c.text;
    EXPECT_EQ(wrapped.message(), "op: " + std::string(c.text));
  }
}

// A FileError must come out of a wrapped error with its own fields. The outer text gains "patch:
// ", but Message stays as first formatted and Status stays 409, so a caller can answer with
// either.
TEST(StoreErrors, FileErrorKeepsStatusAndMessageThroughWrapping) {
  base::Error err = fileErrorf(409, "%s changed: its sha256 is %s, not %s", "a.txt", "b", "c");
  EXPECT_EQ(err.message(), "a.txt changed: its sha256 is b, not c");
  base::Error outer = base::Errorf("patch: %w", err);
  const FileError* fe = base::As<FileError>(outer);
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->Status, 409);
  EXPECT_EQ(fe->Message, "a.txt changed: its sha256 is b, not c");

  // The cause goes in through %v after a %q argument: the name gets its quotes, the cause adds its
  // full text "unsafe path: x", and the status is still the 400 passed in.
  base::Error cause = base::Errorf("%w: x", base::Error(kErrUnsafePath));
  base::Error with_cause = fileErrorf(400, "invalid approver %q: %v", "Bad", cause);
  EXPECT_EQ(with_cause.message(), "invalid approver \"Bad\": unsafe path: x");
  EXPECT_EQ(base::As<FileError>(with_cause)->Status, 400);
}

// Pins the order of the steps: runs of white space shrink to one blank, control characters vanish,
// the ends are trimmed, then the limit cuts and the end is trimmed again. With "abc def" and limit
// 4 the cut gives "abc ", which ends as "abc". An invalid byte turns into U+FFFD instead of
// failing. That input is written as two literals because "\xffb" would be read as one longer hex
// escape.
TEST(RecordRules, SanitizeLine) {
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {"a\nb\tc\rd", 160, "a b c d"},
      {"  lead  and \n\n  trail  ", 160, "lead and trail"},
      {"bell\x07 x\x7f y\x1b", 160, "bell x y"},
      {"a\u0085b", 160, "ab"},                  // a C1 control is dropped, not a blank
      {"a\u00a0b\u2003\u2003c", 160, "a b c"},  // Unicode white space
      {"a\xff"
       "b",
       160, "a\uFFFDb"},
      {std::string(200, 'x'), 160, std::string(160, 'x')},
      {"abc def", 4, "abc"},  // the cut is trimmed again
      {"abc def", 5, "abc d"},
      {"\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9"},  // characters, not bytes
      {"", 10, ""},
      {"text", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitizeLine(c.in, c.limit), c.want) << base::Quote(c.in) << " limit " << c.limit;
  }
}

// The digest is 64 lower-case hex digits, and empty content has a hash like any other, so an empty
// document is not a special case.
TEST(RecordRules, ContentHashIsHexSha256OfTheBytes) {
  EXPECT_EQ(contentHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(contentHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// An ID is 26 characters of 5 bits, 130 bits for a 128-bit value, so the first character can be at
// most 7; that is why the row starting with 8 fails. The "../" row has the right length of 26 and
// must be refused for its characters alone, since message IDs become file names.
TEST(RecordRules, ValidateRecordID) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"01ARZ3NDEKTSV4RRFFQ69G5FAV", true},  {"7ZZZZZZZZZZZZZZZZZZZZZZZZZ", true},
      {"01arz3ndektsv4rrffq69g5fav", false},  // lower case is not canonical
      {"01ARZ3NDEKTSV4RRFFQ69G5FA", false},  {"01ARZ3NDEKTSV4RRFFQ69G5FAVX", false},
      {"8ZZZZZZZZZZZZZZZZZZZZZZZZZ", false},  // beyond 48 bits of time
      {"01ARZ3NDEKTSV4RRFFQ69G5FAI", false},  // I is not in the alphabet
      {"../ARZ3NDEKTSV4RRFFQ69G5FA", false}, {"", false},
  };
  for (const Case& c : cases) {
    auto r = validateRecordID(c.id);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.id;
    if (!r) {
      // One text serves all the refused rows, whether the length, the case or the alphabet was
      // wrong, and it never repeats the rejected input.
      EXPECT_EQ(r.error().message(), "unsafe path: invalid record ID");
      EXPECT_TRUE(base::Is(r.error(), kErrUnsafePath));
    }
  }
}

// Two names pass and five fail. "team" is well formed but still refused, and 33 letters are one
// more than a slug may have.
TEST(RecordRules, ValidateActor) {
  EXPECT_TRUE(validateActor("builder"));
  EXPECT_TRUE(validateActor("human"));
  struct Case {
    std::string actor;
  } cases[] = {{"team"}, {"Builder"}, {""}, {std::string(33, 'a')}, {"a/b"}};
  for (const Case& c : cases) {
    auto r = validateActor(c.actor);
    ASSERT_FALSE(r) << c.actor;
    // The expected text is built from the slug rule itself, so rewording that rule does not break
    // this test. It also proves that each refused row is refused by ValidateAgentSlug and not by a
    // check of validateActor's own.
    auto rule = workspace::ValidateAgentSlug(c.actor);
    ASSERT_FALSE(rule);
    EXPECT_EQ(r.error().message(), "invalid trusted actor: " + rule.error().message());
    EXPECT_TRUE(base::Is(r.error(), workspace::ErrInvalidSlug));
  }
}

// The offset must not change the result: 7200 and -3600 both give 08:53:20Z. Trailing zeros of the
// fraction go, so 120000000 ns is ".12", none is no fraction at all, and 1 ns needs nine digits.
// The length therefore varies, and these texts do not sort by time: "20.12Z" comes before "20Z".
TEST(RecordRules, RecordTimeIsUTCWithTrimmedNanoseconds) {
  EXPECT_EQ(RecordTime(base::Time::FromUnix(1760000000, 120000000, 7200)),
            "2025-10-09T08:53:20.12Z");
  EXPECT_EQ(RecordTime(base::Time::FromUnix(1760000000, 0, -3600)), "2025-10-09T08:53:20Z");
  EXPECT_EQ(RecordTime(base::Time::FromUnix(1760000000, 1)), "2025-10-09T08:53:20.000000001Z");
}

// With the clock standing still the time part of an ID cannot supply the order, so the generator
// has to raise the rest itself. IDs are compared as text, the way sorted names would be.
TEST_F(StoreFixture, NewIDsAreValidAndStrictlyIncreasingEvenOnAFrozenClock) {
  const base::Time frozen = base::Time::FromUnix(1760000000);
  StoreTestAccess::SetClock(*store_, [frozen] { return frozen; });
  std::string last;
  for (int i = 0; i < 2000; ++i) {
    std::string id = store_->newID();
    ASSERT_TRUE(validateRecordID(id)) << id;
    ASSERT_GT(id, last);
    last = id;
  }
}

// ---- front matter ----

struct ScalarCase {
  // The text given to the writer, and the one a reader must get back unchanged.
  std::string value;
  std::string line;  // what follows "k: "
};

// Fixes which of three styles a value gets. Plain is used when YAML would read the same text back.
// Double quotes are used when a plain scalar would turn into a boolean, null, number or date, and
// when a character needs an escape. Single quotes are used when the syntax alone forbids a plain
// scalar, with an inner quote doubled, as in 'it''s: here'. The words yes, no, on and off count as
// booleans in YAML 1.1, and 1:20 as a base-60 number.
TEST(Frontmatter, ScalarStylesReadBackAsTheSameText) {
  const ScalarCase cases[] = {
      {"builder", "builder"},
      {"two words", "two words"},
      {"-x", "-x"},
      {"a#b", "a#b"},
      {"http://host:7070/p?q=1", "http://host:7070/p?q=1"},
      {"5 apples", "5 apples"},
      {"\u00e9t\u00e9 \u2713", "\u00e9t\u00e9 \u2713"},
      // A plain scalar would read as another type.
      {"", "\"\""},
      {"yes", "\"yes\""},
      {"No", "\"No\""},
      {"on", "\"on\""},
      {"OFF", "\"OFF\""},
      {"true", "\"true\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"123", "\"123\""},
      {"-5", "\"-5\""},
      {"0755", "\"0755\""},
      {"1.5", "\"1.5\""},
      {"1e3", "\"1e3\""},
      {"0x1F", "\"0x1F\""},
      {".inf", "\".inf\""},
      {"1:20", "\"1:20\""},
      {"2026-01-02", "\"2026-01-02\""},
      {"2026-01-02T03:04:05.5Z", "\"2026-01-02T03:04:05.5Z\""},
      {"2026-01-02T03:04:05+02:00", "\"2026-01-02T03:04:05+02:00\""},
      // A plain scalar is not allowed.
      {"a: b", "'a: b'"},
      {"it's: here", "'it''s: here'"},
      {"- item", "'- item'"},
      {"#tag", "'#tag'"},
      {"a #b", "'a #b'"},
      {"trailing:", "'trailing:'"},
      {" lead", "' lead'"},
      {"trail ", "'trail '"},
      {"'quoted'", "'''quoted'''"},
      {"\"dq\"", "'\"dq\"'"},
      {"@user", "'@user'"},
      {"%x", "'%x'"},
      {"`x", "'`x'"},
      {"[list]", "'[list]'"},
      {"{map}", "'{map}'"},
      {"*ref", "'*ref'"},
      {"!tag", "'!tag'"},
      {"|", "'|'"},
      {">", "'>'"},
      {"?", "'?'"},
      {"---", "'---'"},
      // Characters that need an escape.
      {"line\nbreak", "\"line\\nbreak\""},
      {"tab\there", "\"tab\\there\""},
      {"back\\slash \"q\" \x01", "\"back\\\\slash \\\"q\\\" \\x01\""},
      {"cr\r", "\"cr\\r\""},
      {"sep\u2028x", "\"sep\\u2028x\""},
      {"c1\u0085", "\"c1\\u0085\""},
  };
  for (const ScalarCase& c : cases) {
    auto bytes = marshalFrontmatter({{"k", c.value}}, "");
    ASSERT_TRUE(bytes) << base::Quote(c.value) << ": " << bytes.error().message();
    // Checks the exact bytes and not just the reading, so a change of style shows up even where
    // the value would survive it.
    EXPECT_EQ(*bytes, "---\nk: " + c.line + "\n---\n") << base::Quote(c.value);
    auto back = workspace::ParseFrontmatter(*bytes);
    ASSERT_TRUE(back) << base::Quote(c.value) << ": " << back.error().message();
    EXPECT_EQ(back->fields["k"], c.value) << base::Quote(c.value) << " as " << c.line;
    EXPECT_EQ(back->body, "");
  }
}

// The third member of a field marks it as left out when empty: title disappears, while type has a
// value and is written. created_at gets quotes because it would read as a timestamp. The body
// holds its own "---" line, which must stay body text, as only the first closing fence ends the
// front matter.
TEST(Frontmatter, RecordBytes) {
  auto note = marshalFrontmatter(
      {
          {"id", "01ARZ3NDEKTSV4RRFFQ69G5FAV"},
          {"kind", "note"},
          {"author", "builder"},
          {"created_at", "2025-10-09T08:53:20.12Z"},
          {"title", "", true},
          {"type", "decision", true},
      },
      "Body line\n\n---\nnot front matter\n");
  ASSERT_TRUE(note);
  EXPECT_EQ(*note,
            "---\n"
            "id: 01ARZ3NDEKTSV4RRFFQ69G5FAV\n"
            "kind: note\n"
            "author: builder\n"
            "created_at: \"2025-10-09T08:53:20.12Z\"\n"
            "type: decision\n"
            "---\n"
            "Body line\n\n---\nnot front matter\n");
  auto back = workspace::ParseFrontmatter(*note);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->body, "Body line\n\n---\nnot front matter\n");
  // Asks for the key itself, since reading the value could not tell a missing title from an empty
  // one.
  EXPECT_EQ(back->fields.count("title"), 0u);

  // A text-to-text map is written in key order, every field present.
  std::map<std::string, std::string> mark = {
      {"note", "01ARZ3NDEKTSV4RRFFQ69G5FAV"}, {"agent", "builder"}, {"empty", ""}};
  auto map_bytes = marshalFrontmatter(mark, "");
  ASSERT_TRUE(map_bytes);
  EXPECT_EQ(*map_bytes,
            "---\nagent: builder\nempty: \"\"\nnote: 01ARZ3NDEKTSV4RRFFQ69G5FAV\n---\n");
}

// The writer returns an error instead of bytes that would read back differently or not at all.
// Each message names the key; for invalid UTF-8 the value itself is kept out of the text.
TEST(Frontmatter, RefusesWhatCannotBeReadBack) {
  struct Case {
    std::vector<FrontmatterField> fields;
    std::string error;
  } cases[] = {
      {{{"a b", "x"}}, "invalid front matter key \"a b\""},
      {{{"", "x"}}, "invalid front matter key \"\""},
      {{{"k", "1"}, {"k", "2"}}, "duplicate front matter key \"k\""},
      {{{"k", "bad \xff"}}, "front matter value of \"k\" is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto r = marshalFrontmatter(std::span<const FrontmatterField>(c.fields), "");
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// ---- folder walks ----

class SafeDirTest : public ::testing::Test {
 protected:
  // Puts one entry of each kind below the root: folder, file, link, FIFO, socket and, where
  // possible, a device. The link leads to a real folder beside the root, so following it would
  // leave the tree.
  void SetUp() override {
    root_ = dir_.path() + "/root";
    ASSERT_TRUE(os::Mkdir(root_, 0755));
    ASSERT_TRUE(os::Mkdir(root_ + "/dir", 0755));
    ASSERT_TRUE(os::Mkdir(dir_.path() + "/elsewhere", 0755));
    dir_.Write("root/file", "x");
    fs::create_symlink(dir_.path() + "/elsewhere", root_ + "/link");
    ASSERT_TRUE(testing::MakeFifo(root_ + "/fifo", 0644));
    // Creating a device node usually needs privileges, so the outcome is remembered rather than
    // asserted, and the device check is skipped without one.
    have_device_ = testing::MakeNullDevice(root_ + "/dev");
    socket_ = testing::BindUnixSocket(root_ + "/sock");
    ASSERT_TRUE(socket_.valid());
  }

  // Declared first and so destroyed last: the socket is closed before the folder that holds it
  // goes.
  testing::TempDir dir_;
  std::string root_;
  bool have_device_ = false;
  os::UniqueFd socket_;
};

// Both walks must refuse the same names with the same words, whether or not they may create
// folders. Separators and drive forms such as "C:x" are refused inside a component, and a link is
// refused even though it points to a real folder.
TEST_F(SafeDirTest, RefusesBadNamesAndEntriesThatAreNoRealFolder) {
  struct Case {
    std::vector<std::string_view> names;
    std::string error;  // "" for success; "%r" stands for the root
  } cases[] = {
      {{".."}, "unsafe path: invalid directory component"},
      {{"."}, "unsafe path: invalid directory component"},
      {{""}, "unsafe path: invalid directory component"},
      {{"a\\b"}, "unsafe path: invalid directory component"},
      {{"a/b"}, "unsafe path: invalid directory component"},
      {{"C:x"}, "unsafe path: invalid directory component"},
      {{"dir", ".."}, "unsafe path: invalid directory component"},
      {{"file"}, "unsafe path: \"%r/file\" is not a directory"},
      {{"link"}, "unsafe path: \"%r/link\" is not a directory"},
      {{"fifo"}, "unsafe path: \"%r/fifo\" is not a directory"},
      {{"sock"}, "unsafe path: \"%r/sock\" is not a directory"},
      {{"dir", "file"}, ""},  // created as a folder below the real one
  };
  for (bool create : {false, true}) {
    for (const Case& c : cases) {
      // The one row meant to succeed names a folder that does not exist yet, so it only makes
      // sense for the creating walk.
      if (!create && c.error.empty()) continue;
      auto r = create ? ensureSafeDir(root_, std::span<const std::string_view>(c.names))
                      : existingSafeDir(root_, std::span<const std::string_view>(c.names));
      if (c.error.empty()) {
        EXPECT_TRUE(r) << r.error().message();
        continue;
      }
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message(), base::ReplaceAll(c.error, "%r", root_));
      EXPECT_TRUE(base::Is(r.error(), kErrUnsafePath));
    }
  }
  if (have_device_) {
    auto r = ensureSafeDir(root_, {"dev"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unsafe path: \"" + root_ + "/dev\" is not a directory");
  }
  // The refused link must have left its target alone, with its mode unchanged and nothing created
  // inside.
  EXPECT_EQ(testing::TempDir::Mode(dir_.path() + "/elsewhere"), 0755);
  EXPECT_TRUE(fs::is_empty(dir_.path() + "/elsewhere"));
}

// The walk stops at the first missing component, so the error names root/a and not root/a/b. It
// has to remain recognisable as "not exist", because callers may treat a missing folder
// differently from a refused one. The looking walk creates nothing.
TEST_F(SafeDirTest, EnsureCreatesMissingFoldersAndExistingReportsThem) {
  auto missing = existingSafeDir(root_, {"a", "b"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().message(), "lstat " + root_ + "/a: no such file or directory");
  EXPECT_FALSE(fs::exists(root_ + "/a"));

  auto made = ensureSafeDir(root_, {"a", "b"});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, root_ + "/a/b");
  // Group and other write bits are masked out on both sides, so 0755 and 0775 both pass, while
  // 0700 would fail.
  EXPECT_EQ(testing::TempDir::Mode(root_ + "/a/b") & ~0022 & 0777, 0755 & ~0022);
  EXPECT_EQ(*existingSafeDir(root_, {"a", "b"}), root_ + "/a/b");
  // With no names the walk returns the root itself.
  EXPECT_EQ(*existingSafeDir(root_, {}), root_);

  // A folder made for an earlier name stays when a later name is refused.
  auto partly = ensureSafeDir(root_, {"kept", ".."});
  // Names are handled one at a time with no rollback, so a caller that gets an error may still
  // find new folders on disk.
  ASSERT_FALSE(partly);
  EXPECT_TRUE(fs::is_directory(root_ + "/kept"));
}

// ---- workspaces ----

TEST_F(StoreFixture, WorkspaceRootResolvesOnlyRealFoldersBelowTheDataDirectory) {
  // The link's target is a real folder, so only the check on the link itself can refuse it.
  ASSERT_TRUE(os::Mkdir(dir_.path() + "/outside", 0755));
  fs::create_symlink(dir_.path() + "/outside", data_ + "/workspaces/linked");
  dir_.Write("data/workspaces/plain", "x");

  EXPECT_EQ(*store_->workspaceRoot("ws"), Root());
  struct Case {
    std::string name;
    std::string error;
  } cases[] = {
      {"Ws", "invalid workspace: invalid slug\nmust match [a-z0-9][a-z0-9_-]{0,31}"},
      {std::string(33, 'a'),
       "invalid workspace: invalid slug\nmust match [a-z0-9][a-z0-9_-]{0,31}"},
      {"..", "invalid workspace: invalid slug\nmust match [a-z0-9][a-z0-9_-]{0,31}"},
      {"missing", "workspace not found"},
      {"linked", "unsafe path: workspace root must be a directory"},
      {"plain", "unsafe path: workspace root must be a directory"},
  };
  for (const Case& c : cases) {
    auto r = store_->workspaceRoot(c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  // Callers tell the three failures apart by kind: a bad name, a name with no folder, and an entry
  // that exists but is no real folder. The kind has to survive the "invalid workspace: " prefix.
  EXPECT_TRUE(base::Is(store_->workspaceRoot("missing").error(), kErrWorkspaceNotFound));
  EXPECT_TRUE(base::Is(store_->workspaceRoot("Ws").error(), workspace::ErrInvalidSlug));
  EXPECT_TRUE(base::Is(store_->workspaceRoot("linked").error(), kErrUnsafePath));
}

TEST_F(StoreFixture, WorkspacesFolderMissingOrALink) {
  // Renaming keeps "ws" intact under another name, so the link made below leads to a complete tree
  // and is refused only for being a link.
  fs::rename(data_ + "/workspaces", data_ + "/real");
  EXPECT_TRUE(base::Is(store_->workspaceRoot("ws").error(), kErrWorkspaceNotFound));
  // For the listing a missing folder means no workspaces, whereas looking up one name reports that
  // it was not found.
  EXPECT_EQ(store_->ListWorkspaces()->size(), 0u);
  // The name is checked before any look at the disk.
  EXPECT_EQ(store_->workspaceRoot("BAD").error().message().rfind("invalid workspace: ", 0), 0u);

  fs::create_symlink(data_ + "/real", data_ + "/workspaces");
  auto r = store_->workspaceRoot("ws");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsafe path: workspaces root must be a directory");
}

// Five entries must drop out or sort: "Upper" and ".ws.tmp-123" break the name rule, gamma is a
// file, delta is a link, and beta is made before alpha to show that the result is sorted. "ws"
// comes from the fixture.
TEST_F(StoreFixture, ListWorkspacesKeepsRealFoldersWithValidNames) {
  for (const char* d : {"beta", "alpha", "Upper", ".ws.tmp-123"}) {
    ASSERT_TRUE(os::Mkdir(data_ + "/workspaces/" + d, 0755));
  }
  dir_.Write("data/workspaces/gamma", "x");
  fs::create_symlink(data_ + "/workspaces/alpha", data_ + "/workspaces/delta");
  auto names = store_->ListWorkspaces();
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"alpha", "beta", "ws"}));
}

// Each entry left out fails one condition: c.txt has the wrong ending, d.md is a folder, e.md is a
// link to a listed file and f.md is a FIFO. A plain read-open of a FIFO waits for a writer, so a
// listing that opened its entries could hang here.
TEST_F(StoreFixture, ListNamesKeepsRegularMarkdownFiles) {
  EXPECT_EQ(store_->listNames("ws", "rules")->size(), 0u);  // missing folder
  Write("rules/b.md", "b");
  Write("rules/a.md", "a");
  Write("rules/c.txt", "c");
  ASSERT_TRUE(os::Mkdir(Root() + "/rules/d.md", 0755));
  fs::create_symlink(Root() + "/rules/a.md", Root() + "/rules/e.md");
  ASSERT_TRUE(testing::MakeFifo(Root() + "/rules/f.md", 0644));
  auto names = store_->listNames("ws", "rules");
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"a.md", "b.md"}));

  // The folder may not be a link either, even to a sibling inside the same workspace. A missing
  // folder gives an empty list, but a missing workspace is an error.
  fs::create_symlink(Root() + "/rules", Root() + "/notes");
  auto linked = store_->listNames("ws", "notes");
  ASSERT_FALSE(linked);
  EXPECT_TRUE(base::Is(linked.error(), kErrUnsafePath));
  EXPECT_TRUE(base::Is(store_->listNames("nope", "rules").error(), kErrWorkspaceNotFound));
}

// The path is cleaned as text: "some/.." cancels out, the double slash shrinks and the last slash
// goes, leaving other/dir below the working folder. "some" need not exist for this.
TEST(NewStore, ResolvesTheDataDirectoryAndSetsTheLimits) {
  auto cwd = os::AbsPath(".");
  ASSERT_TRUE(cwd);
  auto def = NewStore("");
  ASSERT_TRUE(def);
  EXPECT_EQ((*def)->dataDir(), *cwd + "/data");
  auto rel = NewStore("some/../other//dir/");
  ASSERT_TRUE(rel);
  EXPECT_EQ((*rel)->dataDir(), *cwd + "/other/dir");
  // Building a store must not create its data directory.
  EXPECT_FALSE(fs::exists(*cwd + "/other"));
  // The file limit is 2^30 and the quota is ten times that; both are in force right after
  // construction, with no further setup.
  EXPECT_EQ(StoreTestAccess::FileMeta(**rel).max_file_size, int64_t{1073741824});
  EXPECT_EQ(StoreTestAccess::FileMeta(**rel).quota, int64_t{10737418240});
}

// "ws" exists, so kErrStoreClosed cannot be mistaken for a missing workspace. The calls cover the
// core, the documents and the event feed, because each has to notice the closed state. The store
// object itself still lives, so its accessors stay valid, and the Close in its destructor later
// finds nothing left to do.
TEST_F(StoreFixture, CallsAfterCloseFailWithStoreClosed) {
  ASSERT_TRUE(store_->Close());
  EXPECT_TRUE(store_->Close());  // a second close does nothing
  EXPECT_TRUE(base::Is(store_->workspaceRoot("ws").error(), kErrStoreClosed));
  EXPECT_TRUE(base::Is(store_->ListWorkspaces().error(), kErrStoreClosed));
  EXPECT_TRUE(base::Is(store_->listNames("ws", "rules").error(), kErrStoreClosed));
  EXPECT_TRUE(base::Is(store_->workspaceDB("ws").error(), kErrStoreClosed));
  EXPECT_TRUE(
      base::Is(store_->documents().ReadDocument("ws", "overview.md").error(), kErrStoreClosed));
  EXPECT_TRUE(
      base::Is(store_->documents().SaveDocument("ws", "overview.md", "x", "", "builder").error(),
               kErrStoreClosed));
  EXPECT_TRUE(base::Is(store_->events().EventsBefore("ws", 0, {}, 10).error(), kErrStoreClosed));
  EXPECT_TRUE(base::Is(store_->events().EventsAfter("ws", 0).error(), kErrStoreClosed));
}

}  // namespace
}  // namespace palvero::store
