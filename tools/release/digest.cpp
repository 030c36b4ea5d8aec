// SHA-256 of files and bytes, as release data carry it.
#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "release_tool.h"

namespace release_tool {
namespace {

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Gives a context ready for EVP_DigestUpdate, or null when allocation or initialisation fails, so
// callers need a single test.
MdCtx newSha256() {
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
  return ctx;
}

// The digest as hexadecimal digits; empty on failure.
std::string finalHex(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, md, &len) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // The high four bits come first: 0xa7 gives 10 and 7, hence "a7", and the 32 bytes of SHA-256
    // give 64 digits.
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 15];
  }
  return hex;
}

}  // namespace

bool DigestFile(const std::string& path, Digest& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  MdCtx ctx = newSha256();
  if (!ctx) return false;
  std::vector<char> buf(1 << 20);
  out.size = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // A read that meets the end of the file fails the stream yet may have delivered bytes, so they
    // are counted before the loop tests it again.
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), n);
    out.size += n;
  }
  // Reaching the end sets eofbit and failbit; badbit means that reading itself broke off.
  if (in.bad()) return false;
  out.hex = finalHex(ctx.get());
  return !out.hex.empty();
}

std::string Sha256Hex(std::string_view data) {
  MdCtx ctx = newSha256();
  if (!ctx || EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1) return {};
  return finalHex(ctx.get());
}

}  // namespace release_tool
