#include "workspace/names.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace palvero::workspace {
namespace {

using testing::TempDir;

constexpr char kSlugError[] = "invalid slug\nmust match [a-z0-9][a-z0-9_-]{0,31}";

TEST(Slug, Rules) {
  struct Case {
    std::string text;
    bool slug;
  };
  const Case cases[] = {
      {"a", true},
      {std::string(32, 'a'), true},
      {std::string(33, 'a'), false},
      {"9lives", true},
      {"ends-", true},
      {"ends_", true},
      {"-starts", false},
      {"_starts", false},
      {"Upper", false},
      {"a.b", false},
      {"a b", false},
      {"caf\xc3\xa9", false},
      {"", false},
      {"team", true},
  };
  for (const Case& c : cases) {
    auto got = ValidateSlug(c.text);
    EXPECT_EQ(got.has_value(), c.slug) << c.text;
    if (!got) {
      EXPECT_EQ(got.error().message(), kSlugError);
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidSlug));
    }
  }
}

TEST(Slug, AgentNameTeamIsReserved) {
  auto team = ValidateAgentSlug("team");
  ASSERT_FALSE(team);
  EXPECT_EQ(team.error().message(), "invalid slug\n\"team\" is reserved for shared files");
  EXPECT_TRUE(base::Is(team.error(), ErrInvalidSlug));

  auto bad = ValidateAgentSlug("Bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), kSlugError);
  EXPECT_TRUE(ValidateAgentSlug("teams"));
}

TEST(ServerURL, Canonical) {
  struct Case {
    std::string in;
    std::string want;  // empty when an error is expected
    std::string error;
  };
  const Case cases[] = {
      {"HTTP://Example.COM:80/", "http://example.com", ""},
      {"HTTP://Example.COM:8080/", "http://example.com:8080", ""},
      {"tailnet://Box:7070", "tailnet://box", ""},
      {"tailnet://box:443", "tailnet://box:443", ""},
      {"https://box:7070", "https://box:7070", ""},
      {"https://box:443/", "https://box", ""},
      {"ws://box:80/", "ws://box:80", ""},
      {"http://[::1]:8080/", "http://[::1]:8080", ""},
      {"http://[::1]/", "http://[::1]", ""},
      {"http://[FD7A::1]:80", "http://[fd7a::1]", ""},
      {"http://h/api/?x=1#frag", "http://h/api?x=1", ""},
      {"http://h/Api//", "http://h/Api", ""},
      {"http://h/#only", "http://h", ""},
      {"  http://u:p@H/x \n", "http://u:p@h/x", ""},
      {"http://[fe80::1%25eth0]:8080/", "http://[fe80::1%25eth0]:8080", ""},
      {"http://h:/x", "http://h/x", ""},
      {"http://u@H", "http://u@h", ""},
      {"http://h?", "http://h?", ""},
      {"HTTP://H/a%2Fb/", "http://h/a%2Fb", ""},
      {"example.com", "", "server must be an absolute URL"},
      {"localhost:8080", "", "server must be an absolute URL"},
      {"mailto:#x", "", "server must be an absolute URL"},
      {"/relative/path", "", "server must be an absolute URL"},
      {"tailnet:box", "", "server must be an absolute URL"},
      {"http://", "", "server must be an absolute URL"},
      {"http://:80/", "", "server must be an absolute URL"},
      {"", "", "server must be an absolute URL"},
  };
  for (const Case& c : cases) {
    auto got = canonicalServerURL(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.error) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(ServerURL, ParseErrorsDoNotEchoTheURL) {
  const std::string inputs[] = {"http://user:secret@ho st/",
                                "http://user:secret@h:abc/",
                                std::string("http://user:secret@h/\0x", 23),
                                "secret:\"",
                                "http://user:secret@h/\xc3\xa9",
                                "http://[zz::1]/",
                                "http://[::1/",
                                "http://[::1]x/",
                                "http://h/%zz",
                                "http://h/%4",
                                "1a:b",
                                "http://h:1:2/",
                                "http://h/{x}"};
  for (const std::string& in : inputs) {
    auto got = canonicalServerURL(in);
    ASSERT_FALSE(got) << in;
    EXPECT_TRUE(got.error().message().starts_with("parse server URL: ")) << got.error().message();
    EXPECT_EQ(got.error().message().find("secret"), std::string::npos);
  }
}

TEST(ServerURL, ValidateServerRestrictsSchemes) {
  auto ws = ValidateServer("ws://box");
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().message(), "server URL must use http, https or tailnet");
  EXPECT_TRUE(ServerKey("ws://box"));
  auto ok = ValidateServer("HTTPS://Box:443/");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "https://box");
  auto bad = ValidateServer("box");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "server must be an absolute URL");
}

