#include "logging/logging.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "base/path.h"
#include "base/time.h"
#include "base/utf8.h"
#include "logging/line.h"
#include "logging/testing.h"
#include "os/file.h"
#include "os/process.h"
#include "os/terminal.h"

namespace palvero::logging {

namespace {

constexpr std::string_view kErrNoLogPath = "file logging is enabled but no log path was provided";
constexpr std::string_view kErrUnknownLevel = "unknown log level %q";
constexpr std::string_view kStdlibRecord = "stdlib log message=%s";

enum class SinkMode { kOff = 0, kActive = 1, kDeferred = 2, kDiscard = 3 };

constexpr int kNoThreshold = -1;

// The settings a logger formats its lines with.
struct Options {
  std::string time_format;
  bool show_caller = true;
  std::string component;
  ColorProfile color = ColorProfile::kNone;
};

// Errors pass every threshold, fatal and error included; the others pass thresholds at or
// above them.
bool Passes(Level threshold, Level s) {
  return s == LevelError || threshold >= s;
}

// One record, formatted once and written by every logger that passes it.
struct Record {
  Level severity;
  std::string message;
  std::vector<Field> fields;  // the record's own pairs, after "pid"
  std::source_location where;
  base::Time when;  // one time for every logger that writes the record
};

std::string RenderLine(const Options& opts, const Record& r) {
  std::string time = base::FormatLayout(r.when, opts.time_format);
  std::string caller;
  if (opts.show_caller) caller = CallerText(r.where.file_name(), r.where.line());
  std::vector<Field> fields;
  fields.reserve(r.fields.size() + 1);
  fields.emplace_back("pid", std::to_string(os::ProcessID()));
  fields.insert(fields.end(), r.fields.begin(), r.fields.end());
  Line line{time, r.severity, caller, opts.component, r.message, fields};
  return FormatLine(line, opts.color);
}

// Appends one line and closes the file again, so that no handle stays open between records.
// Failures drop the line: logging never fails its caller.
void AppendLine(const std::string& path, std::string_view line) {
  if (path.empty()) return;
  auto fd = os::OpenAppend(path, 0600);
  if (!fd && base::IsNotExist(fd.error())) {
    if (!os::MkdirAll(base::DirName(path), 0700)) return;
    fd = os::OpenAppend(path, 0600);
  }
  if (!fd) return;
  (void)os::WriteAll(fd->get(), line);
}

struct Sink {
  std::mutex mu;
  SinkMode mode = SinkMode::kOff;
  std::string dir;
  std::string path;
  std::string fallback;
  std::string override_path;
  std::vector<std::string> pending;

