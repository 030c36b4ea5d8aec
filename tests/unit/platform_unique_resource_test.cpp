#include "platform/unique_resource_internal.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace platform::detail {
namespace {

// Handles are small numbers; every close is recorded, so a double close or a leak shows.
std::vector<int> closed;

struct CountedTraits {
  using Handle = int;
  static constexpr Handle kNone = -1;
  static bool Valid(Handle h) { return h >= 0; }
  static void Close(Handle h) { closed.push_back(h); }
};
using Owner = UniqueResource<CountedTraits>;

class UniqueResourceTest : public ::testing::Test {
 protected:
  void SetUp() override { closed.clear(); }
};

TEST_F(UniqueResourceTest, ClosesEachResourceExactlyOnce) {
  {
    Owner a(1);
    Owner b(std::move(a));  // ownership moves, nothing closes
    EXPECT_FALSE(a);
    EXPECT_TRUE(b);
    EXPECT_TRUE(closed.empty());

    Owner c(2);
    c = std::move(b);  // c's own handle closes, b's moves in
    EXPECT_EQ(closed, std::vector<int>{2});
    EXPECT_EQ(c.get(), 1);

    c.reset(3);
    EXPECT_EQ(closed, (std::vector<int>{2, 1}));
    Owner& same = c;
    c = std::move(same);  // a self-move keeps the handle
    EXPECT_EQ(c.get(), 3);
  }
  EXPECT_EQ(closed, (std::vector<int>{2, 1, 3}));
}

TEST_F(UniqueResourceTest, ReleasedAndEmptyOwnersCloseNothing) {
  {
    Owner empty;
    Owner failed(-1);  // what a failed open returns
    EXPECT_FALSE(empty);
    EXPECT_FALSE(failed);
    Owner given(4);
    EXPECT_EQ(given.release(), 4);
    EXPECT_FALSE(given);
    EXPECT_EQ(given.get(), -1);
  }
  EXPECT_TRUE(closed.empty());
}

}  // namespace
}  // namespace platform::detail
