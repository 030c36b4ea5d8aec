/*
 * Turns a log configuration into a logger and carries each line from the call to the console or a
 * file. newCoreLog makes one core per output, with its own level, format and sink; Write builds
 * one Entry and lets every core filter, encode and emit it. Loggers derived by With copy the cores
 * but share their levels and sinks, so a level change or a Close reaches all of them. The default
 * logger is built once, by Init or by the first use, whichever comes first.
 */
#include "log/log.h"
#include "log/log_internal.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "base/path.h"
#include "base/unicode.h"
#include "log/async_writer_internal.h"
#include "log/size_writer_internal.h"
#include "log/time_writer_internal.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace klog {

// Core levels, as the structured core numbers them.
namespace core {
// A larger number is more severe. A line passes a core when its number is at least the core's
// level, so these values must keep their order.
constexpr std::int8_t kDebug = -1, kInfo = 0, kWarn = 1, kError = 2, kDPanic = 3, kPanic = 4, kFatal = 5;
}

namespace {

std::atomic<bool>& traceEnabled() {
  // Fixed from the environment when first asked, which is at program start for the programs.
  static std::atomic<bool> on{traceEnableFromEnv()};
  return on;
}

}  // namespace

// Relaxed is enough because no other data is published through this flag.
bool Logger::traceOn() { return traceEnabled().load(std::memory_order_relaxed); }
void setTraceEnabledForTest(bool on) { traceEnabled().store(on); }

bool traceEnableFromEnv() {
  const auto v = platform::GetEnv("KORVEX_LOG_TRACE");
  // Unset, empty and exactly "0" mean off; any other text, even "false", turns tracing on.
  return v && !v->empty() && *v != "0";
}

Level levelFromEnvAsLevel() {
  const auto v = platform::GetEnv("KORVEX_LOG_LEVEL");
  if (!v) return LevelInfo;
  // Case and surrounding blanks do not matter: " WARN " becomes "warn" and gives LevelWarn. Text
  // that matches none of the names, "fatal" included, gives LevelInfo.
  const std::string s = base::ToLowerAscii(base::TrimSpace(*v));
  if (s == "debug" || s == "trace") return LevelDebug;
  if (s == "warn" || s == "warning") return LevelWarn;
  if (s == "error") return LevelError;
  return LevelInfo;
}

// Trace and Debug share one core number, so an output set to LevelTrace reads back from GetLevel
// as LevelDebug.
std::int8_t levelToCore(Level level) {
  switch (level) {
    case LevelTrace:
    case LevelDebug:
      return core::kDebug;
    case LevelInfo:
      return core::kInfo;
    case LevelWarn:
      return core::kWarn;
    case LevelError:
      return core::kError;
    case LevelFatal:
      return core::kFatal;
  }
  return core::kInfo;
}

// The two panic numbers fall to LevelInfo; levelToCore does not produce them, so a level set
// through it does not end up there.
Level coreToLevel(std::int8_t c) {
  switch (c) {
    case core::kDebug:
      return LevelDebug;
    case core::kWarn:
      return LevelWarn;
    case core::kError:
      return LevelError;
    case core::kFatal:
      return LevelFatal;
    default:
      return LevelInfo;
  }
}

std::string mapLevelString(std::int8_t c) {
  switch (c) {
    case core::kDebug:
      return "DEBUG";
    case core::kInfo:
      return "INFO";
    case core::kWarn:
      return "WARN";
    case core::kError:
      return "ERROR";
    case core::kDPanic:
    case core::kPanic:
      return "PANIC";
    case core::kFatal:
      return "FATAL";
    default:
      return base::Sprintf("LEVEL(%d)", c);
  }
}

// An unknown or empty name quietly means the console, so a misspelt "file" is not reported as an
// error.
std::string normalizeWriter(std::string_view w) {
  return base::ToLowerAscii(w) == kWriterFile ? std::string(kWriterFile) : std::string(kWriterConsole);
}

std::string normalizeFormatter(std::string_view f) {
  return base::ToLowerAscii(f) == kFormatterJson ? std::string(kFormatterJson) : std::string(kFormatterConsole);
}

