// The steps of the release signature check, for the module, its tests and its fuzz target.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/release/release.h"
#include "desktop/release/signature.h"

namespace desktop {

// What the release owner signs for a component: "korvex-component-v1", Kind, Id, Version,
// Sha256 and Size (in decimal, with a minus sign when negative), each followed by a line
// feed; the strings exactly as the manifest carries them.
std::string componentSigningText(const Component& c);

// The 64 signature bytes of a Signature member, when it is strict base64 of that many.
std::optional<std::string> decodeComponentSignature(std::string_view signature);

// Checks one component against keys (whether keys are enforced is the caller's matter).
SignatureProblem checkComponentSignature(const Component& c, const ReleaseKeys& keys);

}  // namespace desktop
