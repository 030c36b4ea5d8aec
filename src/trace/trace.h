// Trace ids: a short hexadecimal id per logical operation. It travels in the request
// context, goes to the cloud API with each request, is taken over from its answers,
// and is attached to every log line written through the context (field "TraceId").
//
// An id is 16 to 32 lower-case hex digits once normalised; ids made here have 32.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"

namespace trace {

// Under ctxKey a context keeps its id (only a std::string counts). Under
// logAttachedKey it keeps a LogAttached marker: the id is already among the context's
// log fields. Both are this module's own keys, distinct from the logging module's (their names
// are the product's shared design names).
extern const base::ContextKey ctxKey;
extern const base::ContextKey logAttachedKey;
struct LogAttached {};

// A new id: 16 bytes of the system's cryptographic random source as 32 lower-case hex
// digits. A failing source is not reported; the zero-filled buffer is used as it stands.
std::string Generate();

// The canonical form of raw (trimmed, '-' removed, lower case) when it then is 16 to 32
// ASCII hex digits; the empty string otherwise.
std::string Normalize(std::string_view raw);

// The id ctx carries, or "" (also for a null context).
std::string From(const base::ContextPtr& ctx);

// A context that carries Normalize(traceId) and logs with it. An unacceptable id
// changes nothing: ctx (Background when null) comes back as it is.
base::ContextPtr With(base::ContextPtr ctx, std::string_view traceId);

// A context that carries an id and logs with it: the id ctx already has, else a new one.
std::pair<base::ContextPtr, std::string> Ensure(base::ContextPtr ctx);

// ctx with its id added to the log fields, unless it is already there or there is none.
base::ContextPtr attachLogIfNeeded(base::ContextPtr ctx);

}  // namespace trace
