#include "desktop/release/release_internal.h"

#include <algorithm>

#include "base/json.h"
#include "base/json_names.h"
#include "base/unicode.h"
#include "desktop/release/kind_internal.h"

namespace desktop {

namespace {

er::Error responseInvalid() { return er::New("update.responseInvalid"); }

// The statement's members came after the manifest's first shells, which ignore them; a value of
// another type must not make the manifest unreadable here either, only the statement malformed.
// Null, like a missing member, leaves the value empty.
void decodeStatementString(const base::json::Reader& r, std::string_view key, std::string* out, bool* mistyped) {
  const std::optional<std::string> raw = r.Raw(key);
  if (!raw) return;
  auto value = base::json::Parse(*raw);
  if (!value || value->is_null()) return;
  if (value->is_string()) {
    *out = value->get<std::string>();
  } else {
    *mistyped = true;
  }
}

void decodeStatement(const base::json::Reader& r, Release* rel) {
  decodeStatementString(r, "Platform", &rel->Platform, &rel->StatementMistyped);
  decodeStatementString(r, "Expires", &rel->Expires, &rel->StatementMistyped);
  decodeStatementString(r, "Signature", &rel->Signature, &rel->StatementMistyped);
  // The integer rules of every other member, on the member alone.
  const std::optional<std::string> raw = r.Raw("Serial");
  if (!raw) return;
  auto alone = base::json::Reader::Parse("{\"Serial\":" + *raw + "}");
  if (!alone || !alone->Int("Serial", &rel->Serial) || !alone->ok()) {
    rel->Serial = 0;
    rel->StatementMistyped = true;
  }
}

bool decodeDelta(base::json::Reader& r, Delta* d) {
  bool ok = r.String("From", &d->From);
  ok = r.String("Url", &d->Url) && ok;
  ok = r.String("Sha256", &d->Sha256) && ok;
  ok = r.Int("Size", &d->Size) && ok;
  return ok;
}

bool decodeComponent(base::json::Reader& r, Component* c) {
  // Every accessor runs, so that the reader keeps the first type error of any of them.
  bool ok = r.String("Id", &c->Id);
  ok = r.String("Kind", &c->Kind) && ok;
  ok = r.String("Version", &c->Version) && ok;
  ok = r.String("Url", &c->Url) && ok;
  ok = r.String("Sha256", &c->Sha256) && ok;
  ok = r.Int("Size", &c->Size) && ok;
  ok = r.Bool("Required", &c->Required) && ok;
  // Read as strictly as the component's own members: a delta of the wrong shape refuses the manifest.
  std::vector<base::json::Reader> deltas;
  ok = r.ObjectArray("Deltas", &deltas) && ok;
  c->Deltas.resize(deltas.size());
  for (std::size_t i = 0; i < deltas.size(); ++i) ok = decodeDelta(deltas[i], &c->Deltas[i]) && ok;
  return ok;
}

bool decodeRelease(std::string_view raw, Release* rel) {
  auto doc = base::json::Reader::Parse(raw);
  if (!doc) return false;
  base::json::Reader& r = *doc;
  bool ok = r.IsObjectOrNull();
  ok = r.String("Latest", &rel->Latest) && ok;
  ok = r.String("Min", &rel->Min) && ok;
  ok = r.Bool("Mandatory", &rel->Mandatory) && ok;
  ok = r.String("Notes", &rel->Notes) && ok;
  ok = r.Int("ManifestVersion", &rel->ManifestVersion) && ok;
  std::vector<base::json::Reader> items;
  ok = r.ObjectArray("Components", &items) && ok;
  rel->Components.resize(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) ok = decodeComponent(items[i], &rel->Components[i]) && ok;
  decodeStatement(r, rel);
  return ok && r.ok();
}

}  // namespace

std::string ReleasePlatform() { return std::string(kClientOs) + "-" + kClientArch; }

bool installedKind(std::string_view kind) { return kind == kKindApp || kind == kKindRuntime || kind == kKindShell; }

bool componentPathsPlain(const Component& c) {
  const std::string kind = componentKind(c);
  if (!installedKind(kind)) return true;
  if (!isPlainPathElement(base::TrimSpace(c.Version))) return false;
  if (kind == kKindApp) return true;  // the app's directory level is always "korvex"
  const std::string_view id = base::TrimSpace(c.Id);
  return id.empty() || isPlainPathElement(id);
}

bool isPlainPathElement(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("/\\:") == std::string_view::npos;
}

er::Result<Release> ParseRelease(std::string_view raw) {
  // Two members of one object whose names differ only in letter case (or not at all) refuse the
  // manifest: which of them the reader takes must not decide what a signed release says (the
  // release tool's verify refuses such a manifest too).
  if (!base::json::CaseTwinMembers(raw).empty()) return std::unexpected(responseInvalid());
  Release rel;
  if (!decodeRelease(raw, &rel)) return std::unexpected(responseInvalid());
  if (rel.ManifestVersion != 1) return std::unexpected(responseInvalid());
  if (base::TrimSpace(rel.Latest).empty()) return std::unexpected(responseInvalid());
  if (rel.Components.empty()) return std::unexpected(responseInvalid());
  if (!FindAppComponent(rel.Components)) return std::unexpected(responseInvalid());
  if (!std::all_of(rel.Components.begin(), rel.Components.end(), componentPathsPlain)) {
    return std::unexpected(responseInvalid());
  }
  return rel;
}

std::optional<Component> FindAppComponent(const std::vector<Component>& components) {
  for (const Component& c : components) {
    if (NormalizeKind(c.Kind) == kKindApp) return c;
  }
  return std::nullopt;
}

std::string componentKind(const Component& c) { return NormalizeKind(c.Kind); }

int applyOrder(std::string_view kind) {
  if (kind == kKindShell) return 0;
  if (kind == kKindApp) return 1;
  if (kind == kKindRuntime) return 2;
  if (kind == kKindPlugin) return 3;
  return 9;
}

bool UnsupportedRequiredKind(const std::vector<Component>& components) {
  return std::any_of(components.begin(), components.end(),
                     [](const Component& c) { return c.Required && !installedKind(componentKind(c)); });
}

std::vector<Component> SortedComponents(const std::vector<Component>& components) {
  // Sorting (rank, position) keys: ties fall back to the manifest's position, which
  // makes the order stable without std::stable_sort's temporary buffer.
  std::vector<std::pair<int, std::size_t>> keys;
  keys.reserve(components.size());
  for (std::size_t i = 0; i < components.size(); ++i) keys.emplace_back(applyOrder(componentKind(components[i])), i);
  std::sort(keys.begin(), keys.end());
  std::vector<Component> out;
  out.reserve(components.size());
  for (const auto& [rank, i] : keys) out.push_back(components[i]);
  return out;
}

}  // namespace desktop