// Works on a copy, so the caller's config keeps its unset values. A path or name of blanks counts
// as unset, and so does a zero or negative size or backup count.
FileWriterConfig FileWriterConfig::withDefaults() const {
  FileWriterConfig c = *this;
  if (base::TrimSpace(c.LogPath).empty()) c.LogPath = ".";
  if (base::TrimSpace(c.Filename).empty()) c.Filename = "korvex.log";
  if (c.WriteMode == WriteModeUnset) c.WriteMode = WriteModeAsync;
  if (c.RollType.empty()) c.RollType = std::string(kRollSize);
  if (c.MaxSize <= 0) c.MaxSize = defaultMaxSizeMB;
  if (c.MaxBackups <= 0) c.MaxBackups = defaultMaxBackups;
  return c;
}

std::string FileWriterConfig::filePath() const {
  const FileWriterConfig c = withDefaults();
  return base::path::Join({c.LogPath, c.Filename});
}

std::string FormatMessage(std::string_view format, std::initializer_list<base::FmtArg> args) {
  // Without arguments the text is not read as a format, so "100%" comes out as "100%".
  if (args.size() == 0) return std::string(format);
  return base::FormatArgs(format, args);
}

std::string PrintMessage(std::initializer_list<base::FmtArg> args) {
  std::string out;
  const base::FmtArg* prev = nullptr;
  for (const auto& a : args) {
    const bool isString = a.kind() == base::FmtArg::Kind::String;
    // A space goes only between two neighbours that are both not strings: 1, 2, "a", 3 gives "1
    // 2a3".
    if (prev && !isString && prev->kind() != base::FmtArg::Kind::String) out += ' ';
    out += base::DefaultText(a);
    prev = &a;
  }
  return out;
}

// ---- encoding ----

std::string callerText(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  if (file.empty()) return {};
  // The last directory and the file name; the whole path when it holds fewer than two '/'.
  const std::size_t last = file.rfind('/');
  // For "src/log/log.cpp" the slashes found are at 7 and 3, which leaves "log/log.cpp". The test
  // last > 0 keeps last - 1 from wrapping around to npos, which would search the whole path again
  // and strip the slash of "/a.cpp".
  if (last != std::string_view::npos && last > 0) {
    const std::size_t prev = file.rfind('/', last - 1);
    if (prev != std::string_view::npos) file.remove_prefix(prev + 1);
  }
  return std::string(file) + ":" + std::to_string(loc.line());
}

std::string timeText(std::chrono::system_clock::time_point t) {
  const platform::LocalTime lt = platform::ToLocalTime(t);
  // With a four-digit year the text takes 23 characters and a terminator; snprintf cuts off
  // anything beyond the buffer.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", lt.year, lt.month, lt.day, lt.hour, lt.minute,
                lt.second, lt.millisecond);
  return buf;
}

// The columns are time, level and caller, then the message after three spaces and the fields as
// JSON after a tab. An empty caller keeps its separators, so the columns before it do not shift.
std::string encodeConsole(const Entry& e, const base::json::Value* fields) {
  std::string line = timeText(e.time);
  line += '\t';
  line += mapLevelString(e.level);
  line += '\t';
  line += e.caller;
  line += "   ";
  line += e.message;
  if (fields && fields->is_object() && !fields->empty()) {
    line += '\t';
    auto enc = base::json::Encode(*fields);
    // Fields that fail to encode cost only themselves; the time, level and message are still
    // written.
    line += enc ? *enc : std::string("{\"encode_error\":true}");
  }
  line += '\n';
  return line;
}

std::string encodeJson(const Entry& e, const base::json::Value* fields) {
  std::string line = "{";
  auto member = [&](std::string_view key, std::string_view value) {
    // The line starts as "{" with size 1, so only the first member goes without a comma.
    if (line.size() > 1) line += ',';
    base::json::AppendString(line, key);
    line += ':';
    base::json::AppendString(line, value);
  };
  member("L", mapLevelString(e.level));
  member("T", timeText(e.time));
  if (!e.caller.empty()) member("C", e.caller);
  member("M", e.message);
  if (fields && fields->is_object()) {
    for (auto it = fields->begin(); it != fields->end(); ++it) {  // keys in byte order
      const std::string& k = it.key();
      // The line's own keys win: a field named "M" is left out, as a second "M" would make the
      // object ambiguous. "C" is reserved even when there is no caller.
      if (k == "L" || k == "T" || k == "C" || k == "M") continue;
      // No test is needed for this comma, since L, T and M always come before the fields.
      line += ',';
      base::json::AppendString(line, k);
      line += ':';
      auto enc = base::json::Encode(it.value());
      line += enc ? *enc : std::string("null");
    }
  }
  line += "}\n";
  return line;
}

