#include "base/format.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/quote.h"
#include "base/utf8.h"

namespace palvero::base {
namespace {

inline const Sentinel kTestSentinel{"record not found"};

TEST(Sprintf, Verbs) {
  struct Case {
    std::string got, want;
  };
  std::vector<std::string> list{"a", "b c"};
  Error err("boom");
  Case cases[] = {
      {Sprintf("x=%s y=%d", "a", 42), "x=a y=42"},
      {Sprintf("%v %v %v", true, -3, 2.5), "true -3 2.5"},
      {Sprintf("%q", "a\"b\n\x01\xff"), R"("a\"b\n\x01\xff")"},
      {Sprintf("%t", false), "false"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%x %X %x", 255, 255, std::string("hi")), "ff FF 6869"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%v", 1000000.0), "1e+06"},
      {Sprintf("%v", 123456.0), "123456"},
      {Sprintf("%v", list), "[a b c]"},
      {Sprintf("%q", list), R"(["a" "b c"])"},
      {Sprintf("%v: %w", "x", err), "x: boom"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d", "s"), "%!d(string=s)"},
      {Sprintf("%s %s", "a"), "a %!s(MISSING)"},
      {Sprintf("%s", "a", 1), "a%!(EXTRA int=1)"},
      {Sprintf("%.3s|%6s", "héllo", "é"), "hél|     é"},
      {Sprintf("%c", 0x263A), "\u263A"},
      {Sprintf("%d", uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Sprintf("%d", int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, HasFormatVerb) {
  EXPECT_TRUE(HasFormatVerb("a %s"));
  EXPECT_TRUE(HasFormatVerb("%+v"));
  EXPECT_FALSE(HasFormatVerb("100%%"));
  EXPECT_FALSE(HasFormatVerb("plain"));
  EXPECT_FALSE(HasFormatVerb("50% off"));
}

TEST(Errorf, WrapsAndMatches) {
  Error base_err = kTestSentinel;
  Error wrapped = Errorf("read %q: %w", "x", base_err);
  EXPECT_EQ(wrapped.message(), "read \"x\": record not found");
  EXPECT_TRUE(Is(wrapped, kTestSentinel));
  Error twice = Errorf("outer: %w", wrapped);
  EXPECT_TRUE(Is(twice, kTestSentinel));
  EXPECT_FALSE(Is(Errorf("plain %v", base_err), kTestSentinel));  // %v does not wrap

  Error sys = Error::FromErrno("open", "/x", ENOENT);
  EXPECT_EQ(sys.message(), "open /x: no such file or directory");
  EXPECT_TRUE(IsNotExist(Errorf("load: %w", sys)));
  EXPECT_FALSE(IsErrno(Error("x"), 0));

  Error joined = Error::Join({Error("a"), kTestSentinel});
  EXPECT_EQ(joined.message(), "a\nrecord not found");
  EXPECT_TRUE(Is(joined, kTestSentinel));
}

struct StatusDetail : ErrorDetail {
  explicit StatusDetail(int s) : status(s) {}
  int status;
};

TEST(Errorf, DetailFoundThroughChain) {
  Error e = Error("refused").WithDetail(std::make_shared<StatusDetail>(404));
  Error outer = Errorf("upload: %w", e);
  const auto* d = As<StatusDetail>(outer);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->status, 404);
  EXPECT_EQ(As<StatusDetail>(Error("x")), nullptr);
}

Result<int> Half(int v) {
  if (v % 2) return Errorf("odd %d", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  int h = TRY(Half(v));
  return TRY(Half(h));
}

Result<> Check(int v) {
  TRY(Half(v));
  return Ok();
}

TEST(Result, TryPropagates) {
  EXPECT_EQ(Quarter(8).value(), 2);
  EXPECT_EQ(Quarter(6).error().message(), "odd 3");
  EXPECT_TRUE(Check(2).has_value());
  EXPECT_EQ(Check(3).error().message(), "odd 3");
}

TEST(Quote, GoForm) {
  struct Case {
    std::string in, want;
  };
  Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"tab\tand\\", R"("tab\tand\\")"},
      {"\a\b\f\r\v", R"("\a\b\f\r\v")"},
      {"\x7f", R"("\x7f")"},
      {"日本", "\"日本\""},
      {"\u00a0", R"("\u00a0")"},
      {"\u200b", R"("\u200b")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate is three bad bytes
      {"\U0001F600", "\"\U0001F600\""},
      {"\U000E0001", R"("\U000e0001")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
    std::string back;
    ASSERT_TRUE(Unquote(c.want, back)) << c.want;
    EXPECT_EQ(back, c.in);
  }
}

TEST(Unquote, Forms) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {R"("a\x41\u00e9\U0001F600\101\n")", true, "aA\u00e9\U0001F600A\n"},
      {"`raw \\n\r`", true, "raw \\n"},
      {R"("it\'s")", false, ""},  // a single quote is never escaped in a text
      {R"("\q")", false, ""},
      {R"("\xZZ")", false, ""},
      {R"("\ud800")", false, ""},  // a surrogate is no code point
      {R"("\400")", false, ""},
      {"\"line\nbreak\"", false, ""},
      {R"("inner"quote")", false, ""},
      {R"("open)", false, ""},
      {"`a`b`", false, ""},
      {"x", false, ""},
  };
  for (const auto& c : cases) {
    std::string got;
    EXPECT_EQ(Unquote(c.in, got), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.in;
    }
  }
}

TEST(UTF8, DecodeAndValidate) {
  EXPECT_TRUE(ValidUTF8("héllo \U0001F600"));
  EXPECT_FALSE(ValidUTF8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(ValidUTF8("\xf4\x90\x80\x80"));  // beyond U+10FFFF
  EXPECT_FALSE(ValidUTF8("\xe2\x82"));          // truncated
  EXPECT_EQ(RuneCount("a\xffé"), 3u);
  EXPECT_EQ(ToValidUTF8("a\xff\xfe"
                        "b",
                        "?"),
            "a?b");
  EXPECT_EQ(DecodeLastRune("aé", 3).rune, U'é');
  EXPECT_EQ(TrimSpace("\u00a0 x y\t\u3000"), "x y");
  EXPECT_EQ(EncodeRune(0xD800), "\uFFFD");
}

}  // namespace
}  // namespace palvero::base
