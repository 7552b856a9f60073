#include <atomic>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "admin/handlers.h"
#include "base/strings.h"
#include "http/escape.h"
#include "store/store.h"

namespace palvero::admin {
namespace {

constexpr int kHistoryPage = 1000;

// The refresh kinds: events of these kinds make the open panes reload.
constexpr std::string_view kRefreshKinds[] = {"message",   "ack",  "note",    "rule",  "document",
                                              "memory",    "join", "leave",   "tasks", "activity",
                                              "listening", "file", "settings"};

bool RefreshKind(std::string_view kind) {
  for (std::string_view k : kRefreshKinds) {
    if (k == kind) return true;
  }
  return false;
}

// One open console stream. It holds no thread: the event feed's ready callback and the
// keep-alive timer post work onto the exchange, and every write happens under mu_.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(const AdminUI& ui, httpd::ExchangePtr ex, std::string ws)
      : ui_(ui), ex_(std::move(ex)), ws_(std::move(ws)) {}

  void Start(std::string_view resume) {
    http::Headers& h = ex_->header();
    h.Set("Content-Type", "text/event-stream");
    h.Set("Cache-Control", "no-cache");
    h.Set("X-Accel-Buffering", "no");
    // Taken before the replay, so nothing falls between replay and live delivery.
    sub_ = ui_.store().events().SubscribeEvents(ws_);
    int64_t after = 0;
    std::string out;
    if (base::ParseInt(resume, after) && after >= 1) {
      if (auto replay = ui_.store().events().EventsAfter(ws_, after)) {
        for (const store::Event& e : *replay) {
          out += Render(e, false);
          last_replayed_ = e.ID;
        }
      }
    }
    ex_->WriteHeader(200);
    if (!out.empty()) ex_->Write(out);
    ex_->Flush();
    ex_->Defer();
    std::weak_ptr<Stream> weak = weak_from_this();
    sub_.queue->SetOnReady([weak] {
      if (auto self = weak.lock()) self->Schedule();
    });
    on_stop_.emplace(ex_->stop_token(), [weak] {
      if (auto self = weak.lock()) self->End();
    });
    ScheduleKeepAlive();
    Schedule();  // events that came before the callback was set
  }

 private:
  std::string Render(const store::Event& e, bool refresh) const {
    html::Builder b;
    RenderEvent(b, ws_, {e, true}, ui_.markdown());
    std::string out = writeSSE("event", std::to_string(e.ID), b.str());
    if (refresh) out += writeSSE("refresh", "", e.Kind);
    return out;
  }

  void Schedule() {
    if (scheduled_.exchange(true)) return;
    auto self = shared_from_this();
    ex_->After(std::chrono::milliseconds(0), [self] {
      self->scheduled_ = false;
      self->Drain();
    });
  }

  void Drain() {
    std::lock_guard lock(mu_);
    if (done_) return;
    std::string out;
    while (std::optional<store::Event> e = sub_.queue->TryPop()) {
      if (e->ID <= last_replayed_) continue;
      out += Render(*e, RefreshKind(e->Kind));
    }
    if (out.empty()) return;
    ex_->Write(out);
    ex_->Flush();
  }

  void ScheduleKeepAlive() {
    auto self = shared_from_this();
    ex_->After(ui_.options().KeepAlive, [self] {
      {
        std::lock_guard lock(self->mu_);
        if (self->done_) return;
        self->ex_->Write(": keep-alive\n\n");
        self->ex_->Flush();
      }
      self->ScheduleKeepAlive();
    });
  }

  void End() {
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      done_ = true;
    }
    sub_.queue->SetOnReady({});
    sub_.unsubscribe();
    ex_->Finish();
  }

  const AdminUI& ui_;
  httpd::ExchangePtr ex_;
  std::string ws_;
  store::EventSubscription sub_;
  int64_t last_replayed_ = 0;
  std::mutex mu_;  // guards done_ and every write
  bool done_ = false;
  std::atomic<bool> scheduled_{false};
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

}  // namespace

std::string writeSSE(std::string_view name, std::string_view id, std::string_view data) {
  std::string out = "event: ";
  out.append(name);
  out += '\n';
  if (!id.empty()) {
    out += "id: ";
    out.append(id);
    out += '\n';
  }
  // CR, LF and CR LF each end a line of the stream: every one of them starts a new data line,
  // so a bare CR in an event's text cannot end the frame early or start a field.
  size_t start = 0;
  for (;;) {
    size_t end = data.find_first_of("\r\n", start);
    out += "data: ";
    out.append(
        data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
    if (data[end] == '\r' && start < data.size() && data[start] == '\n') ++start;
  }
  out += '\n';
  return out;
}

int64_t latestEventID(store::Store& store, std::string_view workspace) {
  auto newest = store.events().EventsBefore(workspace, 0, {}, 1);
  if (!newest || newest->empty()) return 0;
  return newest->front().ID;
}

void eventPage(Ctx& c, html::Builder& b, int64_t before) {
  store::EventFilter filter{c.query.Get("kind"), c.query.Get("agent"), c.query.Get("q")};
  auto list = c.store.events().EventsBefore(c.ws, before, filter, kHistoryPage);
  if (!list) return fail(b, list.error());
  EventsPageData d{c.ws, std::move(*list), ""};
  if (d.Events.size() == static_cast<size_t>(kHistoryPage)) {
    d.More = WorkspaceURL(c.ws, "events/older?") + "agent=" + http::QueryEscape(filter.Agent) +
             "&before=" + std::to_string(d.Events.back().ID) +
             "&kind=" + http::QueryEscape(filter.Kind) + "&q=" + http::QueryEscape(filter.Query);
  }
  RenderEventPage(b, d, c.ui.markdown());
}

void events(Ctx& c) {
  std::string resume = c.ex->request().header.Get("Last-Event-ID");
  if (resume.empty()) resume = c.query.Get("after");
  auto stream = std::make_shared<Stream>(c.ui, c.ex, c.ws);
  stream->Start(resume);
}

}  // namespace palvero::admin
