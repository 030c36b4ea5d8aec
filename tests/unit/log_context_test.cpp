/*
 * Checks how a logger travels with a base::Context. A context can carry a shared, mutable holder,
 * which lookups find from contexts derived from it; InfoContextf and WarnContextf write through
 * the holder's logger, or through the default logger when no holder is found. Adding fields
 * changes an existing holder in place, so the fields show in other contexts that reach it. Tests
 * that inspect entries put a RecordingLogger into the holder, while the printed form is checked on
 * captured stdout and on a real log file.
 */
#include <gtest/gtest.h>

#include <regex>

#include "base/context.h"
#include "log/context_log.h"
#include "log/log_internal.h"
#include "log_recorder.h"
#include "test_util.h"

namespace {

using ktest::fieldValues;
using ktest::RecordingLogger;

// Lets the tests derive contexts that carry some value but no holder.
const base::ContextKey otherKey("log_context_test.other");

// A context whose holder logs to rec.
base::ContextPtr recordingContext(const std::shared_ptr<RecordingLogger>& rec) {
  // WithLogger changes the holder in place, so the context made one step earlier already logs to
  // rec when it is returned.
  auto [ctx, holder] = klog::EnsureMessage(nullptr);
  holder->WithLogger(rec);
  return ctx;
}

TEST(ContextLogTest, WithoutAHolderTheDefaultLoggerIsUsedAndNothingIsStored) {
  // Compared by address throughout: the fallback must be the default logger object itself, not an
  // equal copy.
  klog::Logger* def = &klog::GetDefaultLogger();
  EXPECT_EQ(klog::ctxLogger(nullptr).get(), def);
  const base::ContextPtr plain = base::WithValue(nullptr, otherKey, std::string("x"));
  EXPECT_EQ(klog::ctxLogger(plain).get(), def);

  // A holder made for a context without one is fresh each time: it is kept nowhere.
  const auto h1 = klog::Message(plain);
  const auto h2 = klog::Message(plain);
  EXPECT_NE(h1, h2);
  EXPECT_EQ(h1->Logger().get(), def);
  // The test program's default logger is the console: the lines land there, bare.
  ::testing::internal::CaptureStdout();
  klog::InfoContextf(plain, "through the default logger %d", 1);
  klog::WarnContextf(nullptr, "through the default logger %d", 2);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // regex_match has to cover the whole output, so these two lines must come in this order with
  // nothing else around them. The newline right after each message shows that no fields were
  // printed.
  const std::regex want(R"re(^[^\t]+\tINFO\tunit/log_context_test\.cpp:\d+   through the default logger 1\n)re"
                        R"re([^\t]+\tWARN\tunit/log_context_test\.cpp:\d+   through the default logger 2\n$)re");
  EXPECT_TRUE(std::regex_match(out, want)) << out;
  EXPECT_EQ(klog::Message(plain)->Logger().get(), def) << "logging stored no holder";

  // A value of another type under the key is not a holder.
  const base::ContextPtr bogus = base::WithValue(nullptr, klog::ctxKey, std::string("not a holder"));
  EXPECT_EQ(klog::ctxLogger(bogus).get(), def);
  // The foreign value counts as no holder, so a new context with a real holder is layered on top,
  // and the lookup from there finds the nearer value.
  auto [ensured, holder] = klog::EnsureMessage(bogus);
  EXPECT_NE(ensured, bogus);
  EXPECT_EQ(klog::Message(ensured), holder);
}

TEST(ContextLogTest, HolderWithoutALoggerFallsBackToTheDefault) {
  klog::message empty;
  EXPECT_EQ(empty.Logger().get(), &klog::GetDefaultLogger());
  auto rec = std::make_shared<RecordingLogger>();
  empty.WithLogger(rec);
  EXPECT_EQ(empty.Logger(), rec);
}

// Calling EnsureMessage again must not replace the holder, or the logger and fields set on the
// first one would be lost to later code.
TEST(ContextLogTest, EnsureMessageAddsAHolderOnce) {
  auto [ctx, holder] = klog::EnsureMessage(nullptr);
  ASSERT_NE(ctx, nullptr);
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(holder->Logger().get(), &klog::GetDefaultLogger());
  auto [again, same] = klog::EnsureMessage(ctx);
  EXPECT_EQ(again, ctx) << "a context with a holder comes back unchanged";
  EXPECT_EQ(same, holder);
  const base::ContextPtr child = base::WithValue(ctx, otherKey, 1);
  EXPECT_EQ(klog::Message(child), holder) << "derived contexts reach the same holder";
}

TEST(ContextLogTest, LinesCarryTheFieldsAndNameTheCaller) {
  auto rec = std::make_shared<RecordingLogger>();
  base::ContextPtr ctx = recordingContext(rec);
  ctx = klog::WithContextFields(ctx, "TraceId", "0123456789abcdef");
  // The __LINE__ - 1 statement must stay directly below its logging call, here and for the
  // warning: anything put between them, even a comment, shifts the expected caller line.
  klog::InfoContextf(ctx, "step %s of %d", "one", 2);
  const int infoLine = __LINE__ - 1;
  klog::WarnContextf(ctx, "careful");
  const int warnLine = __LINE__ - 1;

  ASSERT_EQ(rec->lines().size(), 2u);
  const auto& info = rec->lines()[0];
  EXPECT_EQ(info.level, klog::LevelInfo);
  EXPECT_EQ(info.message, "step one of 2");
  EXPECT_EQ(info.caller, "unit/log_context_test.cpp:" + std::to_string(infoLine));
  EXPECT_EQ(fieldValues(info.fields, "TraceId"), std::vector<std::string>{"0123456789abcdef"});
  const auto& warn = rec->lines()[1];
  EXPECT_EQ(warn.level, klog::LevelWarn);
  EXPECT_EQ(warn.message, "careful");
  EXPECT_EQ(warn.caller, "unit/log_context_test.cpp:" + std::to_string(warnLine));
  // The field was added once, before both calls, and belongs to the holder's logger, so the second
  // line carries it again without gaining a duplicate.
  EXPECT_EQ(warn.fields.size(), 1u);
}

// Strings are read two at a time as key and value. With k, v, stray the first two make one field
// and the third has no partner, so one field is expected; an empty value, as for b, still makes a
// field.
TEST(ContextLogTest, FieldsArePairsAndAnOddLastStringIsIgnored) {
  const struct {
    const char* name;
    std::vector<std::string> strings;
    std::vector<std::pair<std::string, std::string>> fields;
  } cases[] = {
      {"none", {}, {}},
      {"a lone key", {"k"}, {}},
      {"one pair", {"k", "v"}, {{"k", "v"}}},
      {"pair and a stray", {"k", "v", "stray"}, {{"k", "v"}}},
      {"two pairs", {"a", "1", "b", ""}, {{"a", "1"}, {"b", ""}}},
  };
  for (const auto& c : cases) {
    auto rec = std::make_shared<RecordingLogger>();
    // Each case gets its own recorder and holder; with a shared holder the fields of earlier cases
    // would pile up.
    const auto ctx = klog::WithContextFields(recordingContext(rec), c.strings);
    klog::InfoContextf(ctx, "x");
    ASSERT_EQ(rec->lines().size(), 1u) << c.name;
    const auto& got = rec->lines()[0].fields;
    // This has to stop the test on a mismatch, because the loop below uses the same index for both
    // lists.
    ASSERT_EQ(got.size(), c.fields.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Key, c.fields[i].first) << c.name;
      // Compared as JSON values, so the text 1 must stay a string and not turn into the number 1.
      EXPECT_EQ(got[i].Value, base::json::Value(c.fields[i].second)) << c.name << ": values are strings";
    }
  }
}

