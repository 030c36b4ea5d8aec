/*
 * Turns the updater's argument words into Options, or into a help or error outcome. ParseOptions
 * walks the words from left to right: readFlag splits one, findOption looks its name up in
 * kOptions, and setOption converts and stores the value. Usage prints the same table, so a new
 * option needs a row there and a place in setOption.
 */
#include "cmd/update/options.h"

#include <limits>
#include <optional>

#include "base/format.h"

namespace update {
namespace {

// The kind decides whether a value is required and how it is read. defaultText is only printed;
// the defaults in effect are the member initializers of Options, so the two must be changed
// together.
struct OptionDef {
  const char* name;
  enum Kind { Bool, Int, String } kind;
  const char* help;
  const char* defaultText;
};

constexpr OptionDef kOptions[] = {
    {"apply", OptionDef::Bool, "switch to the channel latest", "false"},
    {"bootstrap", OptionDef::Bool, "first install: fetch latest even without current", "false"},
    {"install-dir", OptionDef::String, "program install directory", "\"\""},
    {"relaunch", OptionDef::Bool, "wait for pid then launch app without downloading", "false"},
    {"wait-pid", OptionDef::Int, "wait for this pid before replacing files", "0"},
};

const OptionDef* findOption(const std::string& name) {
  for (const auto& o : kOptions) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

// Letters count as 10 to 35 in either case. 99 is above every base parseInt64 uses, so its d >=
// base test refuses all other characters.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// A command-line word read as an option: "-name" or "--name", either with "=value".
struct Flag {
  std::string name;
  std::string value;
  bool hasValue = false;
};

// The option the word a names; nullopt for a word that ends the options. The name may
// still be malformed (empty, or starting with a third dash).
std::optional<Flag> readFlag(const std::string& a) {
  if (a.size() < 2 || a[0] != '-') return std::nullopt;  // the first non-option ends the options
  std::size_t dashes = 1;
  if (a[1] == '-') {
    if (a.size() == 2) return std::nullopt;  // "--" ends the options
    dashes = 2;
  }
  Flag f;
  f.name = a.substr(dashes);
  // Only the first '=' splits: "-install-dir=a=b" keeps "a=b" as its value. hasValue tells
  // "-name=" from "-name".
  if (const std::size_t eq = f.name.find('='); eq != std::string::npos) {
    f.value = f.name.substr(eq + 1);
    f.name.resize(eq);
    f.hasValue = true;
  }
  return f;
}

}  // namespace

// The comma expressions store the result and then return true. An unlisted word, the empty string
// included, returns false and leaves *out as it was.
bool parseBool(const std::string& s, bool* out) {
  static constexpr const char* kYes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr const char* kNo[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* y : kYes) {
    if (s == y) return *out = true, true;
  }
  for (const char* n : kNo) {
    if (s == n) return *out = false, true;
  }
  return false;
}

// Strips the sign, then the base prefix, and gathers the digits as an unsigned magnitude. *out is
// written only on success and *why only on failure.
bool parseInt64(const std::string& in, std::int64_t* out, std::string* why) {
  std::string_view s = in;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 folds ASCII capitals to lower case, so 0X, 0O and 0B work too.
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x')
      base = 16, prefixed = true;
    else if (p == 'o')
      base = 8, prefixed = true;
    else if (p == 'b')
      base = 2, prefixed = true;
    else
      base = 8;  // a leading zero means octal
    if (prefixed) s.remove_prefix(2);
  }
  // Underscores may separate digits (or follow a base prefix), never start or end them.
  char last = prefixed ? '0' : '^';
  std::uint64_t v = 0;
  bool any = false, overflow = false;
  // A negative number may reach 2^63, one more than a positive one, so that the smallest int64 can
  // be read.
  const std::uint64_t limit =
      neg ? (std::uint64_t{1} << 63) : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (char c : s) {
    if (c == '_') {
      // last is '0' after a digit or a prefix: "0x_1F" passes, while "_1" and "1__0" fail here.
      if (last != '0') return *why = "invalid syntax", false;
      last = '_';
      continue;
    }
    const int d = digitValue(c);
    if (d >= base) return *why = "invalid syntax", false;
    last = '0';
    any = true;
    // Tests v * base + d > limit without wrapping. In base 10 with the positive limit
    // 9223372036854775807, v = 922337203685477580 still accepts the digit 7 but not 8.
    if (v > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      // The scan goes on, so a bad character further along is still reported as invalid syntax
      // rather than as a range error.
      overflow = true;
    } else {
      v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
  }
  if (!any || last == '_') return *why = "invalid syntax", false;
  if (overflow) return *why = "value out of range", false;
  *out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

std::string Usage() {
  std::string out = "Usage of update:\n";
  for (const auto& o : kOptions) {
    out += "  -";
    out += o.name;
    if (o.kind == OptionDef::Int) out += " int";
    if (o.kind == OptionDef::String) out += " string";
    out += "\n    \t";
    out += o.help;
    out += " (default ";
    out += o.defaultText;
    out += ")\n";
  }
  return out;
}

namespace {

// Sets the option def from the flag: a boolean is true without a value. What is wrong
// with the value, or "".
std::string setOption(Options& o, const OptionDef& def, const Flag& f) {
  switch (def.kind) {
    case OptionDef::Bool: {
      bool b = true;
      if (f.hasValue && !parseBool(f.value, &b)) {
        return base::Sprintf("invalid boolean value %q for -%s: parse error", f.value, f.name);
      }
      // The final else takes any other boolean row, so a new boolean option needs its own test
      // before it.
      if (f.name == "bootstrap")
        o.bootstrap = b;
      else if (f.name == "apply")
        o.apply = b;
      else
        o.relaunch = b;
      return {};
    }
    case OptionDef::Int: {
      std::string why;
      if (!parseInt64(f.value, &o.waitPid, &why)) {
        return base::Sprintf("invalid value %q for flag -%s: %s", f.value, f.name,
                             why == "value out of range" ? "value out of range" : "parse error");
      }
      return {};
    }
    case OptionDef::String:
      o.installDir = f.value;
      return {};
  }
  return {};
}

}  // namespace

ParseResult ParseOptions(const std::vector<std::string>& args) {
  ParseResult r;
  // Options stored before the faulty word remain in the returned result; callers must look at
  // outcome first.
  auto fail = [&](std::string why) {
    r.outcome = ParseResult::Outcome::Error;
    r.error = std::move(why);
    return r;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::optional<Flag> flag = readFlag(args[i]);
    if (!flag) break;
    // An empty name here was empty or began with '=' before the value was split off.
    if (flag->name.empty() || flag->name[0] == '-') return fail("bad flag syntax: " + args[i]);
    const OptionDef* def = findOption(flag->name);
    if (!def) {
      if (flag->name == "h" || flag->name == "help") {
        r.outcome = ParseResult::Outcome::Help;
        return r;
      }
      return fail("flag provided but not defined: -" + flag->name);
    }
    if (def->kind != OptionDef::Bool && !flag->hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + flag->name);
      // The next word is taken whatever it looks like: "-install-dir -apply" stores "-apply" as
      // the directory. A boolean never gets here, so "-apply false" sets apply to true and parsing
      // then stops at "false".
      flag->value = args[++i];
    }
    if (std::string why = setOption(r.options, *def, *flag); !why.empty()) return fail(std::move(why));
  }
  return r;
}

}  // namespace update
