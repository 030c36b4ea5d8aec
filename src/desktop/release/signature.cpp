/*
 * Decides whether a release may be used when the program holds release keys. Each check rebuilds
 * the signed text from the parsed Release with releaseStatementText and tries the signature
 * against the imported keys. verifyReleaseStatement is the outer step: it passes everything when
 * keys are not enforced, and otherwise turns the StatementProblem from checkReleaseStatement into
 * a log line and an error code. The order inside that check matters: form first, then signature,
 * and only then platform, serial and expiry. The built-in keys are the one piece of shared state,
 * loaded once and then only read.
 */
#include "desktop/release/release_internal.h"
#include "desktop/release/signature_internal.h"

#include <algorithm>
#include <span>

#include "base/base64.h"
#include "base/escape.h"
#include "base/unicode.h"
#include "log/context_log.h"

namespace desktop {

// Stays outside the unnamed namespace below: in there it would have internal linkage and not refer
// to the other object file's definition.
extern const char kReleasePublicKeysSetting[];  // release_keys.cpp

namespace {

// The first signed line, so a signature made over a text with another version line does not
// verify.
constexpr std::string_view kStatementVersion = "korvex-release-v2";

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const char* reasonText(StatementProblem p) {
  switch (p) {
    case StatementProblem::Missing:
      return "missing";
    case StatementProblem::Malformed:
      return "malformed";
    case StatementProblem::Platform:
      return "platform";
    default:
      return "untrusted";
  }
}

// A line feed ends each item of the signed text, so one inside a string could make two different
// releases yield the same text. The cast matters where char is signed: UTF-8 bytes from 0x80 up
// would be negative and count as below 0x20.
bool holdsControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    const auto u = static_cast<unsigned char>(ch);
    return u < 0x20 || u == 0x7f;
  });
}

void appendLine(std::string& text, std::string_view item) {
  text.append(item);
  text.push_back('\n');
}

std::string sizeText(std::int64_t size) { return size < 0 ? std::string("-") : std::to_string(size); }

// Digits only, exactly n of them.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t n) {
  // The caller guarantees that at + n lies within s; parseExpires does so by checking the length
  // first.
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// The non-blank entries of a ';'-separated setting, trimmed.
std::vector<std::string_view> settingEntries(std::string_view setting) {
  std::vector<std::string_view> entries;
  while (true) {
    // Without a further ';' substr takes the whole rest, which is handled before returning. " a ;;
    // b" gives "a" and "b". The entries are views into the setting and live no longer than its
    // text.
    const std::size_t semi = setting.find(';');
    const std::string_view entry = base::TrimSpace(setting.substr(0, semi));
    if (!entry.empty()) entries.push_back(entry);
    if (semi == std::string_view::npos) return entries;
    setting.remove_prefix(semi + 1);
  }
}

// The bytes of one key entry when they have the form of an uncompressed point.
std::optional<std::string> decodePoint(std::string_view entry) {
  auto point = base::DecodeBase64(entry);
  // The size is compared before the first byte is read, so an empty decode is never indexed.
  if (!point || point->size() != platform::EcdsaP256PublicKey::kPointSize || (*point)[0] != '\x04') return std::nullopt;
  return point;
}

}  // namespace

// Stops at the first bad entry, where LoadReleaseKeys skips it and goes on.
er::Result<std::vector<std::string>> ParseReleaseKeySetting(std::string_view setting) {
  std::vector<std::string> points;
  for (std::string_view entry : settingEntries(setting)) {
    auto point = decodePoint(entry);
    if (!point) {
      return std::unexpected(
          er::Errorf("release key %q is not the base64 of an uncompressed P-256 point (65 bytes, 0x04 first)", entry));
    }
    points.push_back(std::move(*point));
  }
  return points;
}

ReleaseKeys LoadReleaseKeys(std::string_view setting) {
  ReleaseKeys out;
  const std::vector<std::string_view> entries = settingEntries(setting);
  // Taken from the entries, not from the imported keys: a setting with one unusable entry gives
  // enforced with no keys, and then no signature can be trusted.
  out.enforced = !entries.empty();
  // Entry by entry, so that one bad key does not take the good ones with it.
  for (std::string_view entry : entries) {
    const auto point = decodePoint(entry);
    if (!point) continue;
    if (auto key = platform::EcdsaP256PublicKey::Import(bytesOf(*point))) out.keys.push_back(std::move(*key));
  }
  return out;
}

const ReleaseKeys& BuiltInReleaseKeys() {
  static const ReleaseKeys keys = LoadReleaseKeys(kReleasePublicKeysSetting);
  return keys;
}

// Signer and checker must produce this byte for byte. The two counts fix where each list ends, so
// a delta's lines cannot pass for a component's. There are 6 lines at the head, 7 per component
// and 3 per delta: one component with one delta makes 16.
std::string releaseStatementText(const Release& release) {
  std::string text;
  appendLine(text, kStatementVersion);
  appendLine(text, release.Platform);
  appendLine(text, std::to_string(release.Serial));
  appendLine(text, release.Expires);
  appendLine(text, release.Latest);
  appendLine(text, std::to_string(release.Components.size()));
  for (const Component& c : release.Components) {
    for (std::string_view field :
         {std::string_view(c.Kind), std::string_view(c.Id), std::string_view(c.Version), std::string_view(c.Sha256)}) {
      appendLine(text, field);
    }
    appendLine(text, sizeText(c.Size));
    appendLine(text, c.Required ? "true" : "false");
    appendLine(text, std::to_string(c.Deltas.size()));
    for (const Delta& d : c.Deltas) {
      appendLine(text, d.From);
      appendLine(text, d.Sha256);
      appendLine(text, sizeText(d.Size));
    }
  }
  return text;
}

