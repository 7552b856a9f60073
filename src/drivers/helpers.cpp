#include "drivers/helpers.h"

#include "base/path.h"
#include "os/process.h"

namespace palvero::drivers {
namespace {

// Bytes a POSIX shell takes literally in an unquoted word, wherever they stand.
bool PlainShellByte(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '/':
    case '.':
    case '_':
    case '-':
    case '+':
    case ',':
    case ':':
    case '@':
    case '%':
      return true;
    default:
      return false;
  }
}

}  // namespace

base::Result<std::string> ClientExecutable() {
  std::string from_env = os::GetenvOr(std::string(kEnvClientExe));
  if (!from_env.empty()) return from_env;
  return os::ExecutablePath();
}

std::string ShimPath(std::string_view client) {
  const size_t slash = client.find_last_of('/');
  const std::string_view file = slash == std::string_view::npos ? client : client.substr(slash + 1);
  const size_t dot = file.find_last_of('.');
  const std::string_view extension = dot == std::string_view::npos ? "" : file.substr(dot);
  std::string shim = std::string(kShimName) + std::string(extension);
  if (slash == std::string_view::npos) return shim;
  return base::JoinPath(client.substr(0, slash == 0 ? 1 : slash), shim);
}

std::string ShellWord(std::string_view word) {
  bool plain = !word.empty();
  for (char c : word) plain = plain && PlainShellByte(c);
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string watcherCommandFor(std::string_view shim, std::string_view conversation_id) {
  return ShellWord(shim) + " watch --session " + ShellWord(conversation_id);
}

std::string WatcherCommand(std::string_view conversation_id) {
  auto client = ClientExecutable();
  return watcherCommandFor(client ? ShimPath(*client) : std::string(kShimName), conversation_id);
}

}  // namespace palvero::drivers
