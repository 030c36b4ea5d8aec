/*
 * Drives the logging core from the outside: most tests build a core from a config, log through it,
 * then read t.log back from a temporary directory and compare the text. The line formats are
 * matched against the whole file, so one extra or missing byte fails. The rest call internal
 * helpers directly for JSON encoding, level mapping and config defaults. The environment variables
 * and the trace switch belong to the whole process, so the tests that change them clear them again
 * at the end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <regex>

#include "error_matchers.h"
#include "log/log_internal.h"
#include "log_recorder.h"
#include "test_util.h"

namespace {

using ktest::Succeeded;

// The info default matters to callers: it is why Debugf and Tracef are expected to write nothing
// unless a test asks for a lower level.
std::shared_ptr<klog::coreLog> fileLogger(const ktest::TempDir& dir, klog::Level level = klog::LevelInfo) {
  auto l = klog::newCoreLog(ktest::fileLogConfig(dir.path(), level));
  EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().Text());
  return *l;
}

// An argument that counts how often it is turned into text.
struct Counted {
  // The counter lives outside the object, so any copy made on the way to the formatter still adds
  // to the same int, and Text() can raise it although it is const.
  mutable int* calls;
  explicit operator bool() const { return true; }
  std::string Text() const {
    ++*calls;
    return "counted";
  }
};

TEST(LogLineTest, ConsoleFormatByteForByte) {
  ktest::TempDir dir("log");
  auto l = fileLogger(dir);
  l->Infof("hello %s n=%d ok=%v", "world", 42, true);
  // Must stay directly below the Infof call: it works out that call's own line number, which the
  // pattern then expects as the caller.
  const int line = __LINE__ - 1;
  l->Warnf("two\nlines");
  // TraceId is given twice; the pattern expects the key once, holding the later value "def".
  l->With({{"TraceId", "abc"}, {"b", "x"}, {"TraceId", "def"}})->Errorf("with fields");
  l->Infof("100% sure");  // no arguments: the format stands as it is

  const std::string text = ktest::readFile(dir / "t.log");
  const std::string caller = "unit/log_test.cpp:" + std::to_string(line);
  const std::string ts = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})";
  // Only the first record pins its line number; the others accept any digits, so code may move
  // between those calls. In this format a newline inside a message is written raw, and the fields
  // follow the message after a tab as one JSON object.
  const std::regex want("^" + ts + "\tINFO\t" + caller + "   hello world n=42 ok=true\n" + ts +
                        "\tWARN\tunit/log_test.cpp:\\d+   two\nlines\n" + ts +
                        "\tERROR\tunit/log_test.cpp:\\d+   with fields\t\\{\"TraceId\":\"def\",\"b\":\"x\"\\}\n" + ts +
                        "\tINFO\tunit/log_test.cpp:\\d+   100% sure\n$");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
}

TEST(LogLineTest, JsonFormatPutsReservedKeysFirst) {
  ktest::TempDir dir("log");
  // The upper-case formatter name also checks that its case does not matter.
  auto l = *klog::newCoreLog(ktest::fileLogConfig(dir.path(), klog::LevelInfo, "JSON"));
  // "M" collides with the key of the message itself and is dropped, while "m" is a different key
  // and stays. The fields go in as b, a, m and must come out sorted as a, b, m.
  l->With({{"M", "no"}, {"b", "2"}, {"a", 1}, {"m", "yes"}})->Infof("say \"hi\"\n<x>");
  const std::string text = ktest::readFile(dir / "t.log");
  const std::regex want(
      R"re(^\{"L":"INFO","T":"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}","C":"unit/log_test.cpp:\d+","M":"say \\"hi\\"\\n\\u003cx\\u003e","a":1,"b":"2","m":"yes"\}\n$)re");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
}

TEST(LogLineTest, JsonLineEncoding) {
  // One NaN spoils the whole value it sits in: the array {1, nan} under "b" is expected as
  // "b":null, not as [1,null].
  const double nan = std::numeric_limits<double>::quiet_NaN();
  using V = base::json::Value;
  struct Case {
    const char* name;
    std::string message;
    std::string caller;
    V fields;          // null: no field map
    std::string want;  // the line after "L" and "T"
  } cases[] = {
      {"no caller, no fields", "plain", "", nullptr, R"("M":"plain"})"},
      {"escaping", "say \"hi\"\nback\\slash\t<b>&\x01\xe2\x80\xa8", "d/f.cpp:7", nullptr,
       R"("C":"d/f.cpp:7","M":"say \"hi\"\nback\\slash\t\u003cb\u003e\u0026\u0001\u2028"})"},
      {"invalid UTF-8",
       "a\xff"
       "b",
       "", nullptr, R"("M":"a\ufffdb"})"},
      {"keys sorted by byte", "m", "", V{{"b", 1}, {"a", "x"}, {"B", true}, {"\xc3\xa9", 2}},
       R"("M":"m","B":true,"a":"x","b":1,"é":2})"},
      {"reserved keys skipped", "m", "", V{{"L", 1}, {"T", 2}, {"C", 3}, {"M", 4}, {"m", 5}, {"LL", 6}},
       R"("M":"m","LL":6,"m":5})"},
      {"unencodable values are null", "m", "", V{{"a", nan}, {"b", V::array({1, nan})}, {"c", "ok"}},
       R"("M":"m","a":null,"b":null,"c":"ok"})"},
      {"keys escaped", "m", "", V{{"k\"<", "v\n"}}, R"("M":"m","k\"\u003c":"v\n"})"},
      {"empty map", "m", "", V::object(), R"("M":"m"})"},
  };
  for (const auto& c : cases) {
    klog::Entry e;
    e.time = std::chrono::system_clock::now();
    e.level = klog::levelToCore(klog::LevelWarn);
    e.message = c.message;
    e.caller = c.caller;
    // The expected prefix is built from the same e.time that is encoded, so the result does not
    // depend on when the test runs.
    const std::string want = R"({"L":"WARN","T":")" + klog::timeText(e.time) + R"(",)" + c.want + "\n";
    // A null V is passed as a null pointer and an empty object as a pointer to it. Both must leave
    // nothing after the message.
    EXPECT_EQ(klog::encodeJson(e, c.fields.is_null() ? nullptr : &c.fields), want) << c.name;
  }
}

// Differs from JsonLineEncoding in what happens to a NaN: handed straight to encodeJson it becomes
// null, but attached through With it comes out as the text "NaN".
TEST(LogLineTest, JsonContextFieldsAsTheyReadBack) {
  ktest::TempDir dir("log");
  auto l = *klog::newCoreLog(ktest::fileLogConfig(dir.path(), klog::LevelInfo, "json"));
  // Numbers come back as floating point; floats JSON cannot hold come back as text; a
  // key given twice keeps its later value.
  l->With({{"k", "first"},
           {"n", 3},
           {"f", 0.5},
           {"nan", std::numeric_limits<double>::quiet_NaN()},
           {"inf", -std::numeric_limits<double>::infinity()}})
      ->With({{"k", "second"}})
      ->Errorf("x");
  const std::string text = ktest::readFile(dir / "t.log");
  const std::regex want(
      R"re(^\{"L":"ERROR","T":"[^"]+","C":"unit/log_test.cpp:\d+","M":"x","f":0.5,"inf":"-Inf","k":"second","n":3,"nan":"NaN"\}\n$)re");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
}

TEST(LogFileOutputTest, EveryWriteModeAndRollTypeWrites) {
  struct Case {
    int writeMode;
    const char* rollType;
    bool openedAtOnce;  // the day-rolling writer opens its file when made, the size writer on the first line
  } cases[] = {
      {klog::WriteModeSync, "time", true},       {klog::WriteModeAsync, "time", true},
      {klog::WriteModeAsyncDrop, "time", true},  {klog::WriteModeUnset, "", false},
      {klog::WriteModeAsyncDrop, "size", false}, {7, "Time", false},  // only "time" exactly rolls by day
  };
  // The last case pairs a bare 7 with "Time". The build must still succeed and take the
  // size-rolling path, which shows in the file not existing before the first line.
  for (const auto& c : cases) {
    const std::string name = base::Sprintf("mode %d roll %q", c.writeMode, c.rollType);
    ktest::TempDir dir("log");
    klog::Config cfg = ktest::fileLogConfig(dir.path());
    cfg.Outputs[0].WriterConfig->WriteMode = c.writeMode;
    cfg.Outputs[0].WriterConfig->RollType = c.rollType;
    auto l = klog::newCoreLog(cfg);
    ASSERT_TRUE(l.has_value()) << name << ": " << l.error().Text();
    // Has to run before anything is logged, since the first line creates the file in the
    // size-rolling cases too.
    EXPECT_EQ(platform::Stat(dir / "t.log").has_value(), c.openedAtOnce) << name;
    for (int i = 0; i < 20; ++i) (*l)->Infof("line %d", i);
    // Sync comes before the read because an asynchronous mode may still be holding lines in
    // memory.
    EXPECT_THAT((*l)->Sync(), Succeeded()) << name;
    const std::string text = ktest::readFile(dir / "t.log");
    // The first and last of the 20 lines stand for the rest. Even the dropping mode is expected to
    // keep them at so small a number.
    EXPECT_NE(text.find("   line 0\n"), std::string::npos) << name;
    EXPECT_NE(text.find("   line 19\n"), std::string::npos) << name;
    EXPECT_THAT((*l)->Close(), Succeeded()) << name;
  }
}

TEST(LogFileOutputTest, DayRollingFileThatCannotBeOpenedFailsTheBuild) {
  ktest::TempDir dir("log");
  // A directory under the log file's name makes the open fail. The day-rolling writer is used
  // because it opens its file when made, so the error shows up in the build and not at the first
  // line.
  ASSERT_TRUE(platform::Mkdir(dir / "t.log").has_value());
  klog::Config cfg = ktest::fileLogConfig(dir.path());
  cfg.Outputs[0].WriterConfig->RollType = "time";
  auto l = klog::newCoreLog(cfg);
  ASSERT_FALSE(l.has_value());
  // The error must still carry the system cause, not just a text.
  EXPECT_NE(l.error().Sys(), nullptr) << l.error().Text();
  EXPECT_NE(klog::mustNewCoreLog(cfg), nullptr) << "falls back to the console";
}

TEST(LogLevelTest, DisabledLevelsSkipFormattingEntirely) {
  ktest::TempDir dir("log");
  auto l = fileLogger(dir);
  int calls = 0;
  l->Debugf("x %v", Counted{&calls});
  l->Tracef("x %v", Counted{&calls});
  EXPECT_EQ(calls, 0);
  l->Infof("x %v", Counted{&calls});
  // Exactly one conversion: this fails if the argument is skipped and also if it is formatted
  // twice.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ktest::readFile(dir / "t.log").find("DEBUG"), std::string::npos);
}

TEST(LogLevelTest, SetAndGetLevel) {
  ktest::TempDir dir("log");
  auto l = fileLogger(dir);
  EXPECT_EQ(l->GetLevel(""), klog::LevelInfo);
  l->SetLevel("files", klog::LevelError);  // unknown output: nothing changes
  EXPECT_EQ(l->GetLevel("file"), klog::LevelInfo);
  auto derived = l->With({{"k", "v"}});
  derived->SetLevel("default", klog::LevelError);  // shared with the original
  EXPECT_EQ(l->GetLevel("default"), klog::LevelError);
  // The level was raised through the derived core, yet the original must now drop info and warn
  // and let only the error through.
  l->Infof("hidden");
  l->Warnf("hidden");
  l->Errorf("shown");
  const std::string text = ktest::readFile(dir / "t.log");
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("shown"), std::string::npos);
  l->SetLevel("", klog::LevelTrace);
  EXPECT_EQ(l->GetLevel(""), klog::LevelDebug) << "trace maps to debug and never comes back as trace";
  EXPECT_THAT(l->Sync(), Succeeded());
}

TEST(LogLevelTest, TraceNeedsTheSwitchAndADebugOutput) {
  ktest::TempDir dir("log");
  // The output has to accept debug, or the "loud" line would be filtered by level and say nothing
  // about the switch.
  auto l = fileLogger(dir, klog::LevelDebug);
  klog::setTraceEnabledForTest(false);
  l->Tracef("quiet");
  klog::setTraceEnabledForTest(true);
  l->Tracef("loud");
  // Turned off again so that tests running later start without tracing.
  klog::setTraceEnabledForTest(false);
  const std::string text = ktest::readFile(dir / "t.log");
  EXPECT_EQ(text.find("quiet"), std::string::npos);
  // "quiet" was never written, so this label belongs to "loud": a trace line is marked DEBUG in
  // the file.
  EXPECT_NE(text.find("\tDEBUG\t"), std::string::npos);
  EXPECT_NE(text.find("loud"), std::string::npos);
}

TEST(LogEnvTest, LevelAndTraceFromEnvironment) {
  // Surrounding spaces and letter case are ignored, "warn" and "warning" mean the same, and trace
  // comes back as debug. "fatal", "verbose" and an empty value all end up as info.
  struct Case {
    const char* value;
    klog::Level want;
  } cases[] = {{" WARNING ", klog::LevelWarn}, {"warn", klog::LevelWarn},   {"trace", klog::LevelDebug},
               {"Debug", klog::LevelDebug},    {"error", klog::LevelError}, {"fatal", klog::LevelInfo},
               {"verbose", klog::LevelInfo},   {"", klog::LevelInfo}};
  for (const auto& c : cases) {
    platform::SetEnv("KORVEX_LOG_LEVEL", std::string(c.value));
    EXPECT_EQ(klog::levelFromEnvAsLevel(), c.want) << c.value;
  }
  // Removes the variable, which is a different state from the empty value tested above but gives
  // the same level.
  platform::SetEnv("KORVEX_LOG_LEVEL", std::nullopt);
  EXPECT_EQ(klog::levelFromEnvAsLevel(), klog::LevelInfo);

  struct TraceCase {
    // The optional keeps "not set" apart from any text. Only an unset variable and exactly "0"
    // leave tracing off here; "false", "no" and even " 0" with a space turn it on.
    std::optional<std::string> value;
    bool want;
  } traces[] = {{std::nullopt, false}, {"0", false}, {"false", true}, {"no", true}, {" 0", true}, {"1", true}};
  for (const auto& t : traces) {
    platform::SetEnv("KORVEX_LOG_TRACE", t.value);
    EXPECT_EQ(klog::traceEnableFromEnv(), t.want) << t.value.value_or("<unset>");
  }
  platform::SetEnv("KORVEX_LOG_TRACE", std::nullopt);
}

TEST(LogConfigTest, DefaultsAndNormalisation) {
  const klog::FileWriterConfig empty;
  const klog::FileWriterConfig d = empty.withDefaults();
  EXPECT_EQ(d.LogPath, ".");
  EXPECT_EQ(d.Filename, "korvex.log");
  EXPECT_EQ(d.WriteMode, klog::WriteModeAsync);
  EXPECT_EQ(d.RollType, "size");
  EXPECT_EQ(d.MaxSize, 100);
  EXPECT_EQ(d.MaxBackups, 10);
  EXPECT_EQ(empty.LogPath, "") << "withDefaults leaves its input alone";
  klog::FileWriterConfig blank;
  // A path made only of spaces counts as missing and gets the default, whereas the file name below
  // has real text and keeps its spaces.
  blank.LogPath = "  ";
  blank.Filename = " a.log ";
  EXPECT_EQ(blank.withDefaults().LogPath, ".");
  EXPECT_EQ(blank.withDefaults().Filename, " a.log ") << "kept values are not trimmed";

  EXPECT_EQ(klog::normalizeWriter("FILE"), "file");
  // A near miss is not matched by its beginning: an unknown writer name falls back to the console.
  EXPECT_EQ(klog::normalizeWriter("files"), "console");
  EXPECT_EQ(klog::normalizeFormatter("JSON"), "json");
  EXPECT_EQ(klog::normalizeFormatter(""), "console");
  // A number outside the known levels is treated as info.
  EXPECT_EQ(klog::mapLevelString(klog::levelToCore(static_cast<klog::Level>(7))), "INFO");
}

TEST(LogConfigTest, FileOutputWithoutWriterConfigFails) {
  klog::OutputConfig out;
  // WriterConfig is left unset on purpose. The mixed-case name must still be taken as the file
  // writer, or this would quietly build a console logger.
  out.Writer = "File";
  auto l = klog::newCoreLog(klog::Config{{out}});
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().Text(), "log: file writer requires WriterConfig");
  // The fallback still gives a working console logger.
  auto fallback = klog::mustNewCoreLog(klog::Config{{out}});
  ASSERT_NE(fallback, nullptr);
  // The fallback takes its level from the environment, not from the config that failed.
  EXPECT_EQ(fallback->GetLevel("console"), klog::levelFromEnvAsLevel());
}

TEST(LogConfigTest, UncreatableLogDirectoryIsWrapped) {
  ktest::TempDir dir("log");
  // A regular file stands where a directory is needed, so creating the directory fails whatever
  // rights the test runs with.
  ktest::writeFile(dir / "blocker", "x");
  auto l = klog::newCoreLog(ktest::fileLogConfig(dir / "blocker"));
  ASSERT_FALSE(l.has_value());
  // rfind from position 0 is a prefix check; what follows is the system's own text, which differs
  // between platforms.
  EXPECT_EQ(l.error().Text().rfind("log: mkdir log_path: ", 0), 0u) << l.error().Text();
  EXPECT_NE(l.error().Sys(), nullptr);
}

TEST(LogMessageTest, PlainFormsSpaceOnlyBetweenNonStrings) {
  EXPECT_EQ(klog::PrintMessage({"a", "b"}), "ab");
  // A space goes in only where both neighbours are non-strings: between 1 and 2, but not on either
  // side of "x".
  EXPECT_EQ(klog::PrintMessage({1, 2, "x", 3}), "1 2x3");
  // Without arguments the format is not interpreted, so a lone percent sign survives. With
  // arguments, %% is needed to get one.
  EXPECT_EQ(klog::FormatMessage("50%", {}), "50%");
  EXPECT_EQ(klog::FormatMessage("%d%%", {50}), "50%");
}

}  // namespace
