/*
 * Reads a tenant slug and a referrer id out of a setup file or directory name and keeps them in a
 * small JSON file in the install directory. AbsorbSetupFilename starts the flow: it looks at the
 * directories above the running program, parses their names and writes the first usable result.
 * Names, file contents and values to be written pass through the same two normalize functions,
 * which turn anything invalid into an empty string. Empty therefore means "not given" throughout,
 * and a file with neither value counts as no file content.
 */
#include "desktop/install/setup_name.h"
#include "desktop/install/setup_name_internal.h"

#include <algorithm>

#include "base/json.h"
#include "base/path.h"
#include "base/unicode.h"
#include "base/utf16.h"
#include "base/utf8.h"
#include "desktop/install/files_internal.h"
#include "log/log.h"
#include "platform/fs.h"

namespace desktop {
namespace {

constexpr std::size_t kMaxSlugBytes = 253;
constexpr std::size_t kReferrerBytes = 36;
// The program's directory and up to seven above it.
constexpr int kAbsorbLevels = 8;

std::string trimLower(std::string_view s) { return base::ToLowerAscii(base::TrimSpace(s)); }

// True for empty text as well, so the caller must rule that out beforehand.
bool allDecimalDigits(std::string_view s) {
  while (!s.empty()) {
    const base::DecodedRune d = base::DecodeRune(s);
    // Latin-1 digits other than ASCII do not exist, so below 256 only '0'..'9' count.
    const bool digit = d.rune < 256 ? (d.rune >= '0' && d.rune <= '9') : (d.valid && base::IsDecimalDigit(d.rune));
    if (!digit) return false;
    s.remove_prefix(d.width);
  }
  return true;
}

// Does not follow links, so a link whose target is gone still counts as an existing file and is
// left alone.
bool exists(const std::string& path) { return platform::Lstat(path).has_value(); }

}  // namespace

// For "name (2)" open is 4, begin 6 and end 7, so the digit 2 is checked and "name" is returned.
// Only the last suffix goes: "name (1) (2)" becomes "name (1)". A name that is nothing but a
// suffix stays whole, because open would be 0.
std::string stripBrowserCopySuffix(std::string_view stem) {
  const std::size_t open = stem.rfind(" (");
  if (open == std::string_view::npos || open == 0 || !stem.ends_with(')')) return std::string(stem);
  const std::size_t begin = open + 2, end = stem.size() - 1;
  // Empty brackets, as in "name ()", are not a copy number.
  if (end <= begin) return std::string(stem);
  if (!allDecimalDigits(stem.substr(begin, end - begin))) return std::string(stem);
  return std::string(stem.substr(0, open));
}

// Expects lower case already; normalizeSetupSlug trims and lowers before asking. So a.b-c passes,
// while a..b, -a and a. do not.
bool validSetupSlug(std::string_view slug) {
  if (slug.empty() || slug.size() > kMaxSlugBytes) return false;
  const bool charset = std::all_of(slug.begin(), slug.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
  if (!charset || slug.find("..") != std::string_view::npos) return false;
  auto edge = [](char c) { return c == '.' || c == '-'; };
  return !edge(slug.front()) && !edge(slug.back());
}

std::string normalizeSetupSlug(std::string_view slug) {
  std::string s = trimLower(slug);
  return validSetupSlug(s) ? s : std::string();
}

// Checks length and alphabet only; where the dashes stand plays no part.
bool validSetupReferrer(std::string_view id) {
  return id.size() == kReferrerBytes && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
         });
}

std::string normalizeSetupReferrer(std::string_view id) {
  std::string s = trimLower(id);
  return validSetupReferrer(s) ? s : std::string();
}

// After the prefix, "-acme_" followed by an id splits at the first underscore into the slug acme
// and the id. A slug cannot contain an underscore, so the split is unambiguous. Either part may be
// missing, and an invalid one comes back empty without spoiling the other.
SetupName ParseSetupFilename(std::string_view name) {
  const std::string elem = base::path::Base(base::TrimSpace(name));
  // The last dot starts the extension, also on a directory name.
  std::string_view stemView = elem;
  if (const std::size_t dot = stemView.rfind('.'); dot != std::string_view::npos) stemView = stemView.substr(0, dot);
  const std::string stem = stripBrowserCopySuffix(stemView);
  // The bare prefix carries no values, so it gives the same empty result as a foreign name.
  if (!stem.starts_with(kSetupPrefix) || stem.size() == kSetupPrefix.size()) return {};
  const std::string_view rest = std::string_view(stem).substr(kSetupPrefix.size());
  const std::size_t underscore = rest.find('_');
  const std::string_view slugPart = rest.substr(0, underscore);
  const std::string_view refPart =
      underscore == std::string_view::npos ? std::string_view() : rest.substr(underscore + 1);
  SetupName out;
  if (!slugPart.empty()) {
    // Text that follows the prefix without a dash means a different name, so the whole name is
    // rejected, including any id after the underscore.
    if (slugPart.front() != '-') return {};
    out.Slug = normalizeSetupSlug(slugPart.substr(1));
  }
  out.ReferrerId = normalizeSetupReferrer(refPart);
  return out;
}