std::optional<std::chrono::system_clock::time_point> parseExpires(std::string_view e) {
  // YYYY-MM-DDTHH:MM:SSZ
  if (e.size() != 20 || e[4] != '-' || e[7] != '-' || e[10] != 'T' || e[13] != ':' || e[16] != ':' || e[19] != 'Z') {
    return std::nullopt;
  }
  const auto y = digits(e, 0, 4), mo = digits(e, 5, 2), d = digits(e, 8, 2);
  const auto h = digits(e, 11, 2), mi = digits(e, 14, 2), sec = digits(e, 17, 2);
  // Month and day are left to date.ok(), which knows month lengths: 2024-02-29 passes, 2025-02-29
  // does not. A leap second, :60, is refused.
  if (!y || !mo || !d || !h || !mi || !sec || *h > 23 || *mi > 59 || *sec > 59) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                         std::chrono::day(static_cast<unsigned>(*d))};
  if (!date.ok()) return std::nullopt;
  const std::chrono::sys_seconds at =
      std::chrono::sys_days(date) + std::chrono::hours(*h) + std::chrono::minutes(*mi) + std::chrono::seconds(*sec);
  // The clock's nanoseconds span the years 1678 to 2261: a moment beyond is as good as never, one
  // before as long past, and converting either would overflow.
  using TimePoint = std::chrono::system_clock::time_point;
  // The limits are rounded inwards to whole seconds, so what passes both comparisons converts
  // without overflow. 9999-12-31T23:59:59Z becomes max(), which now cannot exceed.
  if (at > std::chrono::floor<std::chrono::seconds>(TimePoint::max())) return TimePoint::max();
  if (at < std::chrono::ceil<std::chrono::seconds>(TimePoint::min())) return TimePoint::min();
  return TimePoint(at);
}

bool statementMalformed(const Release& release) {
  if (release.StatementMistyped || release.Serial < 1) return true;
  // checkReleaseStatement dereferences parseExpires later without a test and relies on this
  // refusal.
  if (!release.Expires.empty() && !parseExpires(release.Expires)) return true;
  if (holdsControl(release.Platform) || holdsControl(release.Expires) || holdsControl(release.Latest)) return true;
  auto deltaMalformed = [](const Delta& d) { return d.Size < 1 || holdsControl(d.From) || holdsControl(d.Sha256); };
  return std::any_of(release.Components.begin(), release.Components.end(), [&](const Component& c) {
    return c.Size < 1 || holdsControl(c.Kind) || holdsControl(c.Id) || holdsControl(c.Version) ||
           holdsControl(c.Sha256) || std::any_of(c.Deltas.begin(), c.Deltas.end(), deltaMalformed);
  });
}

std::optional<std::string> decodeStatementSignature(std::string_view signature) {
  auto bytes = base::DecodeBase64(signature);
  if (!bytes || bytes->size() != platform::EcdsaP256PublicKey::kSignatureSize) return std::nullopt;
  return bytes;
}

StatementProblem checkReleaseStatement(const Release& release, const ReleaseKeys& keys, std::int64_t accepted,
                                       std::chrono::system_clock::time_point now) {
  if (release.Signature.empty()) return StatementProblem::Missing;
  const auto signature = decodeStatementSignature(release.Signature);
  if (!signature || statementMalformed(release)) return StatementProblem::Malformed;
  const std::string text = releaseStatementText(release);
  // One matching key is enough. With no keys any_of is false, so the release is untrusted.
  const bool trusted = std::any_of(keys.keys.begin(), keys.keys.end(), [&](const platform::EcdsaP256PublicKey& key) {
    return key.Verify(text, bytesOf(*signature));
  });
  if (!trusted) return StatementProblem::Untrusted;
  // Only a signed value is worth comparing: an unsigned one says nothing about the release owner.
  if (release.Platform != ReleasePlatform()) return StatementProblem::Platform;
  // An equal serial passes, so the accepted release can be taken again: with accepted 7, serial 7
  // holds and 6 is refused.
  if (release.Serial < accepted) return StatementProblem::SerialBelow;
  // The moment of expiry itself still counts as valid.
  if (!release.Expires.empty() && now > *parseExpires(release.Expires)) return StatementProblem::Expired;
  return StatementProblem::None;
}

bool TrustsReleaseKeys() { return BuiltInReleaseKeys().enforced; }

er::Error verifyReleaseStatement(const base::ContextPtr& ctx, const Release& release, const ReleaseKeys& keys,
                                 std::int64_t accepted, std::chrono::system_clock::time_point now) {
  if (!keys.enforced) return {};
  const StatementProblem problem = checkReleaseStatement(release, keys, accepted, now);
  switch (problem) {
    case StatementProblem::None:
      return {};
    case StatementProblem::SerialBelow:
      klog::WarnContextf(ctx, "desktop update release refused: serial %d is below the accepted %d", release.Serial,
                         accepted);
      return er::New("update.releaseStale");
    case StatementProblem::Expired:
      klog::WarnContextf(ctx, "desktop update release refused: expired at %s", base::EscapeControls(release.Expires));
      return er::New("update.releaseStale");
    // Missing, malformed, untrusted and platform problems share one error code; only the logged
    // reason tells them apart.
    default:
      klog::WarnContextf(ctx, "desktop update signature invalid reason=%s", reasonText(problem));
      return er::New("update.signatureInvalid");
  }
}

}  // namespace desktop