// ---- sinks ----

namespace {

// The synchronous file sink: every line goes straight to the writer, in the caller's thread.
// (writerSync: the product's shared design name.)
class writerSync final : public outputSink {
 public:
  explicit writerSync(std::shared_ptr<FileWriter> w) : w_(std::move(w)) {}
  er::Error Sync() override { return syncIfAble(*w_); }
  er::Error Write(std::string_view line) override { return w_->Write(line); }
  er::Error Close() override { return w_->Close(); }

 private:
  std::shared_ptr<FileWriter> w_;
};

}  // namespace

// Any RollType other than kRollTime rolls by size, and any WriteMode other than WriteModeSync gets
// the queue; only WriteModeAsyncDrop lets a full queue discard lines.
er::Result<std::shared_ptr<outputSink>> openFileSink(const FileWriterConfig& cfg) {
  const FileWriterConfig c = cfg.withDefaults();
  if (er::Error e = er::Lift(platform::MkdirAll(c.LogPath))) return std::unexpected(e);
  std::shared_ptr<FileWriter> writer;
  if (c.RollType == kRollTime) {
    auto w = newTimeRollWriter(c);
    if (!w) return std::unexpected(w.error());
    writer = std::move(*w);
  } else {
    // MaxSize is in units of 2^20 bytes: 100 becomes 104857600. The cast comes before the shift
    // because 4096 << 20 no longer fits in 32 bits.
    writer =
        std::make_shared<SizeRotatingWriter>(c.filePath(), static_cast<std::uint64_t>(c.MaxSize) << 20, c.MaxBackups);
  }
  if (c.WriteMode == WriteModeSync) return std::shared_ptr<outputSink>(std::make_shared<writerSync>(writer));
  return std::shared_ptr<outputSink>(newAsyncWriter(writer, defaultAsyncBuffer, c.WriteMode == WriteModeAsyncDrop));
}

// ---- the logger ----

struct coreLog::Core {
  bool json = false;
  // Shared with the levels map and with the copies With makes, so SetLevel takes effect in derived
  // loggers too.
  std::shared_ptr<std::atomic<std::int8_t>> level;
  std::shared_ptr<outputSink> sink;  // null: the console
  base::json::Value fields;          // accumulated by With; null when none
};

// Common to a logger and everything derived from it by With. The map and the vector are filled
// before the logger is handed out and keep their entries afterwards, so they are read without a
// lock; only the atomic levels inside change.
struct coreLog::Shared {
  std::map<std::string, std::shared_ptr<std::atomic<std::int8_t>>> levels;
  std::vector<std::shared_ptr<outputSink>> syncers;
};

coreLog::coreLog(std::vector<std::shared_ptr<Core>> cores, std::shared_ptr<Shared> shared)
    : cores_(std::move(cores)), shared_(std::move(shared)) {}

// One willing core is enough, so Write must still check the level of each core.
bool coreLog::Enabled(Level level) const {
  const std::int8_t c = levelToCore(level);
  for (const auto& core : cores_) {
    if (c >= core->level->load(std::memory_order_relaxed)) return true;
  }
  return false;
}

