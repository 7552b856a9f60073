#pragma once

// UTF-8 decoding and checks with the usual rules for bad input: an invalid byte decodes as
// U+FFFD of width 1, so every byte of a string is consumed exactly once.

#include <cstddef>
#include <string>
#include <string_view>

namespace palvero::base {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  size_t size;  // bytes taken; 0 only at the end of the string
};

// Decodes the code point that starts at byte `pos`. Invalid or truncated sequences, overlong
// forms and surrogates give {kRuneError, 1}; pos at or past the end gives {kRuneError, 0}.
DecodedRune DecodeRune(std::string_view s, size_t pos = 0);
// Decodes the code point that ends just before byte `end`.
DecodedRune DecodeLastRune(std::string_view s, size_t end);
bool ValidUTF8(std::string_view s);
// A code point that may be encoded: at most U+10FFFF and not a surrogate.
bool ValidRune(char32_t r);
// Appends the encoding of r; an invalid code point is appended as U+FFFD.
void AppendRune(std::string& out, char32_t r);
std::string EncodeRune(char32_t r);
// Number of code points, counting each invalid byte as one.
size_t RuneCount(std::string_view s);
// s with each run of invalid bytes replaced by `replacement`.
std::string ToValidUTF8(std::string_view s, std::string_view replacement = "\uFFFD");
// Printable as the quoting rules see it: a letter, mark, number, punctuation or symbol, or the
// ASCII space.
bool IsPrint(char32_t r);
// Unicode white space (the characters TrimSpace removes).
bool IsSpace(char32_t r);
// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// What ToLowerSimple does with bytes that are not UTF-8.
enum class InvalidBytes {
  // Kept as they are, so two texts that differ in such bytes stay different (keys).
  kKeep,
  // Each one becomes U+FFFD, as in texts that were made valid before they were kept.
  kReplace,
};
// Every code point of s lower-cased by the Unicode simple case mapping: one code point for
// one, whatever stands around it ("Σ" is always "σ", "İ" is "i").
std::string ToLowerSimple(std::string_view s, InvalidBytes invalid = InvalidBytes::kKeep);

}  // namespace palvero::base
