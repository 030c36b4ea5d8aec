// What a file sink wraps: a writer that owns the log file (the size-rotating or the
// day-rolling writer). A writer that can also flush to storage is a syncer as well;
// the sinks ask for that with dynamic_cast, so a writer without a flush costs nothing.
#pragma once

#include <string_view>

#include "er/er.h"

namespace klog {

// (syncer: the product's shared design name.)
class syncer {
 public:
  virtual ~syncer() = default;
  virtual er::Error Sync() = 0;
};

class FileWriter {
 public:
  virtual ~FileWriter() = default;
  // Writes one line in one piece, or fails and writes nothing of it.
  virtual er::Error Write(std::string_view p) = 0;
  virtual er::Error Close() = 0;
};

// The wrapped writer's Sync when it has one; no error otherwise.
inline er::Error syncIfAble(FileWriter& w) {
  if (auto* s = dynamic_cast<syncer*>(&w)) return s->Sync();
  return {};
}

}  // namespace klog