// Builds a small tree: above has no holder, first adds one, and sibling and child both derive from
// first. A field added through child must then show on lines logged through first and sibling, but
// not reach above.
TEST(ContextLogTest, TheHolderIsSharedByEveryContextThatReachesIt) {
  auto rec = std::make_shared<RecordingLogger>();
  const base::ContextPtr above = base::WithValue(nullptr, otherKey, std::string("above"));
  auto [first, holder] = klog::EnsureMessage(above);  // the holder is made here
  holder->WithLogger(rec);
  const base::ContextPtr sibling = base::WithValue(first, otherKey, std::string("sibling"));
  const base::ContextPtr child = base::WithValue(first, otherKey, std::string("child"));

  // On a context that already reaches a holder nothing is derived: the holder changes.
  EXPECT_EQ(klog::WithContextFields(child, "TraceId", "feedfacefeedface"), child);
  klog::InfoContextf(first, "first");
  klog::InfoContextf(sibling, "sibling");
  klog::InfoContextf(above, "above");  // derived from above the holder: default logger, not recorded

  ASSERT_EQ(rec->lines().size(), 2u);
  for (const auto& l : rec->lines()) {
    // Exactly one value is expected per line: the shared holder got the field once, however many
    // contexts lead to it.
    EXPECT_EQ(fieldValues(l.fields, "TraceId"), std::vector<std::string>{"feedfacefeedface"}) << l.message;
  }
  EXPECT_EQ(klog::ctxLogger(above).get(), &klog::GetDefaultLogger());
}