// All cores get the same Entry, so the console and a file show the same time and caller for one
// line.
void coreLog::Write(Level level, const std::source_location& caller, std::string message) {
  Entry e;
  e.time = std::chrono::system_clock::now();
  e.level = levelToCore(level);
  e.message = std::move(message);
  e.caller = callerText(caller);
  for (const auto& core : cores_) {
    if (e.level < core->level->load(std::memory_order_relaxed)) continue;
    const base::json::Value* f = core->fields.is_object() ? &core->fields : nullptr;
    const std::string line = core->json ? encodeJson(e, f) : encodeConsole(e, f);
    if (core->sink) {
      // A failing sink is reported on stderr, not through the logger, which could fail again in
      // the same way; the remaining cores still get the line.
      if (auto err = core->sink->Write(line)) {
        platform::WriteStderr(base::Sprintf("%s\tlog write error: %v\n", timeText(e.time), err));
      }
    } else if (!platform::WriteStdout(line)) {
      platform::WriteStderr(base::Sprintf("%s\tlog write error: console\n", timeText(e.time)));
    }
  }
  // This runs even if no core accepted the line. Sync must come before the exit, because an
  // asynchronous sink may still hold this very line in its queue.
  if (level == LevelFatal) {
    (void)Sync();
    platform::ExitNow(1);
  }
}

// With both kinds of output the default name answers with the console's level, even if the file's
// differs. An unknown name gives LevelInfo.
Level coreLog::GetLevel(std::string_view output) const {
  const auto& levels = shared_->levels;
  auto get = [&](std::string_view name) -> const std::atomic<std::int8_t>* {
    auto it = levels.find(std::string(name));
    return it == levels.end() ? nullptr : it->second.get();
  };
  const std::atomic<std::int8_t>* l = nullptr;
  if (output.empty() || output == "default") {
    l = get(kWriterConsole);
    if (!l) l = get(kWriterFile);
    if (!l && !levels.empty()) l = levels.begin()->second.get();
  } else {
    l = get(output);
  }
  return l ? coreToLevel(l->load()) : LevelInfo;
}

// The default name sets every level in the map, though GetLevel reads back just one of them. An
// unknown name changes nothing.
void coreLog::SetLevel(std::string_view output, Level level) {
  const std::int8_t c = levelToCore(level);
  if (output.empty() || output == "default") {
    for (auto& [name, l] : shared_->levels) l->store(c);
    return;
  }
  auto it = shared_->levels.find(std::string(output));
  if (it != shared_->levels.end()) it->second->store(c);
}

namespace {

// A field given to With as it reads back from the accumulating field encoder: every
// number as floating point, and the floats JSON cannot hold as the texts that encoder
// writes for them, so a context field always encodes.
base::json::Value contextValue(const base::json::Value& v) {
  // Only the value itself is converted; numbers inside an object or array stay as they are.
  // Integers above 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  if (!v.is_number()) return v;
  const double d = v.get<double>();
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  return d;
}

}  // namespace

std::shared_ptr<Logger> coreLog::With(const std::vector<Field>& fields) const {
  std::vector<std::shared_ptr<Core>> cores;
  cores.reserve(cores_.size());
  for (const auto& c : cores_) {
    // The copy gives the new logger its own fields and leaves this one unchanged, while the level
    // and sink pointers still lead to the same objects.
    auto n = std::make_shared<Core>(*c);
    if (!n->fields.is_object()) n->fields = base::json::Value::object();
    for (const auto& f : fields) n->fields[f.Key] = contextValue(f.Value);
    if (n->fields.empty()) n->fields = nullptr;
    cores.push_back(std::move(n));
  }
  return std::make_shared<coreLog>(std::move(cores), shared_);
}

// Every sink is flushed even after one fails, and the first error is the one returned.
er::Error coreLog::Sync() {
  er::Error first;
  for (const auto& s : shared_->syncers) {
    if (auto e = s->Sync(); e && !first) first = e;
  }
  // The console is written with one unbuffered write per line: nothing is left to flush.
  return first;
}

// The sinks belong to all loggers that share shared_, so closing one logger ends file output for
// the others as well. Every sink is closed even when an earlier one fails.
er::Error coreLog::Close() {
  (void)Sync();
  er::Error first;
  for (const auto& s : shared_->syncers) {
    if (auto e = s->Close(); e && !first) first = e;
  }
  return first;
}

er::Error validateOutput(const OutputConfig& out) {
  if (normalizeWriter(out.Writer) != kWriterFile) return {};
  if (!out.WriterConfig) return er::Errorf("log: file writer requires WriterConfig");
  const FileWriterConfig c = out.WriterConfig->withDefaults();
  // The %w keeps the OS error as the cause, so Sys still finds it under the added text.
  if (er::Error e = er::Lift(platform::MkdirAll(c.LogPath))) return er::Errorf("log: mkdir log_path: %w", e);
  return {};
}

