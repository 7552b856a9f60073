#include "files/names.h"

#include <gtest/gtest.h>

namespace palvero::files {
namespace {

TEST(ParsePath, Names) {
  struct Case {
    std::string text;
    bool prefix;
    std::string home, rel;  // when it parses
    std::string error;      // otherwise
  };
  std::string at_limit = "~b/";
  for (int i = 0; i < 4; ++i) at_limit += std::string(250, 'x') + "/";
  at_limit += std::string(1024 - at_limit.size(), 'w');
  const std::string too_long = "~B/" + std::string(1022, 'x');
  const Case cases[] = {
      {"  ~team/a.txt \n", false, "team", "a.txt", ""},
      {"~builder/docs/", false, "builder", "docs", ""},
      {"~builder/", true, "builder", "", ""},
      {"~builder", true, "builder", "", ""},
      {"~builder/.env", false, "builder", ".env", ""},
      {"~builder/com0", false, "builder", "com0", ""},
      {"~builder/console", false, "builder", "console", ""},
      {"~builder/caf\xc3\xa9/\xe6\x97\xa5.txt", false, "builder", "caf\xc3\xa9/\xe6\x97\xa5.txt",
       ""},
      {at_limit, false, "b", at_limit.substr(3), ""},
      {"team/a.txt", false, "", "", "file path \"team/a.txt\" must start with ~<agent>/ or ~team/"},
      {too_long, false, "", "", "file path is longer than 1024 bytes"},
      {"~Team/a.txt", false, "", "",
       "file path \"~Team/a.txt\": \"Team\" is not an agent name or team"},
      {"~/a", false, "", "", "file path \"~/a\": \"\" is not an agent name or team"},
      {"~", true, "", "", "file path \"~\": \"\" is not an agent name or team"},
      {"~builder/", false, "", "", "file path \"~builder/\" names a home folder, not a file"},
      {"~builder/docs//", false, "", "",
       "file path \"~builder/docs//\": empty folder or file name (double slash)"},
      {"~builder/a/../b", false, "", "",
       "file path \"~builder/a/../b\": \"..\" is not allowed in a file path"},
      {"~builder/./b", false, "", "",
       "file path \"~builder/./b\": \".\" is not allowed in a file path"},
      {"~builder/" + std::string(256, 'n'), false, "", "",
       "file path \"~builder/" + std::string(256, 'n') + "\": name \"" + std::string(256, 'n') +
           "\" is longer than 255 bytes"},
      {"~builder/a\xff", false, "", "", "file path \"~builder/a\\xff\": name is not valid UTF-8"},
      {"~builder/a./b", false, "", "",
       "file path \"~builder/a./b\": name \"a.\" ends with a dot or space"},
      {"~builder/a /b", false, "", "",
       "file path \"~builder/a /b\": name \"a \" ends with a dot or space"},
      {"~builder/ a", false, "", "", "file path \"~builder/ a\": name \" a\" starts with a space"},
      {"~builder/a:b", false, "", "", "file path \"~builder/a:b\": name \"a:b\" contains ':'"},
      {"~builder/a*", false, "", "", "file path \"~builder/a*\": name \"a*\" contains '*'"},
      {"~builder/a\"b", false, "", "",
       "file path \"~builder/a\\\"b\": name \"a\\\"b\" contains '\"'"},
      {"~builder/a\\b", false, "", "",
       "file path \"~builder/a\\\\b\": name \"a\\\\b\" contains '\\\\'"},
      {"~builder/a\x01", false, "", "",
       "file path \"~builder/a\\x01\": name \"a\\x01\" contains '\\x01'"},
      {"~builder/a\x7f"
       "b",
       false, "", "", "file path \"~builder/a\\x7fb\": name \"a\\x7fb\" contains '\\x7f'"},
      {"~builder/a\tb", false, "", "",
       "file path \"~builder/a\\tb\": name \"a\\tb\" contains '\\t'"},
      {"~builder/CON.txt", false, "", "",
       "file path \"~builder/CON.txt\": name \"CON.txt\" is reserved on Windows"},
      {"~builder/aux", false, "", "",
       "file path \"~builder/aux\": name \"aux\" is reserved on Windows"},
      {"~builder/Lpt9.tar.gz", false, "", "",
       "file path \"~builder/Lpt9.tar.gz\": name \"Lpt9.tar.gz\" is reserved on Windows"},
  };
  for (const Case& c : cases) {
    auto got = ParsePath(c.text, c.prefix);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(got->Home, c.home) << c.text;
      EXPECT_EQ(got->Rel, c.rel) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  EXPECT_EQ(at_limit.size(), 1024u);
}

TEST(Path, Forms) {
  Path file{"builder", "docs/a.txt"};
  EXPECT_EQ(file.String(), "~builder/docs/a.txt");
  EXPECT_EQ(file.DiskRel(), "builder/docs/a.txt");
  Path home{"builder", ""};
  EXPECT_EQ(home.String(), "~builder/");
  EXPECT_EQ(home.DiskRel(), "builder");
  auto back = ParsePath(file.String(), false);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, file);
}

TEST(Path, CaseKeyFoldsEveryScript) {
  EXPECT_EQ((Path{"builder", "\xc3\x84.txt"}.CaseKey()),
            (Path{"builder", "\xc3\xa4.txt"}.CaseKey()));
  EXPECT_EQ((Path{"builder", "Docs/\xce\xa3\xce\x91.TXT"}.CaseKey()),
            "builder/docs/\xcf\x83\xce\xb1.txt");
  EXPECT_NE((Path{"builder", "a.txt"}.CaseKey()), (Path{"tester", "a.txt"}.CaseKey()));
}

TEST(Path, Access) {
  Path team{"team", "plan.md"};
  Path own{"builder", "x"};
  const std::vector<std::string> none;
  const std::vector<std::string> tester = {"tester"};
  const std::vector<std::string> everyone = {"*"};
  EXPECT_TRUE(team.IsTeam());
  EXPECT_TRUE(team.CanWrite("anyone"));
  EXPECT_TRUE(team.CanRead("anyone", none));
  EXPECT_TRUE(own.CanWrite("builder"));
  EXPECT_FALSE(own.CanWrite("Builder"));
  EXPECT_FALSE(own.CanWrite("tester"));
  EXPECT_TRUE(own.CanRead("builder", none));
  EXPECT_FALSE(own.CanRead("tester", none));
  EXPECT_TRUE(own.CanRead("tester", tester));
  EXPECT_FALSE(own.CanRead("alpha", tester));
  EXPECT_TRUE(own.CanRead("alpha", everyone));
}

TEST(NormalizeReaders, Cleaning) {
  struct Case {
    std::vector<std::string> readers;
    std::vector<std::string> want;
    std::string error;
  };
  const Case cases[] = {
      {{" tester ", "builder", "", "tester", "alpha"}, {"alpha", "tester"}, ""},
      {{"x y", "*"}, {}, "reader \"x y\" is not an agent name or *"},
      {{" * ", "x y"}, {"*"}, ""},
      {{"team"}, {}, "reader \"team\" is not an agent name or *"},
      {{"Tester"}, {}, "reader \"Tester\" is not an agent name or *"},
      {{"builder", " "}, {}, ""},
      {{}, {}, ""},
  };
  for (const Case& c : cases) {
    auto got = NormalizeReaders("builder", c.readers);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(ParseScope, Words) {
  struct Case {
    std::string text, want, error;
  };
  const Case cases[] = {
      {"", "all", ""},
      {" \t ", "all", ""},
      {"mine", "mine", ""},
      {" team ", "team", ""},
      {"shared", "shared", ""},
      {"all", "all", ""},
      {"Mine", "", "scope \"Mine\" must be mine, shared, team or all"},
      {" every ", "", "scope \" every \" must be mine, shared, team or all"},
  };
  for (const Case& c : cases) {
    auto got = ParseScope(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(FormatSize, Units) {
  struct Case {
    int64_t size;
    std::string want;
  };
  const Case cases[] = {
      {0, "0 bytes"},          {1, "1 bytes"},
      {-5, "-5 bytes"},        {1023, "1023 bytes"},
      {1024, "1.0 KiB"},       {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"}, {1048576, "1.0 MiB"},
      {1073741824, "1.0 GiB"}, {int64_t{2048} << 40, "2048.0 TiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatSize(c.size), c.want) << c.size;
}

}  // namespace
}  // namespace palvero::files
