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
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/json_names.h"
#include "release_tool.h"

namespace release_tool {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// An uncompressed P-256 point is a form byte of 0x04, then x and y of 32 bytes each: 1 + 32 + 32.
constexpr std::size_t kPointSize = 65;
// r and s at a fixed 32 bytes each. verifies reads exactly this many bytes, so its caller has to
// check the size first.
constexpr std::size_t kSignatureSize = 64;

// Encodes without line breaks. EVP_EncodeBlock also writes a closing NUL, hence the one byte more
// than the text needs: 65 bytes give 4 * 22 = 88 characters in a buffer of 89, and the resize to n
// drops the NUL. Empty input gives an empty string.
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
  // EVP_DecodeBlock counts '=' as zero bits and returns three bytes for four characters. A key
  // text of 88 characters thus decodes to 66 bytes, and its one '=' brings that down to the 65 of
  // a point.
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  bytes.resize(static_cast<std::size_t>(n) - padding);
  // "AB==" shows why: it decodes to one zero byte with a stray bit left over, and that byte
  // encodes to "AA==", so the text is refused. One value therefore has one accepted spelling.
  if (base64(bytes) != text) return false;
  // out is written on success only; after a false return it still holds what the caller put there.
  out = std::move(bytes);
  return true;
}

// The public key of a setting entry: the base64 of an uncompressed point on P-256.
PKey publicKeyFromSetting(const std::string& text) {
  PKey none(nullptr, EVP_PKEY_free);
  std::string point;
  // A compressed point would be 33 bytes and fails the size test; the first byte then has to be
  // the mark of the uncompressed form.
  if (!unbase64(text, point) || point.size() != kPointSize || point[0] != '\x04') return none;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                  EVP_PKEY_CTX_free);
  // A writable array, because the OSSL_PARAM constructor takes a non-const char pointer. The
  // parameters only point at group and point, so both must live until EVP_PKEY_fromdata has run.
  char group[] = SN_X9_62_prime256v1;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* key = nullptr;
  // Decoding the point is part of EVP_PKEY_fromdata, which fails when x and y do not lie on the
  // curve; the caller then gets the same null key as for bad base64.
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
  // The size test keeps other encodings out: a key that reports its point compressed, in 33 bytes,
  // gives an empty string, which RunKeygen takes as failure.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &size) != 1 ||
      size != kPointSize) {
    return {};
  }
  return base64(std::string(reinterpret_cast<char*>(point), size));
}

// The type "EC" covers many curves, so the group name is compared too. The fixed sizes of 65 and
// 64 bytes in this code hold for P-256 alone.
bool isP256(EVP_PKEY* key) {
  char group[64] = "";
  std::size_t len = 0;
  return EVP_PKEY_is_a(key, "EC") &&
         EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) == 1 &&
         std::string(group) == SN_X9_62_prime256v1;
}

// Checks a raw r || s signature of text, which must be 64 bytes long since both halves are read
// without a length test. OpenSSL verifies the DER form, so the two numbers are packed into an
// ECDSA_SIG and encoded first. Any failure on the way counts as not verified.
bool verifies(EVP_PKEY* key, const std::string& text, const std::string& signature) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data()), 32, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data()) + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. On this path they still
  // belong to this function and are freed one by one; after success, freeing sig frees them too.
  if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return false;
  }
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer itself, which is why der is released
  // with OPENSSL_free below.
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

// Returns the exit status of bad usage, so that a command can end with "return usage(...)".
int usage(const char* command, const std::string& why) {
  std::fprintf(stderr, "korvex-release %s: %s (see korvex-release --help)\n", command, why.c_str());
  return 2;
}

// A member of a JSON object matched as the shell's reader matches it (base::json::KeyMatches).
// verify refuses a manifest in which two members of one object match the same key, so there is
// at most one.
const nlohmann::json* member(const nlohmann::json& object, const std::string& key) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (base::json::KeyMatches(it.key(), key)) return &it.value();
  }
  // A null pointer means that the member is absent. A member whose value is JSON null gives a
  // pointer to that value, so callers test for both.
  return nullptr;
}

// A size as the statement writes it: "-" for a negative one.
std::string sizeText(long long size) { return size < 0 ? std::string("-") : std::to_string(size); }

}  // namespace

