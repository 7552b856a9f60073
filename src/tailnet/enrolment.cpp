/*
 * Keeps a machine's enrolment as separate files in one folder, with their paths all built by
 * HomePaths. Saving writes the key, then a new token, then the settings, and the key file alone
 * decides whether the machine counts as enrolled. Loading trims the secrets and checks the
 * settings' types, with a missing settings file standing for the defaults. The last start error is
 * a record of its own that forgetting the enrolment leaves in place.
 */
#include "tailnet/enrolment.h"

#include <cerrno>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/time.h"
#include "base/utf8.h"
#include "os/file.h"
#include "tailnet/names.h"
#include "tailnet/redact.h"
#include "workspace/atomic_file.h"

namespace palvero::tailnet {

namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

// A file that is already gone counts as removed, so Forget and ClearLastError can be repeated.
base::Result<> RemoveIfPresent(const std::string& path) {
  auto removed = os::Remove(path);
  if (!removed && !base::IsNotExist(removed.error())) return removed.error();
  return base::Ok();
}

// One line: line breaks inside an error's text (joined errors) become spaces.
std::string OneLine(std::string_view text) {
  // Trimming first drops the outer line breaks instead of turning them into spaces. Inside, each
  // character is replaced singly, so a "\r\n" becomes two spaces.
  std::string out(base::TrimSpace(text));
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

}  // namespace

Paths HomePaths(const std::string& home) {
  std::string dir = home + "/tailnet";
  return Paths{.Dir = dir,
               .AuthKey = dir + "/authkey",
               .Token = dir + "/token",
               .Config = dir + "/config.json",
               .LastErr = dir + "/last-error",
               .Proxies = dir + "/proxies"};
}

base::Result<> SaveEnrolment(const std::string& home, const std::string& auth_key,
                             const Config& config) {
  Paths p = HomePaths(home);
  TRY(os::MkdirAll(p.Dir, kDirMode));
  TRY(workspace::AtomicWriteFile(p.AuthKey, base::TrimSpace(auth_key), kFileMode, kDirMode));
  // Each save draws a new token, so enrolling again replaces the one stored before.
  std::string token = base::Base64URLEncode(base::RandomBytes(kTokenBytes));
  TRY(workspace::AtomicWriteFile(p.Token, token, kFileMode, kDirMode));
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (!config.ControlURL.empty()) doc["control_url"] = config.ControlURL;
  // A long prefix would leave no room for the port in the 63-byte device name.
  std::string prefix = NormalizeHostnamePrefix(config.HostnamePrefix);
  // Tests the normalised prefix, not the given one, so a prefix that normalises to nothing is left
  // out.
  if (!prefix.empty()) doc["hostname_prefix"] = prefix;
  std::string text = base::json::Write(doc, {.indent = 2, .trailing_newline = true});
  // Written even when both settings are empty, so values of an earlier enrolment do not live on.
  return workspace::AtomicWriteFile(p.Config, text, kFileMode, kDirMode);
}

base::Result<std::string> loadSecret(const std::string& path) {
  // The protection is the file's mode: what is stored is the value itself, so a file an
  // earlier build wrote in the plain reads the same.
  std::string text = TRY(os::ReadFile(path));
  return std::string(base::TrimSpace(text));
}

base::Result<std::string> LoadAuthKey(const std::string& home) {
  return loadSecret(HomePaths(home).AuthKey);
}

base::Result<std::string> LoadToken(const std::string& home) {
  return loadSecret(HomePaths(home).Token);
}

base::Result<Config> LoadConfig(const std::string& home) {
  auto text = os::ReadFile(HomePaths(home).Config);
  if (!text) {
    // Only a missing file means defaults; a failure such as denied permission must not pass for
    // empty settings.
    if (base::IsNotExist(text.error())) return Config{};
    return text.error();
  }
  auto doc = base::json::Parse(*text);
  if (!doc) return base::Errorf("parse tailnet config: %w", doc.error());
  // Without this check a valid document such as [] would read as empty settings, because find
  // matches nothing outside an object.
  if (!doc->is_object()) {
    return base::Errorf("parse tailnet config: %w",
                        base::Error("the settings are not a JSON object"));
  }
  Config config;
  struct Field {
    const char* key;
    std::string Config::*member;
  };
  for (const Field& f : {Field{"control_url", &Config::ControlURL},
                         Field{"hostname_prefix", &Config::HostnamePrefix}}) {
    auto it = doc->find(f.key);
    // Absent and null both leave the member empty, which is its default.
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_string()) {
      return base::Errorf("parse tailnet config: %w",
                          base::Errorf("%s is not a text", base::Quote(f.key)));
    }
    config.*f.member = it->get<std::string>();
  }
  return config;
}

bool Enrolled(const std::string& home) {
  auto info = os::Stat(HomePaths(home).AuthKey);
  // A failed stat of whatever kind counts as not enrolled.
  return info && info->type != os::FileType::kDir;
}

base::Result<> Forget(const std::string& home) {
  Paths p = HomePaths(home);
  // The key goes first: Enrolled looks at nothing else, so the machine counts as not enrolled even
  // if a later removal fails.
  TRY(RemoveIfPresent(p.AuthKey));
  TRY(RemoveIfPresent(p.Token));
  return RemoveIfPresent(p.Config);
}

base::Result<> WriteLastError(const std::string& home, const std::string& message) {
  std::string line = base::FormatRFC3339(base::Time::Now().UTC());
  // Keys are masked in the message as given, before OneLine changes its line breaks.
  line += " " + OneLine(RedactAuthKeys(message)) + "\n";
  return workspace::AtomicWriteFile(HomePaths(home).LastErr, line, kFileMode, kDirMode);
}

base::Result<> ClearLastError(const std::string& home) {
  return RemoveIfPresent(HomePaths(home).LastErr);
}

std::string LastError(const std::string& home) {
  auto text = os::ReadFile(HomePaths(home).LastErr);
  if (!text) return {};
  return std::string(base::TrimSpace(*text));
}

}  // namespace palvero::tailnet
