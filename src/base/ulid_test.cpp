#include "base/ulid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "base/ulid_internal.h"

namespace palvero::base {
namespace {

using Entropy = std::array<uint8_t, 10>;

TEST(Ulid, TextForm) {
  struct Case {
    uint64_t millis;
    Entropy entropy;
    std::string_view text;
  } cases[] = {
      {0, {}, "00000000000000000000000000"},
      {1791460800123, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "01M4DP4XKV041061050R3GG28A"},
      {1469922850259,
       {0xd6, 0x76, 0x4c, 0x61, 0xef, 0xb9, 0x93, 0x02, 0xbd, 0x5b},
       "01ARZ3NDEKTSV4RRFFQ69G5FAV"},
      {(uint64_t{1} << 48) - 1,
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"},
  };
  for (const auto& c : cases) {
    const Ulid u = Ulid::FromParts(c.millis, c.entropy);
    EXPECT_EQ(u.String(), c.text);
    EXPECT_EQ(u.Millis(), c.millis);
    EXPECT_EQ(u.Entropy(), c.entropy);
    for (std::string text : {std::string(c.text), ToLowerASCII(c.text)}) {
      auto parsed = ParseUlid(text);
      ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().message();
      EXPECT_EQ(*parsed, u) << text;
    }
  }
  EXPECT_EQ(Ulid().String(), "00000000000000000000000000");
}

TEST(Ulid, ParseErrors) {
  struct Case {
    std::string_view text, error;
  } cases[] = {
      {"", "ulid: bad data size when unmarshaling"},
      {"01ARZ3NDEKTSV4RRFFQ69G5FA", "ulid: bad data size when unmarshaling"},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAVX", "ulid: bad data size when unmarshaling"},
      // I, L, O and U are not in the alphabet.
      {"01ARZ3NDEKTSV4RRFFQ69G5FAI", "ulid: bad data characters when unmarshaling"},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAL", "ulid: bad data characters when unmarshaling"},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAo", "ulid: bad data characters when unmarshaling"},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAU", "ulid: bad data characters when unmarshaling"},
      {"01ARZ3NDEKTSV4RRFFQ69G5FA ", "ulid: bad data characters when unmarshaling"},
      {"01ARZ3NDEKTSV4RRFFQ69G5FA-", "ulid: bad data characters when unmarshaling"},
      {"8ZZZZZZZZZZZZZZZZZZZZZZZZZ", "ulid: overflow when unmarshaling"},
      {"z0000000000000000000000000", "ulid: overflow when unmarshaling"},
      // A bad character anywhere is reported before an overflow.
      {"8ZZZZZZZZZZZZZZZZZZZZZZZZ!", "ulid: bad data characters when unmarshaling"},
  };
  for (const auto& c : cases) {
    auto got = ParseUlid(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.error) << c.text;
  }
}

TEST(Ulid, FromTime) {
  auto epoch = Ulid::FromTime(Time::FromUnix(0));
  ASSERT_TRUE(epoch.has_value());
  EXPECT_EQ(epoch->String(), "00000000000000000000000000");
  auto t = Ulid::FromTime(Time::FromUnixMilli(1791460800123));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Millis(), 1791460800123u);
  EXPECT_EQ(t->Entropy(), Entropy{});
  const int64_t max_ms = (int64_t{1} << 48) - 1;
  auto last = Ulid::FromTime(Time::FromUnixMilli(max_ms));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->Millis(), static_cast<uint64_t>(max_ms));

  for (Time bad : {Time::FromUnixNanos(-1), Time(), Time::FromUnixMilli(max_ms + 1),
                   Time::FromUnix(281474976711)}) {
    auto got = Ulid::FromTime(bad);
    ASSERT_FALSE(got.has_value()) << FormatRFC3339Nano(bad);
    EXPECT_EQ(got.error().message(), "ulid: time too big");
  }
}

