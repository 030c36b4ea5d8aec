/*
 * Computes SHA-256 digests and checks ECDSA P-256 signatures through OpenSSL's EVP interface. A
 * digest object stores its first failure and returns it from later Update and Final calls, while a
 * successful Final restarts the same context for another message. A public key is built from an
 * uncompressed point and checked before a key object is returned; verification then re-encodes the
 * raw signature as DER and hashes the message itself.
 */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

#include <memory>
#include <optional>
#include <utility>

#include "platform/crypto.h"

namespace platform {

namespace {

// The error OpenSSL queued for this thread, with its own text.
SysError opensslError(const char* op) {
  // ERR_get_error takes the oldest queued entry, the first cause; clearing the rest keeps them
  // from being blamed on a later call.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "unknown OpenSSL error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return SysError{op, {}, {}, static_cast<std::int64_t>(code), text};
}

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  // Once set it stays set; Update and Final return it before they touch ctx, which is null when
  // its allocation failed.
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
  // An empty view may hold a null pointer, so it skips OpenSSL and succeeds with the digest
  // unchanged.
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
  // A finalized context takes no more data until it is initialized again. If that fails, this
  // digest is still returned and the error surfaces at the next Update or Final.
  impl_->start();
  return digest;
}

struct EcdsaP256PublicKey::Impl {
  EVP_PKEY* key = nullptr;

  Impl() = default;
  ~Impl() { EVP_PKEY_free(key); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
};

EcdsaP256PublicKey::EcdsaP256PublicKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EcdsaP256PublicKey::EcdsaP256PublicKey(EcdsaP256PublicKey&&) noexcept = default;
EcdsaP256PublicKey& EcdsaP256PublicKey::operator=(EcdsaP256PublicKey&&) noexcept = default;
EcdsaP256PublicKey::~EcdsaP256PublicKey() = default;

Result<EcdsaP256PublicKey> EcdsaP256PublicKey::Import(std::span<const std::uint8_t> point) {
  // The size is tested first, so point[0] is read only from a span of full length; 0x04 tags an
  // uncompressed point.
  if (point.size() != kPointSize || point[0] != 0x04) {
    return std::unexpected(SysError{"ecdsa import", {}, {}, 0, "not an uncompressed P-256 point"});
  }
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                  EVP_PKEY_CTX_free);
  // The OSSL_PARAM entries only point at group and the caller's bytes, so both must stay alive
  // until EVP_PKEY_fromdata returns. A length of 0 makes OpenSSL measure the string itself.
  char group[] = SN_X9_62_prime256v1;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()), point.size()),
      OSSL_PARAM_construct_end(),
  };
  auto impl = std::make_unique<Impl>();
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &impl->key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return std::unexpected(opensslError("EVP_PKEY_fromdata"));
  }
  // Decoding the point already refuses one off the curve; the full public-key check says so
  // in as many words.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(EVP_PKEY_CTX_new(impl->key, nullptr),
                                                                    EVP_PKEY_CTX_free);
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return std::unexpected(opensslError("EVP_PKEY_public_check"));
  return EcdsaP256PublicKey(std::move(impl));
}

bool EcdsaP256PublicKey::Verify(std::string_view message, std::span<const std::uint8_t> signature) const {
  if (!impl_ || signature.size() != kSignatureSize) return false;
  // OpenSSL takes the signature DER-encoded.
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // The signature is r followed by s, each a 32-byte big-endian number: bytes 0 to 31, then 32 to
  // 63.
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so this branch frees them
  // separately, while the normal path frees them through sig.
  if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    ERR_clear_error();
    return false;
  }
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer and stores its address there, which is why
  // OPENSSL_free releases it below.
  const int derSize = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  bool verified = false;
  if (derSize > 0) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    verified = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, impl_->key) == 1 &&
               EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(derSize),
                                reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  }
  OPENSSL_free(der);
  ERR_clear_error();  // a refused signature queues an error that nobody reads
  return verified;
}

}  // namespace platform
