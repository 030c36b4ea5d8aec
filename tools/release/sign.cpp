// korvex-release keygen and verify, and the signing that make does: ECDSA P-256 with SHA-256
// over a component's signing text, written as the standard base64 of r || s.
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "release_tool.h"

namespace release_tool {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

constexpr std::size_t kPointSize = 65;
constexpr std::size_t kSignatureSize = 64;

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Strict standard base64, as the shell reads it: the decoded bytes must encode back to
// exactly the same text (EVP_DecodeBlock alone skips blanks and keeps stray bits).
bool unbase64(const std::string& text, std::string& out) {
  if (text.empty() || text.size() % 4 != 0) return false;
  std::string bytes(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return false;
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  bytes.resize(static_cast<std::size_t>(n) - padding);
  if (base64(bytes) != text) return false;
  out = std::move(bytes);
  return true;
}

std::string kindOf(const std::string& kind) {
  std::string k = kind;
  k.erase(0, k.find_first_not_of(" \t\r\n\v\f"));
  k.erase(k.find_last_not_of(" \t\r\n\v\f") + 1);
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return k;
}

// The public key of a setting entry: the base64 of an uncompressed point on P-256.
PKey publicKeyFromSetting(const std::string& text) {
  PKey none(nullptr, EVP_PKEY_free);
  std::string point;
  if (!unbase64(text, point) || point.size() != kPointSize || point[0] != '\x04') return none;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                  EVP_PKEY_CTX_free);
  char group[] = SN_X9_62_prime256v1;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return none;
  }
  return PKey(key, EVP_PKEY_free);
}

// The setting's form of a key: the base64 of its uncompressed point.
std::string settingOf(EVP_PKEY* key) {
  unsigned char point[kPointSize];
  std::size_t size = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &size) != 1 ||
      size != kPointSize) {
    return {};
  }
  return base64(std::string(reinterpret_cast<char*>(point), size));
}

bool isP256(EVP_PKEY* key) {
  char group[64] = "";
  std::size_t len = 0;
  return EVP_PKEY_is_a(key, "EC") &&
         EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) == 1 &&
         std::string(group) == SN_X9_62_prime256v1;
}

bool verifies(EVP_PKEY* key, const std::string& text, const std::string& signature) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data()), 32, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data()) + 32, 32, nullptr);
  if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return false;
  }
  unsigned char* der = nullptr;
  const int derSize = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const bool ok = derSize > 0 && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(derSize),
                                   reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

int usage(const char* command, const std::string& why) {
  std::fprintf(stderr, "korvex-release %s: %s (see korvex-release --help)\n", command, why.c_str());
  return 2;
}

// A member of a JSON object matched as the shell matches it: exact key first, else
// ignoring ASCII case; the later of several wins.
const nlohmann::json* member(const nlohmann::json& object, const std::string& key) {
  const nlohmann::json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == key) return &it.value();
    if (it.key().size() == key.size() && std::equal(key.begin(), key.end(), it.key().begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      found = &it.value();
    }
  }
  return found;
}

std::string stringMember(const nlohmann::json& object, const std::string& key) {
  const nlohmann::json* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

std::string SigningText(const std::string& kind, const std::string& id, const std::string& version,
                        const std::string& sha256, long long size) {
  return "korvex-component-v1\n" + kind + "\n" + id + "\n" + version + "\n" + sha256 + "\n" + std::to_string(size) +
         "\n";
}

bool SignsKind(const std::string& kind) {
  const std::string k = kindOf(kind);
  return k == "app" || k == "runtime" || k == "shell";
}

Signer::Signer() : key_(nullptr, EVP_PKEY_free) {}
Signer::~Signer() = default;
Signer::Signer(Signer&&) noexcept = default;

bool Signer::Load(const std::string& pemPath, std::string& error) {
  std::FILE* f = std::fopen(pemPath.c_str(), "rb");
  if (f == nullptr) {
    error = "cannot read " + pemPath;
    return false;
  }
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (key == nullptr || !isP256(key)) {
    EVP_PKEY_free(key);
    error = pemPath + " is not an unencrypted P-256 private key in PEM";
    return false;
  }
  key_.reset(key);
  return true;
}

std::string Signer::PublicKey() const { return settingOf(key_.get()); }

std::string Signer::Sign(const std::string& text) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t size = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(text.data()), text.size()) !=
          1) {
    return {};
  }
  std::string der(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &size,
                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
    return {};
  }
  // OpenSSL signs in DER; the release carries r || s, each 32 bytes big-endian.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(size));
  if (sig == nullptr) return {};
  unsigned char raw[kSignatureSize];
  const bool ok =
      BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32) == 32 && BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32) == 32;
  ECDSA_SIG_free(sig);
  if (!ok) return {};
  return base64(std::string(reinterpret_cast<char*>(raw), sizeof raw));
}

