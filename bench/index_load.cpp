// The figures of the store's in-memory indexes for `make bench`, each beside its baseline of
// the same run: search and catch-up over 10,000 and 50,000 notes (beside an SQLite full-text
// index of the same notes, reading every file once, and the full reading the indexes replace),
// a read on one workspace while another runs its largest search (beside the read alone), the
// inbox list after one new message in an inbox of 50,000, and the server's memory after three
// note listings of a 50,000-note workspace.
//
//   indexload run --bin DIR --rows FILE     adds its rows to FILE
//   (INDEXLOAD_ONLY=listing: the server's listing figures alone)
//
// The store figures are taken in this process on a store of its own; the listing figure from
// a real server. Every process it starts is stopped, also on Ctrl-C.

#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/time.h"
#include "base/ulid.h"
#include "bench/load_support.h"
#include "mcpsdk/client.h"
#include "os/file.h"
#include "store/scan_access.h"
#include "store/store.h"
#include "testing/raw_http.h"
#include "workspace/skeleton.h"

namespace palvero::bench {
namespace {

namespace fs = std::filesystem;
using mcpsdk::Json;

constexpr int kVocabulary = 2000;
constexpr int kWordsPerNote = 40;
constexpr char kAuthors[][8] = {"ana", "bo", "cy", "dee"};

std::string Word(int i) {
  return "w" + std::to_string(i) + (i % 7 == 0 ? "x" : "");
}

struct Note {
  std::string id;
  std::string author;
  std::string title;
  std::string body;
};

// Notes of 40 words each from a vocabulary of 2,000 (each word in about 2% of them) and one
// number of their own, written as the store writes them.
std::vector<Note> MakeNotes(int count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> word(0, kVocabulary - 1);
  base::UlidGenerator ids(seed);
  base::Time t = base::Time::Now();
  std::vector<Note> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    Note n;
    n.id = ids.New(t).String();
    n.author = kAuthors[i % 4];
    n.title = "note " + std::to_string(i);
    for (int w = 0; w < kWordsPerNote; ++w) n.body += Word(word(rng)) + (w % 10 == 9 ? "\n" : " ");
    n.body += "number " + std::to_string(100000 + i) + "\n";
    out.push_back(std::move(n));
  }
  return out;
}

bool WriteNotes(const std::string& root, const std::vector<Note>& notes) {
  fs::create_directories(root + "/notes");
  for (const Note& n : notes) {
    const std::string bytes = "---\nid: " + n.id + "\nkind: note\nauthor: " + n.author +
                              "\ncreated_at: \"2026-03-01T09:30:00Z\"\ntitle: " + n.title +
                              "\n---\n" + n.body;
    auto fd = os::OpenWrite(root + "/notes/" + n.id + ".md", 0644);
    if (!fd || !os::WriteAll(fd->get(), bytes)) return false;
  }
  return true;
}

double ReadAllFilesMs(const std::string& folder) {
  const auto begin = Clock::now();
  std::string buf(1 << 16, '\0');
  for (const auto& e : fs::directory_iterator(folder)) {
    auto fd = os::OpenRead(e.path());
    if (!fd) continue;
    while (os::ReadSome(fd->get(), buf.data(), buf.size()).value_or(0) > 0) {
    }
  }
  return MillisSince(begin);
}

// The same notes in an in-memory SQLite full-text index, and one query's time.
class FullText {
 public:
  explicit FullText(const std::vector<Note>& notes) {
    sqlite3_open(":memory:", &db_);
    sqlite3_exec(db_, "CREATE VIRTUAL TABLE t USING fts5(title, body)", nullptr, nullptr, nullptr);
    sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* put = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO t(title, body) VALUES (?, ?)", -1, &put, nullptr);
    for (const Note& n : notes) {
      sqlite3_bind_text(put, 1, n.title.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(put, 2, n.body.c_str(), -1, SQLITE_STATIC);
      sqlite3_step(put);
      sqlite3_reset(put);
    }
    sqlite3_finalize(put);
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_, "SELECT rowid, title FROM t WHERE t MATCH ? LIMIT 20", -1, &query_,
                       nullptr);
  }
  ~FullText() {
    sqlite3_finalize(query_);
    sqlite3_close(db_);
  }
  bool ok() const { return query_ != nullptr; }
  int Query(const std::string& q) {
    sqlite3_reset(query_);
    sqlite3_bind_text(query_, 1, q.c_str(), -1, SQLITE_TRANSIENT);
    int rows = 0;
    while (sqlite3_step(query_) == SQLITE_ROW) ++rows;
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* query_ = nullptr;
};

// Two words of the vocabulary, found together in a few dozen notes of 50,000.
std::string Query(int n) {
  return Word(3 + n % 97) + " " + Word(501 + (n * 7) % 89);
}

template <typename F>
Samples Time(int count, F&& call) {
  Samples s;
  for (int i = 0; i < count && !Interrupted(); ++i) {
    const auto t = Clock::now();
    call(i);
    s.Add(MillisSince(t));
  }
  return s;
}

// The highest resident size of a process since it started or its mark was cleared, in KiB.
int64_t PeakRssKiB(int pid) {
  auto status = os::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return -1;
  const size_t at = status->find("VmHWM:");
  if (at == std::string::npos) return -1;
  return std::strtoll(status->c_str() + at + 6, nullptr, 10);
}

// This process's resident memory in MiB.
double SelfRssMiB() {
  auto status = os::ReadFile("/proc/self/status");
  if (!status) return 0;
  const size_t at = status->find("VmRSS:");
  if (at == std::string::npos) return 0;
  return static_cast<double>(std::strtoll(status->c_str() + at + 6, nullptr, 10)) / 1024;
}

struct SizeFigures {
  double search = 0, search_scan = 0, fts = 0, rss_before = 0, rss_index = 0;
  double catch_up = 0, catch_up_plan = 0, catch_up_scan = 0, read_all = 0;
  bool ok = false;
};

SizeFigures MeasureSize(const std::string& data, const std::string& ws, int count) {
  SizeFigures f;
  const std::string root = data + "/workspaces/" + ws;
  if (!workspace::CreateWorkspaceSkeleton(data, ws)) return f;
  const std::vector<Note> notes = MakeNotes(count, static_cast<uint64_t>(count));
  if (!WriteNotes(root, notes)) return f;
  auto store = store::NewStore(data);
  if (!store) return f;
  store::Notes& n = (*store)->notes();

  Say("search over " + std::to_string(count) + " notes");
  f.rss_before = SelfRssMiB();
  (void)n.SearchSince(ws, "all", Query(0), "", "", 20);  // builds the index
  f.rss_index = SelfRssMiB();
  f.search =
      Time(40, [&](int i) { (void)n.SearchSince(ws, "all", Query(i), "", "", 20); }).Quantile(0.5);
  f.search_scan = Time(3, [&](int i) {
                    (void)store::ScanAccess::ScanSearch(**store, ws, "all", Query(i), "", "", 20);
                  }).Quantile(0.5);
  {
    FullText fts(notes);
    if (fts.ok()) f.fts = Time(40, [&](int i) { (void)fts.Query(Query(i)); }).Quantile(0.5);
  }

  Say("catch-up over " + std::to_string(count) + " notes");
  // A fresh reader each time: its batch is the first and every note is still pending.
  f.catch_up = Time(20, [&](int i) {
                 (void)n.CatchUpNotes(ws, "reader" + std::to_string(i), "", 10);
               }).Quantile(0.5);
  // The batch alone, without writing the mark: what the index costs.
  f.catch_up_plan = Time(20, [&](int i) {
                      (void)store::ScanAccess::PlanCatchUp(
                          **store, ws, "planner" + std::to_string(i), "", 10, false);
                    }).Quantile(0.5);
  f.catch_up_scan = Time(3, [&](int) {
                      (void)store::ScanAccess::PlanCatchUp(**store, ws, "reader", "", 10, true);
                    }).Quantile(0.5);
  f.read_all = ReadAllFilesMs(root + "/notes");
  f.ok = true;
  return f;
}

struct Contention {
  double alone = 0, beside = 0, alone99 = 0, beside99 = 0;
  int searches = 0;
  bool ok = false;
};

// A read of a small workspace alone, and while another thread searches the large one without
// pause: the reads must not wait for the searches.
Contention MeasureContention(const std::string& data, const std::string& large) {
  Contention c;
  const std::string small = "small";
  if (!workspace::CreateWorkspaceSkeleton(data, small)) return c;
  auto store = store::NewStore(data);
  if (!store) return c;
  store::Store& s = **store;
  if (!WriteNotes(data + "/workspaces/" + small, MakeNotes(1000, 1000))) return c;
  (void)s.notes().SearchSince(large, "all", Query(0), "", "", 20);
  auto read = [&](int i) { (void)s.notes().SearchSince(small, "all", Query(i), "", "", 20); };
  (void)Time(20, read);
  const Samples alone = Time(200, read);
  std::atomic<bool> stop{false};
  std::atomic<int> searches{0};
  std::thread searcher([&] {
    while (!stop.load()) {
      (void)s.notes().SearchSince(large, "all", "w", "", "", 50);  // every note holds a "w"
      ++searches;
    }
  });
  const Samples beside = Time(200, read);
  stop = true;
  searcher.join();
  c.alone = alone.Quantile(0.5);
  c.alone99 = alone.Quantile(0.99);
  c.beside = beside.Quantile(0.5);
  c.beside99 = beside.Quantile(0.99);
  c.searches = searches.load();
  c.ok = true;
  return c;
}

// The inbox list after one new message, in an inbox of 50,000, beside the list unchanged.
std::pair<double, double> MeasureInbox(const std::string& data) {
  const std::string ws = "inbox";
  if (!workspace::CreateWorkspaceSkeleton(data, ws)) return {0, 0};
  const std::string dir = data + "/workspaces/" + ws + "/inbox/reader";
  fs::create_directories(dir);
  base::UlidGenerator ids(7);
  for (int i = 0; i < 50000; ++i) {
    auto fd = os::OpenWrite(dir + "/" + ids.New(base::Time::Now()).String() + ".md", 0644);
    if (!fd || !os::WriteAll(fd->get(),
                             "---\nsender: ana\nrecipient: reader\nkind: info\n"
                             "priority: normal\n---\nmessage " +
                                 std::to_string(i) + "\n")) {
      return {0, 0};
    }
  }
  auto store = store::NewStore(data);
  if (!store) return {0, 0};
  store::Messages& m = (*store)->messages();
  (void)m.Inbox(ws, "reader");
  const double unchanged = Time(50, [&](int) { (void)m.Inbox(ws, "reader"); }).Quantile(0.5);
  const double changed =
      Time(20, [&](int i) {
        auto fd = os::OpenWrite(dir + "/" + ids.New(base::Time::Now()).String() + ".md", 0644);
        if (fd) (void)os::WriteAll(fd->get(), "---\n---\nnew " + std::to_string(i) + "\n");
        (void)m.Inbox(ws, "reader");
      }).Quantile(0.5);
  return {changed, unchanged};
}

// The server's resident memory after three note listings of a 50,000-note workspace, beside
// its memory before them.
struct Listing {
  double before_mib = 0, after_mib = 0, settled_mib = 0, call_ms = 0;
  // The same call with the reply's bytes read but not parsed: the server's own share.
  double raw_ms = 0, reply_mib = 0;
  // The highest resident size during one listing once the index is built, beside the size
  // just before it.
  double peak_mib = 0, peak_before_mib = 0;
  double snapshot_large = 0, snapshot_small = 0;
  double snapshot_before_mib = 0, snapshot_after_mib = 0;
  std::string note;
};

Listing MeasureListing(const std::string& bin, const std::string& data, const std::string& ws,
                       const std::string& tmp) {
  Listing out;
  Child server;
  const int port = StartServer(server, bin + "/palvero", data, tmp, tmp + "/listing.log");
  if (port == 0) {
    out.note = "server did not start; see " + tmp + "/listing.log";
    return out;
  }
  mcpsdk::ClientOptions o;
  o.client_info = {"palvero-indexload", "0.1.0"};
  o.endpoint = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  auto c = mcpsdk::Client::Connect(std::move(o));
  if (!c) {
    out.note = "connect: " + c.error().message();
    return out;
  }
  const Json meta = {{"com.palvero/workspace", ws}, {"com.palvero/agent", "reader"}};
  out.before_mib = static_cast<double>(server.RssKiB()) / 1024;
  Samples calls;
  for (int i = 0; i < 3 && !Interrupted(); ++i) {
    if (i == 1) {
      // The first listing built the index: the kernel's high-water mark starts again here.
      out.peak_before_mib = static_cast<double>(server.RssKiB()) / 1024;
      const std::string proc = "/proc/" + std::to_string(server.pid());
      if (auto dir = os::OpenDir(proc)) {
        if (auto f = os::OpenExistingWriteAt(dir->get(), "clear_refs", proc + "/clear_refs"))
          (void)os::WriteAll(f->get(), "5");
      }
    }
    const auto t = Clock::now();
    auto r = (*c)->CallTool("convoq_list_notes", Json::object(), meta);
    calls.Add(MillisSince(t));
    if (!r || r->is_error) {
      out.note = "list_notes failed";
      return out;
    }
    if (i == 1) out.peak_mib = static_cast<double>(PeakRssKiB(server.pid())) / 1024;
  }
  out.call_ms = calls.Quantile(0.5);
  {
    const std::string body =
        Json{{"jsonrpc", "2.0"},
             {"id", 9},
             {"method", "tools/call"},
             {"params",
              {{"name", "convoq_list_notes"}, {"arguments", Json::object()}, {"_meta", meta}}}}
            .dump();
    const std::string request =
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/json\r\nAccept: application/json, text/event-stream\r\n"
        "Mcp-Session-Id: " +
        (*c)->session_id() + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body;
    testing::RawConn raw(port);
    Samples s;
    for (int i = 0; i < 3 && !Interrupted(); ++i) {
      const auto t = Clock::now();
      if (!raw.Send(request)) break;
      testing::RawReply reply = raw.Read(false, std::chrono::seconds(60));
      if (!reply.ok || reply.status != 200) break;
      s.Add(MillisSince(t));
      out.reply_mib = static_cast<double>(reply.body.size()) / (1 << 20);
    }
    out.raw_ms = s.Quantile(0.5);
  }
  out.after_mib = static_cast<double>(server.RssKiB()) / 1024;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  out.settled_mib = static_cast<double>(server.RssKiB()) / 1024;

  // snapshot-id right after one new note, in the large workspace and in one of 100 notes.
  auto snapshot_after_change = [&](const std::string& space) {
    const Json m = {{"com.palvero/workspace", space}, {"com.palvero/agent", "writer"}};
    Conn conn(port);
    std::string body;
    Samples s;
    for (int i = 0; i < 8 && !Interrupted(); ++i) {
      auto r = (*c)->CallTool("convoq_add_note", {{"content", "change " + std::to_string(i)}}, m);
      if (!r || r->is_error) return -1.0;
      const auto t = Clock::now();
      if (!conn.Send("GET", "/api/v1/workspaces/" + space + "/snapshot-id", "", "") ||
          conn.Read(&body) != 200) {
        return -1.0;
      }
      if (i > 0) s.Add(MillisSince(t));
    }
    return s.Quantile(0.5);
  };
  // The server's memory before the large workspace's files are first kept for its snapshot,
  // and after.
  out.snapshot_before_mib = static_cast<double>(server.RssKiB()) / 1024;
  out.snapshot_large = snapshot_after_change(ws);
  out.snapshot_after_mib = static_cast<double>(server.RssKiB()) / 1024;
  out.snapshot_small = snapshot_after_change("n100");
  return out;
}

int Run(const std::string& bin, const std::string& rows_path) {
  InstallInterruptHandlers();
  auto tmp = os::MakeTempDir(fs::temp_directory_path().string() + "/palvero-indexload-");
  if (!tmp) {
    Say("temporary folder: " + tmp.error().message());
    return 1;
  }
  const std::string data = *tmp + "/data";
  std::vector<Row> rows;
  auto ms = [](std::string figure, double value, std::string base_name, double base,
               std::string target, std::string note = "") {
    return Row{.figure = std::move(figure),
               .value = value,
               .unit = "ms",
               .baseline_name = std::move(base_name),
               .baseline = base,
               .target = std::move(target),
               .note = std::move(note)};
  };
  // INDEXLOAD_ONLY=listing measures the server's listings alone, on notes written here.
  const char* only = std::getenv("INDEXLOAD_ONLY");
  const bool listing_only = only != nullptr && std::string_view(only) == "listing";
  if (listing_only && (!workspace::CreateWorkspaceSkeleton(data, "n50000") ||
                       !WriteNotes(data + "/workspaces/n50000", MakeNotes(50000, 50000)))) {
    Say("the workspace of 50,000 notes could not be made");
    return 1;
  }
  for (auto [count, label, limit] :
       {std::tuple{10000, "10,000", "below:5"}, std::tuple{50000, "50,000", "below:20"}}) {
    if (Interrupted() || listing_only) break;
    const std::string ws = "n" + std::to_string(count);
    SizeFigures f = MeasureSize(data, ws, count);
    if (!f.ok) {
      rows.push_back(Row{.figure = std::string("index over ") + label, .note = "setup failed"});
      continue;
    }
    const std::string over = std::string(" over ") + label + " notes p50";
    rows.push_back(ms("search_notes" + over, f.search, "SQLite FTS5 index", f.fts, limit));
    rows.push_back(ms("search_notes" + over + " (vs full reading)", f.search, "full reading",
                      f.search_scan, limit));
    rows.push_back(Row{.figure = std::string("index of ") + label + " notes in memory",
                       .value = f.rss_index - f.rss_before,
                       .unit = "MiB",
                       .note = "resident growth when the index is built"});
    rows.push_back(ms("catch_up_notes" + over, f.catch_up, "reading every file once", f.read_all,
                      limit, "mark written each call"));
    rows.push_back(ms("catch_up_notes batch alone" + over, f.catch_up_plan,
                      "reading every file once", f.read_all, limit, "no mark written"));
    rows.push_back(ms("catch_up_notes" + over + " (vs full reading)", f.catch_up, "full reading",
                      f.catch_up_scan, limit));
  }
  if (!Interrupted() && !listing_only) {
    Say("a read beside the largest search");
    Contention c = MeasureContention(data, "n50000");
    if (c.ok) {
      const std::string note = std::to_string(c.searches) + " searches of A meanwhile";
      rows.push_back(ms("read on B (1,000 notes) while A searches 50,000 p50", c.beside, "alone",
                        c.alone, "max:2", note));
      rows.push_back(ms("read on B (1,000 notes) while A searches 50,000 p99", c.beside99, "alone",
                        c.alone99, "max:2", note));
    }
  }
  if (!Interrupted() && !listing_only) {
    Say("inbox of 50,000");
    auto [changed, unchanged] = MeasureInbox(data);
    rows.push_back(
        ms("inbox of 50,000 after one new message p50", changed, "unchanged inbox", unchanged, ""));
  }
  if (!Interrupted()) {
    const std::vector<Note> few = MakeNotes(100, 100);
    if (!workspace::CreateWorkspaceSkeleton(data, "n100") ||
        !WriteNotes(data + "/workspaces/n100", few)) {
      Say("the workspace of 100 notes could not be made");
    }
  }
  if (!Interrupted()) {
    Say("three list_notes on 50,000 notes");
    Listing l = MeasureListing(bin, data, "n50000", *tmp);
    rows.push_back(
        Row{.figure = "server RSS after three list_notes on 50,000 notes",
            .value = l.after_mib,
            .unit = "MiB",
            .baseline_name = "before them",
            .baseline = l.before_mib,
            .note = l.note.empty()
                        ? "2 s later: " + std::to_string(static_cast<int>(l.settled_mib)) + " MiB"
                        : l.note});
    rows.push_back(Row{.figure = "server peak RSS during one list_notes on 50,000 notes",
                       .value = l.peak_mib,
                       .unit = "MiB",
                       .baseline_name = "just before it",
                       .baseline = l.peak_before_mib,
                       .note = l.note});
    rows.push_back(ms("list_notes on 50,000 notes p50", l.call_ms, "", 0, "", l.note));
    rows.push_back(ms("list_notes on 50,000 notes p50, reply read but not parsed", l.raw_ms, "", 0,
                      "", l.note.empty() ? std::to_string(l.reply_mib) + " MiB reply" : l.note));
    rows.push_back(ms("snapshot-id after one change, 50,000 notes p50", l.snapshot_large,
                      "at 100 notes", l.snapshot_small, "below:5", l.note));
    rows.push_back(Row{.figure = "server RSS after snapshot-ids of 50,000 notes",
                       .value = l.snapshot_after_mib,
                       .unit = "MiB",
                       .baseline_name = "before them",
                       .baseline = l.snapshot_before_mib,
                       .note = "the workspace's files kept for its snapshot"});
  }
  AppendRows(rows_path, rows);
  for (const Row& r : rows) {
    std::fprintf(stderr, "  %-60s %10.2f %-4s %s %.2f\n", r.figure.c_str(), r.value, r.unit.c_str(),
                 r.baseline_name.c_str(), r.baseline);
  }
  Say("removing the generated workspaces");
  std::error_code ec;
  fs::remove_all(*tmp, ec);
  return 0;
}

}  // namespace
}  // namespace palvero::bench

int main(int argc, char** argv) {
  return palvero::bench::DriverMain(argc, argv, "indexload", palvero::bench::Run);
}
