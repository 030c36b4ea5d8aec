// A Logger for tests that keeps every entry together with the fields of the logger
// that wrote it, duplicates and all, so a test can see each With() layer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "log/log_internal.h"

namespace ktest {

struct RecordedLine {
  klog::Level level;
  std::string message;
  std::string caller;               // as the line formats print it: "dir/file.cpp:42"
  std::vector<klog::Field> fields;  // in the order they were added
};

class RecordingLogger final : public klog::Logger {
 public:
  RecordingLogger() : lines_(std::make_shared<std::vector<RecordedLine>>()) {}

  bool Enabled(klog::Level) const override { return true; }
  void Write(klog::Level level, const std::source_location& caller, std::string message) override {
    lines_->push_back({level, std::move(message), klog::callerText(caller), fields_});
  }
  klog::Level GetLevel(std::string_view) const override { return klog::LevelDebug; }
  void SetLevel(std::string_view, klog::Level) override {}
  std::shared_ptr<klog::Logger> With(const std::vector<klog::Field>& fields) const override {
    auto l = std::make_shared<RecordingLogger>(*this);
    l->fields_.insert(l->fields_.end(), fields.begin(), fields.end());
    return l;
  }

  // Entries written by this logger and every logger derived from it.
  const std::vector<RecordedLine>& lines() const { return *lines_; }
  const std::vector<klog::Field>& fields() const { return fields_; }

 private:
  std::shared_ptr<std::vector<RecordedLine>> lines_;
  std::vector<klog::Field> fields_;
};

// The values given for key, in the order added (a string field's text, else its JSON).
inline std::vector<std::string> fieldValues(const std::vector<klog::Field>& fields, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& f : fields) {
    if (f.Key == key) out.push_back(f.Value.is_string() ? f.Value.get<std::string>() : f.Value.dump());
  }
  return out;
}

// One synchronous file output t.log in dir.
inline klog::Config fileLogConfig(const std::string& dir, klog::Level level = klog::LevelInfo,
                                  const std::string& formatter = "console") {
  klog::FileWriterConfig fw;
  fw.LogPath = dir;
  fw.Filename = "t.log";
  fw.WriteMode = klog::WriteModeSync;
  klog::OutputConfig out;
  out.Writer = "file";
  out.Level = level;
  out.Formatter = formatter;
  out.WriterConfig = fw;
  return klog::Config{{out}};
}

}  // namespace ktest
