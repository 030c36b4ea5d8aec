// SHA-256 from the system's cryptography: OpenSSL libcrypto (EVP) on POSIX, BCrypt on
// Windows. Incremental, so a download can be hashed while it streams.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// Bytes as lower-case hexadecimal digits, two per byte.
std::string HexLower(const std::uint8_t* data, std::size_t size);

}  // namespace platform
