// The API client's internals, for the module and its tests: its limits and how one answer
// is read and judged.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "auth/client.h"
#include "er/er.h"

namespace auth {

// Connection, request, response head and body together, per request.
inline constexpr std::chrono::seconds kRequestTimeout{30};
// Bytes of a response body that are read at most; the rest is left unread.
inline constexpr std::size_t kMaxResponseBytes = std::size_t{1} << 20;
// The API revision this client speaks ("X-Api-Version").
inline constexpr std::string_view kApiVersion = "2026-07-27";

// The body of every answer. Data is the exact JSON text of its member ("" when absent).
// (apiEnvelope: the product's shared design name; members spell the JSON keys.)
struct apiEnvelope {
  std::string Code;
  std::string Message;
  std::string TraceId;
  std::string Data;
};

// The envelope in body (members matched without regard to case, unknown ones ignored);
// nothing when body is not a JSON object of that shape. JSON null reads as an empty
// envelope, as it does for every record.
std::optional<apiEnvelope> decodeEnvelope(std::string_view body);

// What one answer means, once its body has been read (at most kMaxResponseBytes).
struct AnswerOutcome {
  er::Result<std::string> result{};  // Data ("{}" when absent or null) or the coded error
  bool decoded = false;              // the body was an envelope
  std::string traceId{};             // the answer's trace id (decoded only; may be "")
  bool rejected = false;             // an "auth.apiError", to be logged with code and message
  std::string code{};                // the envelope's Code as received
  std::string message{};             // the rejection's message
};
// Decodes body and decides: success on Code "Success" whatever the status, then
// "auth.unauthorized" (status 401 or Code "Unauthorized"), else a rejection. A body that
// is no envelope is "auth.responseInvalid", whatever the status.
AnswerOutcome interpretAnswer(int status, std::string_view headerTraceId, std::string_view body,
                              std::string_view fallbackTraceId);

// The instant an IMF-fixdate names ("Sun, 06 Nov 1994 08:49:37 GMT", the one form HTTP senders
// must use); nothing for any other text, the obsolete forms included.
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text);

// The pause a Retry-After value asks for: delay-seconds ("120"), or an HTTP date, counted from
// now (a date already past is 0 s). Nothing for a value that is neither. Seconds beyond what
// the type holds read as its largest value.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now);

// The first of bodyValue, headerValue and fallback that trace::Normalize accepts, in its
// normalised form; "" when none is accepted.
std::string resolveResponseTraceId(std::string_view fallback, std::string_view headerValue, std::string_view bodyValue);

// name with its first letter and every letter after '-' in upper case, the rest in lower
// case ("x-return-origin" -> "X-Return-Origin").
std::string canonicalHeaderKey(std::string_view name);

}  // namespace auth
