// The delta listing, read strictly: unlike the manifests of the API, it is written by one tool
// only, and anything it does not say exactly is a reason to take the full archive instead.
#include <initializer_list>
#include <limits>
#include <set>
#include <unordered_set>

#include "base/case_fold.h"
#include "base/format.h"
#include "base/json.h"
#include "desktop/archive/entry_name_internal.h"
#include "desktop/delta/delta_internal.h"

namespace desktop::delta {
namespace {

using Json = base::json::Value;

// Gives the listing's errors one shape, the place and then the reason: bad("Files[2]", "not an
// object") reads "delta listing: Files[2]: not an object".
er::Error bad(std::string_view where, std::string_view why) { return er::Errorf("delta listing: %s: %s", where, why); }

// obj is an object with exactly these keys.
er::Error exactKeys(const Json& obj, std::string_view where, std::initializer_list<std::string_view> keys) {
  // Checks for missing keys first, then for unknown ones; their order is free. The getters below
  // rely on this having passed, as they fetch a key with at() and do not test for it.
  if (!obj.is_object()) return bad(where, "not an object");
  for (std::string_view k : keys) {
    if (!obj.contains(k)) return bad(where, base::Sprintf("%q is missing", k));
  }
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool known = false;
    for (std::string_view want : keys) known = known || it.key() == want;
    if (!known) return bad(where, base::Sprintf("unknown key %q", it.key()));
  }
  return {};
}

er::Error getString(const Json& obj, std::string_view where, std::string_view key, std::string& out) {
  const Json& v = obj.at(key);
  if (!v.is_string()) return bad(where, base::Sprintf("%q is not a string", key));
  out = v.get<std::string>();
  return {};
}

// A whole number from 0 to max; JSON numbers with a fraction or exponent are refused.
er::Error getUint(const Json& obj, std::string_view where, std::string_view key, std::uint64_t max,
                  std::uint64_t& out) {
  const Json& v = obj.at(key);
  // The type is tested before the value is fetched. A negative number is not held as unsigned, so
  // it fails here rather than turning into a huge size.
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max) {
    return bad(where, base::Sprintf("%q is not a whole number from 0 to %d", key, max));
  }
  out = v.get<std::uint64_t>();
  return {};
}

er::Error getSha256(const Json& obj, std::string_view where, std::string_view key, std::string& out) {
  if (er::Error e = getString(obj, where, key, out)) return e;
  // The length test also refuses an empty string, which the loop alone would let through. out
  // already holds the text when it is refused, so callers must not use it after an error.
  bool hex = out.size() == 64;
  for (char c : out) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!hex) return bad(where, base::Sprintf("%q is not 64 lower-case hexadecimal digits", key));
  return {};
}

