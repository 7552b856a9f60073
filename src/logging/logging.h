#pragma once

// Levelled records to the console (standard error) and to the process's log file.
//
//   logging::L_info("store post_message workspace=%s actor=%s", ws, actor);
//
// Messages use the verbs of base/format.h. A message without a verb that is given arguments
// keeps its text and turns the arguments into key=value fields. Every line reads
//   15:04:05 INFO <folder/file.cpp:129> component: message pid=812
// The caller part is the source position of the logging call.

#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace palvero::logging {

// The thresholds of loggers, and the severities of records: a record is debug, info, warn or
// error (a trace record is a debug record made only at level trace; no record is fatal).
enum Level : int {
  LevelFatal = 0,
  LevelError = 1,
  LevelWarn = 2,
  LevelInfo = 3,
  LevelDebug = 4,
  LevelTrace = 5,
};
// A console threshold that follows the process level.
inline constexpr Level kConsoleAsLevel = static_cast<Level>(-1);

struct LogConfig {
  logging::Level Level = LevelInfo;
  logging::Level ConsoleLevel = kConsoleAsLevel;  // negative: same as Level
  std::string TimeFormat = "15:04:05";
  bool ShowCaller = true;
  std::string Component = "palvero";
  bool FileEnabled = false;
  std::string FilePath;
  std::string FileDir;
};

LogConfig DefaultLogConfig();
// Sets logging up once per process; later calls return the first call's result and change
// nothing. nullptr uses DefaultLogConfig().
base::Result<> Init(const LogConfig* config);
// "fatal" 0, "error" 1, "warn"/"warning" 2, "info"/"" 3, "debug" 4, "trace" 5 (trimmed,
// any case); otherwise "unknown log level %q".
base::Result<Level> ParseLevel(std::string_view text);
std::string LevelName(Level level);
Level GetLevel();
// Routes lines that libraries write to their own logs (SQLite's error log, say) into info
// records "stdlib log message=%s". Safe to call more than once.
void RedirectStdlibLog();
// Feeds bytes from such a library log; complete lines become records.
void WriteStdlibLog(std::string_view bytes);
// Writes held records to their fallback file and turns file logging off for good.
void Close();

// File targets of the process's records.
void FileOverride(const std::string& path);
void SetFileTarget(const std::string& name);
void DeferFileTarget(const std::string& fallback_name);
void DiscardFileTarget();

// The message and where it was logged from.
struct Msg {
  template <class S>
  requires std::convertible_to<const S&, std::string_view> Msg(
      const S& s, std::source_location loc = std::source_location::current())  // NOLINT
      : text(s), where(loc) {}
  std::string_view text;
  std::source_location where;
};

void LogMsg(Level severity, const Msg& msg, std::span<const base::FmtArg> args);
void LogMsgWithPrefix(std::string_view prefix, const Msg& msg, std::span<const base::FmtArg> args);

namespace detail {
template <class... A>
void Log(Level s, const Msg& m, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    LogMsg(s, m, {});
  } else {
    const base::FmtArg list[] = {base::FmtArg(args)...};
    LogMsg(s, m, std::span<const base::FmtArg>(list, sizeof...(A)));
  }
}
}  // namespace detail

template <class... A>
void L_debug(Msg m, const A&... args) {
  detail::Log(LevelDebug, m, args...);
}
template <class... A>
void L_info(Msg m, const A&... args) {
  detail::Log(LevelInfo, m, args...);
}
template <class... A>
void L_warn(Msg m, const A&... args) {
  detail::Log(LevelWarn, m, args...);
}
template <class... A>
void L_error(Msg m, const A&... args) {
  detail::Log(LevelError, m, args...);
}
// A debug record prefixed "TRAC", made only at level trace.
template <class... A>
void L_trace(Msg m, const A&... args) {
  if (GetLevel() < LevelTrace) return;
  if constexpr (sizeof...(A) == 0) {
    LogMsgWithPrefix("TRAC", m, {});
  } else {
    const base::FmtArg list[] = {base::FmtArg(args)...};
    LogMsgWithPrefix("TRAC", m, std::span<const base::FmtArg>(list, sizeof...(A)));
  }
}

// A logger bound to one file in the log folder; an inactive one does nothing.
class Scoped {
 public:
  Scoped() = default;
  bool active() const { return !path_.empty(); }
  template <class... A>
  void Debug(Msg m, const A&... args) const {
    Write(LevelDebug, m, args...);
  }
  template <class... A>
  void Info(Msg m, const A&... args) const {
    Write(LevelInfo, m, args...);
  }
  template <class... A>
  void Warn(Msg m, const A&... args) const {
    Write(LevelWarn, m, args...);
  }

 private:
  friend Scoped ConversationLogger(const std::string& name);
  explicit Scoped(std::string path, Level level) : path_(std::move(path)), level_(level) {}
  template <class... A>
  void Write(Level s, const Msg& m, const A&... args) const {
    if (path_.empty()) return;
    if constexpr (sizeof...(A) == 0) {
      WriteRecord(s, m, {});
    } else {
      const base::FmtArg list[] = {base::FmtArg(args)...};
      WriteRecord(s, m, std::span<const base::FmtArg>(list, sizeof...(A)));
    }
  }
  void WriteRecord(Level s, const Msg& m, std::span<const base::FmtArg> args) const;
  std::string path_;
  Level level_ = LevelInfo;
};

Scoped ConversationLogger(const std::string& name);

}  // namespace palvero::logging
