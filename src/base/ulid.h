#pragma once

// ULIDs: 48 bits of milliseconds since 1970 and 80 bits of randomness, written as 26
// characters of Crockford's base 32 ("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), upper case, the
// first character 0 to 7. Text order is creation order.

#include <array>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace palvero::base {

class Ulid {
 public:
  Ulid() = default;  // all zero
  static Ulid FromParts(uint64_t millis, const std::array<uint8_t, 10>& entropy);
  // The bound for a time: its milliseconds and all-zero random bits. Fails with
  // "ulid: time too big" before 1970 or beyond the 48-bit range.
  static Result<Ulid> FromTime(Time t);

  uint64_t Millis() const;
  std::array<uint8_t, 10> Entropy() const;
  std::string String() const;
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }

  friend bool operator==(const Ulid&, const Ulid&) = default;
  friend auto operator<=>(const Ulid&, const Ulid&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

// Strict reading: exactly 26 characters of the alphabet in either case, the first at most 7.
// Callers that need the canonical text compare String() with the input. Errors: "ulid: bad data
// size when unmarshaling", "ulid: bad data characters when unmarshaling", "ulid: overflow when
// unmarshaling".
Result<Ulid> ParseUlid(std::string_view text);

// Makes strictly increasing IDs from one process: within one millisecond (and when the clock
// steps back, which counts as the last millisecond seen) the random part grows by a random
// amount between 1 and 2^32. Safe for concurrent use.
class UlidGenerator {
 public:
  UlidGenerator();
  explicit UlidGenerator(uint64_t seed);
  Ulid New(Time now);

 private:
  std::mutex mu_;
  std::mt19937_64 rng_;
  uint64_t last_ms_ = 0;
  std::array<uint8_t, 10> last_entropy_{};
  bool have_last_ = false;
};

}  // namespace palvero::base
