#include "mcpsdk/sse.h"

namespace palvero::mcpsdk {

bool SseParser::Feed(std::string_view bytes, const OnEvent& on_event) {
  for (char c : bytes) {
    if (skip_lf_) {
      skip_lf_ = false;
      if (c == '\n') continue;
    }
    if (c == '\r' || c == '\n') {
      skip_lf_ = c == '\r';
      std::string line = std::move(line_);
      line_.clear();
      if (!Line(line, on_event)) return false;
      continue;
    }
    line_.push_back(c);
  }
  return true;
}

bool SseParser::Line(std::string_view line, const OnEvent& on_event) {
  if (!started_) {
    started_ = true;
    if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  }
  if (line.empty()) {
    bool keep_going = true;
    if (has_data_) keep_going = on_event(event_);
    std::string id = std::move(event_.id);  // the last event id carries over
    event_ = SseEvent();
    event_.id = std::move(id);
    has_data_ = false;
    return keep_going;
  }
  if (line.front() == ':') return true;
  std::string_view field = line;
  std::string_view value;
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "data") {
    if (has_data_) event_.data.push_back('\n');
    event_.data.append(value);
    has_data_ = true;
  } else if (field == "event") {
    event_.event = value.empty() ? "message" : std::string(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) event_.id = std::string(value);
  }
  return true;
}

}  // namespace palvero::mcpsdk
