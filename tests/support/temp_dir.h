// A fresh directory for one test under the system's temporary directory, removed
// with everything in it when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>

#include "base/path.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace ktest {

class TempDir {
 public:
  explicit TempDir(std::string_view label = "test") {
    static std::atomic<int> counter{0};
    std::string root;
    for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
      if (auto v = platform::GetEnv(name); v && !v->empty()) {
        root = *v;
        break;
      }
    }
    if (root.empty()) root = platform::kWindowsPaths ? "C:\\Windows\\Temp" : "/tmp";
    while (root.size() > 1 && (root.back() == '/' || root.back() == '\\')) root.pop_back();
    path_ = root + platform::kPathSeparator + "korvex-" + std::string(label) + "-" +
            std::to_string(platform::CurrentProcessId()) + "-" + std::to_string(counter++);
    (void)platform::RemoveAll(path_);
    ok_ = platform::MkdirAll(path_).has_value();
    EXPECT_TRUE(ok_) << "cannot create " << path_;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { (void)platform::RemoveAll(path_); }

  // False when the directory could not be created.
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }
  // path() joined with a relative name by the platform's separator.
  std::string Join(std::string_view name) const { return path_ + platform::kPathSeparator + std::string(name); }
  // path() joined with a relative path written with '/', by this platform's rules: dir / "a/b".
  std::string operator/(const std::string& rel) const { return base::path::Join({path_, rel}); }

 private:
  std::string path_;
  bool ok_ = false;
};

}  // namespace ktest
