/*
 * Turns a path into an auth key. The text comes from a hidden prompt, from piped standard input or
 * from a file, and then passes one shared check that trims it and refuses anything but a single
 * line. Failed opens and reads are wrapped as "read auth key: ...", while an empty prompt and
 * badly shaped text have messages of their own.
 */
#include "tailnet/authkey.h"

#include "base/utf8.h"
#include "os/file.h"
#include "os/terminal.h"

namespace palvero::tailnet {

namespace {

constexpr std::string_view kPrompt = "Paste the auth key (input hidden): ";
constexpr std::string_view kErrRead = "read auth key: %w";
constexpr std::string_view kErrNoneEntered = "no auth key entered";
constexpr std::string_view kErrOneLine = "auth key file must hold exactly one line";
constexpr std::string_view kErrTooLong = "more than %d bytes";
constexpr std::string_view kStdinName = "standard input";

// Reads the whole source up to the limit. A longer source is refused rather than cut, which
// would yield a wrong key that fails far from here.
base::Result<std::string> ReadLimited(int fd, const std::string& name) {
  // Asks for one byte over the limit, which tells a source that just fits from a longer one: 4096
  // bytes pass, 4097 are refused.
  auto data = os::ReadAtMost(fd, kMaxAuthKeyBytes + 1, name);
  if (!data) return base::Errorf(kErrRead, data.error());
  if (data->size() > kMaxAuthKeyBytes) {
    return base::Errorf(kErrRead,
                        base::Error(name + ": " + base::Sprintf(kErrTooLong, kMaxAuthKeyBytes)));
  }
  return data;
}

base::Result<std::string> CheckOneLine(std::string_view text) {
  std::string_view key = base::TrimSpace(text);
  if (key.empty() || key.find_first_of("\r\n") != std::string_view::npos) {
    return base::Error(std::string(kErrOneLine));
  }
  return std::string(key);
}

}  // namespace

base::Result<std::string> promptAuthKey(int in_fd, int prompt_fd) {
  (void)os::WriteAll(prompt_fd, kPrompt);
  auto line = os::ReadSecretLine(in_fd);
  // The typed line break was not echoed; end the prompt's line ourselves.
  (void)os::WriteAll(prompt_fd, "\n");
  // Looked at only after the line break is written, so the prompt's line ends even when the read
  // failed.
  if (!line) return base::Errorf(kErrRead, line.error());
  if (base::TrimSpace(*line).empty()) return base::Error(std::string(kErrNoneEntered));
  // Still untrimmed here; readAuthKey trims it through CheckOneLine.
  return std::move(*line);
}

base::Result<std::string> readAuthKey(const std::string& path, int in_fd, int prompt_fd) {
  std::string text;
  if (path == "-") {
    if (os::Isatty(in_fd)) {
      text = TRY(promptAuthKey(in_fd, prompt_fd));
    } else {
      text = TRY(ReadLimited(in_fd, std::string(kStdinName)));
    }
  } else {
    auto fd = os::OpenRead(path);
    if (!fd) return base::Errorf(kErrRead, fd.error());
    text = TRY(ReadLimited(fd->get(), path));
  }
  return CheckOneLine(text);
}

base::Result<std::string> readAuthKey(const std::string& path) {
  // Descriptor 2 is standard error, which keeps the prompt out of redirected output.
  return readAuthKey(path, 0, 2);
}

}  // namespace palvero::tailnet