// Values are written without escaping, one to a line, so the text is unambiguous only while no
// value holds a line feed; verify enforces that through holdsControl. The counts ahead of the
// components and of the deltas fix where each list ends. Changing a byte of this layout
// invalidates the signatures made over it.
std::string StatementText(const std::string& platform, long long serial, const std::string& expires,
                          const std::string& latest, const std::vector<StatementComponent>& components) {
  std::string text = "korvex-release-v2\n" + platform + "\n" + std::to_string(serial) + "\n" + expires + "\n" + latest +
                     "\n" + std::to_string(components.size()) + "\n";
  for (const StatementComponent& c : components) {
    // A required component of size 10 without deltas ends in the lines "10", "true" and "0".
    text += c.kind + "\n" + c.id + "\n" + c.version + "\n" + c.sha256 + "\n" + sizeText(c.size) + "\n" +
            (c.required ? "true" : "false") + "\n" + std::to_string(c.deltas.size()) + "\n";
    for (const StatementDelta& d : c.deltas) text += d.from + "\n" + d.sha256 + "\n" + sizeText(d.size) + "\n";
  }
  return text;
}

// The deleter is a function pointer, so unique_ptr has no default constructor here and the deleter
// must be named even for an empty key.
Signer::Signer() : key_(nullptr, EVP_PKEY_free) {}
Signer::~Signer() = default;
Signer::Signer(Signer&&) noexcept = default;

// Replaces the held key only once the new one has been read and found to be P-256; on failure the
// Signer keeps what it had and error names the path.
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

// Needs a successful Load before it, as Sign does.
std::string Signer::PublicKey() const { return settingOf(key_.get()); }

std::string Signer::Sign(const std::string& text) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t size = 0;
  // Signing takes two calls. This one, without a buffer, only asks for the largest DER size: 2 +
  // 35 + 35 = 72 bytes for P-256, as r and s may each need a leading zero byte.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(text.data()), text.size()) !=
          1) {
    return {};
  }
  std::string der(size, '\0');
  // size goes in as the room in der and comes back as the bytes really written, often fewer,
  // because DER drops leading zeros. The parsing below must use this second value.
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &size,
                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
    return {};
  }
  // OpenSSL signs in DER; the release carries r || s, each 32 bytes big-endian.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(size));
  if (sig == nullptr) return {};
  unsigned char raw[kSignatureSize];
  // BN_bn2binpad pads on the left: an r that fits in 31 bytes gets one zero byte in front. Without
  // the padding s would not start at byte 32, where verifies looks for it.
  const bool ok =
      BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32) == 32 && BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32) == 32;
  ECDSA_SIG_free(sig);
  if (!ok) return {};
  // 64 bytes become 88 characters, the last two of them "==".
  return base64(std::string(reinterpret_cast<char*>(raw), sizeof raw));
}

namespace {

// Writes the private key to pemPath, readable by its owner alone (0600 from the start,
// not narrowed afterwards), under a temporary name renamed into place once complete.
bool writePrivateKey(EVP_PKEY* key, const std::string& pemPath) {
  std::error_code ec;
  const std::string tmp = pemPath + ".tmp";
  // Clears what an interrupted run may have left; O_EXCL below would otherwise fail on it. O_EXCL
  // also means that the key goes into a file this call created, not into one that was already
  // there.
  std::filesystem::remove(tmp, ec);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  std::FILE* f = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  // The umask can take bits away from the mode given to open, so fchmod sets exactly 0600. The
  // flush and fsync come before the rename, so that the final name does not appear ahead of the
  // key's bytes.
  bool ok = f != nullptr && ::fchmod(fd, 0600) == 0 &&
            PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 && std::fflush(f) == 0 &&
            ::fsync(fd) == 0;
  // After fdopen the stream owns fd and fclose closes it; the bare close is for a failed fdopen.
  // fclose stands first in the expression so that it runs even when ok is already false.
  if (f != nullptr) {
    ok = std::fclose(f) == 0 && ok;
  } else if (fd >= 0) {
    ::close(fd);
  }
  if (ok) {
    std::filesystem::rename(tmp, pemPath, ec);
    ok = !ec;
  }
  // No partial key stays behind under the temporary name. The result was settled above, so an
  // error of this removal does not change it.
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

// Makes a key pair in the --out directory and prints the public key in the setting's form. The
// existence test comes before key generation, and the public text is derived before a file is
// written, so a failure in either leaves no key file.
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
  // An error here is not reported on its own: in a directory that could not be made, writing the
  // private key fails and names the path.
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
  // The printed line is the text that verify takes as --public-key. A failed flush gives status 1,
  // although both files are in place by then.
  std::printf("%s\n", pub.c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}

namespace {

// Control characters would break the line structure of the statement: an id of "a\nb" would sign
// like an id "a" followed by a line "b". The cast matters where char is signed, since UTF-8 bytes
// from 0x80 up would be negative and count as below 0x20.
bool holdsControl(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    const auto u = static_cast<unsigned char>(ch);
    return u < 0x20 || u == 0x7f;
  });
}

// A string member as the shell reads a signed one: absent or null is empty; another type makes
// the statement malformed.
std::string signedString(const nlohmann::json& object, const std::string& key, bool& malformed) {
  const nlohmann::json* v = member(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) {
    malformed = true;
    return {};
  }
  // A string with a control character is returned as it is, but the flag keeps it from reaching
  // the signature check.
  std::string s = v->get<std::string>();
  if (holdsControl(s)) malformed = true;
  return s;
}

// Absent or null reads as 0, which the caller refuses for Serial and Size by requiring at least 1.
// A fraction such as 1.0 is not an integer here, and 9223372036854775808, one above the largest
// long long, is refused rather than wrapped to a negative number.
long long signedInteger(const nlohmann::json& object, const std::string& key, bool& malformed) {
  const nlohmann::json* v = member(object, key);
  if (v == nullptr || v->is_null()) return 0;
  if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<unsigned long long>() > 0x7fffffffffffffffULL)) {
    malformed = true;
    return 0;
  }
  return v->get<long long>();
}

