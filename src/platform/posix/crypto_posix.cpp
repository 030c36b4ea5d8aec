#include <openssl/err.h>
#include <openssl/evp.h>

#include <optional>

#include "platform/crypto.h"

namespace platform {

namespace {

// The error OpenSSL queued for this thread, with its own text.
SysError opensslError(const char* op) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "unknown OpenSSL error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return SysError{op, {}, {}, static_cast<std::int64_t>(code), text};
}

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  std::optional<SysError> failed;

  Impl() {
    ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) {
      failed = opensslError("EVP_MD_CTX_new");
      return;
    }
    start();
  }
  ~Impl() { EVP_MD_CTX_free(ctx); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void start() {
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) failed = opensslError("EVP_DigestInit_ex");
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Status Sha256::Update(std::string_view data) {
  if (!impl_) return std::unexpected(SysError{"sha256", {}, {}, 0, "digest used after move"});
  if (impl_->failed) return std::unexpected(*impl_->failed);
  if (!data.empty() && EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) {
    impl_->failed = opensslError("EVP_DigestUpdate");
    return std::unexpected(*impl_->failed);
  }
  return {};
}

Result<Sha256::Digest> Sha256::Final() {
  if (!impl_) return std::unexpected(SysError{"sha256", {}, {}, 0, "digest used after move"});
  if (impl_->failed) return std::unexpected(*impl_->failed);
  Digest digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, digest.data(), &size) != 1 || size != kSize) {
    impl_->failed = opensslError("EVP_DigestFinal_ex");
    return std::unexpected(*impl_->failed);
  }
  impl_->start();
  return digest;
}

}  // namespace platform