// If a later output fails, the sinks opened so far are released along with shared, and an
// asynchronous one closes itself in its destructor.
er::Result<std::shared_ptr<coreLog>> newCoreLog(const Config& cfg) {
  std::vector<OutputConfig> outputs = cfg.Outputs;
  if (outputs.empty())
    outputs.push_back(
        OutputConfig{std::string(kWriterConsole), levelFromEnvAsLevel(), std::string(kFormatterConsole), std::nullopt});
  auto shared = std::make_shared<coreLog::Shared>();
  std::vector<std::shared_ptr<coreLog::Core>> cores;
  for (OutputConfig out : outputs) {
    out.Writer = normalizeWriter(out.Writer);
    out.Formatter = normalizeFormatter(out.Formatter);
    // Must come before openFileSink below: it guarantees that a file output has a WriterConfig to
    // dereference.
    if (auto e = validateOutput(out)) return std::unexpected(e);
    auto core = std::make_shared<coreLog::Core>();
    core->level = std::make_shared<std::atomic<std::int8_t>>(levelToCore(out.Level));
    core->json = out.Formatter == kFormatterJson;
    if (out.Writer == kWriterFile) {
      auto sink = openFileSink(*out.WriterConfig);
      if (!sink) return std::unexpected(sink.error());
      core->sink = *sink;
      shared->syncers.push_back(*sink);
    }
    // Two outputs of one kind share a name: the later one's level is the reachable one.
    shared->levels[out.Writer] = core->level;
    cores.push_back(std::move(core));
  }
  return std::make_shared<coreLog>(std::move(cores), std::move(shared));
}

// Does not return null. It tries the given config, then an empty one, which means a single console
// output, and last builds a console core by hand at info level.
std::shared_ptr<coreLog> mustNewCoreLog(const Config& cfg) {
  auto l = newCoreLog(cfg);
  if (l) return *l;
  auto fallback = newCoreLog(Config{});
  if (fallback) {
    (*fallback)->Errorf("log init failed, fallback to console: %v", l.error());
    return *fallback;
  }
  auto shared = std::make_shared<coreLog::Shared>();
  auto core = std::make_shared<coreLog::Core>();
  core->level = std::make_shared<std::atomic<std::int8_t>>(core::kInfo);
  shared->levels[std::string(kWriterConsole)] = core->level;
  return std::make_shared<coreLog>(std::vector{core}, shared);
}

// ---- the default logger ----

namespace {

// Init and GetDefaultLogger share this flag, so the first of them decides. An Init after the first
// use of the default logger has no effect and reports nothing.
std::once_flag defaultOnce;
// Built once and never replaced or destroyed: it must outlive every thread that logs.
std::shared_ptr<coreLog>* defaultLogger = nullptr;

}  // namespace

Option WithConfig(Config cfg) {
  // Assigns a copy and replaces the whole config, so of several WithConfig options the last one
  // counts.
  return [cfg = std::move(cfg)](initState& s) { s.config = cfg; };
}

Config DefaultConfig() {
  return Config{
      {OutputConfig{std::string(kWriterConsole), levelFromEnvAsLevel(), std::string(kFormatterConsole), std::nullopt}}};
}

void Init(std::initializer_list<Option> options) {
  std::call_once(defaultOnce, [&] {
    initState st{DefaultConfig()};
    for (const auto& o : options) o(st);
    // Nothing called from here may ask for the default logger: entering the same once_flag again
    // on this thread would deadlock.
    defaultLogger = new std::shared_ptr<coreLog>(mustNewCoreLog(st.config));
  });
}

Logger& GetDefaultLogger() {
  std::call_once(defaultOnce, [] { defaultLogger = new std::shared_ptr<coreLog>(mustNewCoreLog(DefaultConfig())); });
  return **defaultLogger;
}

er::Error Sync() {
  // Called for its effect: it makes sure defaultLogger is set before the next line dereferences
  // it.
  GetDefaultLogger();
  return (*defaultLogger)->Sync();
}

}  // namespace klog
