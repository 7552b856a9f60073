// Query and form decoding, replies and event streams: the parts of the server that need no
// networking library.

#include "base/strings.h"
#include "httpd/httpd.h"

namespace palvero::httpd {

// Query

Query Query::Parse(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = http::QueryUnescape(k);
    auto value = http::QueryUnescape(v);
    // A pair with a malformed escape is dropped; the rest of the query still counts.
    if (!key || !value) continue;
    auto it = q.values_.find(*key);
    if (it == q.values_.end())
      it = q.values_.emplace(std::move(*key), std::vector<std::string>{}).first;
    it->second.push_back(std::move(*value));
  }
  return q;
}

std::string Query::Get(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.empty()) return {};
  return it->second.front();
}

bool Query::Has(std::string_view key) const {
  return values_.find(key) != values_.end();
}

const std::vector<std::string>* Query::Values(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

Query ParseForm(const Request& req) {
  std::string type = req.header.Get("Content-Type");
  std::string_view media = base::TrimASCII(std::string_view(type).substr(0, type.find(';')));
  if (!base::EqualFoldASCII(media, "application/x-www-form-urlencoded")) return {};
  return Query::Parse(req.body);
}

// Replies

void Reply(const ExchangePtr& ex, int status, std::string_view content_type,
           std::string_view body) {
  if (!content_type.empty()) ex->header().Set("Content-Type", content_type);
  ex->WriteHeader(status);
  ex->Write(body);
  ex->Finish();
}

void ReplyOwned(const ExchangePtr& ex, int status, std::string_view content_type,
                std::string body) {
  if (!content_type.empty()) ex->header().Set("Content-Type", content_type);
  ex->WriteHeader(status);
  ex->WriteOwned(std::move(body));
  ex->Finish();
}

namespace {
constexpr std::string_view kEventStreamType = "text/event-stream";
}  // namespace

SseStream::SseStream(ExchangePtr ex) : ex_(std::move(ex)) {
  if (!ex_->header().Has("Content-Type")) ex_->header().Set("Content-Type", kEventStreamType);
}

void SseStream::Send(std::string_view event, std::string_view data) {
  std::string out;
  out.reserve(event.size() + data.size() + 16);
  if (!event.empty()) {
    // A line break inside the name would start a field of its own.
    out += "event: ";
    for (char c : event) out += (c == '\r' || c == '\n') ? ' ' : c;
    out += '\n';
  }
  // Every line of the data becomes its own "data:" field; CR LF, CR and LF all end a line.
  size_t start = 0;
  for (;;) {
    size_t end = data.find_first_of("\r\n", start);
    out += "data: ";
    out.append(data.substr(start, end == std::string_view::npos ? end : end - start));
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
    if (data[end] == '\r' && start < data.size() && data[start] == '\n') ++start;
  }
  out += '\n';
  ex_->Write(out);
  ex_->Flush();
}

void SseStream::Comment(std::string_view text) {
  std::string out = ": ";
  for (char c : text) out += (c == '\r' || c == '\n') ? ' ' : c;
  out += "\n\n";
  ex_->Write(out);
  ex_->Flush();
}

}  // namespace palvero::httpd
