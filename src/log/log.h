// The logging library shared by both programs: a process-wide default logger built
// once, outputs (console or file) each with its own atomically adjustable level and
// line format, printf-style front ends that capture their caller's location.
//
// The namespace is klog: a namespace called log would collide with the C library's
// ::log function, which <cmath> declares in the global namespace.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "er/er.h"

namespace klog {

enum Level : std::int8_t {
  LevelTrace = -2,
  LevelDebug = -1,
  LevelInfo = 0,
  LevelWarn = 1,
  LevelError = 2,
  LevelFatal = 3,
};

// Output kinds, line formats and roll types as configuration strings.
inline constexpr std::string_view kWriterConsole = "console";
inline constexpr std::string_view kWriterFile = "file";
inline constexpr std::string_view kFormatterConsole = "console";
inline constexpr std::string_view kFormatterJson = "json";
inline constexpr std::string_view kRollSize = "size";
inline constexpr std::string_view kRollTime = "time";

enum WriteMode : int {
  WriteModeUnset = 0,      // becomes WriteModeAsync
  WriteModeSync = 1,       // written in the caller's thread
  WriteModeAsync = 2,      // queued; the caller blocks while the queue is full
  WriteModeAsyncDrop = 3,  // queued; the line is dropped while the queue is full
};

// Defaults of a file output (without the k prefix: the product's shared design names).
inline constexpr int defaultMaxSizeMB = 100;
inline constexpr int defaultMaxBackups = 10;
inline constexpr int defaultAsyncBuffer = 256;

// The configuration records' members keep the product's shared design names.
struct FileWriterConfig {
  std::string LogPath;   // directory of the log file; "." when blank
  std::string Filename;  // "korvex.log" when blank
  int WriteMode = WriteModeUnset;
  std::string RollType;  // "time" selects day rolling; anything else rolls by size
  int MaxSize = 0;       // MiB per file (size rolling)
  int MaxBackups = 0;    // rolled files kept
  int MaxAge = 0;        // days an archive is kept (day rolling); 0 = no limit

  // A completed copy: defaults for blank or non-positive fields.
  FileWriterConfig withDefaults() const;
  // LogPath joined with Filename, both after withDefaults.
  std::string filePath() const;
};

struct OutputConfig {
  std::string Writer = std::string(kWriterConsole);
  ::klog::Level Level = LevelInfo;
  std::string Formatter = std::string(kFormatterConsole);
  std::optional<FileWriterConfig> WriterConfig;  // required for a file output
};

struct Config {
  std::vector<OutputConfig> Outputs;  // empty: one console output
};

struct Field {
  std::string Key;
  base::json::Value Value;
};

// A format text and the location of the code that logs with it.
struct Fmt {
  template <class S>
  requires std::convertible_to<const S&, std::string_view> Fmt(
      const S& s, std::source_location l = std::source_location::current())  // NOLINT: implicit on purpose
      : text(s), loc(l) {}
  std::string_view text;
  std::source_location loc;
};

// The first argument of a plain (non-f) logging call, carrying the caller's location.
struct First {
  template <class T>
  First(const T& t, std::source_location l = std::source_location::current())  // NOLINT: implicit on purpose
      : arg(t), loc(l) {}
  base::FmtArg arg;
  std::source_location loc;
};

// Composes the message of an f-form call: the format as it stands when there are no
// arguments (a '%' in it is not interpreted), otherwise the formatted text.
std::string FormatMessage(std::string_view format, std::initializer_list<base::FmtArg> args);
// Composes the message of a plain call: operands in their default text, a space between
// two neighbours only when neither is a string.
std::string PrintMessage(std::initializer_list<base::FmtArg> args);

class Logger {
 public:
  virtual ~Logger() = default;

  // True when some output admits the level. Costs one atomic read per output.
  virtual bool Enabled(Level level) const = 0;
  // Writes one entry whose message is already composed. Fatal ends the process.
  virtual void Write(Level level, const std::source_location& caller, std::string message) = 0;
  virtual Level GetLevel(std::string_view output) const = 0;
  virtual void SetLevel(std::string_view output, Level level) = 0;
  // A derived logger whose lines carry the fields; it shares levels and sinks.
  virtual std::shared_ptr<Logger> With(const std::vector<Field>& fields) const = 0;

  template <class... A>
  void Debugf(Fmt f, const A&... a) {
    logf(LevelDebug, f, a...);
  }
  template <class... A>
  void Infof(Fmt f, const A&... a) {
    logf(LevelInfo, f, a...);
  }
  template <class... A>
  void Warnf(Fmt f, const A&... a) {
    logf(LevelWarn, f, a...);
  }
  template <class... A>
  void Errorf(Fmt f, const A&... a) {
    logf(LevelError, f, a...);
  }
  template <class... A>
  void Fatalf(Fmt f, const A&... a) {
    logf(LevelFatal, f, a...);
  }
  template <class... A>
  void Tracef(Fmt f, const A&... a) {
    if (traceOn()) logf(LevelDebug, f, a...);
  }
  template <class... A>
  void Debug(First x, const A&... a) {
    logp(LevelDebug, x, a...);
  }
  template <class... A>
  void Info(First x, const A&... a) {
    logp(LevelInfo, x, a...);
  }
  template <class... A>
  void Warn(First x, const A&... a) {
    logp(LevelWarn, x, a...);
  }
  template <class... A>
  void Error(First x, const A&... a) {
    logp(LevelError, x, a...);
  }
  template <class... A>
  void Fatal(First x, const A&... a) {
    logp(LevelFatal, x, a...);
  }
  template <class... A>
  void Trace(First x, const A&... a) {
    if (traceOn()) logp(LevelDebug, x, a...);
  }

 private:
  static bool traceOn();
  template <class... A>
  void logf(Level level, const Fmt& f, const A&... a) {
    if (level < LevelFatal && !Enabled(level)) return;  // before any formatting
    Write(level, f.loc, FormatMessage(f.text, {base::FmtArg(a)...}));
  }
  template <class... A>
  void logp(Level level, const First& x, const A&... a) {
    if (level < LevelFatal && !Enabled(level)) return;
    Write(level, x.loc, PrintMessage({x.arg, base::FmtArg(a)...}));
  }
};

// An edit of the initial configuration (initState: the product's shared design name).
struct initState {
  Config config;
};
using Option = std::function<void(initState&)>;
Option WithConfig(Config cfg);

// One console output at the level from KORVEX_LOG_LEVEL, console format.
Config DefaultConfig();

// Builds the default logger from DefaultConfig() edited by the options, unless a
// default logger exists already (then nothing happens, options included).
void Init(std::initializer_list<Option> options = {});
// The default logger, built from DefaultConfig() if none exists yet.
Logger& GetDefaultLogger();

template <class... A>
void Debugf(Fmt f, const A&... a) {
  GetDefaultLogger().Debugf(f, a...);
}
template <class... A>
void Infof(Fmt f, const A&... a) {
  GetDefaultLogger().Infof(f, a...);
}
template <class... A>
void Warnf(Fmt f, const A&... a) {
  GetDefaultLogger().Warnf(f, a...);
}
template <class... A>
void Errorf(Fmt f, const A&... a) {
  GetDefaultLogger().Errorf(f, a...);
}
// Flushes every output of the default logger.
er::Error Sync();

// Environment: KORVEX_LOG_LEVEL (read at each call) and KORVEX_LOG_TRACE (read once).
Level levelFromEnvAsLevel();
bool traceEnableFromEnv();

}  // namespace klog
