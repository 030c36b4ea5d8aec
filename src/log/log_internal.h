// The logging library's internals: level and name mappings, the concrete logger, its
// file sinks and line encoders. Only the log module itself, its tests and benchmarks
// include this; everyone else uses log.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "er/er.h"
#include "log/log.h"

namespace klog {

std::int8_t levelToCore(Level level);
Level coreToLevel(std::int8_t core);
std::string mapLevelString(std::int8_t core);
std::string normalizeWriter(std::string_view w);
std::string normalizeFormatter(std::string_view f);
void setTraceEnabledForTest(bool on);

// A file destination: a synchronous wrapper or a queued writer. (outputSink and coreLog keep
// the product's shared design names.)
class outputSink {
 public:
  virtual ~outputSink() = default;
  virtual er::Error Sync() = 0;
  virtual er::Error Write(std::string_view line) = 0;
  virtual er::Error Close() = 0;
};

// A concrete logger. Owns nothing exclusively: derived loggers share its levels and sinks.
class coreLog final : public Logger {
 public:
  bool Enabled(Level level) const override;
  void Write(Level level, const std::source_location& caller, std::string message) override;
  Level GetLevel(std::string_view output) const override;
  void SetLevel(std::string_view output, Level level) override;
  std::shared_ptr<Logger> With(const std::vector<Field>& fields) const override;

  er::Error Sync();
  er::Error Close();

  struct Core;
  struct Shared;

  coreLog(std::vector<std::shared_ptr<Core>> cores, std::shared_ptr<Shared> shared);

 private:
  std::vector<std::shared_ptr<Core>> cores_;
  std::shared_ptr<Shared> shared_;
};

// Builds a logger for cfg; fails on an invalid output or a sink that cannot be opened.
er::Result<std::shared_ptr<coreLog>> newCoreLog(const Config& cfg);
// newCoreLog, falling back to the console (and saying why there) when it fails.
std::shared_ptr<coreLog> mustNewCoreLog(const Config& cfg);
er::Error validateOutput(const OutputConfig& out);
er::Result<std::shared_ptr<outputSink>> openFileSink(const FileWriterConfig& cfg);

// Encoding of one entry, shared by the console and JSON formats.
struct Entry {
  std::chrono::system_clock::time_point time;
  std::int8_t level = 0;  // core level
  std::string message;
  std::string caller;  // "dir/file.cpp:42"; empty when unknown
};
std::string callerText(const std::source_location& loc);
std::string timeText(std::chrono::system_clock::time_point t);
// fields may be null (no map).
std::string encodeConsole(const Entry& e, const base::json::Value* fields);
std::string encodeJson(const Entry& e, const base::json::Value* fields);

}  // namespace klog
