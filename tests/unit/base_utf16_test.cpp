#include "base/utf16.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

TEST(BaseUtf16, LittleEndianToUtf8) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"", ""},
      {bytes({'A'}), ""},  // a lone odd byte is dropped
      {bytes({'{', 0, '}', 0}), "{}"},
      {bytes({'{', 0, '}', 0, 'x'}), "{}"},  // final odd byte dropped
      {bytes({0xFF, 0xFE, 'a', 0}),
       "\xEF\xBB\xBF"
       "a"},                                                          // a mark is a character here
      {bytes({0x4B, 0x6D, 0xD5, 0x8B}), "\xe6\xb5\x8b\xe8\xaf\x95"},  // U+6D4B U+8BD5
      {bytes({0xE9, 0x00}), "\xc3\xa9"},
      {bytes({0x3D, 0xD8, 0x00, 0xDE}), "\xf0\x9f\x98\x80"},  // surrogate pair U+1F600
      {bytes({0xFF, 0xDB, 0xFF, 0xDF}), "\xf4\x8f\xbf\xbf"},  // U+10FFFF
      {bytes({0x3D, 0xD8, 'a', 0}),
       "\xef\xbf\xbd"
       "a"},  // high surrogate without its pair
      {bytes({0x00, 0xDE, 'a', 0}),
       "\xef\xbf\xbd"
       "a"},                                  // lone low surrogate
      {bytes({0x3D, 0xD8}), "\xef\xbf\xbd"},  // high surrogate at the end
      {bytes({0x3D, 0xD8, 0x3D, 0xD8, 0x00, 0xDE}), "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {bytes({0x00, 0x00}), std::string(1, '\0')},
  };
  for (const auto& [in, want] : table) EXPECT_EQ(base::Utf16LeToUtf8(in), want) << testing::PrintToString(in);
}

}  // namespace
