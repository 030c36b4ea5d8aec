#include "desktop/release/release_internal.h"
#include "desktop/release/signature_internal.h"

#include <span>

#include "base/base64.h"
#include "base/unicode.h"
#include "log/context_log.h"

namespace desktop {

extern const char kReleasePublicKeysSetting[];  // release_keys.cpp

namespace {

constexpr std::string_view kSigningTextVersion = "korvex-component-v1";

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const char* reasonText(SignatureProblem p) {
  switch (p) {
    case SignatureProblem::Missing:
      return "missing";
    case SignatureProblem::Malformed:
      return "malformed";
    default:
      return "untrusted";
  }
}

// The non-blank entries of a ';'-separated setting, trimmed.
std::vector<std::string_view> settingEntries(std::string_view setting) {
  std::vector<std::string_view> entries;
  while (true) {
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
  if (!point || point->size() != platform::EcdsaP256PublicKey::kPointSize || (*point)[0] != '\x04') return std::nullopt;
  return point;
}

}  // namespace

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

std::string componentSigningText(const Component& c) {
  std::string text;
  for (std::string_view field : {kSigningTextVersion, std::string_view(c.Kind), std::string_view(c.Id),
                                 std::string_view(c.Version), std::string_view(c.Sha256)}) {
    text.append(field);
    text.push_back('\n');
  }
  text.append(std::to_string(c.Size));
  text.push_back('\n');
  return text;
}

std::optional<std::string> decodeComponentSignature(std::string_view signature) {
  auto bytes = base::DecodeBase64(signature);
  if (!bytes || bytes->size() != platform::EcdsaP256PublicKey::kSignatureSize) return std::nullopt;
  return bytes;
}

SignatureProblem checkComponentSignature(const Component& c, const ReleaseKeys& keys) {
  if (c.Signature.empty()) return SignatureProblem::Missing;
  const auto signature = decodeComponentSignature(c.Signature);
  if (!signature) return SignatureProblem::Malformed;
  const std::string text = componentSigningText(c);
  for (const platform::EcdsaP256PublicKey& key : keys.keys) {
    if (key.Verify(text, bytesOf(*signature))) return SignatureProblem::None;
  }
  return SignatureProblem::Untrusted;
}

er::Error verifyReleaseSignatures(const base::ContextPtr& ctx, const std::vector<Component>& components,
                                  const ReleaseKeys& keys) {
  if (!keys.enforced) return {};
  bool refused = false;
  for (const Component& c : components) {
    if (!installedKind(componentKind(c))) continue;
    const SignatureProblem problem = checkComponentSignature(c, keys);
    if (problem == SignatureProblem::None) continue;
    // Every refused component is named, so one run tells the release engineer all of them.
    klog::WarnContextf(ctx, "desktop update signature invalid kind=%s id=%s version=%s reason=%s", c.Kind, c.Id,
                       c.Version, reasonText(problem));
    refused = true;
  }
  return refused ? er::New("update.signatureInvalid") : er::Error{};
}

}  // namespace desktop
