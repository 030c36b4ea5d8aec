// Signed releases, for the module, its tests and its fuzz target. A program built with release
// keys (the build setting KORVEX_RELEASE_PUBLIC_KEYS) installs a shell, app or runtime component
// only when its Signature verifies under one of them, so that neither the cloud API nor a file
// host can make it install code the release owner did not sign. Without keys nothing here takes
// part.
//
// A signature is the standard base64 of the 64-byte ECDSA P-256 signature r || s, made
// with SHA-256 over the component's signing text (componentSigningText). A key is the
// standard base64 of its 65-byte uncompressed point. The URL is not signed, so archives
// may move between hosts; the signed Sha256 binds the archive itself.
#pragma once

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

// Why a component's signature is refused; empty when it verifies.
enum class SignatureProblem { None, Missing, Malformed, Untrusted };

// With keys enforced, every shell, app and runtime component of the list must verify;
// each that does not is logged at warning level ("desktop update signature invalid
// kind=%s id=%s version=%s reason=%s", reason missing, malformed or untrusted) and the
// result is "update.signatureInvalid". Other kinds are never installed and not checked.
// Without keys: no error and nothing logged.
er::Error verifyReleaseSignatures(const base::ContextPtr& ctx, const std::vector<Component>& components,
                                  const ReleaseKeys& keys);

// ---- the steps of the check ----

// What the release owner signs for a component: "korvex-component-v1", Kind, Id, Version,
// Sha256 and Size (in decimal, with a minus sign when negative), each followed by a line
// feed; the strings exactly as the manifest carries them.
std::string componentSigningText(const Component& c);

// The 64 signature bytes of a Signature member, when it is strict base64 of that many.
std::optional<std::string> decodeComponentSignature(std::string_view signature);

// Checks one component against keys (whether keys are enforced is the caller's matter).
SignatureProblem checkComponentSignature(const Component& c, const ReleaseKeys& keys);

}  // namespace desktop
