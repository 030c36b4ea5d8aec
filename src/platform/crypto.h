// SHA-256 and ECDSA P-256 signature checks from the system's cryptography: OpenSSL
// libcrypto (EVP) on POSIX, BCrypt on Windows. The digest is incremental, so a download
// can be hashed while it streams.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

class Sha256 {
 public:
  static constexpr std::size_t kSize = 32;
  using Digest = std::array<std::uint8_t, kSize>;

  // Ready for the first Update. A backend that cannot start a digest (out of memory,
  // no provider) reports that at the first Update or Final.
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  // Feeds bytes to the digest. After a failure every later call fails the same way.
  [[nodiscard]] Status Update(std::string_view data);
  // The digest of everything fed so far. The object starts over afterwards, ready for
  // a new message.
  [[nodiscard]] Result<Digest> Final();
  // Final as 64 lower-case hexadecimal digits.
  [[nodiscard]] Result<std::string> FinalHex();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// An ECDSA public key on the curve P-256, for checking signatures made with SHA-256.
// Verification only: the private key never reaches the programs.
class EcdsaP256PublicKey {
 public:
  static constexpr std::size_t kPointSize = 65;      // 0x04 || X || Y, each 32 bytes big-endian
  static constexpr std::size_t kSignatureSize = 64;  // r || s, each 32 bytes big-endian

  // The key whose uncompressed point is point. Fails when point is not kPointSize bytes
  // starting with 0x04. A point off the curve is refused here by OpenSSL but taken by some
  // BCrypt implementations (Wine's); such a key verifies nothing, and the build checks its
  // key setting for the curve when it is configured.
  static Result<EcdsaP256PublicKey> Import(std::span<const std::uint8_t> point);

  EcdsaP256PublicKey(EcdsaP256PublicKey&&) noexcept;
  EcdsaP256PublicKey& operator=(EcdsaP256PublicKey&&) noexcept;
  EcdsaP256PublicKey(const EcdsaP256PublicKey&) = delete;
  EcdsaP256PublicKey& operator=(const EcdsaP256PublicKey&) = delete;
  ~EcdsaP256PublicKey();

  // True when signature (r || s) is a valid signature of the SHA-256 digest of message
  // by this key. Everything else is false: a signature of another length, another
  // message or key, and a failure of the system's cryptography, so that a fault can
  // only refuse.
  bool Verify(std::string_view message, std::span<const std::uint8_t> signature) const;

  struct Impl;

 private:
  explicit EcdsaP256PublicKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Bytes as lower-case hexadecimal digits, two per byte.
std::string HexLower(const std::uint8_t* data, std::size_t size);

}  // namespace platform
