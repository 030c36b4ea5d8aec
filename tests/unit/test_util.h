// Helpers shared by the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/path.h"
#include "platform/crypto.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace ktest {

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

// The lower-case hex SHA-256 of data, as a manifest carries it.
inline std::string sha256Hex(const std::string& data) {
  platform::Sha256 h;
  EXPECT_TRUE(h.Update(data).has_value());
  return h.FinalHex().value_or("");
}

}  // namespace ktest
