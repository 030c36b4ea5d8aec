/*
 * Implements contexts as two linked chains: the nodes, searched for values, and the cancellation
 * scopes, searched for errors and deadlines. A value node shares its parent's scope, while a
 * cancellable one adds a new scope that points to the parent's. Cancelling notifies nobody: it
 * marks one scope, and descendants find the mark when Err() walks outwards. No timer runs either,
 * so an expired deadline takes effect when someone checks.
 */
#include "base/context.h"

#include <atomic>

namespace base {

// deadline and parent are set before the scope is shared and stay unchanged afterwards, so err is
// the only member that needs to be atomic.
struct Context::CancelState {
  std::atomic<int> err{static_cast<int>(ContextErr::None)};
  std::optional<Deadline> deadline;
  std::shared_ptr<CancelState> parent;  // the enclosing scope, if any

  // Records e unless the scope is already done; returns the error that stands.
  ContextErr settle(ContextErr e) {
    int expected = static_cast<int>(ContextErr::None);
    // The exchange succeeds only while err is None, so of two threads that race to cancel and to
    // expire, the first wins and both return its reason.
    err.compare_exchange_strong(expected, static_cast<int>(e), std::memory_order_acq_rel);
    return static_cast<ContextErr>(err.load(std::memory_order_acquire));
  }
};

namespace {

// Walks the scopes from the nearest outwards. A deadline is noticed when checked and
// then recorded, so that the answer does not change afterwards.
ContextErr scopeErr(Context::CancelState* s) {
  // Read once, so that every scope on the walk is judged against the same instant.
  const auto now = std::chrono::steady_clock::now();
  for (; s != nullptr; s = s->parent.get()) {
    const auto e = static_cast<ContextErr>(s->err.load(std::memory_order_acquire));
    // The nearest scope with a reason decides: a cancelled child reports Canceled even if its
    // parent's deadline has passed as well.
    if (e != ContextErr::None) return e;
    if (s->deadline && now >= *s->deadline) {
      return s->settle(ContextErr::DeadlineExceeded);
    }
  }
  return ContextErr::None;
}

ContextPtr orBackground(ContextPtr p) { return p ? std::move(p) : Background(); }

}  // namespace

std::string_view ContextErrText(ContextErr e) {
  switch (e) {
    case ContextErr::None:
      return "";
    case ContextErr::Canceled:
      return "context canceled";
    case ContextErr::DeadlineExceeded:
      return "context deadline exceeded";
  }
  return "";
}

Context::Context(ContextPtr parent, const ContextKey* key, std::any value, std::shared_ptr<CancelState> scope)
    : parent_(std::move(parent)), key_(key), value_(std::move(value)), scope_(std::move(scope)) {}

const std::any* Context::find(const ContextKey& key) const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    // Nodes without a value have a null key_, which no key's address equals, so they are passed
    // over. The pointer returned stays valid because each node owns its parent.
    if (c->key_ == &key) return &c->value_;
  }
  return nullptr;
}

std::optional<std::any> Context::Value(const ContextKey& key) const {
  const std::any* v = find(key);
  if (v == nullptr) return std::nullopt;
  return *v;
}

ContextErr Context::Err() const { return scopeErr(scope_.get()); }

std::optional<Deadline> Context::GetDeadline() const {
  std::optional<Deadline> d;
  for (const CancelState* s = scope_.get(); s != nullptr; s = s->parent.get()) {
    // A child cannot extend its parent's time: with 5 seconds left on the parent and 10 on the
    // child, the parent's deadline is returned.
    if (s->deadline && (!d || *s->deadline < *d)) d = s->deadline;
  }
  return d;
}

struct Context::Impl {
  static ContextPtr make(ContextPtr parent, const ContextKey* key, std::any value, std::shared_ptr<CancelState> scope) {
    // The constructor is private, which rules out make_shared; Impl, as a nested type, may call
    // it.
    return ContextPtr(new Context(std::move(parent), key, std::move(value), std::move(scope)));
  }

  static std::pair<ContextPtr, CancelFunc> cancellable(ContextPtr parent, std::optional<Deadline> deadline) {
    parent = orBackground(std::move(parent));
    auto scope = std::make_shared<CancelState>();
    scope->parent = parent->scope_;
    scope->deadline = deadline;
    // Holds the scope and not the context, so it can still be called after the context is gone and
    // does not keep the stored values alive.
    CancelFunc cancel = [s = scope] {
      // A context that is already done (its parent cancelled, its deadline passed)
      // keeps the reason it has.
      if (scopeErr(s.get()) != ContextErr::None) return;
      s->settle(ContextErr::Canceled);
    };
    return {make(std::move(parent), nullptr, std::any(), std::move(scope)), std::move(cancel)};
  }

  static ContextPtr withValue(ContextPtr parent, const ContextKey& key, std::any value) {
    parent = orBackground(std::move(parent));
    // Copied out before the call below, because function arguments have no fixed order and parent
    // could be moved from first.
    auto scope = parent->scope_;
    return make(std::move(parent), &key, std::move(value), std::move(scope));
  }
};

ContextPtr Background() {
  // Initialised once, even when several threads make the first call together.
  static const ContextPtr root = Context::Impl::make(nullptr, nullptr, std::any(), nullptr);
  return root;
}

ContextPtr WithValue(ContextPtr parent, const ContextKey& key, std::any value) {
  return Context::Impl::withValue(std::move(parent), key, std::move(value));
}

std::pair<ContextPtr, CancelFunc> WithCancel(ContextPtr parent) {
  return Context::Impl::cancellable(std::move(parent), std::nullopt);
}

std::pair<ContextPtr, CancelFunc> WithDeadline(ContextPtr parent, Deadline deadline) {
  return Context::Impl::cancellable(std::move(parent), deadline);
}

std::pair<ContextPtr, CancelFunc> WithTimeout(ContextPtr parent, std::chrono::steady_clock::duration timeout) {
  // A zero or negative timeout gives a context that is already done at its first check.
  return WithDeadline(std::move(parent), std::chrono::steady_clock::now() + timeout);
}

}  // namespace base
