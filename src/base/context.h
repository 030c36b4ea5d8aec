// The request context handed down through the calls of one operation: an immutable
// chain of key/value entries with cancellation and an optional deadline. Contexts are
// shared by reference (ContextPtr) and may be used from any thread; deriving one never
// changes its parent.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace base {

// A key for context values. Keys compare by address, so each module defines its own
// (typically a namespace-scope constant) and no two modules can clash.
class ContextKey {
 public:
  explicit constexpr ContextKey(std::string_view name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  // For diagnostics only.
  std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

enum class ContextErr { None, Canceled, DeadlineExceeded };

// "context canceled", "context deadline exceeded", or "" for None.
std::string_view ContextErrText(ContextErr e);

class Context;
using ContextPtr = std::shared_ptr<const Context>;
using CancelFunc = std::function<void()>;
using Deadline = std::chrono::steady_clock::time_point;

class Context {
 public:
  // The value stored under key by the nearest context of the chain that has it, if one has.
  std::optional<std::any> Value(const ContextKey& key) const;
  // The nearest value under key when it holds a T (nullptr otherwise, also when the
  // nearest value has another type). Valid as long as this context lives.
  template <class T>
  const T* ValueAs(const ContextKey& key) const {
    const std::any* v = find(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // True once this context or one of its parents was cancelled or passed its deadline.
  bool Done() const { return Err() != ContextErr::None; }
  // Why the context is done; None while it is not.
  ContextErr Err() const;
  // The earliest deadline along the chain, if any.
  std::optional<Deadline> GetDeadline() const;

  struct CancelState;  // shared by a cancellable context, its cancel function and its children
  struct Impl;         // the constructors, in context.cpp

 private:
  Context(ContextPtr parent, const ContextKey* key, std::any value, std::shared_ptr<CancelState> scope);
  const std::any* find(const ContextKey& key) const;

  ContextPtr parent_;
  const ContextKey* key_ = nullptr;  // null for nodes that carry no value
  std::any value_;
  std::shared_ptr<CancelState> scope_;  // nearest cancellation scope; null when none
};

// The empty root context: no values, never done. The same object on every call.
ContextPtr Background();
// A child of parent (Background when null) that carries key -> value.
ContextPtr WithValue(ContextPtr parent, const ContextKey& key, std::any value);
// A child of parent (Background when null) that is done once the returned function is
// called or once parent is done. The function may be called any number of times, from
// any thread.
std::pair<ContextPtr, CancelFunc> WithCancel(ContextPtr parent);
// Like WithCancel, and also done with DeadlineExceeded once the deadline has passed.
std::pair<ContextPtr, CancelFunc> WithDeadline(ContextPtr parent, Deadline deadline);
std::pair<ContextPtr, CancelFunc> WithTimeout(ContextPtr parent, std::chrono::steady_clock::duration timeout);

}  // namespace base