std::string TenantFilePath(const std::string& installDir) { return base::path::Join(installDir, kTenantFileName); }

std::string decodeTenantJson(std::string_view raw) {
  // Editors on Windows save small files as UTF-8 with a mark or as UTF-16LE.
  if (raw.size() >= 3 && raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
  if (raw.size() >= 2 && raw.starts_with("\xFF\xFE")) return base::Utf16LeToUtf8(raw.substr(2));
  // UTF-16LE without a mark is recognised by its first character: an opening brace is stored as
  // the brace and a zero byte, which cannot begin valid UTF-8 JSON.
  if (raw.size() >= 4 && raw.size() % 2 == 0 && raw[0] == '{' && raw[1] == '\0') return base::Utf16LeToUtf8(raw);
  return std::string(raw);
}

std::optional<TenantFile> parseTenantFile(std::string_view raw) {
  auto doc = base::json::Reader::Parse(decodeTenantJson(raw));
  if (!doc) return std::nullopt;
  TenantFile f;
  doc->String("tenantHost", &f.TenantHost);
  doc->String("referrerId", &f.ReferrerId);
  // Checked after both reads, so an error from either one discards the file.
  if (!doc->ok()) return std::nullopt;
  // Normalized again on reading because the file may have been edited by hand. One bad value is
  // blanked and the other still counts.
  f.TenantHost = normalizeSetupSlug(f.TenantHost);
  f.ReferrerId = normalizeSetupReferrer(f.ReferrerId);
  if (f.TenantHost.empty() && f.ReferrerId.empty()) return std::nullopt;
  return f;
}

std::optional<TenantFile> ReadTenantFile(const std::string& installDir) {
  auto bytes = platform::ReadFile(TenantFilePath(installDir));
  if (!bytes) return std::nullopt;
  return parseTenantFile(*bytes);
}

// Writes the values as given; WriteTenantFile is what normalizes them beforehand. Empty fields are
// left out.
std::string EncodeTenantFile(const TenantFile& file) {
  std::string out = "{";
  if (!file.TenantHost.empty()) {
    out += "\"tenantHost\":";
    base::json::AppendString(out, file.TenantHost);
  }
  if (!file.ReferrerId.empty()) {
    // More than the opening brace means tenantHost was written, so a comma is needed.
    if (out.size() > 1) out += ',';
    out += "\"referrerId\":";
    base::json::AppendString(out, file.ReferrerId);
  }
  out += "}\n";
  return out;
}

er::Error WriteTenantFile(const std::string& installDir, TenantFile file) {
  file.TenantHost = normalizeSetupSlug(file.TenantHost);
  file.ReferrerId = normalizeSetupReferrer(file.ReferrerId);
  const std::string path = TenantFilePath(installDir);
  // With nothing valid to store, the file is deleted, since parseTenantFile would refuse an empty
  // object anyway. A file that was already missing counts as success.
  if (file.TenantHost.empty() && file.ReferrerId.empty()) {
    auto removed = platform::Remove(path);
    if (!removed && platform::IsNotFound(removed.error())) return {};
    if (!removed) return er::Lift(removed);
    return er::Lift(platform::SyncDir(installDir));
  }
  return WriteFileAtomic(path, EncodeTenantFile(file), 0644);
}

// Only directory names are parsed, not the program's own file name. The search begins at the
// directory nearest the program, so the closest match wins even if one higher up also fits.
void absorbSetupFilenameFromPath(const std::string& installDir, const std::string& exePath) {
  if (exists(TenantFilePath(installDir))) return;
  std::string dir = base::path::Dir(exePath);
  for (int level = 0; level < kAbsorbLevels; ++level) {
    const SetupName found = ParseSetupFilename(base::path::Base(dir));
    if (!found.Slug.empty() || !found.ReferrerId.empty()) {
      // Best effort: a failed write leaves no file and the next run tries again.
      if (auto err = WriteTenantFile(installDir, {found.Slug, found.ReferrerId})) {
        klog::Warnf("tenant file not written: %v", err);
      }
      return;
    }
    std::string parent = base::path::Dir(dir);
    // At the root, Dir returns its own argument, and going on would only parse the same name
    // again.
    if (parent == dir) return;
    dir = std::move(parent);
  }
}

void AbsorbSetupFilename(const std::string& installDir) {
  if (base::TrimSpace(installDir).empty()) return;
  if (ReadTenantFile(installDir)) return;
  // An existing file is never overwritten here, even an unusable one.
  if (exists(TenantFilePath(installDir))) return;
  auto self = platform::SelfExePath();
  if (!self) return;
  std::string exe = *self;
  // The real location matters because the names of its parent directories are what gets parsed; if
  // resolving fails, the plain path is used.
  if (auto resolved = platform::ResolveSymlinks(exe)) exe = *resolved;
  absorbSetupFilenameFromPath(installDir, exe);
}

}  // namespace desktop
