#include "base/encoding.h"

#include <gtest/gtest.h>

namespace palvero::base {
namespace {

using namespace std::string_literals;

TEST(Hex, EncodeDecode) {
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexEncode("\x00\x01\xab\xff"s), "0001abff");
  auto round = HexDecode("0001ABff");
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(*round, "\x00\x01\xab\xff"s);
  auto empty = HexDecode("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
}

TEST(Hex, DecodeErrors) {
  struct Case {
    std::string_view in, error;
  } cases[] = {
      {"abc", "invalid hex: odd length"},
      {"0g", "invalid hex: bad character \"g\" at offset 1"},
      {"00 1", "invalid hex: bad character \" \" at offset 2"},
      {"0x00", "invalid hex: bad character \"x\" at offset 1"},
  };
  for (const auto& c : cases) {
    auto got = HexDecode(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(Hex, DigitValues) {
  const std::string digits = "0123456789abcdefABCDEF";
  const int values[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                        11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(HexDigitValue(digits[i]), values[i]);
  for (char c : std::string_view("gG/:@`x \0", 9)) {
    EXPECT_EQ(HexDigitValue(c), -1) << c;
    EXPECT_FALSE(IsHexDigit(c));
  }
}

TEST(Hex, IsHex) {
  EXPECT_TRUE(IsHex("00aF", 4));
  EXPECT_FALSE(IsHex("00aF", 3));
  EXPECT_FALSE(IsHex("00aG", 4));
  EXPECT_TRUE(IsHex("", 0));
}

// The same bytes in both alphabets, chosen so that "+" "/" and "-" "_" and every padding
// length appear.
TEST(Base64, EncodeBothAlphabets) {
  struct Case {
    std::string bytes;
    std::string_view standard, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {"\x00\xff\xfe\x01"s, "AP/+AQ==", "AP_-AQ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.standard);
    EXPECT_EQ(Base64URLEncode(c.bytes), c.url);
    auto std_back = Base64Decode(c.standard);
    ASSERT_TRUE(std_back.has_value()) << c.standard;
    EXPECT_EQ(*std_back, c.bytes);
    auto url_back = Base64URLDecode(c.url);
    ASSERT_TRUE(url_back.has_value()) << c.url;
    EXPECT_EQ(*url_back, c.bytes);
  }
}

TEST(Base64, StandardRefuses) {
  for (std::string_view bad : {
           "Zg",      // padding missing
           "Zg=",     // padding short
           "Zg===",   // padding long
           "Zm9v\n",  // white space
           " Zm9v",
           "Zm 9v",
           "-_-_",  // the URL alphabet
           "Zh==",  // unused bits set: not the canonical text of any bytes
           "Zm9v=",
           "Z",
       }) {
    auto got = Base64Decode(bad);
    EXPECT_FALSE(got.has_value()) << bad;
    if (!got) {
      EXPECT_EQ(got.error().message(), "invalid base64 data");
    }
  }
}

TEST(Base64, URLRefuses) {
  for (std::string_view bad : {
           "Zg==",  // padding
           "Zm8=",
           "+/+/",  // the standard alphabet
           "Zm9v\n", "Zm 9v",
           "Zh",  // unused bits set
           "Z",   // a lone character is never whole bytes
       }) {
    auto got = Base64URLDecode(bad);
    EXPECT_FALSE(got.has_value()) << bad;
    if (!got) {
      EXPECT_EQ(got.error().message(), "invalid URL-safe base64 data");
    }
  }
}

TEST(Base64, ThirtyTwoBytesAreFortyThreeURLCharacters) {
  const std::string key(32, '\x5a');
  EXPECT_EQ(Base64URLEncode(key).size(), 43u);
  EXPECT_EQ(Base64Encode(key).size(), 44u);
}

}  // namespace
}  // namespace palvero::base
