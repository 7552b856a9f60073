#include "base/encoding.h"

#include <sodium.h>

#include "base/format.h"

namespace palvero::base {
namespace {

constexpr std::string_view kErrHexOddLength = "invalid hex: odd length";
constexpr std::string_view kErrHexCharacter = "invalid hex: bad character %q at offset %d";
constexpr std::string_view kErrBase64 = "invalid base64 data";
constexpr std::string_view kErrBase64URL = "invalid URL-safe base64 data";

std::string ToBase64(std::string_view bytes, int variant) {
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), variant);
  out.resize(out.size() - 1);  // the encoder's terminating NUL
  return out;
}

// Strict decoding: no characters ignored, the whole text consumed, and (checked by libsodium)
// unused bits of the last group zero, so each byte string has exactly one accepted text.
bool FromBase64(std::string_view text, int variant, std::string& out) {
  out.assign(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, variant) != 0) {
    return false;
  }
  if (end != text.data() + text.size()) return false;
  out.resize(len);
  return true;
}

}  // namespace

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string HexEncode(std::string_view bytes) {
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                 bytes.size());
  out.resize(bytes.size() * 2);
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  // Checked here first for a precise message; sodium_hex2bin then does the conversion.
  for (size_t i = 0; i < text.size(); ++i) {
    if (!IsHexDigit(text[i])) return Errorf(kErrHexCharacter, text.substr(i, 1), i);
  }
  if (text.size() % 2 != 0) return Error(std::string(kErrHexOddLength));
  std::string out(text.size() / 2, '\0');
  size_t len = 0;
  if (sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                     text.size(), nullptr, &len, nullptr) != 0 ||
      len != out.size()) {
    return Error(std::string(kErrHexOddLength));
  }
  return out;
}

bool IsHex(std::string_view text, size_t n) {
  if (text.size() != n) return false;
  for (char c : text) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

std::string Base64Encode(std::string_view bytes) {
  return ToBase64(bytes, sodium_base64_VARIANT_ORIGINAL);
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  if (!FromBase64(text, sodium_base64_VARIANT_ORIGINAL, out)) {
    return Error(std::string(kErrBase64));
  }
  return out;
}

std::string Base64URLEncode(std::string_view bytes) {
  return ToBase64(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

Result<std::string> Base64URLDecode(std::string_view text) {
  std::string out;
  if (!FromBase64(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING, out)) {
    return Error(std::string(kErrBase64URL));
  }
  return out;
}

}  // namespace palvero::base
