/*
 * Builds the transfer client's errors and decides whether another attempt is worthwhile. Each
 * builder pairs a readable text with a typed detail. The retry decision reads the stop token and
 * those details, not the text, so rewording a message leaves it unchanged.
 */
#include "transfer/errors.h"

#include "base/format.h"
#include "files/names.h"

namespace palvero::transfer {
namespace {

constexpr std::string_view kStatusText = "%s (HTTP %d)";
constexpr std::string_view kNotText = "%s is not UTF-8 text";
constexpr std::string_view kTooLarge = "%s is %d bytes, more than the %d-byte inline limit";
constexpr std::string_view kLocalText = "write local file: %w";

}  // namespace

base::Error NewStatusError(int code, std::string message) {
  auto detail = std::make_shared<StatusError>();
  detail->Code = code;
  detail->Message = std::move(message);
  // Reads the message from the detail, because the parameter was moved from just above.
  std::string text = base::Sprintf(kStatusText, detail->Message, code);
  return base::Error(std::move(text)).WithDetail(std::move(detail));
}

base::Error NewInlineError(std::string path, int64_t size, bool binary) {
  // Formatted before path is moved into the detail below; the size appears only in the too-large
  // text.
  std::string text = binary ? base::Sprintf(kNotText, path)
                            : base::Sprintf(kTooLarge, path, size, files::InlineMax);
  auto detail = std::make_shared<InlineError>();
  detail->Path = std::move(path);
  detail->Size = size;
  detail->Binary = binary;
  return base::Error(std::move(text)).WithDetail(std::move(detail));
}

base::Error NewLocalError(const base::Error& cause) {
  return base::Errorf(kLocalText, cause).WithDetail(std::make_shared<LocalError>());
}

base::Error NewPermanentError(const base::Error& cause) {
  return base::Error::Wrap(cause.message(), cause).WithDetail(std::make_shared<PermanentError>());
}

bool retryable(const base::Error& err, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  // Tested before the status, so these marks win even if the error also yields a StatusError.
  if (base::As<LocalError>(err) != nullptr || base::As<PermanentError>(err) != nullptr) {
    return false;
  }
  if (const auto* status = base::As<StatusError>(err)) {
    // For example, 503 gives true and 404 gives false.
    return status->Code == 409 || status->Code >= 500;
  }
  return true;
}

}  // namespace palvero::transfer
