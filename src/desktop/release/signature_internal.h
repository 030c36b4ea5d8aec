// Signed releases, for the module, its tests and its fuzz target. A program built with release
// keys (the build setting KORVEX_RELEASE_PUBLIC_KEYS) installs a release only when its statement
// verifies under one of them: the statement binds the whole release (every component's digest and
// size, the platform, a serial and an expiry), so that neither the cloud API nor a file host can
// make it install code the release owner did not sign, go back to an older release, keep it on one
// forever, or mix components of several releases. Without keys nothing here takes part.
//
// A signature is the standard base64 of the 64-byte ECDSA P-256 signature r || s, made with
// SHA-256 over the statement's text (releaseStatementText). A key is the standard base64 of its
// 65-byte uncompressed point. URLs are not signed, so archives may move between hosts; the signed
// Sha256 binds each archive itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "desktop/release/release.h"
#include "er/er.h"
#include "platform/crypto.h"

namespace desktop {

// The keys a program trusts.
struct ReleaseKeys {
  // The setting names keys: every installed component must be signed. Stays set even
  // when no key could be used, so that a broken setting refuses rather than trusts.
  bool enforced = false;
  std::vector<platform::EcdsaP256PublicKey> keys{};
};

// The points of a key setting: entries separated by ';', blanks around each ignored,
// empty entries skipped. Fails with a message naming the first entry that is not the
// base64 of 65 bytes starting with 0x04 (whether the point lies on the curve is the
// import's question).
er::Result<std::vector<std::string>> ParseReleaseKeySetting(std::string_view setting);

// The keys of a setting, imported. A setting that names anything is enforced; entries
// that cannot be parsed or imported are left out.
ReleaseKeys LoadReleaseKeys(std::string_view setting);

// The keys built into this program, loaded on first use.
const ReleaseKeys& BuiltInReleaseKeys();

// Why a release statement is refused; None when it holds.
enum class StatementProblem { None, Missing, Malformed, Untrusted, Platform, SerialBelow, Expired };

// With keys enforced, the release's statement must be signed by one of them, name this build's
// platform, carry a serial not below accepted (the highest this install directory has taken)
// and not have expired at now. A refusal is logged at warning level and returned:
// "desktop update signature invalid reason=%s" (missing, malformed, untrusted, platform) with
// "update.signatureInvalid"; "desktop update release refused: serial %lld is below the accepted
// %lld" or "desktop update release refused: expired at %s" with "update.releaseStale".
// Without keys: no error and nothing logged.
er::Error verifyReleaseStatement(const base::ContextPtr& ctx, const Release& release, const ReleaseKeys& keys,
                                 std::int64_t accepted, std::chrono::system_clock::time_point now);

// ---- the steps of the check ----

// What the release owner signs: "korvex-release-v2", Platform, Serial, Expires, Latest, the number
// of components, then per component in manifest order Kind, Id, Version, Sha256, Size ("-" when
// negative), Required ("true" or "false"), its number of deltas and per delta in manifest order
// From, Sha256 and Size, each followed by a line feed; the strings exactly as the manifest carries
// them.
std::string releaseStatementText(const Release& release);

// True when the statement cannot be what an owner signed: a signed string holding a control
// character (U+0000-U+001F, U+007F), a Serial below 1, a Size (a delta's too) below 1, an Expires that is neither
// empty nor of the form YYYY-MM-DDTHH:MM:SSZ, or a member of the wrong type.
bool statementMalformed(const Release& release);

// The moment of an Expires value of the form YYYY-MM-DDTHH:MM:SSZ (a real UTC date and time).
std::optional<std::chrono::system_clock::time_point> parseExpires(std::string_view expires);

// The 64 signature bytes of a Signature member, when it is strict base64 of that many.
std::optional<std::string> decodeStatementSignature(std::string_view signature);

// Checks a statement against keys (whether keys are enforced is the caller's matter).
StatementProblem checkReleaseStatement(const Release& release, const ReleaseKeys& keys, std::int64_t accepted,
                                       std::chrono::system_clock::time_point now);

}  // namespace desktop