// The canonical form of a path in the result or the base (see ParseListing).
bool canonicalPath(std::string_view p) {
  // Stricter than refusing a ".." element: a first element such as "..data" fails too.
  if (p.empty() || p.size() > 4096 || p.starts_with("..")) return false;
  std::size_t start = 0;
  for (;;) {
    // For the last element find gives npos, which min turns into the end of the path. Empty
    // elements show up as end equal to start: "/a" at once, "a//b" in the second round, and "a/"
    // in a last round that starts at the path's end.
    const std::size_t end = std::min(p.find('/', start), p.size());
    const std::string_view e = p.substr(start, end - start);
    if (e.empty() || e == "." || e == "..") return false;
    for (char c : e) {
      // Without the cast, bytes of non-ASCII UTF-8 characters could be negative as char and be
      // taken for control characters.
      if (c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
    if (end == p.size()) return true;
    start = end + 1;
  }
}

er::Error getPath(const Json& obj, std::string_view where, std::string_view key, std::string& out) {
  if (er::Error e = getString(obj, where, key, out)) return e;
  if (!canonicalPath(out)) return bad(where, base::Sprintf("%q is not a plain relative path: %q", key, out));
  // Unpacking refuses such names in an archive; a delta must not bring them in either.
  if (std::string why = WindowsNameProblem(out); !why.empty()) {
    return bad(where, base::Sprintf("%q %q %s", key, out, why));
  }
  return {};
}

er::Error parseFile(const Json& obj, std::size_t index, FileRecord& f) {
  std::string where = base::Sprintf("Files[%d]", index);
  // Op is read before exactKeys because it decides which keys are allowed, so its presence and
  // type are tested by hand here.
  if (!obj.is_object() || !obj.contains("Op") || !obj.at("Op").is_string()) return bad(where, "no \"Op\" string");
  const std::string op = obj.at("Op").get<std::string>();
  er::Error e;
  if (op == "unchanged") {
    f.op = Op::Unchanged;
    e = exactKeys(obj, where, {"Path", "Size", "Sha256", "Mode", "Op", "Base"});
  } else if (op == "patched") {
    f.op = Op::Patched;
    e = exactKeys(obj, where, {"Path", "Size", "Sha256", "Mode", "Op", "Base", "BaseSize", "BaseSha256"});
  } else if (op == "new") {
    f.op = Op::New;
    e = exactKeys(obj, where, {"Path", "Size", "Sha256", "Mode", "Op"});
  } else {
    return bad(where, base::Sprintf("unknown \"Op\" %q", op));
  }
  if (e) return e;
  // Parsed ahead of the other fields so that their errors can name the file as well as its index.
  if ((e = getPath(obj, where, "Path", f.path))) return e;
  where += base::Sprintf(" (%q)", f.path);
  constexpr std::uint64_t kMaxSize = std::numeric_limits<std::int64_t>::max();
  std::uint64_t mode = 0;
  // The chain stops at the first failure, which e then holds. Mode may be at most 0777, that is
  // 511, so narrowing it to 32 bits below loses nothing.
  if ((e = getUint(obj, where, "Size", kMaxSize, f.size)) || (e = getSha256(obj, where, "Sha256", f.sha256)) ||
      (e = getUint(obj, where, "Mode", 0777, mode))) {
    return e;
  }
  f.mode = static_cast<std::uint32_t>(mode);
  // Fields that do not apply keep their defaults: a new file has no base, and an unchanged one
  // leaves baseSize at 0 and baseSha256 empty.
  if (f.op == Op::New) return {};
  if ((e = getPath(obj, where, "Base", f.base))) return e;
  if (f.op == Op::Unchanged) return {};
  if ((e = getUint(obj, where, "BaseSize", kMaxSize, f.baseSize)) ||
      (e = getSha256(obj, where, "BaseSha256", f.baseSha256))) {
    return e;
  }
  return {};
}

// No two paths of the result name the same file on Windows, no file is used as a directory, and a
// listed directory holds nothing.
er::Error checkTree(const Listing& l) {
  // names holds the listed paths, parents the directories they lie in, both case-folded. Files and
  // directories share names, so a path listed as both is refused as a duplicate.
  std::unordered_set<std::string> names, parents;
  auto add = [&](const std::string& path) {
    if (!names.insert(base::FoldCase(path)).second)
      return bad("Files and Dirs", base::Sprintf("%q is listed twice", path));
    // Each ancestor is recorded, not just the nearest: "a/b/c" adds "a" and "a/b".
    for (std::size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1)) {
      parents.insert(base::FoldCase(std::string_view(path).substr(0, at)));
    }
    return er::Error();
  };
  for (const FileRecord& f : l.files) {
    if (er::Error e = add(f.path)) return e;
  }
  for (const std::string& d : l.dirs) {
    if (er::Error e = add(d)) return e;
  }
  // Runs once parents is complete, because the listing may name a file before or after the paths
  // below it. The files "bin" and "Bin/a.dll" pass as different names, but the second makes "bin"
  // a parent, so the first is refused.
  for (const FileRecord& f : l.files) {
    if (parents.contains(base::FoldCase(f.path)))
      return bad("Files", base::Sprintf("%q is a file with files below it", f.path));
  }
  for (const std::string& d : l.dirs) {
    if (parents.contains(base::FoldCase(d))) return bad("Dirs", base::Sprintf("%q is listed as empty but is not", d));
  }
  return {};
}

}  // namespace

