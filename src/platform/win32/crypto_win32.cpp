#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

#include "platform/crypto.h"

namespace platform {

namespace {

SysError ntError(const char* op, NTSTATUS st) {
  // An NTSTATUS has no FormatMessage text of its own; its hex value is what documents it.
  char text[40];
  std::snprintf(text, sizeof text, "NTSTATUS 0x%08lX", static_cast<unsigned long>(st));
  SysError e;
  e.op = op;
  e.code = static_cast<std::int64_t>(static_cast<std::uint32_t>(st));
  e.message = text;
  return e;
}

// The SHA-256 provider, opened once and kept for the life of the process: opening it
// costs far more than a hash object.
struct Provider {
  BCRYPT_ALG_HANDLE alg = nullptr;
  NTSTATUS status = 0;
  Provider() { status = BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0); }
};

const Provider& provider() {
  static const Provider p;
  return p;
}

}  // namespace

struct Sha256::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::optional<SysError> failed;

  Impl() { start(); }
  ~Impl() { destroy(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void destroy() {
    if (hash != nullptr) BCryptDestroyHash(hash);
    hash = nullptr;
  }
  // A fresh hash object; the system owns its memory (Windows 7 and later).
  void start() {
    const Provider& p = provider();
    if (p.status < 0) {
      failed = ntError("BCryptOpenAlgorithmProvider", p.status);
      return;
    }
    const NTSTATUS st = BCryptCreateHash(p.alg, &hash, nullptr, 0, nullptr, 0, 0);
    if (st < 0) {
      hash = nullptr;
      failed = ntError("BCryptCreateHash", st);
    }
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Status Sha256::Update(std::string_view data) {
  if (!impl_) return std::unexpected(SysError{"sha256", {}, {}, 0, "digest used after move"});
  if (impl_->failed) return std::unexpected(*impl_->failed);
  while (!data.empty()) {
    // BCryptHashData takes a ULONG count; larger inputs go in pieces.
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(data.size(), std::numeric_limits<ULONG>::max()));
    auto* p = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
    const NTSTATUS st = BCryptHashData(impl_->hash, p, n, 0);
    if (st < 0) {
      impl_->failed = ntError("BCryptHashData", st);
      return std::unexpected(*impl_->failed);
    }
    data.remove_prefix(n);
  }
  return {};
}

Result<Sha256::Digest> Sha256::Final() {
  if (!impl_) return std::unexpected(SysError{"sha256", {}, {}, 0, "digest used after move"});
  if (impl_->failed) return std::unexpected(*impl_->failed);
  Digest digest{};
  const NTSTATUS st = BCryptFinishHash(impl_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  if (st < 0) {
    impl_->failed = ntError("BCryptFinishHash", st);
    return std::unexpected(*impl_->failed);
  }
  // A finished hash object cannot take more data; the next message needs a new one.
  impl_->destroy();
  impl_->start();
  return digest;
}

}  // namespace platform