TEST(ContextLogTest, WithContextFieldsAddsAHolderWhereThereIsNone) {
  const base::ContextPtr plain = base::WithValue(nullptr, otherKey, 1);
  const base::ContextPtr withField = klog::WithContextFields(plain, "k", "v");
  EXPECT_NE(withField, plain);
  EXPECT_EQ(klog::ctxLogger(plain).get(), &klog::GetDefaultLogger()) << "the parent is unchanged";
  // The new context reaches a logger other than the default one, so the field is not put on the
  // logger the rest of the program uses.
  EXPECT_NE(klog::ctxLogger(withField).get(), &klog::GetDefaultLogger());
  EXPECT_NE(klog::WithContextFields(nullptr, "k", "v"), nullptr);
}

// Uses a real file logger because the recorder keeps duplicate keys; only the printed form shows
// which value wins.
TEST(ContextLogTest, FieldsAccumulateAndTheLaterValueIsPrinted) {
  for (const std::string formatter : {"console", "json"}) {
    ktest::TempDir dir("logctx");
    {
      // The inner block closes the logger and drops its references before the file is read back.
      auto l = klog::newCoreLog(ktest::fileLogConfig(dir.path(), klog::LevelInfo, formatter));
      ASSERT_TRUE(l.has_value()) << l.error().Text();
      auto [ctx, holder] = klog::EnsureMessage(nullptr);
      holder->WithLogger(*l);
      ctx = klog::WithContextFields(ctx, "TraceId", "1111111111111111", "Step", "check");
      // TraceId is now given twice, and the printed line must hold only the value ending in 2,
      // while Step from the first call stays.
      ctx = klog::WithContextFields(ctx, "TraceId", "2222222222222222");
      klog::InfoContextf(ctx, "done");
      (void)(*l)->Close();
    }
    const std::string text = ktest::readFile(dir / "t.log");
    // JSON lines place the fields beside the L, T, C and M keys, whereas console lines append them
    // as one JSON object after a tab. In both, Step comes before TraceId although it was added
    // after it.
    const std::regex want =
        formatter == "json"
            ? std::regex(R"re(^\{"L":"INFO","T":"[^"]+","C":"unit/log_context_test\.cpp:\d+","M":"done",)re"
                         R"re("Step":"check","TraceId":"2222222222222222"\}\n$)re")
            : std::regex(R"re(^[^\t]+\tINFO\tunit/log_context_test\.cpp:\d+   done\t)re"
                         R"re(\{"Step":"check","TraceId":"2222222222222222"\}\n$)re");
    EXPECT_TRUE(std::regex_match(text, want)) << formatter << ": " << text;
  }
}

}  // namespace
