/*
 * Checks how an instant is split into local calendar fields and milliseconds. Each test converts a
 * known instant and its neighbours and compares the fields, using only checks that hold in the
 * time zone of the machine.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// Leaves milliseconds out on purpose, since those are what differs between the instants compared.
bool sameSecond(const LocalTime& a, const LocalTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
         a.second == b.second;
}

TEST(PlatformClockTest, MillisecondsAreTruncatedWithinTheSecond) {
  // 2024-06-15 12:00:00 UTC: the 15th or 16th in every zone, and no zone is a
  // fraction of a second off.
  const system_clock::time_point whole{std::chrono::seconds(1718452800)};
  const LocalTime base = ToLocalTime(whole);
  EXPECT_EQ(base.millisecond, 0);
  EXPECT_EQ(base.year, 2024);
  EXPECT_EQ(base.month, 6);
  EXPECT_GE(base.day, 15);
  EXPECT_LE(base.day, 16);
  EXPECT_EQ(base.second, 0);
  struct Case {
    std::chrono::nanoseconds offset;
    int millisecond;
  };
  const Case cases[] = {{milliseconds(1), 1},
                        {std::chrono::microseconds(999), 0},
                        {milliseconds(999), 999},
                        {std::chrono::nanoseconds(999'999'999), 999},
                        {milliseconds(500), 500}};
  for (const auto& c : cases) {
    // The clock's tick may be coarser than a nanosecond. The cast then cuts 999,999,999 ns down a
    // little, which still gives 999 ms and must not round up to the next second.
    const LocalTime t = ToLocalTime(whole + std::chrono::duration_cast<system_clock::duration>(c.offset));
    EXPECT_EQ(t.millisecond, c.millisecond) << c.offset.count() << " ns";
    EXPECT_TRUE(sameSecond(t, base)) << c.offset.count() << " ns";
  }
  const LocalTime next = ToLocalTime(whole + milliseconds(1000));
  EXPECT_EQ(next.millisecond, 0);
  EXPECT_EQ(next.second, 1);
}

TEST(PlatformClockTest, InstantBeforeEpochKeepsItsSecond) {
  const system_clock::time_point epoch{};
  // The count since the epoch is negative here. Cutting towards zero would give second 0 and -1
  // ms; rounding down gives second 59 and 999 ms.
  const LocalTime before = ToLocalTime(epoch - milliseconds(1));
  const LocalTime at = ToLocalTime(epoch);
  EXPECT_EQ(before.millisecond, 999);
  EXPECT_EQ(at.millisecond, 0);
  EXPECT_EQ(before.second, 59);
  EXPECT_EQ(at.second, 0);
}

}  // namespace
}  // namespace platform