// The moment of YYYY-MM-DDTHH:MM:SSZ in seconds since 1970 (UTC); false for anything else.
bool parseExpires(const std::string& e, long long& seconds) {
  std::tm tm{};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  char z = 0;
  // Seven conversions are the six numbers and the final letter; the length of 20 rules out text
  // after the Z. sscanf by itself would accept blanks or a plus sign within the numbers, which the
  // test of the characters refuses.
  if (e.size() != 20 || std::sscanf(e.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &sec, &z) != 7 ||
      z != 'Z' || e[4] != '-' || e[7] != '-' || e[10] != 'T' || e[13] != ':' || e[16] != ':' ||
      !std::all_of(e.begin(), e.end(), [](char ch) {
        return std::isdigit(static_cast<unsigned char>(ch)) || std::string("-T:Z").find(ch) != std::string::npos;
      })) {
    return false;
  }
  // struct tm counts years from 1900 and months from 0, so December is 11.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC whatever the time zone of the machine; mktime would shift the
  // moment by the local offset.
  const std::time_t t = timegm(&tm);
  // Converting back exposes whatever timegm carried over: hour 24 comes back as 0 on the next day
  // and second 60 as 0 of the next minute, so both are refused.
  std::tm back{};
  gmtime_r(&t, &back);
  // timegm normalises 31 February into March: such a date is no date.
  if (back.tm_year != tm.tm_year || back.tm_mon != tm.tm_mon || back.tm_mday != d || back.tm_hour != h ||
      back.tm_min != mi || back.tm_sec != sec) {
    return false;
  }
  seconds = static_cast<long long>(t);
  return true;
}

}  // namespace

