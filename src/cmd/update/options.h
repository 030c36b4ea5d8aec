// The updater's command line: -name or --name, -name=value or -name value (not for
// booleans), boolean words 1 t T TRUE true True 0 f F FALSE false False, integers with
// an optional sign and 0x / 0o / 0 / 0b prefixes. Parsing stops at the first
// non-option or after "--"; a repeated option's last value counts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace update {

struct Options {
  bool bootstrap = false;
  bool apply = false;
  bool relaunch = false;
  std::int64_t waitPid = 0;
  std::string installDir;
};

struct ParseResult {
  enum class Outcome { Run, Help, Error } outcome = Outcome::Run;
  Options options;
  std::string error;  // what was wrong, for Outcome::Error
};

ParseResult ParseOptions(const std::vector<std::string>& args);

// Every option with its help text and default.
std::string Usage();

// Go's strconv.ParseInt with base 0 (exposed for tests).
bool parseInt64(const std::string& s, std::int64_t* out, std::string* why);
bool parseBool(const std::string& s, bool* out);

}  // namespace update
