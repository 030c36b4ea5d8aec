// korvex-release: release data from component archives, and a local stand-in of the cloud API.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

namespace release_tool {

// Each returns the process exit status: 0 done, 1 failed, 2 bad usage.
int RunMake(const std::vector<std::string>& args);
int RunServe(const std::vector<std::string>& args);
int RunKeygen(const std::vector<std::string>& args);
int RunVerify(const std::vector<std::string>& args);
int RunBundle(const std::vector<std::string>& args);

// What the release owner signs for a component (the shell builds the same text):
// "korvex-component-v1", kind, id, version, sha256 and size in decimal, each followed by LF.
std::string SigningText(const std::string& kind, const std::string& id, const std::string& version,
                        const std::string& sha256, long long size);

// The kinds the shell installs, and so the ones that are signed: app, runtime and shell
// (trimmed, any case).
bool SignsKind(const std::string& kind);

// A release owner's private key (ECDSA P-256), loaded from PEM.
class Signer {
 public:
  Signer();
  ~Signer();
  Signer(Signer&&) noexcept;

  bool Load(const std::string& pemPath, std::string& error);
  // The public key in the form of the build setting KORVEX_RELEASE_PUBLIC_KEYS.
  std::string PublicKey() const;
  // The standard base64 of r || s of a signature of text with SHA-256; empty on failure.
  std::string Sign(const std::string& text) const;

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// The placeholder that serve replaces with its own address in the release data it answers with.
inline constexpr const char* kBasePlaceholder = "${BASE}";

}  // namespace release_tool
