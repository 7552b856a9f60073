// Conditional and ranged serving of one open file, written against the Exchange interface only.

#include <random>

#include "base/format.h"
#include "base/strings.h"
#include "http/date.h"
#include "httpd/httpd.h"
#include "httpd/serve_content_internal.h"
#include "os/file.h"

namespace palvero::httpd {
namespace {

using Clock = std::chrono::system_clock;
using Seconds = std::chrono::time_point<Clock, std::chrono::seconds>;

constexpr std::string_view kDefaultContentType = "application/octet-stream";

bool IsSpace(char c) {
  return c == ' ' || c == '\t';
}

// One entity tag of a list: its opaque part (quotes included) and whether it is weak.
struct Tag {
  std::string_view opaque;
  bool weak = false;
};

Tag SplitTag(std::string_view tag) {
  Tag t;
  if (tag.starts_with("W/")) {
    t.weak = true;
    tag.remove_prefix(2);
  }
  t.opaque = tag;
  return t;
}

// Walks a comma-separated list of entity tags ("*" included). Returns false on malformed
// input, in which case the field counts as matching nothing.
template <class Fn>
bool ForEachTag(std::string_view list, Fn fn) {
  for (;;) {
    while (!list.empty() && (IsSpace(list.front()) || list.front() == ',')) list.remove_prefix(1);
    if (list.empty()) return true;
    if (list.front() == '*') {
      if (fn(std::string_view("*"))) return true;
      list.remove_prefix(1);
      continue;
    }
    size_t start = list.starts_with("W/") ? 2 : 0;
    if (list.size() <= start || list[start] != '"') return false;
    size_t end = list.find('"', start + 1);
    if (end == std::string_view::npos) return false;
    if (fn(list.substr(0, end + 1))) return true;
    list.remove_prefix(end + 1);
  }
}

bool MatchStrong(std::string_view list, std::string_view etag) {
  Tag cur = SplitTag(etag);
  bool found = false;
  ForEachTag(list, [&](std::string_view t) {
    if (t == "*") {
      found = true;
    } else if (!cur.opaque.empty() && !cur.weak) {
      Tag other = SplitTag(t);
      found = !other.weak && other.opaque == cur.opaque;
    }
    return found;
  });
  return found;
}

bool MatchWeak(std::string_view list, std::string_view etag) {
  Tag cur = SplitTag(etag);
  bool found = false;
  ForEachTag(list, [&](std::string_view t) {
    if (t == "*") {
      found = true;
    } else if (!cur.opaque.empty()) {
      found = SplitTag(t).opaque == cur.opaque;
    }
    return found;
  });
  return found;
}

std::string JoinValues(const http::Headers& h, std::string_view name) {
  std::string out;
  for (const auto& v : h.Values(name)) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

std::optional<Seconds> HeaderDate(const http::Headers& h, std::string_view name) {
  std::string v = h.Get(name);
  if (v.empty()) return std::nullopt;
  auto t = http::ParseHTTPDate(base::TrimASCII(v));
  if (!t) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(*t);
}

enum class Verdict { kServe, kNotModified, kPreconditionFailed };

// The preconditions in the order RFC 9110 evaluates them.
Verdict CheckPreconditions(const Request& req, std::string_view etag,
                           const std::optional<Seconds>& modified) {
  bool get_or_head = req.method == "GET" || req.method == "HEAD";
  if (req.header.Has("If-Match")) {
    if (!MatchStrong(JoinValues(req.header, "If-Match"), etag)) {
      return Verdict::kPreconditionFailed;
    }
  } else if (auto since = HeaderDate(req.header, "If-Unmodified-Since"); since && modified) {
    if (*modified > *since) return Verdict::kPreconditionFailed;
  }
  if (req.header.Has("If-None-Match")) {
    if (MatchWeak(JoinValues(req.header, "If-None-Match"), etag)) {
      return get_or_head ? Verdict::kNotModified : Verdict::kPreconditionFailed;
    }
  } else if (get_or_head) {
    if (auto since = HeaderDate(req.header, "If-Modified-Since"); since && modified) {
      if (*modified <= *since) return Verdict::kNotModified;
    }
  }
  return Verdict::kServe;
}

// Whether a Range may be honoured: no If-Range, or one that still names this content.
bool IfRangeHolds(const Request& req, std::string_view etag,
                  const std::optional<Seconds>& modified) {
  std::string value(base::TrimASCII(req.header.Get("If-Range")));
  if (value.empty()) return true;
  if (value.front() == '"' || value.starts_with("W/")) {
    // Only a strong comparison can keep the pieces of one download together.
    Tag want = SplitTag(value);
    Tag cur = SplitTag(etag);
    return !want.weak && !cur.weak && !cur.opaque.empty() && want.opaque == cur.opaque;
  }
  auto date = http::ParseHTTPDate(value);
  return date && modified && *modified == std::chrono::floor<std::chrono::seconds>(*date);
}

// Reads decimal digits; values beyond 64 bits saturate (they lie past any file anyway).
bool ParseCount(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
  }
  out = v;
  return true;
}

std::string RandomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 30; ++i) out += kHex[rd() & 15];
  return out;
}

}  // namespace

