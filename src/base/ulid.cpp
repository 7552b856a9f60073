#include "base/ulid.h"

#include "base/crypto.h"
#include "base/ulid_internal.h"

namespace palvero::base {
namespace {

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr size_t kTextSize = 26;
constexpr uint64_t kMaxMillis = (uint64_t{1} << 48) - 1;

constexpr std::string_view kErrTimeTooBig = "ulid: time too big";
constexpr std::string_view kErrDataSize = "ulid: bad data size when unmarshaling";
constexpr std::string_view kErrDataCharacters = "ulid: bad data characters when unmarshaling";
constexpr std::string_view kErrOverflow = "ulid: overflow when unmarshaling";

// The value of each character of the alphabet, in either case; -1 for all others.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    const char c = kAlphabet[i];
    t[static_cast<unsigned char>(c)] = static_cast<int8_t>(i);
    if (c >= 'A' && c <= 'Z') t[static_cast<unsigned char>(c - 'A' + 'a')] = static_cast<int8_t>(i);
  }
  return t;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

}  // namespace

bool AddToEntropy(std::array<uint8_t, 10>& entropy, uint64_t n) {
  uint64_t carry = n;
  for (size_t i = entropy.size(); i-- > 0 && carry != 0;) {
    const uint64_t sum = entropy[i] + (carry & 0xFF);
    entropy[i] = static_cast<uint8_t>(sum);
    carry = (carry >> 8) + (sum >> 8);
  }
  return carry == 0;
}

Ulid Ulid::FromParts(uint64_t millis, const std::array<uint8_t, 10>& entropy) {
  Ulid u;
  for (int i = 0; i < 6; ++i) u.bytes_[i] = static_cast<uint8_t>(millis >> (8 * (5 - i)));
  for (size_t i = 0; i < entropy.size(); ++i) u.bytes_[6 + i] = entropy[i];
  return u;
}

Result<Ulid> Ulid::FromTime(Time t) {
  if (t < Time::FromUnix(0) || t.UnixMilli() > static_cast<int64_t>(kMaxMillis)) {
    return Error(std::string(kErrTimeTooBig));
  }
  return FromParts(static_cast<uint64_t>(t.UnixMilli()), {});
}

uint64_t Ulid::Millis() const {
  uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | bytes_[i];
  return ms;
}

std::array<uint8_t, 10> Ulid::Entropy() const {
  std::array<uint8_t, 10> e;
  for (size_t i = 0; i < e.size(); ++i) e[i] = bytes_[6 + i];
  return e;
}

std::string Ulid::String() const {
  // 128 bits in 26 characters of 5 bits: the first character holds the top 3 bits.
  std::string out(kTextSize, '0');
  unsigned __int128 v = 0;
  for (uint8_t b : bytes_) v = (v << 8) | b;
  for (size_t i = kTextSize; i-- > 0;) {
    out[i] = kAlphabet[static_cast<size_t>(v & 31)];
    v >>= 5;
  }
  return out;
}

Result<Ulid> ParseUlid(std::string_view text) {
  if (text.size() != kTextSize) return Error(std::string(kErrDataSize));
  for (char c : text) {
    if (kDecode[static_cast<unsigned char>(c)] < 0) return Error(std::string(kErrDataCharacters));
  }
  // More than 3 bits in the first character would not fit in 128.
  if (kDecode[static_cast<unsigned char>(text[0])] > 7) return Error(std::string(kErrOverflow));
  unsigned __int128 v = 0;
  for (char c : text) v = (v << 5) | static_cast<unsigned>(kDecode[static_cast<unsigned char>(c)]);
  std::array<uint8_t, 10> entropy;
  for (size_t i = 0; i < entropy.size(); ++i) {
    entropy[i] = static_cast<uint8_t>(v >> (8 * (9 - i)));
  }
  return Ulid::FromParts(static_cast<uint64_t>(v >> 80), entropy);
}

UlidGenerator::UlidGenerator() {
  uint64_t seed = 0;
  RandomFill(&seed, sizeof seed);
  rng_.seed(seed);
}

UlidGenerator::UlidGenerator(uint64_t seed) : rng_(seed) {}

Ulid UlidGenerator::New(Time now) {
  uint64_t ms = 0;
  if (now >= Time::FromUnix(0)) {
    const int64_t m = now.UnixMilli();
    ms = static_cast<uint64_t>(m) > kMaxMillis ? kMaxMillis : static_cast<uint64_t>(m);
  }
  std::lock_guard lock(mu_);
  auto fresh = [this](std::array<uint8_t, 10>& e) {
    const uint64_t hi = rng_(), lo = rng_();
    for (int i = 0; i < 2; ++i) e[i] = static_cast<uint8_t>(hi >> (8 * (1 - i)));
    for (int i = 0; i < 8; ++i) e[2 + i] = static_cast<uint8_t>(lo >> (8 * (7 - i)));
  };
  std::array<uint8_t, 10> entropy;
  if (have_last_ && ms <= last_ms_) {
    // The same millisecond, or the clock went back: stay on the last one and step up.
    ms = last_ms_;
    entropy = last_entropy_;
    const uint64_t step = (rng_() & 0xFFFFFFFFu) + 1;  // 1 to 2^32
    if (!AddToEntropy(entropy, step)) {
      // The random part is used up for this millisecond: move on to the next.
      if (ms < kMaxMillis) ++ms;
      fresh(entropy);
    }
  } else {
    fresh(entropy);
  }
  last_ms_ = ms;
  last_entropy_ = entropy;
  have_last_ = true;
  return Ulid::FromParts(ms, entropy);
}

}  // namespace palvero::base