TEST(Ulid, AddToEntropyCarriesAndOverflows) {
  Entropy e{0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  EXPECT_TRUE(AddToEntropy(e, 1));
  EXPECT_EQ(e, (Entropy{0, 0, 0, 0, 0, 0, 0, 1, 0, 0}));
  Entropy f{0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_TRUE(AddToEntropy(f, uint64_t{1} << 32));
  EXPECT_EQ(f, (Entropy{0, 0, 0, 0, 1, 0, 0xff, 0xff, 0xff, 0xff}));
  Entropy full;
  full.fill(0xff);
  EXPECT_FALSE(AddToEntropy(full, 1));
  Entropy near_full;
  near_full.fill(0xff);
  near_full[9] = 0xfe;
  EXPECT_TRUE(AddToEntropy(near_full, 1));
  EXPECT_FALSE(AddToEntropy(near_full, 1));
}

TEST(UlidGenerator, StrictlyIncreasing) {
  UlidGenerator gen(42);
  const Time t0 = Time::FromUnixMilli(1791460800000);
  std::vector<Ulid> ids;
  ids.push_back(gen.New(t0));
  ids.push_back(gen.New(t0));                                    // same millisecond
  ids.push_back(gen.New(t0.Add(std::chrono::milliseconds(5))));  // later
  ids.push_back(gen.New(t0));                                    // the clock stepped back
  ids.push_back(gen.New(t0.Add(-std::chrono::hours(1))));        // far back
  ids.push_back(gen.New(t0.Add(std::chrono::milliseconds(6))));
  for (size_t i = 1; i < ids.size(); ++i) {
    EXPECT_LT(ids[i - 1], ids[i]) << i;
    EXPECT_LT(ids[i - 1].String(), ids[i].String()) << i;
  }
  EXPECT_EQ(ids[0].Millis(), 1791460800000u);
  EXPECT_EQ(ids[1].Millis(), 1791460800000u);
  EXPECT_EQ(ids[2].Millis(), 1791460800005u);
  // Steps back stay on the last millisecond seen.
  EXPECT_EQ(ids[3].Millis(), 1791460800005u);
  EXPECT_EQ(ids[4].Millis(), 1791460800005u);
  EXPECT_EQ(ids[5].Millis(), 1791460800006u);
}

TEST(UlidGenerator, StepWithinOneMillisecond) {
  UlidGenerator gen(7);
  const Time t = Time::FromUnixMilli(1000);
  Ulid prev = gen.New(t);
  for (int i = 0; i < 1000; ++i) {
    const Ulid next = gen.New(t);
    ASSERT_EQ(next.Millis(), 1000u);
    // The random part grows by 1 to 2^32.
    unsigned __int128 a = 0, b = 0;
    for (uint8_t x : prev.Entropy()) a = (a << 8) | x;
    for (uint8_t x : next.Entropy()) b = (b << 8) | x;
    ASSERT_GT(b, a);
    ASSERT_LE(b - a, (unsigned __int128)1 << 32);
    prev = next;
  }
}

TEST(UlidGenerator, SeedsAndFreshRandomness) {
  UlidGenerator a(1), b(1), c(2);
  const Time t = Time::FromUnixMilli(5);
  const Ulid ua = a.New(t), ub = b.New(t), uc = c.New(t);
  EXPECT_EQ(ua, ub);
  EXPECT_NE(ua.Entropy(), uc.Entropy());
  UlidGenerator d, e;  // seeded from the system's random source
  EXPECT_NE(d.New(t), e.New(t));
}

TEST(UlidGenerator, ConcurrentUse) {
  UlidGenerator gen;
  const Time t = Time::FromUnixMilli(1791460800000);
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<Ulid>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) got[i].push_back(gen.New(t));
    });
  }
  for (auto& th : threads) th.join();
  std::vector<Ulid> all;
  for (const auto& list : got) {
    for (size_t j = 1; j < list.size(); ++j) EXPECT_LT(list[j - 1], list[j]);
    all.insert(all.end(), list.begin(), list.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

}  // namespace
}  // namespace palvero::base
