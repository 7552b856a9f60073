/*
 * Turns an OAuth client credential, read from a two-line text file, into one device auth key with
 * two POST requests. The first trades the ID and secret for an access token, the second sends that
 * token as a bearer header with the key's wanted properties. Both go through one exchange helper,
 * which caps the reply, parses it and turns a status outside 2xx into an error. A client is made
 * only after its base address has been vetted, since the secret is sent there. No token is kept
 * between calls, so each key costs a fresh one.
 */
#include "tsapi/tsapi.h"

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "http/escape.h"
#include "http/host.h"
#include "http/status.h"
#include "os/file.h"
#include "os/process.h"

namespace palvero::tsapi {

namespace {

constexpr auto kRequestLimit = std::chrono::seconds(30);
constexpr size_t kMaxReplyBytes = 1 << 20;
constexpr size_t kMaxDescription = 50;

constexpr std::string_view kCredentialFile = "/palvero/tailscale-oauth.txt";
constexpr std::string_view kTokenPath = "/api/v2/oauth/token";
constexpr std::string_view kKeysPath = "/api/v2/tailnet/-/keys";

constexpr std::string_view kErrTwoLines =
    "%s must hold two lines, the OAuth client ID and its secret";
constexpr std::string_view kErrToken = "Tailscale OAuth token: %w";
constexpr std::string_view kErrNoToken = "Tailscale OAuth token: no token in the answer";
constexpr std::string_view kErrKey = "Tailscale API, creating a key: %w";
constexpr std::string_view kErrNoKey = "Tailscale API, creating a key: no key in the answer";
constexpr std::string_view kErrBaseURL =
    "Tailscale API base URL %q is neither https nor http to a loopback address";

bool DescriptionChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '_' || c == '-';
}

// "403 Forbidden": the code and its reason phrase.
std::string StatusLine(int status) {
  std::string line = std::to_string(status);
  if (std::string_view reason = http::ReasonPhrase(status); !reason.empty()) {
    line += " ";
    line += reason;
  }
  return line;
}

// The text of an answer's field: empty when it is missing or null.
base::Result<std::string> TextField(const nlohmann::ordered_json& answer, const char* key) {
  auto it = answer.find(key);
  if (it == answer.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Errorf("decode answer: %s is not a text", base::Quote(key));
  return it->get<std::string>();
}

// Sends the request and reads the answer of a 2xx reply (a JSON object; fields not asked for
// are ignored). Any other status fails with the status line and the API's message.
base::Result<nlohmann::ordered_json> Exchange(httpc::Client& http, httpc::Request req,
                                              std::stop_token stop) {
  // Filled by the body callback as well as from the reply, because a transfer that the callback
  // cuts short may return no reply to take the status from.
  int status = 0;
  std::string body;
  bool full = false;
  req.on_body = [&](const httpc::Response& head, std::string_view chunk) {
    status = head.status;
    // Cannot wrap around: the append below takes at most this many bytes, so the body never grows
    // past the limit. With 10 bytes of room and a chunk of 16, the first 10 are kept and the
    // transfer ends.
    size_t room = kMaxReplyBytes - body.size();
    body.append(chunk.substr(0, room));
    // The rest of a longer body is not read.
    full = body.size() >= kMaxReplyBytes;
    return !full;
  };
  auto reply = http.Do(req, stop);
  if (reply) {
    // An error from a transfer cut at the size limit is passed over, and what was kept is judged
    // below by its status. Any other failed transfer is returned as it is.
    status = reply->status;
  } else if (!full) {
    return reply.error();
  }
  if (status >= 200 && status <= 299) {
    auto answer = TRY(base::json::Parse(body));
    if (!answer.is_object()) return base::Error("decode answer: not a JSON object");
    return answer;
  }
  std::string line = StatusLine(status);
  // A failure's body need not be JSON. If it does not parse, or has no usable message, the status
  // line alone becomes the error.
  if (auto answer = base::json::Parse(body); answer && answer->is_object()) {
    if (auto message = TextField(*answer, "message"); message && !message->empty()) {
      return base::Errorf("%s: %s", line, *message);
    }
  }
  return base::Error(std::move(line));
}

}  // namespace

base::Result<std::string> CredentialPath() {
  std::string dir;
  // Only an absolute path counts; an empty or relative value is treated as if the variable were
  // unset.
  if (auto xdg = os::Getenv("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    dir = *xdg;
  } else {
    std::string home = TRY(os::UserHomeDir());
    if (home.empty()) return base::Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
    dir = home + "/.config";
  }
  return dir + std::string(kCredentialFile);
}

base::Result<Credential> LoadCredential() {
  std::string path = TRY(CredentialPath());
  auto text = os::ReadFile(path);
  if (!text) {
    // Just the missing file gets the sentinel, so a caller can tell "not set up" from a file that
    // exists but cannot be read.
    if (base::IsNotExist(text.error())) return ErrNoCredential;
    return text.error();
  }
  std::string_view content = *text;
  // Has to go before the lines are trimmed, or the three bytes could stay on the front of the ID.
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  std::vector<std::string> lines;
  for (const std::string& line : base::Split(content, "\n")) {
    // Trimming also takes the carriage return of a file with CRLF line ends, and leaves a blank
    // line empty so that it is not counted.
    std::string_view trimmed = base::TrimSpace(line);
    if (!trimmed.empty()) lines.emplace_back(trimmed);
  }
  if (lines.size() != 2) return base::Errorf(kErrTwoLines, path);
  return Credential{.ID = std::move(lines[0]), .Secret = std::move(lines[1])};
}

bool HaveCredential() {
  // Any error gives false, so an unreadable or malformed file looks the same here as a missing
  // one.
  return LoadCredential().has_value();
}

// Works byte by byte, and as the bytes of a non-ASCII character all fall outside the accepted set,
// such a character becomes one space. "Ann's laptop!!" gives "Ann s laptop": the apostrophe turns
// into a space, and the one left by the "!!" is trimmed off.
std::string CleanDescription(std::string_view description) {
  std::string out;
  bool in_run = false;
  for (char c : description) {
    if (DescriptionChar(c)) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += ' ';
      in_run = true;
    }
  }
  out = std::string(base::Trim(out, " "));
  // Only ASCII is left by now, so cutting at a byte cannot split a character. The cut may land
  // just after a space, hence the second trim.
  if (out.size() > kMaxDescription) {
    out.resize(kMaxDescription);
    out = std::string(base::TrimRight(out, " "));
  }
  return out;
}

base::Result<Client> NewClient(std::string_view base_url) {
  std::string url(base_url);
  CURLU* u = curl_url();
  char* scheme = nullptr;
  char* host = nullptr;
  // The && chain stops at the first failure, leaving the remaining pointers null. An address
  // without a scheme fails here too, as no flag lets curl assume one.
  bool parsed = u != nullptr && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  bool allowed = false;
  if (parsed) {
    std::string s = base::ToLowerASCII(scheme);
    // Copied into strings because curl owns the buffers, which are freed below whether or not the
    // address was accepted.
    std::string h = host;
    allowed = s == "https" ||
              (s == "http" && (http::IsLoopbackHost(h) || base::EqualFoldASCII(h, "localhost")));
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  if (!allowed) return base::Errorf(kErrBaseURL, url);
  while (url.ends_with("/")) url.pop_back();
  return Client(std::move(url));
}

Client::Client(std::string base_url)
    : base_url_(std::move(base_url)),
      http_(std::make_unique<httpc::Client>(httpc::ClientOptions{.timeout = kRequestLimit})) {}

base::Result<std::string> Client::token(const Credential& credential, std::stop_token stop) {
  httpc::Request req{.method = "POST",
                     .url = base_url_ + std::string(kTokenPath),
                     .body = "client_id=" + http::QueryEscape(credential.ID) +
                             "&client_secret=" + http::QueryEscape(credential.Secret)};
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  auto answer = Exchange(*http_, std::move(req), stop);
  if (!answer) return base::Errorf(kErrToken, answer.error());
  auto access = TextField(*answer, "access_token");
  if (!access) return base::Errorf(kErrToken, access.error());
  if (access->empty()) return base::Error(std::string(kErrNoToken));
  return std::move(*access);
}

base::Result<Key> Client::CreateKey(const Credential& credential, std::stop_token stop,
                                    const KeyOptions& options) {
  std::string access = TRY(token(credential, stop));
  nlohmann::ordered_json create = nlohmann::ordered_json::object();
  create["reusable"] = options.Reusable;
  create["ephemeral"] = options.Ephemeral;
  create["preauthorized"] = options.Preauthorized;
  create["tags"] = nlohmann::ordered_json::array({options.Tag});
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["capabilities"]["devices"]["create"] = std::move(create);
  // The cast drops fractions: 90.9 seconds is sent as 90.
  body["expirySeconds"] = std::chrono::duration_cast<std::chrono::seconds>(options.Expiry).count();
  // A description with nothing left after cleaning is omitted from the request instead of being
  // sent empty.
  if (std::string description = CleanDescription(options.Description); !description.empty()) {
    body["description"] = description;
  }
  httpc::Request req{
      .method = "POST", .url = base_url_ + std::string(kKeysPath), .body = base::json::Write(body)};
  req.header.Set("Authorization", "Bearer " + access);
  req.header.Set("Content-Type", "application/json");

  auto answer = Exchange(*http_, std::move(req), stop);
  if (!answer) return base::Errorf(kErrKey, answer.error());
  Key key;
  struct Field {
    const char* name;
    std::string* into;
  };
  std::string expires;
  // The three texts are read alike: a missing one stays empty, one of another type fails the call.
  // Of these only the key itself is required, which is checked last; without an expiry, Expires
  // keeps its default.
  for (const Field& f :
       {Field{"id", &key.ID}, Field{"key", &key.Key}, Field{"expires", &expires}}) {
    auto value = TextField(*answer, f.name);
    if (!value) return base::Errorf(kErrKey, value.error());
    *f.into = std::move(*value);
  }
  if (!expires.empty()) {
    auto at = base::ParseRFC3339(expires);
    if (!at) return base::Errorf(kErrKey, at.error());
    key.Expires = *at;
  }
  if (key.Key.empty()) return base::Error(std::string(kErrNoKey));
  return key;
}

}  // namespace palvero::tsapi
