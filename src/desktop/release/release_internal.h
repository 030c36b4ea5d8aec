// The release manifest, for the module and its tests: the parser that accepts or refuses it,
// and the normalised kind and apply order of a component. Everything here is free of side
// effects: whether the install directory already holds a release's components is
// install/in_place.h's question.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/release/release.h"
#include "er/er.h"

namespace desktop {

// Decodes and checks a manifest. Any refusal, decoding errors included, is the coded
// error "update.responseInvalid" without parameters; the reason is not kept.
er::Result<Release> ParseRelease(std::string_view raw);

// The first component whose trimmed kind is "app" (any case), if there is one.
std::optional<Component> FindAppComponent(const std::vector<Component>& components);

// The normalised kinds (componentKind) a release may name.
inline constexpr std::string_view kKindApp = "app";
inline constexpr std::string_view kKindRuntime = "runtime";
inline constexpr std::string_view kKindShell = "shell";
inline constexpr std::string_view kKindPlugin = "plugin";

// Kind without surrounding white space, lower-cased.
std::string componentKind(const Component& c);

// True for the normalised kinds the shell installs, each into a version directory: app,
// runtime and shell. Plug-ins and unknown kinds are never installed.
bool installedKind(std::string_view kind);

// Rank of a normalised kind in the apply order: shell 0, app 1, runtime 2, plugin 3,
// anything else 9. The shell comes before the application it launches.
int applyOrder(std::string_view kind);

// True when some required component has a kind other than app, runtime and shell
// (plug-ins included: the shell never installs them).
bool UnsupportedRequiredKind(const std::vector<Component>& components);

// A copy sorted by applyOrder; equal ranks keep the manifest's order.
std::vector<Component> SortedComponents(const std::vector<Component>& components);

// A single, harmless directory or file name: not empty, not "." or "..", and without
// '/', '\\' or ':' (so it can neither climb, nest, nor name a drive or a stream).
bool isPlainPathElement(std::string_view name);

// The values the installers turn into directory names are plain path elements: the
// trimmed Version of an app, runtime or shell component and the trimmed Id of a
// runtime or shell component when it is not blank. Other kinds always pass.
bool componentPathsPlain(const Component& c);

}  // namespace desktop
