// The account operations' wire level, shared by the password and WeChat sign-ins and
// their tests: request bodies, answer records and the pieces that read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/account.h"
#include "auth/client.h"
#include "auth/wechat.h"
#include "base/context.h"
#include "base/json.h"
#include "er/er.h"

namespace auth {

// ---- request bodies: members go out in declaration order ----
// Here and below, record names are the product's shared design names and members spell the
// JSON keys they carry.

struct sendSmsBody {
  std::string Mobile{};
  std::string CountryCode{};
  std::int64_t SmsType = 0;  // the server's numbering, passed through
};

struct registerBody {
  std::string Mobile{};
  std::string CountryCode{};
  std::string Password{};
  std::string Nickname{};
  std::string SmsCode{};
  std::string ReferrerId{};  // omitted when empty
  std::string DeviceHash{};  // omitted when empty
  bool IsVm = false;         // omitted when false
};

struct loginBody {
  std::string Mobile{};
  std::string CountryCode{};
  std::string Password{};
};

struct resetPasswordBody {
  std::string Mobile{};
  std::string CountryCode{};
  std::string NewPassword{};
  std::string SmsCode{};
};

struct refreshBody {
  std::string RefreshToken{};
};

RequestBody toRequestBody(const sendSmsBody& b);
RequestBody toRequestBody(const registerBody& b);
RequestBody toRequestBody(const loginBody& b);
RequestBody toRequestBody(const resetPasswordBody& b);
RequestBody toRequestBody(const refreshBody& b);

// data (an answer's Data text) as a token record; nothing when it is not a JSON object
// (or null) of that shape.
std::optional<tokenPayload> decodeTokenPayload(std::string_view data);

// "auth.notConfigured" when c's configuration is incomplete; no error otherwise.
er::Error requireConfigured(const Client& c);

// ---- WeChat sign-in: request bodies and answers ----

struct wechatCreateBody {
  std::string Channel{};
  std::string ReferrerId{};  // omitted when empty
  std::string DeviceHash{};  // omitted when empty
  bool IsVm = false;         // omitted when false
};

struct wechatStateBody {
  std::string State{};
};

RequestBody toRequestBody(const wechatCreateBody& b);
RequestBody toRequestBody(const wechatStateBody& b);

struct wechatSessionPayload {
  std::string Channel{};
  std::string State{};
  std::string AppId{};
  std::string RedirectUri{};
  std::string QrConnectUrl{};
  bool MockEnabled = false;
};

struct wechatStatusPayload {
  std::string Status{};
  std::string AccessToken{};
  std::string RefreshToken{};
  std::int64_t ExpiresIn = 0;
  userPayload User{};
  std::string Message{};  // read, never used
};

// data (an answer's Data text) as the record; nothing when it does not decode.
std::optional<wechatSessionPayload> decodeWechatSessionPayload(std::string_view data);
std::optional<wechatStatusPayload> decodeWechatStatusPayload(std::string_view data);

// Posts the trimmed state to action; a blank state is "auth.wechatSessionInvalid" and
// nothing is sent. The tokens come back whatever the status: the caller decides by it.
er::Result<WechatStatusResult> fetchWechatStatus(Client& c, const base::ContextPtr& ctx, std::string_view action,
                                                 std::string_view state);

// raw trimmed and lower-cased: "success" or "failed" as such, anything else "pending".
std::string normalizeWechatLoginStatus(std::string_view raw);

// The user record's members from r into *u. A type error stays with r's document.
void readUserPayload(base::json::Reader& r, userPayload* u);
// r's "User" member, when present and not null, into *u.
void readUserMember(base::json::Reader& r, userPayload* u);

// data as one record, filled by read(reader, record): nothing when it is not a JSON object
// (null reads as the empty record) or when any member read has the wrong type.
template <class T, class Read>
std::optional<T> decodeRecord(std::string_view data, Read read) {
  auto doc = base::json::Reader::Parse(data);
  if (!doc || !doc->IsObjectOrNull()) return std::nullopt;
  T record;
  read(*doc, record);
  if (!doc->ok()) return std::nullopt;
  return record;
}

}  // namespace auth