namespace {

// Writes the private key to pemPath, readable by its owner alone (0600 from the start,
// not narrowed afterwards), under a temporary name renamed into place once complete.
bool writePrivateKey(EVP_PKEY* key, const std::string& pemPath) {
  std::error_code ec;
  const std::string tmp = pemPath + ".tmp";
  std::filesystem::remove(tmp, ec);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  std::FILE* f = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  bool ok = f != nullptr && ::fchmod(fd, 0600) == 0 &&
            PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 && std::fflush(f) == 0 &&
            ::fsync(fd) == 0;
  if (f != nullptr) {
    ok = std::fclose(f) == 0 && ok;
  } else if (fd >= 0) {
    ::close(fd);
  }
  if (ok) {
    std::filesystem::rename(tmp, pemPath, ec);
    ok = !ec;
  }
  if (!ok) std::filesystem::remove(tmp, ec);
  return ok;
}

// Writes the public key's setting text and a line feed to pubPath.
bool writePublicKey(const std::string& pub, const std::string& pubPath) {
  bool ok = false;
  {
    std::ofstream out(pubPath + ".tmp", std::ios::binary | std::ios::trunc);
    out << pub << "\n";
    ok = static_cast<bool>(out.flush());
  }
  std::error_code ec;
  std::filesystem::rename(pubPath + ".tmp", pubPath, ec);
  return ok && !ec;
}

}  // namespace

int RunKeygen(const std::vector<std::string>& args) {
  std::string dir;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--out" && i + 1 < args.size()) {
      dir = args[++i];
    } else {
      return usage("keygen", "unknown argument " + args[i]);
    }
  }
  if (dir.empty()) return usage("keygen", "--out DIR is required");
  const std::string pemPath = dir + "/release-key.pem";
  const std::string pubPath = dir + "/release-key.pub";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // A release key is never replaced by accident: shells in the field may trust it.
  if (std::filesystem::exists(pemPath, ec)) {
    std::fprintf(stderr, "korvex-release keygen: %s exists; not replaced\n", pemPath.c_str());
    return 1;
  }
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", SN_X9_62_prime256v1), EVP_PKEY_free);
  const std::string pub = key ? settingOf(key.get()) : std::string();
  if (pub.empty()) {
    std::fprintf(stderr, "korvex-release keygen: cannot make a P-256 key\n");
    return 1;
  }
  if (!writePrivateKey(key.get(), pemPath)) {
    std::fprintf(stderr, "korvex-release keygen: cannot write %s\n", pemPath.c_str());
    return 1;
  }
  if (!writePublicKey(pub, pubPath)) {
    std::fprintf(stderr, "korvex-release keygen: cannot write %s\n", pubPath.c_str());
    return 1;
  }
  std::printf("%s\n", pub.c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int RunVerify(const std::vector<std::string>& args) {
  std::string releasePath;
  std::vector<std::string> keyTexts;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--release" && i + 1 < args.size()) {
      releasePath = args[++i];
    } else if (args[i] == "--public-key" && i + 1 < args.size()) {
      keyTexts.push_back(args[++i]);
    } else {
      return usage("verify", "unknown argument " + args[i]);
    }
  }
  if (releasePath.empty() || keyTexts.empty()) return usage("verify", "--release and --public-key are required");
  std::vector<PKey> keys;
  for (const std::string& text : keyTexts) {
    PKey key = publicKeyFromSetting(text);
    if (!key) return usage("verify", "not a P-256 public key in the setting's form: " + text);
    keys.push_back(std::move(key));
  }
  std::ifstream in(releasePath, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json release = nlohmann::json::parse(text.str(), nullptr, false);
  const nlohmann::json* components = release.is_object() ? member(release, "Components") : nullptr;
  if (!in || !components || !components->is_array()) {
    std::fprintf(stderr, "korvex-release verify: %s is not release data with Components\n", releasePath.c_str());
    return 1;
  }
  int refused = 0;
  for (const nlohmann::json& c : *components) {
    if (!c.is_object()) continue;
    const std::string kind = stringMember(c, "Kind"), id = stringMember(c, "Id"), version = stringMember(c, "Version");
    if (!SignsKind(kind)) continue;
    const nlohmann::json* size = member(c, "Size");
    const nlohmann::json* sig = member(c, "Signature");
    std::string reason;
    std::string signature;
    if (!sig || sig->is_null() || (sig->is_string() && sig->get<std::string>().empty())) {
      reason = "missing";
    } else if (!sig->is_string() || !unbase64(sig->get<std::string>(), signature) ||
               signature.size() != kSignatureSize) {
      reason = "malformed";
    } else {
      const std::string signed_ = SigningText(kind, id, version, stringMember(c, "Sha256"),
                                              size && size->is_number_integer() ? size->get<long long>() : 0);
      const bool trusted =
          std::any_of(keys.begin(), keys.end(), [&](const PKey& k) { return verifies(k.get(), signed_, signature); });
      if (!trusted) reason = "untrusted";
    }
    std::printf("%s kind=%s id=%s version=%s%s\n", reason.empty() ? "ok" : "refused", kind.c_str(), id.c_str(),
                version.c_str(), reason.empty() ? "" : (" reason=" + reason).c_str());
    if (!reason.empty()) ++refused;
  }
  std::fflush(stdout);
  return refused == 0 ? 0 : 1;
}

}  // namespace release_tool
