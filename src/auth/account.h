// Account operations of the cloud API: SMS codes, registration, password sign-in and
// reset, token refresh and sign-out. Each one is a fixed mapping onto one action: refuse
// an incomplete configuration before anything is sent, build the body, make one exchange
// through the client and decode the answer's data. None of them logs, retries or
// refreshes a token on "auth.unauthorized"; that is the caller's business.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/client.h"
#include "base/context.h"
#include "er/er.h"

namespace auth {

// Every number is sent as a mainland China number.
inline constexpr std::string_view kCountryCode = "+86";

inline constexpr std::string_view kActionSendUserSms = "SendUserSms";
inline constexpr std::string_view kActionRegisterUser = "RegisterUser";
inline constexpr std::string_view kActionLoginUser = "LoginUser";
inline constexpr std::string_view kActionResetUserPassword = "ResetUserPassword";
inline constexpr std::string_view kActionRefreshUserAccessToken = "RefreshUserAccessToken";
inline constexpr std::string_view kActionLogoutUser = "LogoutUser";

// ---- answers ----
// Record names are the product's shared design names; members spell the JSON keys they carry.

struct userPayload {
  std::string UserId{};
  std::string TenantId{};
  std::string Mobile{};
  std::string CountryCode{};
  std::string Nickname{};
  std::string AvatarUrl{};

  bool operator==(const userPayload&) const = default;
};

struct tokenPayload {
  std::string UserId{};
  std::string TenantId{};
  std::string AccessToken{};
  std::string RefreshToken{};
  std::int64_t ExpiresIn = 0;  // the access token's lifetime in the server's unit
  userPayload User{};

  bool operator==(const tokenPayload&) const = default;

  // Both tokens are there (white space alone does not count). A success answer without
  // data decodes into a record without tokens, so callers that go on to use the tokens
  // ask this first.
  bool HasTokens() const;
};

// ---- operations ----
// Each fails with "auth.notConfigured", before any traffic, when the client's
// configuration lacks a base address or tenant host; any failure of the exchange comes
// back unchanged; an answer whose data does not decode is "auth.responseInvalid".
// Mobile numbers, passwords, nicknames, SMS codes and tokens go out exactly as given.

// "SendUserSms"; the answer's data is ignored.
er::Error SendSms(Client& c, const base::ContextPtr& ctx, std::string_view mobile, std::int64_t smsType);

// "RegisterUser". referrerId and deviceHash are trimmed and left out when blank; isVm
// is sent only when true. When the answer names a user id but its user record has none,
// the user record is filled from the top-level ids and the mobile and nickname given.
er::Result<tokenPayload> Register(Client& c, const base::ContextPtr& ctx, std::string_view mobile,
                                  std::string_view password, std::string_view nickname, std::string_view smsCode,
                                  std::string_view referrerId, std::string_view deviceHash, bool isVm);

// "LoginUser"; the token record as decoded.
er::Result<tokenPayload> Login(Client& c, const base::ContextPtr& ctx, std::string_view mobile,
                               std::string_view password);

// "ResetUserPassword".
er::Error ResetPassword(Client& c, const base::ContextPtr& ctx, std::string_view mobile, std::string_view newPassword,
                        std::string_view smsCode);

// "RefreshUserAccessToken"; the token record as decoded.
er::Result<tokenPayload> Refresh(Client& c, const base::ContextPtr& ctx, std::string_view refreshToken);

// "LogoutUser" with the body {} and the access token as bearer (no "Authorization" at
// all when the token is empty).
er::Error Logout(Client& c, const base::ContextPtr& ctx, std::string_view accessToken);

}  // namespace auth
