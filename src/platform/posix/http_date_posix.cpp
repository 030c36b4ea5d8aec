// Alone in its object file: the statically linked launcher never pulls in libcurl through it.
#include <curl/curl.h>

#include <string>

#include "platform/http.h"

namespace platform {

std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text) {
  const std::string s(text);
  if (s.empty()) return std::nullopt;
  const time_t t = curl_getdate(s.c_str(), nullptr);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace platform