  std::string ResolveLocked(const std::string& name) const {
    if (!override_path.empty()) return override_path;
    if (name.empty() || base::IsAbsPath(name)) return name;
    return base::JoinPath(dir, name);
  }
  void FlushPendingLocked(const std::string& to) {
    for (const auto& line : pending) AppendLine(to, line);
    pending.clear();
  }
};

enum class Target { kConsole, kSink };

struct Logger {
  std::mutex mu;
  Options opts;
  Level threshold = LevelInfo;
  Target target = Target::kConsole;
  int fd = 2;
};

struct State {
  std::mutex init_mu;
  bool initialized = false;
  std::optional<base::Error> init_err;
  std::mutex loggers_mu;  // guards the two pointers and file_options
  std::shared_ptr<Logger> console;
  std::shared_ptr<Logger> file;
  Options file_options;
  std::atomic<Level> current_level{LevelInfo};
  // The most permissive threshold of the loggers Init set up; kNoThreshold before Init. A
  // record no logger passes is not made: its formatting and the local time zone it reads
  // would cost a short process (a hook) more than the work it logs.
  std::atomic<int> widest_threshold{kNoThreshold};
  Sink sink;
  int console_fd = 2;
  std::atomic<bool> stdlib_redirected{false};
  std::mutex stdlib_mu;
  std::string stdlib_buf;
};

State& S() {
  static State* state = new State();  // never destroyed: records may come from exit handlers
  return *state;
}

std::optional<std::string> ProcessEnv(const std::string& name) {
  return os::Getenv(name);
}

void Write(Logger& logger, const Record& r) {
  if (!Passes(logger.threshold, r.severity)) return;
  std::lock_guard<std::mutex> lock(logger.mu);
  std::string line = RenderLine(logger.opts, r);
  if (logger.target == Target::kConsole) {
    (void)os::WriteAll(logger.fd, line);
    return;
  }
  Sink& sink = S().sink;
  std::lock_guard<std::mutex> sink_lock(sink.mu);
  switch (sink.mode) {
    case SinkMode::kActive:
      AppendLine(sink.path, line);
      break;
    case SinkMode::kDeferred:
      sink.pending.push_back(std::move(line));
      break;
    case SinkMode::kOff:
    case SinkMode::kDiscard:
      break;
  }
}

Record MakeRecord(Level s, std::string prefix, const Msg& m, std::span<const base::FmtArg> args) {
  Record r{s, {}, {}, m.where, base::Time::Now().Local()};
  std::string text;
  if (args.empty()) {
    text = std::string(m.text);
  } else if (base::HasFormatVerb(m.text)) {
    text = base::VFormat(m.text, args);
  } else {
    text = std::string(m.text);
    for (size_t i = 0; i < args.size(); i += 2) {
      std::string key = base::VFormat("%v", args.subspan(i, 1));
      std::string value = i + 1 < args.size() ? base::VFormat("%v", args.subspan(i + 1, 1)) : "";
      r.fields.emplace_back(std::move(key), std::move(value));
    }
  }
  r.message = prefix.empty() ? std::move(text) : prefix + " " + text;
  return r;
}

void Emit(const Record& r) {
  State& st = S();
  std::shared_ptr<Logger> console, file;
  {
    std::lock_guard<std::mutex> lock(st.loggers_mu);
    console = st.console;
    file = st.file;
  }
  if (!console) {
    (void)Init(nullptr);
    std::lock_guard<std::mutex> lock(st.loggers_mu);
    console = st.console;
    file = st.file;
  }
  if (file) Write(*file, r);
  if (console) Write(*console, r);
}

}  // namespace

LogConfig DefaultLogConfig() {
  return LogConfig{};
}

base::Result<> Init(const LogConfig* config) {
  State& st = S();
  std::lock_guard<std::mutex> init_lock(st.init_mu);
  if (st.initialized) {
    if (st.init_err) return *st.init_err;
    return base::Ok();
  }
  st.initialized = true;
  LogConfig cfg = config ? *config : DefaultLogConfig();
  bool file_on = cfg.FileEnabled;
  if (file_on && base::TrimSpace(cfg.FilePath).empty() && base::TrimSpace(cfg.FileDir).empty()) {
    st.init_err = base::Error(std::string(kErrNoLogPath));
    file_on = false;
  }

  auto console = std::make_shared<Logger>();
  console->opts = {cfg.TimeFormat, cfg.ShowCaller, cfg.Component,
                   DecideColor(ProcessEnv, os::Isatty(st.console_fd))};
  console->threshold = cfg.ConsoleLevel < 0 ? cfg.Level : cfg.ConsoleLevel;
  const int console_threshold = console->threshold;
  int file_threshold = kNoThreshold;
  console->target = Target::kConsole;
  console->fd = st.console_fd;

  std::shared_ptr<Logger> file;
  Options file_options = console->opts;
  if (file_on) {
    {
      std::lock_guard<std::mutex> lock(st.sink.mu);
      st.sink.dir = cfg.FileDir.empty() ? base::DirName(cfg.FilePath) : cfg.FileDir;
      st.sink.path = st.sink.override_path.empty() ? cfg.FilePath : st.sink.override_path;
      st.sink.mode = SinkMode::kActive;
    }
    file = std::make_shared<Logger>();
    file_options.color = DecideColor(ProcessEnv, false);
    file->opts = file_options;
    file->threshold = cfg.Level;
    file->target = Target::kSink;
    file_threshold = file->threshold;
  }
  {
    std::lock_guard<std::mutex> lock(st.loggers_mu);
    st.console = std::move(console);
    st.file = std::move(file);
    st.file_options = file_options;
  }
  st.current_level = cfg.Level;
  st.widest_threshold = std::max(console_threshold, file_threshold);
  if (st.init_err) return *st.init_err;
  return base::Ok();
}

base::Result<Level> ParseLevel(std::string_view text) {
  std::string t(base::TrimSpace(text));
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (t == "fatal") return LevelFatal;
  if (t == "error") return LevelError;
  if (t == "warn" || t == "warning") return LevelWarn;
  if (t == "info" || t.empty()) return LevelInfo;
  if (t == "debug") return LevelDebug;
  if (t == "trace") return LevelTrace;
  return base::Errorf(kErrUnknownLevel, text);
}

std::string LevelName(Level level) {
  switch (level) {
    case LevelFatal:
      return "fatal";
    case LevelError:
      return "error";
    case LevelWarn:
      return "warn";
    case LevelInfo:
      return "info";
    case LevelDebug:
      return "debug";
    case LevelTrace:
      return "trace";
  }
  return "unknown";
}

Level GetLevel() {
  return S().current_level.load();
}

namespace {

// False when logging is set up and none of its loggers would write a record of severity s.
bool AnyLoggerPasses(Level s) {
  const int widest = S().widest_threshold.load(std::memory_order_relaxed);
  return widest == kNoThreshold || Passes(static_cast<Level>(widest), s);
}

}  // namespace

void LogMsg(Level severity, const Msg& msg, std::span<const base::FmtArg> args) {
  if (!AnyLoggerPasses(severity)) return;
  Emit(MakeRecord(severity, {}, msg, args));
}

void LogMsgWithPrefix(std::string_view prefix, const Msg& msg, std::span<const base::FmtArg> args) {
  if (!AnyLoggerPasses(LevelDebug)) return;
  Emit(MakeRecord(LevelDebug, std::string(prefix), msg, args));
}

void RedirectStdlibLog() {
  S().stdlib_redirected = true;
}

void WriteStdlibLog(std::string_view bytes) {
  State& st = S();
  if (!st.stdlib_redirected) {
    // Not routed yet: the library's text goes to standard error as it would on its own.
    (void)os::WriteAll(st.console_fd, bytes);
    return;
  }
  std::lock_guard<std::mutex> lock(st.stdlib_mu);
  st.stdlib_buf.append(bytes);
  size_t start = 0;
  for (size_t nl; (nl = st.stdlib_buf.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line =
        base::TrimSpace(std::string_view(st.stdlib_buf).substr(start, nl - start));
    if (!line.empty()) L_info(kStdlibRecord, line);
  }
  st.stdlib_buf.erase(0, start);
}

void Close() {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.loggers_mu);
  {
    std::lock_guard<std::mutex> sink_lock(st.sink.mu);
    if (st.sink.mode == SinkMode::kDeferred) st.sink.FlushPendingLocked(st.sink.fallback);
    st.sink.pending.clear();
    st.sink.mode = SinkMode::kOff;
  }
  st.file.reset();
}

void FileOverride(const std::string& path) {
  Sink& sink = S().sink;
  std::lock_guard<std::mutex> lock(sink.mu);
  sink.override_path = path;
  if (sink.mode == SinkMode::kOff) return;
  sink.FlushPendingLocked(path);
  sink.mode = SinkMode::kActive;
  sink.path = path;
}

void SetFileTarget(const std::string& name) {
  Sink& sink = S().sink;
  std::lock_guard<std::mutex> lock(sink.mu);
  if (sink.mode == SinkMode::kOff || sink.mode == SinkMode::kDiscard) return;
  if (!sink.override_path.empty()) return;
  std::string resolved = sink.ResolveLocked(name);
  if (sink.mode == SinkMode::kDeferred) sink.FlushPendingLocked(resolved);
  sink.mode = SinkMode::kActive;
  sink.path = resolved;
}

void DeferFileTarget(const std::string& fallback_name) {
  Sink& sink = S().sink;
  std::lock_guard<std::mutex> lock(sink.mu);
  if (sink.mode == SinkMode::kOff || !sink.override_path.empty()) return;
  sink.mode = SinkMode::kDeferred;
  sink.fallback = sink.ResolveLocked(fallback_name);
}

void DiscardFileTarget() {
  Sink& sink = S().sink;
  std::lock_guard<std::mutex> lock(sink.mu);
  if (sink.mode == SinkMode::kOff || !sink.override_path.empty()) return;
  sink.pending.clear();
  sink.mode = SinkMode::kDiscard;
}

Scoped ConversationLogger(const std::string& name) {
  State& st = S();
  bool need_init;
  {
    std::lock_guard<std::mutex> lock(st.loggers_mu);
    need_init = !st.console;
  }
  if (need_init) (void)Init(nullptr);
  bool has_file;
  {
    std::lock_guard<std::mutex> lock(st.loggers_mu);
    has_file = st.file != nullptr;
  }
  std::string resolved;
  {
    std::lock_guard<std::mutex> lock(st.sink.mu);
    bool active =
        (st.sink.mode == SinkMode::kActive || st.sink.mode == SinkMode::kDeferred) && has_file;
    if (!active) return Scoped();
    resolved = st.sink.ResolveLocked(name);
  }
  if (resolved.empty()) return Scoped();
  return Scoped(std::move(resolved), GetLevel());
}

void Scoped::WriteRecord(Level s, const Msg& m, std::span<const base::FmtArg> args) const {
  if (!Passes(level_, s)) return;
  State& st = S();
  Options opts;
  {
    std::lock_guard<std::mutex> lock(st.loggers_mu);
    opts = st.file_options;
  }
  {
    std::lock_guard<std::mutex> lock(st.sink.mu);
    if (st.sink.mode == SinkMode::kOff || st.sink.mode == SinkMode::kDiscard) return;
  }
  AppendLine(path_, RenderLine(opts, MakeRecord(s, {}, m, args)));
}

void ResetForTesting(int console_fd) {
  State& st = S();
  // The library-log buffer's lock comes first, as in WriteStdlibLog, which logs while it
  // holds it.
  std::lock_guard<std::mutex> stdlib_lock(st.stdlib_mu);
  std::lock_guard<std::mutex> init_lock(st.init_mu);
  std::lock_guard<std::mutex> lock(st.loggers_mu);
  std::lock_guard<std::mutex> sink_lock(st.sink.mu);
  st.initialized = false;
  st.init_err.reset();
  st.console.reset();
  st.file.reset();
  st.file_options = {};
  st.current_level = LevelInfo;
  st.widest_threshold = kNoThreshold;
  st.sink.mode = SinkMode::kOff;
  st.sink.dir.clear();
  st.sink.path.clear();
  st.sink.fallback.clear();
  st.sink.override_path.clear();
  st.sink.pending.clear();
  st.console_fd = console_fd;
  st.stdlib_redirected = false;
  st.stdlib_buf.clear();
}

}  // namespace palvero::logging