TEST(ServerURL, DisplayFormHidesPasswordAndQuery) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"https://alice:s3cret@h:8443/api?token=s3cret#s3cret", "https://alice@h:8443/api"},
      {"http://h", "http://h"},
      {"tailnet://box:7070/x", "tailnet://box:7070/x"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://alice:s3cret@ho st/?k=s3cret", "ho st/"},
      {"alice:s3cret@host", "host"},
  };
  for (const Case& c : cases) EXPECT_EQ(DisplayServerURL(c.in), c.want) << c.in;
}

TEST(ServerKey, FollowsTheCanonicalURL) {
  auto a = ServerKey("HTTP://H:80/");
  auto b = ServerKey("http://h");
  auto c = ServerKey("http://h/A");
  auto d = ServerKey("http://h/a");
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(*b, "4f8d848825a112f9057c104f83e580e72afa89b824d984994d1bdc7247b0a20c");
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*c, *d);
  auto bad = ServerKey("nohost");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "server must be an absolute URL");
}

TEST(Tailnet, AddressRules) {
  EXPECT_TRUE(IsTailnet("  TAILNET://box"));
  EXPECT_FALSE(IsTailnet("tailnet:box"));
  EXPECT_FALSE(IsTailnet("http://box"));

  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"tailnet://Box", "Box:7070"},
      {"tailnet://box:443/x", "box:443"},
      {" TAILNET://[fd7a::1] ", "[fd7a::1]:7070"},
      {"tailnet://[fd7a::1]:99", "[fd7a::1]:99"},
      {"http://box", ""},
      {"tailnet://", ""},
      {"tailnet:box", ""},
      {"tailnet://box:port", ""},
  };
  for (const Case& c : cases) {
    auto got = TailnetTarget(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), "not a tailnet server address");
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ProjectKey, OneKeyPerFolder) {
  TempDir dir;
  std::filesystem::create_directories(dir / "proj/sub");
  std::filesystem::create_directory_symlink(dir / "proj", dir / "link");
  auto plain = ProjectKey(dir / "proj");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), 64u);
  for (const std::string& other :
       {dir / "proj/", dir / "proj/sub/..", dir / "link", dir / "link/./"}) {
    auto got = ProjectKey(other);
    ASSERT_TRUE(got) << other;
    EXPECT_EQ(*got, *plain) << other;
  }
  // The file system tells names apart by case, and so does the key.
  auto upper = ProjectKey(dir / "PROJ");
  ASSERT_TRUE(upper);
  EXPECT_NE(*upper, *plain);
  // A folder that does not exist yet still has a key.
  auto missing = ProjectKey(dir / "missing/");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, *ProjectKey(dir / "missing"));

  auto empty = ProjectKey("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "project root is empty");
}

TEST(ProjectKey, RelativeRootIsTheWorkingFolder) {
  EXPECT_EQ(*ProjectKey("."), *ProjectKey(std::filesystem::current_path().string()));
}

TEST(SameProject, ComparesNormalisedKeys) {
  TempDir dir;
  std::filesystem::create_directories(dir / "proj");
  std::filesystem::create_directories(dir / "other");
  EXPECT_TRUE(SameProject(" " + (dir / "proj/") + "\n", dir / "proj"));
  EXPECT_TRUE(SameProject(dir / "other/../proj", dir / "proj"));
  EXPECT_FALSE(SameProject(dir / "other", dir / "proj"));
}

TEST(NormalizeClientPath, TrimsAndCleans) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  /home/a/proj/ ", "/home/a/proj"},
      {"", "."},
      {" \t", "."},
      {"a//b/./c/..", "a/b"},
      {"/../x", "/x"},
      {"../x/", "../x"},
      {"C:\\work\\x", "C:\\work\\x"},
      {"/C:/work/x/", "/C:/work/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeClientPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace palvero::workspace