RangeResult ParseRange(std::string_view header, uint64_t size, std::vector<ByteRange>& out) {
  out.clear();
  std::string_view spec = base::TrimASCII(header);
  size_t eq = spec.find('=');
  if (eq == std::string_view::npos) return RangeResult::kIgnore;
  std::string_view unit = spec.substr(0, eq);
  if (unit.size() != 5) return RangeResult::kIgnore;
  for (size_t i = 0; i < 5; ++i) {
    if ((unit[i] | 0x20) != "bytes"[i]) return RangeResult::kIgnore;
  }
  std::string_view list = spec.substr(eq + 1);
  size_t count = 0;
  uint64_t total = 0;
  while (!list.empty() || count == 0) {
    size_t comma = list.find(',');
    std::string_view item = base::TrimASCII(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) {
      if (list.empty() && count == 0) return RangeResult::kIgnore;
      continue;
    }
    if (++count > kMaxRanges) return RangeResult::kIgnore;
    size_t dash = item.find('-');
    if (dash == std::string_view::npos) return RangeResult::kIgnore;
    std::string_view first_text = base::TrimASCII(item.substr(0, dash));
    std::string_view last_text = base::TrimASCII(item.substr(dash + 1));
    ByteRange r;
    if (first_text.empty()) {
      // The last n bytes.
      uint64_t n = 0;
      if (!ParseCount(last_text, n)) return RangeResult::kIgnore;
      if (n == 0 || size == 0) continue;  // selects nothing
      r.start = n >= size ? 0 : size - n;
      r.length = size - r.start;
    } else {
      uint64_t first = 0;
      if (!ParseCount(first_text, first)) return RangeResult::kIgnore;
      uint64_t last = UINT64_MAX;
      if (!last_text.empty()) {
        if (!ParseCount(last_text, last) || last < first) return RangeResult::kIgnore;
      }
      if (first >= size) continue;  // starts past the end
      r.start = first;
      r.length = std::min(last, size - 1) - first + 1;
    }
    total += r.length;
    out.push_back(r);
  }
  if (out.empty()) return RangeResult::kUnsatisfiable;
  // Overlapping pieces that ask for more than the whole file are answered with the file.
  if (total > size) {
    out.clear();
    return RangeResult::kIgnore;
  }
  return RangeResult::kRanges;
}

void ServeContent(const ExchangePtr& ex, int fd, const FileInfo& info) {
  // Closed here on every way out but the ones that hand it to the exchange.
  os::UniqueFd file(fd);
  const Request& req = ex->request();
  http::Headers& h = ex->header();
  std::optional<Seconds> modified;
  if (info.modified) modified = std::chrono::floor<std::chrono::seconds>(*info.modified);

  if (!info.etag.empty()) h.Set("ETag", info.etag);
  if (modified) h.Set("Last-Modified", http::FormatHTTPDate(*modified));

  switch (CheckPreconditions(req, info.etag, modified)) {
    case Verdict::kNotModified:
      h.Del("Content-Type");
      h.Del("Content-Length");
      h.Del("Content-Encoding");
      if (h.Has("ETag")) h.Del("Last-Modified");
      ex->WriteHeader(304);
      ex->Finish();
      return;
    case Verdict::kPreconditionFailed:
      h.Del("Content-Type");
      h.Set("Content-Length", "0");
      ex->WriteHeader(412);
      ex->Finish();
      return;
    case Verdict::kServe:
      break;
  }

  if (!info.content_type.empty()) {
    h.Set("Content-Type", info.content_type);
  } else if (!h.Has("Content-Type")) {
    h.Set("Content-Type", kDefaultContentType);
  }
  h.Set("Accept-Ranges", "bytes");
  const bool head = req.method == "HEAD";
  const uint64_t size = info.size;

  std::vector<ByteRange> ranges;
  RangeResult rr = RangeResult::kIgnore;
  std::string range = req.header.Get("Range");
  if (!range.empty() && (head || req.method == "GET") && IfRangeHolds(req, info.etag, modified)) {
    rr = ParseRange(range, size, ranges);
  }

  if (rr == RangeResult::kUnsatisfiable) {
    h.Del("Content-Type");
    h.Set("Content-Range", base::Sprintf("bytes */%d", size));
    h.Set("Content-Length", "0");
    ex->WriteHeader(416);
    ex->Finish();
    return;
  }

  if (rr == RangeResult::kRanges && ranges.size() == 1) {
    const ByteRange& r = ranges.front();
    h.Set("Content-Range", base::Sprintf("bytes %d-%d/%d", r.start, r.start + r.length - 1, size));
    h.Set("Content-Length", base::Sprintf("%d", r.length));
    ex->WriteHeader(206);
    if (!head) ex->WriteFile(file.Release(), r.start, r.length);
    ex->Finish();
    return;
  }

  if (rr == RangeResult::kRanges) {
    std::string type = h.Get("Content-Type");
    std::string boundary = RandomBoundary();
    std::vector<std::string> heads;
    uint64_t length = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      const ByteRange& r = ranges[i];
      heads.push_back(base::Sprintf(
          "%s--%s\r\nContent-Type: %s\r\nContent-Range: bytes %d-%d/%d\r\n\r\n",
          i == 0 ? "" : "\r\n", boundary, type, r.start, r.start + r.length - 1, size));
      length += heads.back().size() + r.length;
    }
    std::string tail = base::Sprintf("\r\n--%s--\r\n", boundary);
    length += tail.size();
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    h.Set("Content-Length", base::Sprintf("%d", length));
    ex->WriteHeader(206);
    if (!head) {
      // One descriptor for every range; the exchange closes it once.
      const int shared = file.Release();
      for (size_t i = 0; i < ranges.size(); ++i) {
        ex->Write(heads[i]);
        ex->WriteFile(shared, ranges[i].start, ranges[i].length);
      }
      ex->Write(tail);
    }
    ex->Finish();
    return;
  }

  h.Set("Content-Length", base::Sprintf("%d", size));
  ex->WriteHeader(200);
  if (!head && size > 0) ex->WriteFile(file.Release(), 0, size);
  ex->Finish();
}

}  // namespace palvero::httpd