// Checks release data against one or more public keys and prints a line for each of signature,
// platform, serial and expiry. Faults within the statement are gathered in one flag instead of
// ending the run, so the output shows all four results. Bad arguments, including an unusable key,
// end it with status 2 before the release file is opened.
int RunVerify(const std::vector<std::string>& args) {
  std::string releasePath, platform = "windows-amd64", notBelowText = "0";
  std::vector<std::string> keyTexts;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--release" && i + 1 < args.size()) {
      releasePath = args[++i];
    } else if (args[i] == "--public-key" && i + 1 < args.size()) {
      keyTexts.push_back(args[++i]);
    } else if (args[i] == "--platform" && i + 1 < args.size()) {
      platform = args[++i];
    } else if (args[i] == "--not-below" && i + 1 < args.size()) {
      notBelowText = args[++i];
    } else {
      return usage("verify", "unknown argument " + args[i]);
    }
  }
  if (releasePath.empty() || keyTexts.empty()) return usage("verify", "--release and --public-key are required");
  long long notBelow = 0;
  std::size_t used = 0;
  try {
    notBelow = std::stoll(notBelowText, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // used is how many characters stoll converted: "12x" gives 2 of 3 and is refused. A negative
  // number is accepted.
  if (used != notBelowText.size()) return usage("verify", "--not-below is an integer");
  std::vector<PKey> keys;
  for (const std::string& text : keyTexts) {
    PKey key = publicKeyFromSetting(text);
    if (!key) return usage("verify", "not a P-256 public key in the setting's form: " + text);
    keys.push_back(std::move(key));
  }
  std::ifstream in(releasePath, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // The last argument turns exceptions off: text that is not JSON gives a discarded value, which
  // is no object, and so ends in the message about Components below.
  const nlohmann::json release = nlohmann::json::parse(text.str(), nullptr, false);
  // The shell refuses such a manifest whatever it says: which member would count is no question
  // to leave to two readers.
  if (const std::string twins = base::json::CaseTwinMembers(text.str()); !twins.empty()) {
    std::printf("refused manifest: the members %s name one field\n", twins.c_str());
    std::fflush(stdout);
    return 1;
  }
  const nlohmann::json* components = release.is_object() ? member(release, "Components") : nullptr;
  if (!in || !components || !components->is_array()) {
    std::fprintf(stderr, "korvex-release verify: %s is not release data with Components\n", releasePath.c_str());
    return 1;
  }
  // The statement as the shell reads it.
  bool malformed = false;
  const std::string statedPlatform = signedString(release, "Platform", malformed);
  const long long serial = signedInteger(release, "Serial", malformed);
  const std::string expires = signedString(release, "Expires", malformed);
  const std::string latest = signedString(release, "Latest", malformed);
  std::vector<StatementComponent> listed;
  // An entry that is no object is left out of listed, but it sets malformed, so a shortened list
  // is not put to the signature check.
  for (const nlohmann::json& c : *components) {
    if (!c.is_object()) {
      malformed = true;
      continue;
    }
    // A braced list is evaluated from left to right and must follow the order of the struct's
    // members. Required is filled in afterwards because it has its own reading rule.
    StatementComponent sc{signedString(c, "Kind", malformed),    signedString(c, "Id", malformed),
                          signedString(c, "Version", malformed), signedString(c, "Sha256", malformed),
                          signedInteger(c, "Size", malformed),   false};
    const nlohmann::json* required = member(c, "Required");
    // Anything but the boolean true, such as the string "true" or an absent member, reads as false
    // without making the statement malformed. The statement then says "false", so a signature made
    // over "true" does not match.
    sc.required = required && required->is_boolean() && required->get<bool>();
    // An absent Size has been read as 0 and is caught here as well.
    if (sc.size < 1) malformed = true;
    // Deltas are read as strictly as the shell reads them: another shape refuses the manifest there.
    const nlohmann::json* deltas = member(c, "Deltas");
    if (deltas != nullptr && !deltas->is_null() && !deltas->is_array()) malformed = true;
    if (deltas != nullptr && deltas->is_array()) {
      for (const nlohmann::json& d : *deltas) {
        if (d.is_null()) {
          sc.deltas.push_back({});
          malformed = true;  // its Size is 0
          continue;
        }
        if (!d.is_object()) {
          malformed = true;
          continue;
        }
        StatementDelta sd{signedString(d, "From", malformed), signedString(d, "Sha256", malformed),
                          signedInteger(d, "Size", malformed)};
        if (sd.size < 1) malformed = true;
        sc.deltas.push_back(std::move(sd));
      }
    }
    listed.push_back(std::move(sc));
  }
  long long expiresAt = 0;
  // An empty expiry is allowed and means that the release does not expire; parseExpires is not
  // asked about it.
  if (serial < 1 || (!expires.empty() && !parseExpires(expires, expiresAt))) malformed = true;

  const nlohmann::json* sig = member(release, "Signature");
  std::string reason, signature;
  // The first reason that applies wins: without a signature the reason is "missing" even when the
  // statement is malformed too.
  if (!sig || sig->is_null() || (sig->is_string() && sig->get<std::string>().empty())) {
    reason = "missing";
  } else if (!sig->is_string() || !unbase64(sig->get<std::string>(), signature) || signature.size() != kSignatureSize ||
             malformed) {
    reason = "malformed";
  } else {
    // The text is rebuilt from the values read, not taken from the file, so spacing and the order
    // of members in the JSON do not affect the signature, while a changed value does.
    const std::string signed_ = StatementText(statedPlatform, serial, expires, latest, listed);
    // One matching key is enough, so --public-key can be given both an old and a new key.
    if (!std::any_of(keys.begin(), keys.end(), [&](const PKey& k) { return verifies(k.get(), signed_, signature); })) {
      reason = "untrusted";
    }
  }
  int refused = 0;
  // Prints one result and counts the refusals; the exit status below depends on that count.
  auto report = [&refused](bool ok, const std::string& line) {
    std::printf("%s %s\n", ok ? "ok" : "refused", line.c_str());
    if (!ok) ++refused;
  };
  report(reason.empty(), "signature" + (reason.empty() ? std::string() : " reason=" + reason));
  report(statedPlatform == platform,
         "platform " + statedPlatform + (statedPlatform == platform ? "" : " (want " + platform + ")"));
  // A serial equal to --not-below passes. With the default of 0 this check refuses negative
  // serials only.
  report(serial >= notBelow,
         "serial " + std::to_string(serial) + (serial >= notBelow ? "" : " is below " + std::to_string(notBelow)));
  // The second named by Expires still counts as valid. An expiry that could not be parsed left
  // expiresAt at 0, so it shows as expired here in addition to the malformed statement.
  const bool expired = !expires.empty() && expiresAt < static_cast<long long>(std::time(nullptr));
  report(!expired, "expires " + (expires.empty() ? std::string("never") : expires) + (expired ? " (expired)" : ""));
  std::fflush(stdout);
  return refused == 0 ? 0 : 1;
}

}  // namespace release_tool
