// Feeds arbitrary bytes to the readers of outside input: the JSON-RPC message reader, a
// record's argument decoding and the event-stream reader. A message that is read must write
// back to a message that reads the same; nothing may crash.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mcpsdk/jsonrpc.h"
#include "mcpsdk/schema.h"
#include "mcpsdk/sse.h"

namespace mcp = palvero::mcpsdk;

namespace {

struct Item {
  std::string title;
  int64_t rank = 0;
};
struct Args {
  std::string query;
  int32_t limit = 0;
  bool flag = false;
  std::vector<std::string> tags;
  std::vector<Item> items;
};

const mcp::Record<Args>& ArgsRecord() {
  static const auto* item = &(*new mcp::Record<Item>())
                                 .Field("title", &Item::title, "")
                                 .Field("rank", &Item::rank, "", mcp::kOptional);
  static const auto* r = &(*new mcp::Record<Args>())
                              .Field("query", &Args::query, "")
                              .Field("limit", &Args::limit, "", mcp::kOptional)
                              .Field("flag", &Args::flag, "", mcp::kOptional)
                              .Field("tags", &Args::tags, "", mcp::kOptional)
                              .Field("items", &Args::items, *item, "", mcp::kOptional);
  return *r;
}

std::string Encode(const mcp::Message& m) {
  switch (m.kind) {
    case mcp::Message::Kind::kRequest:
      return mcp::EncodeRequest(m.id, m.method, m.params);
    case mcp::Message::Kind::kNotification:
      return mcp::EncodeNotification(m.method, m.params);
    case mcp::Message::Kind::kResult:
      return mcp::EncodeResult(m.id, m.result);
    case mcp::Message::Kind::kError:
      return mcp::EncodeError(m.id, m.error);
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto m = mcp::ParseMessage(input)) {
    std::string once = Encode(*m);
    auto back = mcp::ParseMessage(once);
    if (!back || back->kind != m->kind || Encode(*back) != once) abort();
    // Parameters of a request go through a record, as a tool's arguments would.
    if (m->params.is_object()) {
      if (auto args = ArgsRecord().Decode(m->params)) {
        auto again = ArgsRecord().Decode(ArgsRecord().Encode(*args));
        if (!again) abort();
      }
    }
  }

  mcp::SseParser sse;
  size_t half = size / 2;
  auto on_event = [](const mcp::SseEvent& ev) { return ev.data.size() < (1u << 30); };
  sse.Feed(input.substr(0, half), on_event);
  sse.Feed(input.substr(half), on_event);
  return 0;
}
