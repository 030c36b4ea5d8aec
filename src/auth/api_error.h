// The coded errors of the cloud API client and the tests that choose between them.
#pragma once

#include <string_view>

#include "er/er.h"

namespace auth {

// No response, or its body could not be read; parameter "detail" = the error's text.
inline constexpr std::string_view kNetworkError = "auth.networkError";
// The body is not a JSON envelope (empty, HTML, cut short).
inline constexpr std::string_view kResponseInvalid = "auth.responseInvalid";
// The session is not (or no longer) valid.
inline constexpr std::string_view kUnauthorized = "auth.unauthorized";
// Any other rejection; parameters "message" and, when known, "traceId".
inline constexpr std::string_view kApiError = "auth.apiError";
// The cloud configuration lacks a base address or tenant host.
inline constexpr std::string_view kNotConfigured = "auth.notConfigured";
// A WeChat sign-in without a session state: blank in the call or in the server's answer.
inline constexpr std::string_view kWechatSessionInvalid = "auth.wechatSessionInvalid";

// True for HTTP status 401 or the envelope code exactly "Unauthorized".
bool unauthorizedFromResponse(int statusCode, std::string_view envelopeCode);
// "auth.unauthorized" without parameters.
er::Error unauthorizedError();
// "auth.apiError" with "message" (always, possibly empty) and "traceId" (only when not
// empty).
er::Error apiRejectedError(std::string_view message, std::string_view traceId);

}  // namespace auth
