#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using base::ContextErr;

const base::ContextKey kTraceKey{"trace"};
const base::ContextKey kUserKey{"user"};
const base::ContextKey kOtherTraceKey{"trace"};  // same name, different key

// The value under key if it is a T, else fallback.
template <class T>
T valueOr(const base::ContextPtr& ctx, const base::ContextKey& key, T fallback) {
  const T* p = ctx->ValueAs<T>(key);
  return p != nullptr ? *p : fallback;
}

TEST(BaseContext, ValuesNearestWins) {
  auto root = base::Background();
  auto a = base::WithValue(root, kTraceKey, std::string("t1"));
  auto b = base::WithValue(a, kUserKey, 42);
  auto c = base::WithValue(b, kTraceKey, std::string("t2"));

  const std::optional<std::any> trace = c->Value(kTraceKey);
  ASSERT_TRUE(trace.has_value());
  EXPECT_EQ(std::any_cast<std::string>(*trace), "t2");
  EXPECT_EQ(valueOr<std::string>(b, kTraceKey, ""), "t1");  // the parent is unchanged
  EXPECT_EQ(valueOr(c, kUserKey, 0), 42);

  // Keys compare by identity, not by name.
  EXPECT_FALSE(c->Value(kOtherTraceKey).has_value());
  EXPECT_EQ(root->ValueAs<std::string>(kTraceKey), nullptr);
  // The nearest value decides, even when it has another type.
  auto d = base::WithValue(c, kTraceKey, 7);
  EXPECT_EQ(d->ValueAs<std::string>(kTraceKey), nullptr);
  EXPECT_EQ(valueOr(d, kTraceKey, 0), 7);
}

TEST(BaseContext, SharedHolderIsSeenByDerivedContexts) {
  // A value stored by pointer is shared, not copied, by every context below it.
  auto holder = std::make_shared<std::string>("first");
  auto ctx = base::WithValue(nullptr, kUserKey, holder);  // null parent: Background
  auto child = base::WithValue(ctx, kTraceKey, 1);
  *holder = "changed";
  const auto shared = valueOr<std::shared_ptr<std::string>>(child, kUserKey, nullptr);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(*shared, "changed");
  EXPECT_EQ(base::Background(), base::Background());
}

TEST(BaseContext, CancelPropagatesDownOnly) {
  auto [parent, cancelParent] = base::WithCancel(base::Background());
  auto valued = base::WithValue(parent, kTraceKey, 1);
  auto [child, cancelChild] = base::WithCancel(valued);
  auto [sibling, cancelSibling] = base::WithCancel(parent);

  EXPECT_FALSE(parent->Done());
  EXPECT_EQ(child->Err(), ContextErr::None);

  cancelSibling();
  EXPECT_TRUE(sibling->Done());
  EXPECT_FALSE(parent->Done());
  EXPECT_FALSE(child->Done());

  cancelParent();
  EXPECT_EQ(parent->Err(), ContextErr::Canceled);
  EXPECT_EQ(valued->Err(), ContextErr::Canceled);
  EXPECT_EQ(child->Err(), ContextErr::Canceled);
  cancelChild();  // a no-op now, and repeated cancels are fine
  cancelParent();
  EXPECT_EQ(child->Err(), ContextErr::Canceled);
  EXPECT_FALSE(base::Background()->Done());
  EXPECT_EQ(base::ContextErrText(child->Err()), "context canceled");
}

TEST(BaseContext, Deadlines) {
  using namespace std::chrono_literals;
  auto [expired, cancelExpired] = base::WithTimeout(base::Background(), -1s);
  EXPECT_EQ(expired->Err(), ContextErr::DeadlineExceeded);
  EXPECT_EQ(base::ContextErrText(expired->Err()), "context deadline exceeded");
  cancelExpired();  // the deadline stays the reason
  EXPECT_EQ(expired->Err(), ContextErr::DeadlineExceeded);

  // A child of an expired context is done with the parent's reason, even after its own cancel.
  auto [child, cancelChild] = base::WithCancel(expired);
  cancelChild();
  EXPECT_EQ(child->Err(), ContextErr::DeadlineExceeded);

  auto [later, cancelLater] = base::WithTimeout(base::Background(), 1h);
  EXPECT_FALSE(later->Done());
  ASSERT_TRUE(later->GetDeadline().has_value());
  EXPECT_FALSE(base::Background()->GetDeadline().has_value());

  // The earliest deadline along the chain is the one reported.
  const auto soon = std::chrono::steady_clock::now() + 10min;
  auto [inner, cancelInner] = base::WithDeadline(later, soon);
  EXPECT_EQ(*inner->GetDeadline(), soon);
  auto [outer, cancelOuter] = base::WithTimeout(inner, 2h);
  EXPECT_EQ(*outer->GetDeadline(), soon);
  cancelLater();
  EXPECT_EQ(outer->Err(), ContextErr::Canceled);
}

TEST(BaseContext, CancelRacesWithChecks) {
  auto [root, cancel] = base::WithCancel(base::Background());
  auto ctx = base::WithValue(root, kTraceKey, std::string("id"));
  std::atomic<int> started{0};
  std::vector<ContextErr> seen(4, ContextErr::None);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      // Each thread derives its own contexts while the main thread cancels.
      auto [mine, cancelMine] = base::WithCancel(ctx);
      started.fetch_add(1);
      while (!mine->Done()) {
        auto v = base::WithValue(mine, kUserKey, static_cast<int>(i));
        if (valueOr<std::string>(v, kTraceKey, "") != "id") break;
      }
      seen[i] = mine->Err();
      cancelMine();
    });
  }
  while (started.load() < static_cast<int>(seen.size())) std::this_thread::yield();
  cancel();
  for (auto& t : threads) t.join();
  for (ContextErr e : seen) EXPECT_EQ(e, ContextErr::Canceled);
}

}  // namespace
