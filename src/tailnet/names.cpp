#include "tailnet/names.h"

#include "base/strings.h"
#include "base/utf8.h"
#include "os/process.h"

namespace palvero::tailnet {

namespace {

// Lower-cases and keeps a-z and 0-9; every run of anything else becomes one "-", never at the
// start; a "-" left at the end is removed.
std::string Label(std::string_view text) {
  std::string out;
  for (char c : base::ToLowerASCII(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

void TrimTrailingDashes(std::string& s) {
  while (!s.empty() && s.back() == '-') s.pop_back();
}

}  // namespace

std::string NormalizeMachine(std::string_view host) {
  std::string_view text = base::TrimSpace(host);
  text = text.substr(0, text.find('.'));
  return Label(text);
}

std::string NormalizeHostnamePrefix(std::string_view prefix) {
  std::string out = Label(base::TrimSpace(prefix));
  if (out.size() > maxHostnamePrefix) {
    out.resize(maxHostnamePrefix);
    TrimTrailingDashes(out);
  }
  return out;
}

std::string fit(std::string_view prefix, std::string_view middle, std::string_view suffix) {
  size_t fixed = prefix.size() + suffix.size();
  size_t room = fixed < maxHostname ? maxHostname - fixed : 1;
  std::string mid(middle);
  if (mid.size() > room) {
    mid.resize(room);
    TrimTrailingDashes(mid);
  }
  std::string out(prefix);
  out += mid;
  out += suffix;
  return out;
}

std::string ServerHostname(std::string_view machine) {
  return fit("palvero-", NormalizeMachine(machine), "");
}

std::string ClientHostname(std::string_view prefix, std::string_view machine, int port) {
  std::string suffix = "-" + std::to_string(port);
  // Prefixes are normalised when stored; one written by an earlier build is made to fit here.
  std::string p = NormalizeHostnamePrefix(prefix);
  if (!p.empty()) return fit(p, "", suffix);
  return fit("palvero-client-", NormalizeMachine(machine), suffix);
}

std::string MachineName() {
  auto host = os::Hostname();
  if (!host) return {};
  return NormalizeMachine(*host);
}

}  // namespace palvero::tailnet
