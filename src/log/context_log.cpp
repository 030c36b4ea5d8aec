/*
 * Finds or creates the logger holder of a request context and extends the logger inside it.
 * Lookups go through holderOf; where it finds nothing, Message hands out a detached holder, while
 * EnsureMessage derives a context that carries the new one. WithContextFields builds on
 * EnsureMessage, so callers must continue with the context it returns.
 */
#include "log/context_log.h"

namespace klog {

const base::ContextKey ctxKey("klog.message");

std::shared_ptr<Logger> defaultLoggerPtr() {
  // Aliasing an empty owner: a non-null pointer with no control block behind it.
  return std::shared_ptr<Logger>(std::shared_ptr<Logger>(), &GetDefaultLogger());
}

std::shared_ptr<::klog::Logger> message::Logger() const {
  auto l = logger.load(std::memory_order_acquire);
  return l ? l : defaultLoggerPtr();
}

void message::WithLogger(std::shared_ptr<::klog::Logger> l) { logger.store(std::move(l), std::memory_order_release); }

namespace {

// The holder stored in ctx, or null.
std::shared_ptr<message> holderOf(const base::ContextPtr& ctx) {
  if (!ctx) return nullptr;
  const auto* h = ctx->ValueAs<std::shared_ptr<message>>(ctxKey);
  return h ? *h : nullptr;
}

}  // namespace

std::shared_ptr<message> Message(const base::ContextPtr& ctx) {
  if (auto h = holderOf(ctx)) return h;
  return std::make_shared<message>(defaultLoggerPtr());
}

std::pair<base::ContextPtr, std::shared_ptr<message>> EnsureMessage(base::ContextPtr ctx) {
  if (!ctx) ctx = base::Background();
  if (auto h = holderOf(ctx)) return {std::move(ctx), std::move(h)};
  auto h = std::make_shared<message>(defaultLoggerPtr());
  return {base::WithValue(std::move(ctx), ctxKey, h), h};
}

std::shared_ptr<Logger> ctxLogger(const base::ContextPtr& ctx) { return Message(ctx)->Logger(); }

base::ContextPtr WithContextFields(base::ContextPtr ctx, const std::vector<std::string>& fields) {
  std::vector<Field> fs;
  fs.reserve(fields.size() / 2);
  // Three strings give one pair: i = 0 passes, and i = 2 fails because 3 < 3 is false.
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2)
    fs.push_back(Field{fields[i], base::json::Value(fields[i + 1])});
  auto [derived, holder] = EnsureMessage(std::move(ctx));
  // Load, extend and store are separate steps, which is why a holder belongs to one thread at a
  // time.
  holder->WithLogger(holder->Logger()->With(fs));
  return derived;
}

}  // namespace klog
