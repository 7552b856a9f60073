#include "shim/message.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "base/json.h"

namespace palvero::shim {
namespace {

// A piece of the line: where it starts and how long it is.
struct Span {
  size_t at = 0;
  size_t size = 0;
  bool found = false;
};

struct Scanned {
  Span id, method, error, request_id;
  size_t end = 0;  // just past the object's closing brace
};

bool IsWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A strict reader of JSON syntax that remembers where the members the relay needs are. It
// never builds values, so a large result costs one pass over its bytes.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  std::optional<Scanned> Line() {
    Scanned out;
    SkipWhite();
    if (!Object([&](std::string_view key, Span value, char first) {
          if (key == "id") {
            out.id = value;
          } else if (key == "method") {
            if (first != '"' && first != 'n') return false;
            out.method = first == 'n' ? Span{} : value;
          } else if (key == "error") {
            out.error = value;
          } else if (key == "params") {
            if (first != '{' && first != 'n') return false;
          }
          return true;
        })) {
      return std::nullopt;
    }
    out.end = pos_;
    SkipWhite();
    if (pos_ != s_.size()) return std::nullopt;
    // "requestId" sits one level down; read "params" again on its own, which is cheap
    // because it was found valid already.
    if (params_.found) {
      Scanner inner(s_.substr(params_.at, params_.size));
      Span rid;
      if (!inner.Object([&](std::string_view key, Span value, char) {
            if (key == "requestId") rid = Span{params_.at + value.at, value.size, true};
            return true;
          })) {
        return std::nullopt;
      }
      out.request_id = rid;
    }
    return out;
  }

 private:
  // An object at the current position; `member` sees each key with its value's span and first
  // character, and refuses the line by returning false.
  template <class F>
  bool Object(F&& member) {
    if (!Take('{')) return false;
    SkipWhite();
    if (Take('}')) return true;
    for (;;) {
      SkipWhite();
      const size_t key_at = pos_;
      if (!String()) return false;
      std::string_view key = s_.substr(key_at + 1, pos_ - key_at - 2);
      std::string unescaped;
      if (key.find('\\') != std::string_view::npos) {
        // Names are rarely escaped, but "\u0069d" is still "id".
        auto decoded = nlohmann::json::parse(s_.substr(key_at, pos_ - key_at), nullptr, false);
        if (decoded.is_string()) unescaped = decoded.get<std::string>();
        key = unescaped;
      }
      SkipWhite();
      if (!Take(':')) return false;
      SkipWhite();
      const size_t value_at = pos_;
      if (pos_ >= s_.size()) return false;
      const char first = s_[pos_];
      if (!Value()) return false;
      const Span value{value_at, pos_ - value_at, true};
      if (key == "params") params_ = first == '{' ? value : Span{};
      if (!member(key, value, first)) return false;
      SkipWhite();
      if (Take(',')) continue;
      return Take('}');
    }
  }

  // Any value, nested to any depth without recursion.
  bool Value() {
    std::vector<char> open;  // the closing characters still owed
    for (;;) {
      SkipWhite();
      if (pos_ >= s_.size()) return false;
      const char c = s_[pos_];
      if (c == '{' || c == '[') {
        ++pos_;
        const char close = c == '{' ? '}' : ']';
        SkipWhite();
        if (!Take(close)) {
          open.push_back(close);
          if (close == '}' && !MemberKey()) return false;
          continue;
        }
      } else if (!Scalar()) {
        return false;
      }
      // After a value: a comma and the next one, or the end of containers.
      for (;;) {
        if (open.empty()) return true;
        SkipWhite();
        if (Take(',')) {
          if (open.back() == '}' && !MemberKey()) return false;
          break;
        }
        if (!Take(open.back())) return false;
        open.pop_back();
      }
    }
  }

  bool Scalar() {
    const char c = s_[pos_];
    if (c == '"') return String();
    if (c == '-' || IsDigit(c)) return Number();
    return Word("true") || Word("false") || Word("null");
  }

  // A member's key and its colon, inside an object being skipped.
  bool MemberKey() {
    SkipWhite();
    if (!String()) return false;
    SkipWhite();
    return Take(':');
  }

  bool String() {
    if (!Take('"')) return false;
    while (pos_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k) {
          if (pos_ >= s_.size() || !IsHex(s_[pos_])) return false;
          ++pos_;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }

  bool Number() {
    Take('-');
    if (Take('0')) {
    } else if (pos_ < s_.size() && IsDigit(s_[pos_])) {
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    } else {
      return false;
    }
    if (Take('.') && !Digits()) return false;
    if (Take('e') || Take('E')) {
      if (!Take('+')) Take('-');
      if (!Digits()) return false;
    }
    return true;
  }

  bool Digits() {
    const size_t from = pos_;
    while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    return pos_ > from;
  }

  bool Word(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  bool Take(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  void SkipWhite() {
    while (pos_ < s_.size() && IsWhite(s_[pos_])) ++pos_;
  }

  std::string_view s_;
  size_t pos_ = 0;
  Span params_;
};

std::string Text(std::string_view line, Span span) {
  return span.found ? std::string(line.substr(span.at, span.size)) : std::string();
}

}  // namespace

std::optional<Message> ParseMessage(std::string_view line) {
  auto scanned = Scanner(line).Line();
  if (!scanned) return std::nullopt;
  Message m;
  m.ID = Text(line, scanned->id);
  m.Error = Text(line, scanned->error);
  m.RequestID = Text(line, scanned->request_id);
  if (scanned->method.found) {
    const std::string_view raw = line.substr(scanned->method.at, scanned->method.size);
    m.Method = std::string(raw.substr(1, raw.size() - 2));
    if (raw.find('\\') != std::string_view::npos) {
      // The escapes need reading. A lone surrogate cannot be read; kept as written, such a
      // method names nothing we look for, and the line keeps its kind.
      auto decoded = nlohmann::json::parse(raw, nullptr, false);
      if (decoded.is_string()) m.Method = decoded.get<std::string>();
    }
  }
  return m;
}

base::Result<std::string> WithID(std::string_view line, std::string_view id) {
  auto scanned = Scanner(line).Line();
  if (!scanned) return base::Error("request is not a JSON object");
  if (!scanned->id.found) return base::Error("request has no id");
  std::string out;
  out.reserve(scanned->end + id.size() + 1);
  out.append(line.substr(0, scanned->id.at));
  out.append(id);
  const size_t after = scanned->id.at + scanned->id.size;
  out.append(line.substr(after, scanned->end - after));
  out.push_back('\n');
  return out;
}

std::string ErrorResponse(std::string_view id, std::string_view text) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out.append(id);
  out.append(",\"error\":{\"code\":-32603,\"message\":");
  out.append(base::json::QuoteString(text, false));
  out.append("}}\n");
  return out;
}

}  // namespace palvero::shim