std::string NewEntryName(std::size_t index) { return base::Sprintf("new/%d", index); }

std::string PatchEntryName(std::size_t index, std::string_view stream) {
  return base::Sprintf("patch/%d/%s", index, stream);
}

// Has no index, unlike PatchEntryName, since the patched files share the entry: "seek" gives
// "patch/seek".
std::string CompactEntryName(std::string_view stream) { return base::Sprintf("patch/%s", stream); }

er::Result<Listing> ParseListing(std::string_view text) {
  if (text.size() > kMaxListingBytes) return std::unexpected(bad("the listing", "larger than 16 MiB"));
  // The parser keeps the last of two equal keys; a listing must not have any.
  std::vector<std::set<std::string>> keys;
  std::string twice;
  // Keeps a set of keys for each object still open, innermost last. "Path" in two different files
  // is thus no repeat, nor is "Sha256" in the listing and in a file. Returning true keeps the
  // parsed value; the first repeat is only noted, and reported after parsing.
  auto seen = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) keys.emplace_back();
    if (event == Json::parse_event_t::object_end) keys.pop_back();
    if (event == Json::parse_event_t::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second &&
        twice.empty()) {
      twice = parsed.get<std::string>();
    }
    return true;
  };
  const Json doc = Json::parse(text.begin(), text.end(), seen, /*allow_exceptions=*/false);
  // With exceptions off, malformed text comes back as a discarded value, which has to be ruled out
  // before anything is looked up in it.
  if (doc.is_discarded()) return std::unexpected(bad("the listing", "not a JSON document"));
  if (!twice.empty())
    return std::unexpected(bad("the listing", base::Sprintf("the key %q appears twice in an object", twice)));
  // Tested ahead of exactKeys, so a listing of another format is reported as that and not as one
  // with odd keys. A Format that is not a string equals neither name and is refused as well.
  if (!doc.is_object() || !doc.contains("Format") || (doc.at("Format") != kFormat && doc.at("Format") != kFormat2)) {
    return std::unexpected(bad("the listing", base::Sprintf("not of the format %q or %q", kFormat, kFormat2)));
  }

  Listing l;
  l.format = doc.at("Format") == kFormat ? 1 : 2;
  er::Error e = exactKeys(doc, "the listing", {"Format", "From", "Sha256", "Size", "Dirs", "Files"});
  // Each step runs only if those before it succeeded, so e keeps the first error.
  if (!e) e = getString(doc, "the listing", "From", l.from);
  if (!e) e = getSha256(doc, "the listing", "Sha256", l.sha256);
  if (!e) e = getUint(doc, "the listing", "Size", std::numeric_limits<std::int64_t>::max(), l.size);
  if (e) return std::unexpected(e);
  if (!PlainVersion(l.from))
    return std::unexpected(bad("the listing", base::Sprintf("\"From\" is not a version: %q", l.from)));

  const Json& dirs = doc.at("Dirs");
  const Json& files = doc.at("Files");
  if (!dirs.is_array()) return std::unexpected(bad("the listing", "\"Dirs\" is not an array"));
  if (!files.is_array()) return std::unexpected(bad("the listing", "\"Files\" is not an array"));
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    const Json& d = dirs[i];
    const std::string where = base::Sprintf("Dirs[%d]", i);
    // get_ref demands that the value is a string, so is_string has to come first.
    if (!d.is_string() || !canonicalPath(d.get_ref<const std::string&>())) {
      return std::unexpected(bad(where, "not a plain relative path"));
    }
    if (std::string why = WindowsNameProblem(d.get_ref<const std::string&>()); !why.empty()) {
      return std::unexpected(bad(where, base::Sprintf("%q %s", d.get<std::string>(), why)));
    }
    l.dirs.push_back(d.get<std::string>());
  }
  // Records keep their position in the array, because korvex-delta-1 entry names are built from it
  // and korvex-delta-2 streams are read in that order.
  l.files.resize(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (er::Error fe = parseFile(files[i], i, l.files[i])) return std::unexpected(fe);
  }
  if (er::Error te = checkTree(l)) return std::unexpected(te);
  return l;
}

}  // namespace desktop::delta
