#pragma once

// Reading a "text/event-stream" body incrementally, as the HTML event-stream format gives it:
// lines end with CRLF, LF or CR; "field: value" lines build an event and a blank line ends it;
// lines starting with ":" are comments; several "data" lines join with line feeds.

#include <functional>
#include <string>
#include <string_view>

namespace palvero::mcpsdk {

struct SseEvent {
  std::string event = "message";  // the "event" field, "message" when none was given
  std::string data;
  std::string id;
};

class SseParser {
 public:
  using OnEvent = std::function<bool(const SseEvent&)>;
  // Feeds the next bytes; calls on_event for every event they complete, and stops (returning
  // false) as soon as on_event returns false.
  bool Feed(std::string_view bytes, const OnEvent& on_event);

 private:
  bool Line(std::string_view line, const OnEvent& on_event);

  std::string line_;
  bool skip_lf_ = false;  // the last byte was a CR, so a following LF belongs to it
  bool started_ = false;  // past the first line, which may open with a byte-order mark
  SseEvent event_;
  bool has_data_ = false;
};

}  // namespace palvero::mcpsdk
