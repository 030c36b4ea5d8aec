// Helpers shared by the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "base/path.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace testutil {

// A fresh directory under the system's temporary directory, removed with everything
// in it when the object goes away.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "t") {
    static std::atomic<int> counter{0};
    std::string root = "/tmp";
    for (const char* var : {"TMPDIR", "TEMP", "TMP"}) {
      if (auto v = platform::GetEnv(var); v && !v->empty()) {
        root = *v;
        break;
      }
    }
    path_ = base::path::Join({root, "korvex-" + tag + "-" + std::to_string(platform::CurrentProcessId()) + "-" +
                                        std::to_string(counter++)});
    (void)platform::RemoveAll(path_);
    auto s = platform::MkdirAll(path_);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
  }
  ~TempDir() { (void)platform::RemoveAll(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return base::path::Join({path_, rel}); }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& data) {
  auto dir = platform::MkdirAll(base::path::Dir(path));
  ASSERT_TRUE(dir.has_value()) << dir.error().Text();
  auto s = platform::WriteFile(path, data);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
}

inline std::string readFile(const std::string& path) {
  auto r = platform::ReadFile(path);
  return r ? *r : std::string("<unreadable>");
}

}  // namespace testutil
