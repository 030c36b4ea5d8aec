/*
 * Sorts unsuccessful API answers into session errors and other rejections, and builds both.
 */
#include "auth/api_error.h"

#include <string>

namespace auth {

bool unauthorizedFromResponse(int statusCode, std::string_view envelopeCode) {
  // interpretAnswer must test for success first, because status 401 with code "Success" would
  // match here too.
  return statusCode == 401 || envelopeCode == "Unauthorized";
}

er::Error unauthorizedError() { return er::New(std::string(kUnauthorized)); }

er::Error apiRejectedError(std::string_view message, std::string_view traceId) {
  er::Params params{{"message", std::string(message)}};
  if (!traceId.empty()) params["traceId"] = std::string(traceId);
  return er::New(std::string(kApiError)).WithParams(params);
}

}  // namespace auth
