/*
 * Builds the JSON body for each account action, sends it through the client and turns the answer
 * into an error or a token record. Each operation first runs requireConfigured, then fills a body
 * struct, converts it with a toRequestBody overload and posts it once. Register, Login and Refresh
 * share postForTokens, which decodes the answer; SendSms, ResetPassword and Logout look only at
 * whether the exchange failed. No state is kept here between calls: the configuration is read from
 * the Client each time, and returned tokens are left to the caller to store.
 */
#include "auth/account.h"

#include <utility>

#include "auth/account_internal.h"
#include "auth/api_error.h"
#include "base/json.h"
#include "base/unicode.h"

namespace auth {

namespace {

// Sends body for action without a token and decodes the answer as a token record.
er::Result<tokenPayload> postForTokens(Client& c, const base::ContextPtr& ctx, std::string_view action,
                                       const RequestBody& body) {
  auto data = c.post(ctx, action, body, {});
  // An error from the exchange is passed on as it is, so callers can tell it from
  // kResponseInvalid, which means that the exchange succeeded but its data could not be decoded.
  if (!data) return std::unexpected(data.error());
  auto tokens = decodeTokenPayload(*data);
  if (!tokens) return std::unexpected(er::New(std::string(kResponseInvalid)));
  return std::move(*tokens);
}

}  // namespace

// ---- bodies ----

RequestBody toRequestBody(const sendSmsBody& b) {
  RequestBody j = RequestBody::object();
  j["Mobile"] = b.Mobile;
  j["CountryCode"] = b.CountryCode;
  // The value goes out unchecked, so the caller must pass a type the server knows.
  j["SmsType"] = b.SmsType;
  return j;
}

RequestBody toRequestBody(const registerBody& b) {
  RequestBody j = RequestBody::object();
  j["Mobile"] = b.Mobile;
  j["CountryCode"] = b.CountryCode;
  j["Password"] = b.Password;
  j["Nickname"] = b.Nickname;
  j["SmsCode"] = b.SmsCode;
  // Optional members are left out rather than sent empty. The test is for an empty string only: a
  // value of two spaces would be sent, so Register trims both strings before they get here.
  if (!b.ReferrerId.empty()) j["ReferrerId"] = b.ReferrerId;
  if (!b.DeviceHash.empty()) j["DeviceHash"] = b.DeviceHash;
  if (b.IsVm) j["IsVm"] = true;
  return j;
}

RequestBody toRequestBody(const loginBody& b) {
  RequestBody j = RequestBody::object();
  j["Mobile"] = b.Mobile;
  j["CountryCode"] = b.CountryCode;
  j["Password"] = b.Password;
  return j;
}

RequestBody toRequestBody(const resetPasswordBody& b) {
  RequestBody j = RequestBody::object();
  j["Mobile"] = b.Mobile;
  j["CountryCode"] = b.CountryCode;
  j["NewPassword"] = b.NewPassword;
  j["SmsCode"] = b.SmsCode;
  return j;
}

RequestBody toRequestBody(const refreshBody& b) {
  RequestBody j = RequestBody::object();
  j["RefreshToken"] = b.RefreshToken;
  return j;
}

// ---- answers ----

bool tokenPayload::HasTokens() const {
  // Both must hold something after trimming: an access token "abc" with a refresh token of "  "
  // gives false. The stored strings themselves are not trimmed.
  return !base::TrimSpace(AccessToken).empty() && !base::TrimSpace(RefreshToken).empty();
}

void readUserPayload(base::json::Reader& r, userPayload* u) {
  r.String("UserId", &u->UserId);
  r.String("TenantId", &u->TenantId);
  r.String("Mobile", &u->Mobile);
  r.String("CountryCode", &u->CountryCode);
  r.String("Nickname", &u->Nickname);
  r.String("AvatarUrl", &u->AvatarUrl);
}

void readUserMember(base::json::Reader& r, userPayload* u) {
  base::json::Reader user;
  bool present = false;
  // Without a User object, u keeps its defaults. Register relies on that: an empty UserId in the
  // user record is its sign to build one.
  if (r.Object("User", &user, &present) && present) readUserPayload(user, u);
}

std::optional<tokenPayload> decodeTokenPayload(std::string_view data) {
  return decodeRecord<tokenPayload>(data, [](base::json::Reader& r, tokenPayload& t) {
    r.String("UserId", &t.UserId);
    r.String("TenantId", &t.TenantId);
    r.String("AccessToken", &t.AccessToken);
    r.String("RefreshToken", &t.RefreshToken);
    r.Int("ExpiresIn", &t.ExpiresIn);
    // The top-level ids and those inside User are read separately and not compared, so the two may
    // differ or only one may be set.
    readUserMember(r, &t.User);
  });
}

// ---- operations ----

er::Error requireConfigured(const Client& c) {
  // An empty er::Error means success and tests false, which lets callers write the check as a
  // single if that returns on failure.
  if (!c.Cfg().Configured()) return er::New(std::string(kNotConfigured));
  return {};
}

er::Error SendSms(Client& c, const base::ContextPtr& ctx, std::string_view mobile, std::int64_t smsType) {
  if (er::Error e = requireConfigured(c)) return e;
  const sendSmsBody body{.Mobile = std::string(mobile), .CountryCode = std::string(kCountryCode), .SmsType = smsType};
  auto data = c.post(ctx, kActionSendUserSms, toRequestBody(body), {});
  // Success says only that the exchange went through; nothing from the answer reaches the caller.
  if (!data) return data.error();
  return {};
}

er::Result<tokenPayload> Register(Client& c, const base::ContextPtr& ctx, std::string_view mobile,
                                  std::string_view password, std::string_view nickname, std::string_view smsCode,
                                  std::string_view referrerId, std::string_view deviceHash, bool isVm) {
  if (er::Error e = requireConfigured(c)) return std::unexpected(e);
  const registerBody body{.Mobile = std::string(mobile),
                          .CountryCode = std::string(kCountryCode),
                          .Password = std::string(password),
                          .Nickname = std::string(nickname),
                          .SmsCode = std::string(smsCode),
                          .ReferrerId = base::Trimmed(referrerId),
                          .DeviceHash = base::Trimmed(deviceHash),
                          .IsVm = isVm};
  auto tokens = postForTokens(c, ctx, kActionRegisterUser, toRequestBody(body));
  if (!tokens) return tokens;
  // Some server versions answer a registration without the user record; the caller
  // still gets one, built from what it sent.
  if (!tokens->UserId.empty() && tokens->User.UserId.empty()) {
    // The whole record is replaced, so a nickname or avatar that came in a User without an id is
    // lost. For example, UserId "u1" with no User gives a user "u1" with the mobile and nickname
    // passed in, while CountryCode stays empty even though kCountryCode was sent.
    tokens->User = userPayload{.UserId = tokens->UserId,
                               .TenantId = tokens->TenantId,
                               .Mobile = std::string(mobile),
                               .CountryCode = {},
                               .Nickname = std::string(nickname),
                               .AvatarUrl = {}};
  }
  return tokens;
}

er::Result<tokenPayload> Login(Client& c, const base::ContextPtr& ctx, std::string_view mobile,
                               std::string_view password) {
  if (er::Error e = requireConfigured(c)) return std::unexpected(e);
  const loginBody body{
      .Mobile = std::string(mobile), .CountryCode = std::string(kCountryCode), .Password = std::string(password)};
  // Unlike Register, nothing is filled in here: User may be empty even when the top-level UserId
  // is set.
  return postForTokens(c, ctx, kActionLoginUser, toRequestBody(body));
}

er::Error ResetPassword(Client& c, const base::ContextPtr& ctx, std::string_view mobile, std::string_view newPassword,
                        std::string_view smsCode) {
  if (er::Error e = requireConfigured(c)) return e;
  const resetPasswordBody body{.Mobile = std::string(mobile),
                               .CountryCode = std::string(kCountryCode),
                               .NewPassword = std::string(newPassword),
                               .SmsCode = std::string(smsCode)};
  // The SMS code goes in the body and no access token is sent, so this works for a signed-out
  // user. No tokens come back either.
  auto data = c.post(ctx, kActionResetUserPassword, toRequestBody(body), {});
  if (!data) return data.error();
  return {};
}

er::Result<tokenPayload> Refresh(Client& c, const base::ContextPtr& ctx, std::string_view refreshToken) {
  if (er::Error e = requireConfigured(c)) return std::unexpected(e);
  const refreshBody body{.RefreshToken = std::string(refreshToken)};
  // The old refresh token is not carried over when the answer lacks a new one, so check HasTokens
  // before replacing a stored pair.
  return postForTokens(c, ctx, kActionRefreshUserAccessToken, toRequestBody(body));
}

er::Error Logout(Client& c, const base::ContextPtr& ctx, std::string_view accessToken) {
  if (er::Error e = requireConfigured(c)) return e;
  // The one call here that passes an access token to post; the others identify the user through
  // the body alone.
  auto data = c.post(ctx, kActionLogoutUser, RequestBody::object(), accessToken);
  if (!data) return data.error();
  return {};
}

}  // namespace auth
