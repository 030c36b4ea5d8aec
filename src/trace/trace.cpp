#include "trace/trace.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/unicode.h"
#include "log/context_log.h"
#include "platform/random.h"

namespace trace {

const base::ContextKey ctxKey("trace.id");
const base::ContextKey logAttachedKey("trace.logAttached");

namespace {

constexpr std::string_view kLogField = "TraceId";
constexpr std::size_t kMinDigits = 16, kMaxDigits = 32;

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Adds the id to the log fields (shared through the context's holder) and marks the result.
base::ContextPtr attachLog(base::ContextPtr ctx, const std::string& id) {
  ctx = klog::WithContextFields(std::move(ctx), kLogField, id);
  return base::WithValue(std::move(ctx), logAttachedKey, LogAttached{});
}

}  // namespace

std::string Generate() {
  std::array<std::uint8_t, kMaxDigits / 2> buf{};
  // An id that cannot be random still has to be an id; there is nobody to tell.
  (void)platform::RandomBytes(buf.data(), buf.size());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(kMaxDigits);
  for (const std::uint8_t b : buf) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string Normalize(std::string_view raw) {
  std::string s(base::TrimSpace(raw));
  std::erase(s, '-');
  if (s.size() < kMinDigits || s.size() > kMaxDigits) return {};
  // Bytes of a non-ASCII character are never hex digits, so it fails here too.
  if (!std::all_of(s.begin(), s.end(), isHexDigit)) return {};
  return base::ToLowerAscii(s);
}

std::string From(const base::ContextPtr& ctx) {
  if (!ctx) return {};
  const auto* id = ctx->ValueAs<std::string>(ctxKey);
  return id ? *id : std::string();
}

base::ContextPtr With(base::ContextPtr ctx, std::string_view traceId) {
  const std::string id = Normalize(traceId);
  if (!ctx) ctx = base::Background();
  if (id.empty()) return ctx;
  const std::string prev = From(ctx);
  base::ContextPtr withId = base::WithValue(std::move(ctx), ctxKey, id);
  if (prev == id) return attachLogIfNeeded(std::move(withId));
  // A different id: the later field wins on the lines of every context sharing the holder.
  return attachLog(std::move(withId), id);
}

base::ContextPtr attachLogIfNeeded(base::ContextPtr ctx) {
  if (!ctx) return ctx;
  if (ctx->Value(logAttachedKey)) return ctx;
  const std::string id = From(ctx);
  if (id.empty()) return ctx;
  return attachLog(std::move(ctx), id);
}

std::pair<base::ContextPtr, std::string> Ensure(base::ContextPtr ctx) {
  if (std::string id = From(ctx); !id.empty()) return {attachLogIfNeeded(std::move(ctx)), id};
  std::string id = Generate();
  return {With(std::move(ctx), id), id};
}

}  // namespace trace
