#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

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

// A provider, opened once and kept for the life of the process: opening one costs far
// more than a hash object or a key.
struct Provider {
  BCRYPT_ALG_HANDLE alg = nullptr;
  NTSTATUS status = 0;
  explicit Provider(LPCWSTR algorithm) { status = BCryptOpenAlgorithmProvider(&alg, algorithm, nullptr, 0); }
};

const Provider& provider() {
  static const Provider p(BCRYPT_SHA256_ALGORITHM);
  return p;
}

const Provider& ecdsaProvider() {
  static const Provider p(BCRYPT_ECDSA_P256_ALGORITHM);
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

struct EcdsaP256PublicKey::Impl {
  BCRYPT_KEY_HANDLE key = nullptr;

  Impl() = default;
  ~Impl() {
    if (key != nullptr) BCryptDestroyKey(key);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
};

EcdsaP256PublicKey::EcdsaP256PublicKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EcdsaP256PublicKey::EcdsaP256PublicKey(EcdsaP256PublicKey&&) noexcept = default;
EcdsaP256PublicKey& EcdsaP256PublicKey::operator=(EcdsaP256PublicKey&&) noexcept = default;
EcdsaP256PublicKey::~EcdsaP256PublicKey() = default;

Result<EcdsaP256PublicKey> EcdsaP256PublicKey::Import(std::span<const std::uint8_t> point) {
  if (point.size() != kPointSize || point[0] != 0x04) {
    return std::unexpected(SysError{"ecdsa import", {}, {}, 0, "not an uncompressed P-256 point"});
  }
  const Provider& p = ecdsaProvider();
  if (p.status < 0) return std::unexpected(ntError("BCryptOpenAlgorithmProvider", p.status));
  // BCRYPT_ECCPUBLIC_BLOB: the header, then X and Y.
  std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB) + kPointSize - 1);
  const BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + sizeof header, point.data() + 1, kPointSize - 1);
  auto impl = std::make_unique<Impl>();
  const NTSTATUS st = BCryptImportKeyPair(p.alg, nullptr, BCRYPT_ECCPUBLIC_BLOB, &impl->key, blob.data(),
                                          static_cast<ULONG>(blob.size()), 0);
  if (st < 0) {
    impl->key = nullptr;
    return std::unexpected(ntError("BCryptImportKeyPair", st));
  }
  return EcdsaP256PublicKey(std::move(impl));
}

bool EcdsaP256PublicKey::Verify(std::string_view message, std::span<const std::uint8_t> signature) const {
  if (!impl_ || impl_->key == nullptr || signature.size() != kSignatureSize) return false;
  Sha256 hash;
  if (!hash.Update(message)) return false;
  auto digest = hash.Final();
  if (!digest) return false;
  // BCrypt takes r || s as it stands; it only reads the buffers.
  const NTSTATUS st =
      BCryptVerifySignature(impl_->key, nullptr, digest->data(), static_cast<ULONG>(digest->size()),
                            const_cast<PUCHAR>(signature.data()), static_cast<ULONG>(signature.size()), 0);
  return st == 0;  // STATUS_SUCCESS; STATUS_INVALID_SIGNATURE and every other status refuse
}

}  // namespace platform
