/*
 * Checks how a trace id is generated, normalised, stored in a context and shown on log lines. Most
 * of the With and Ensure cases build a Recorded, derive contexts from its ctx, and then compare
 * two views: trace::From gives the id a context carries, traceFields the TraceId values a logged
 * line shows. The two can differ, because derived contexts share one log holder with their parent
 * while each keeps its own stored id. One case swaps the recorder for a real file writer and
 * matches the written text.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/context.h"
#include "log/context_log.h"
#include "log/log_internal.h"
#include "log_recorder.h"
#include "test_util.h"
#include "trace/trace.h"

namespace {

using ktest::fieldValues;
using ktest::RecordingLogger;

// Both ids are already in normal form, so they can be compared directly with what From returns.
// They also cover the two accepted lengths, 32 and 16 digits.
const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210";

// Stricter than Normalize: a valid 16-digit id such as kOther fails here, so use it for generated
// ids only.
bool isCanonical32(const std::string& id) { return std::regex_match(id, std::regex("^[0-9a-f]{32}$")); }

// A context whose log lines go to a fresh recorder.
struct Recorded {
  std::shared_ptr<RecordingLogger> rec = std::make_shared<RecordingLogger>();
  base::ContextPtr ctx;
  Recorded() {
    // The logger is set on the holder, not on the context, so contexts derived from ctx log to rec
    // as well.
    auto [c, holder] = klog::EnsureMessage(nullptr);
    holder->WithLogger(rec);
    ctx = c;
  }
  // The TraceId values a line logged through c carries, in the order they were added.
  std::vector<std::string> traceFields(const base::ContextPtr& c) {
    // Logs a real line and reads the last one back, so each call adds one line to rec. The context
    // passed in must share this recorder's holder, otherwise back() would show some other line or
    // none.
    klog::InfoContextf(c, "probe");
    return fieldValues(rec->lines().back().fields, "TraceId");
  }
};

TEST(TraceGenerateTest, ThirtyTwoLowerCaseHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = trace::Generate();
    EXPECT_TRUE(isCanonical32(id)) << id;
    // A generated id must already be in normal form, or With would store something other than what
    // Generate returned.
    EXPECT_EQ(trace::Normalize(id), id);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u) << "128 random bits do not repeat";
}

// Outer white space and dashes go, letters become lower case, and what is left must be exactly 16
// or 32 hex digits; anything else gives an empty string. For example, "--0123-4567-89ab-cdef--"
// loses seven dashes and leaves 16 digits, while a space between digits is not skipped and spoils
// the id.
TEST(TraceNormalizeTest, Table) {
  const struct {
    const char* raw;
    const char* want;
  } cases[] = {
      {"0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef0123456789abcdef"},
      {"123E4567-E89B-12D3-A456-426614174000", "123e4567e89b12d3a456426614174000"},
      {"  0123456789abcdef  ", "0123456789abcdef"},
      {"\u00a0\t0123456789abcdef\u2003", "0123456789abcdef"},  // Unicode white space too
      {"--0123-4567-89ab-cdef--", "0123456789abcdef"},
      {"0123456789abcde", ""},                    // 15 digits
      {"0123456789abcdef0123456789abcdef0", ""},  // 33 digits
      {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
      {"0x0123456789abcdef", ""},
      {"0123456789abcdeg", ""},
      {"01234567 89abcdef", ""},
      {"0123456789abcdé0", ""},   // 16 bytes, one of them not ASCII
      {"０123456789abcdef", ""},  // a full-width digit
      {"", ""},
      {"----------------", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trace::Normalize(c.raw), c.want) << "\"" << c.raw << "\"";
}

// Both the key and the stored type must match. An int or a char pointer under the right key reads
// as no id, and so does a string under another module's key.
TEST(TraceFromTest, OnlyAStoredStringCounts) {
  EXPECT_EQ(trace::From(nullptr), "");
  EXPECT_EQ(trace::From(base::Background()), "");
  EXPECT_EQ(trace::From(base::WithValue(nullptr, trace::ctxKey, 42)), "");
  EXPECT_EQ(trace::From(base::WithValue(nullptr, trace::ctxKey, kId.c_str())), "") << "a char pointer is no string";
  EXPECT_EQ(trace::From(base::WithValue(nullptr, klog::ctxKey, kId)), "") << "the logging module's key is another key";
  EXPECT_EQ(trace::From(base::WithValue(nullptr, trace::ctxKey, kId)), kId);
}

TEST(TraceWithTest, StoresTheNormalisedIdAndLogsWithIt) {
  Recorded r;
  const auto ctx = trace::With(r.ctx, "  0123456789ABCDEF-0123456789ABCDEF ");
  EXPECT_EQ(trace::From(ctx), kId);
  EXPECT_EQ(r.traceFields(ctx), std::vector<std::string>{kId});
  EXPECT_EQ(r.traceFields(r.ctx), std::vector<std::string>{kId}) << "the holder is shared with the parent";
  EXPECT_EQ(trace::From(r.ctx), "") << "the parent itself carries no id";
}

TEST(TraceWithTest, AnInvalidIdChangesNothing) {
  Recorded r;
  const auto ctx = trace::With(r.ctx, kId);
  // Line count before the refused ids. The probe in traceFields further down adds the one line
  // expected at the end, so With must log nothing itself.
  const std::size_t fields = r.rec->lines().size();
  for (const char* bad : {"", "xyz", "0x0123456789abcdef", "0123456789abcde"}) {
    // The very same context comes back, not an equal copy with another layer on top.
    EXPECT_EQ(trace::With(ctx, bad), ctx) << bad;
    EXPECT_EQ(trace::From(trace::With(ctx, bad)), kId) << bad;
  }
  EXPECT_EQ(r.traceFields(ctx), std::vector<std::string>{kId});
  EXPECT_EQ(r.rec->lines().size(), fields + 1);
  // A null context is replaced by the background one even when the id is refused, so callers do
  // not get null back.
  EXPECT_EQ(trace::With(nullptr, "bad"), base::Background());
}

TEST(TraceWithTest, TheSameIdAddsNoSecondField) {
  Recorded r;
  const auto ctx = trace::With(r.ctx, kId);
  const auto again = trace::With(ctx, kId);
  EXPECT_EQ(trace::From(again), kId);
  EXPECT_EQ(r.traceFields(again), std::vector<std::string>{kId});

  // The id stored without the marker (not through With) is attached exactly once.
  Recorded bare;
  // The stored id already equals the new one, yet no log field exists. With may therefore skip its
  // work only when the marker is there too, not on equal ids alone.
  const auto stored = base::WithValue(bare.ctx, trace::ctxKey, kId);
  const auto attached = trace::With(stored, kId);
  EXPECT_EQ(bare.traceFields(attached), std::vector<std::string>{kId});
  EXPECT_EQ(bare.traceFields(trace::With(attached, kId)), std::vector<std::string>{kId});
}

TEST(TraceWithTest, ADifferentIdTakesOver) {
  Recorded r;
  const auto first = trace::With(r.ctx, kId);
  const auto second = trace::With(first, kOther);
  EXPECT_EQ(trace::From(second), kOther);
  EXPECT_EQ(trace::From(first), kId) << "earlier contexts keep their own id";
  // Both contexts share the holder: its logger carries both values, the later one last.
  EXPECT_EQ(r.traceFields(second), (std::vector<std::string>{kId, kOther}));
  EXPECT_EQ(r.traceFields(first), (std::vector<std::string>{kId, kOther}));
}

// After a change of id the logger holds both values, as ADifferentIdTakesOver shows, but the file
// output must print the key once with the latest value: line "two" shows kOther and no kId.
TEST(TraceWithTest, LinesShowTheNewIdOnce) {
  ktest::TempDir dir("trace");
  klog::FileWriterConfig fw;
  fw.LogPath = dir.path();
  fw.Filename = "t.log";
  fw.WriteMode = klog::WriteModeSync;
  klog::OutputConfig out;
  out.Writer = "file";
  out.WriterConfig = fw;
  {
    auto l = klog::newCoreLog(klog::Config{{out}});
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    auto [ctx, holder] = klog::EnsureMessage(nullptr);
    holder->WithLogger(*l);
    ctx = trace::With(ctx, kId);
    klog::InfoContextf(ctx, "one");
    ctx = trace::With(ctx, kOther);
    klog::WarnContextf(ctx, "two");
    (void)(*l)->Close();
  }
  const std::string text = ktest::readFile(dir / "t.log");
  // regex_match must cover the whole text, so a third line or an extra field after the message
  // fails. Ahead of the message only the level is checked.
  const std::regex want("^[^\\n]*INFO[^\\n]*   one\t\\{\"TraceId\":\"" + kId + "\"\\}\n" +
                        "[^\\n]*WARN[^\\n]*   two\t\\{\"TraceId\":\"" + kOther + "\"\\}\n$");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
}

TEST(TraceEnsureTest, KeepsAnExistingIdAndAttachesItOnce) {
  Recorded r;
  const auto stored = base::WithValue(r.ctx, trace::ctxKey, kId);  // an id, no log field yet
  auto [ctx, id] = trace::Ensure(stored);
  EXPECT_EQ(id, kId);
  EXPECT_EQ(trace::From(ctx), kId);
  for (int i = 0; i < 2; ++i) {
    auto [again, againId] = trace::Ensure(ctx);
    EXPECT_EQ(again, ctx) << "already attached: nothing is derived";
    EXPECT_EQ(againId, kId);
  }
  // Logged after three Ensure calls in all; the field must still be there just once.
  EXPECT_EQ(r.traceFields(ctx), std::vector<std::string>{kId});
}

TEST(TraceEnsureTest, GeneratesAnIdWhenThereIsNone) {
  Recorded r;
  auto [ctx, id] = trace::Ensure(r.ctx);
  EXPECT_TRUE(isCanonical32(id)) << id;
  EXPECT_EQ(trace::From(ctx), id);
  EXPECT_EQ(r.traceFields(ctx), std::vector<std::string>{id});
  auto [same, again] = trace::Ensure(ctx);
  EXPECT_EQ(again, id);
  EXPECT_EQ(same, ctx);

  // Without a context Ensure makes one, and the new id has to be readable from it.
  auto [fromNothing, fresh] = trace::Ensure(nullptr);
  ASSERT_NE(fromNothing, nullptr);
  EXPECT_TRUE(isCanonical32(fresh));
  EXPECT_EQ(trace::From(fromNothing), fresh);
  EXPECT_NE(fresh, id);
}

TEST(TraceAttachTest, OnlyUnmarkedContextsWithAnIdGetTheField) {
  Recorded r;
  EXPECT_EQ(trace::attachLogIfNeeded(r.ctx), r.ctx) << "no id, nothing to attach";
  EXPECT_EQ(trace::attachLogIfNeeded(nullptr), nullptr);
  // The marker is set by hand without adding a field, which proves that attachLogIfNeeded goes by
  // the marker and does not look at the logger.
  const auto marked =
      base::WithValue(base::WithValue(r.ctx, trace::ctxKey, kId), trace::logAttachedKey, trace::LogAttached{});
  EXPECT_EQ(trace::attachLogIfNeeded(marked), marked);
  EXPECT_TRUE(r.traceFields(marked).empty()) << "the marker alone claims the field is there";

  // The marker counts anywhere up the chain.
  const auto below = base::WithValue(marked, trace::ctxKey, kOther);
  // A new id put below a marked context with plain WithValue thus never reaches the log this way;
  // going through With does add it.
  EXPECT_EQ(trace::attachLogIfNeeded(below), below);
}

}  // namespace
