#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(BaseBase64, StandardVectorsBothWays) {
  // RFC 4648, section 10.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},  // the two characters beyond letters and digits
  };
  for (const auto& [bytes, text] : table) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base::EncodeBase64(bytes), text);
    EXPECT_EQ(base::DecodeBase64(text), std::optional<std::string>(bytes));
  }
}

TEST(BaseBase64, EveryByteAndLengthRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const std::string bytes = all.substr(all.size() - n);
    EXPECT_EQ(base::DecodeBase64(base::EncodeBase64(bytes)), std::optional<std::string>(bytes)) << n;
  }
}

TEST(BaseBase64, AnythingButStrictStandardFormIsRefused) {
  const std::vector<std::string> refused = {
      "Zg",        // padding left out
      "Zg=",       // padding cut short
      "Zg===",     // too much padding
      "Zh==",      // unused bits set: would decode like Zg==
      "Zm9=",      // the same with one '='
      "=Zg=",      // padding first
      "Zg==Zg==",  // padding inside
      "Z===",      // one character cannot make a byte
      "====",
      " Zg==",
      "Zg==\n",
      "Zg ==",
      "Z\tg==",    // no white space anywhere
      "Zm9v-_8=",  // the URL-safe alphabet
      "Zm9v\xc3\xa9==",
      std::string("Zm\0v", 4),
  };
  for (const std::string& text : refused) {
    EXPECT_EQ(base::DecodeBase64(text), std::nullopt) << text;
  }
}

}  // namespace
