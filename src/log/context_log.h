// Logging bound to a request context. A context may carry a logger holder; fields
// added to the holder (the trace id above all) appear on every line logged through
// any context that shares it.
//
// The holder is shared by reference: it is stored once, by EnsureMessage, and every
// context derived from that one reaches the same holder. WithContextFields on any of
// them changes what all of them log. A chain sharing one holder is meant to be used by
// one thread at a time; the logger inside is swapped atomically all the same, so a
// stray concurrent reader sees either the old or the new logger, never a torn one.
#pragma once

#include <atomic>
#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "log/log.h"

namespace klog {

// The key under which a context keeps its holder; only a std::shared_ptr<message>
// stored under it counts as one. (ctxKey: the product's shared design name.)
extern const base::ContextKey ctxKey;

// The logger holder of a request context (lower-case: the product's shared design name).
class message {
 public:
  explicit message(std::shared_ptr<::klog::Logger> l = nullptr) : logger(std::move(l)) {}

  // The holder's logger, or the default logger when it has none. Never null.
  std::shared_ptr<::klog::Logger> Logger() const;
  // Replaces the holder's logger for every context that shares the holder.
  void WithLogger(std::shared_ptr<::klog::Logger> l);

 private:
  std::atomic<std::shared_ptr<::klog::Logger>> logger;
};

// The default logger as a shared pointer. It is never destroyed, so the pointer owns nothing.
std::shared_ptr<Logger> defaultLoggerPtr();

// The context's holder; without a context or a holder, a new holder of the default
// logger that is stored nowhere.
std::shared_ptr<message> Message(const base::ContextPtr& ctx);
// The context's holder, adding one (holding the default logger) when there is none:
// then the returned context is derived from ctx, otherwise it is ctx itself.
std::pair<base::ContextPtr, std::shared_ptr<message>> EnsureMessage(base::ContextPtr ctx);
// The logger lines through ctx go to: the holder's, else the default logger.
std::shared_ptr<Logger> ctxLogger(const base::ContextPtr& ctx);

// Reads fields as pairs key, value, ...; an odd last string is ignored. The context's
// holder (added when missing) gets a logger carrying those fields on top of what it
// carried; a key given again is printed once, with the later value.
base::ContextPtr WithContextFields(base::ContextPtr ctx, const std::vector<std::string>& fields);
template <class... S>
requires(std::convertible_to<const S&, std::string_view>&&...) base::ContextPtr
    WithContextFields(base::ContextPtr ctx, const S&... fields) {
  return WithContextFields(std::move(ctx), std::vector<std::string>{std::string(std::string_view(fields))...});
}

// Infof / Warnf on the context's logger; the line names the caller of these functions.
template <class... A>
void InfoContextf(const base::ContextPtr& ctx, Fmt f, const A&... a) {
  ctxLogger(ctx)->Infof(f, a...);
}
template <class... A>
void WarnContextf(const base::ContextPtr& ctx, Fmt f, const A&... a) {
  ctxLogger(ctx)->Warnf(f, a...);
}

}  // namespace klog
