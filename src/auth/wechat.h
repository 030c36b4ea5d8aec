// Sign-in by WeChat QR code: start a session, poll its status, or complete it through
// the server's mock sign-in. The caller shows the QR page of the session it started and
// polls with its state until the status is no longer "pending".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/account.h"
#include "auth/client.h"
#include "base/context.h"
#include "er/er.h"

namespace auth {

inline constexpr std::string_view kActionCreateWechatLoginSession = "CreateWechatLoginSession";
inline constexpr std::string_view kActionDescribeWechatLoginStatus = "DescribeWechatLoginStatus";
inline constexpr std::string_view kActionCompleteWechatMockLogin = "CompleteWechatMockLogin";

// The desktop client's channel.
inline constexpr std::string_view kWechatChannel = "pc";
// Where the server sends the browser back once the QR sign-in is done: this machine.
inline constexpr std::string_view kReturnOriginHeader = "X-Return-Origin";
inline constexpr std::string_view kReturnOrigin = "http://127.0.0.1";

inline constexpr std::string_view kWechatPending = "pending";
inline constexpr std::string_view kWechatSuccess = "success";
inline constexpr std::string_view kWechatFailed = "failed";

// ---- answers ----

// ---- what the caller gets ----
// Members keep the product's shared design names (their JSON form spells them in
// lower camel case).

struct WechatLoginStart {
  std::string State{};         // "state"
  std::string AppId{};         // "appId"
  std::string RedirectUrl{};   // "redirectUrl"
  std::string QrConnectUrl{};  // "qrConnectUrl", omitted when empty
  bool MockEnabled = false;    // "mockEnabled"

  bool operator==(const WechatLoginStart&) const = default;
};

// The signed-in user as the front end sees it; the operations here return it empty.
struct Session {
  bool Authenticated = false;  // "authenticated"
  std::string UserId{};        // "userId", omitted when empty (so are the others)
  std::string TenantId{};      // "tenantId"
  std::string Mobile{};        // "mobile"
  std::string Nickname{};      // "nickname"
  std::string AvatarUrl{};     // "avatarUrl"

  bool operator==(const Session&) const = default;
};

struct WechatLoginPoll {
  std::string Status{};       // "status": "pending", "success" or "failed"
  ::auth::Session Session{};  // "session"

  bool operator==(const WechatLoginPoll&) const = default;
};

// Compact JSON under the names above, members in declaration order.
std::string ToJson(const WechatLoginStart& s);
std::string ToJson(const Session& s);
std::string ToJson(const WechatLoginPoll& p);

// A status poll: its verdict and whatever tokens the answer carried.
struct WechatStatusResult {
  WechatLoginPoll Poll{};
  tokenPayload Tokens{};
};

// ---- operations ----
// As the other account operations: "auth.notConfigured" before any traffic, exchange
// failures unchanged, undecodable data "auth.responseInvalid".

// "CreateWechatLoginSession" with "X-Return-Origin". referrerId and deviceHash are
// trimmed and left out when blank; isVm is sent only when true. An answer without a
// state is "auth.wechatSessionInvalid". The answer's values come back trimmed.
er::Result<WechatLoginStart> CreateWechatLoginSession(Client& c, const base::ContextPtr& ctx,
                                                      std::string_view referrerId, std::string_view deviceHash,
                                                      bool isVm);
// "DescribeWechatLoginStatus" for the session state.
er::Result<WechatStatusResult> DescribeWechatLoginStatus(Client& c, const base::ContextPtr& ctx,
                                                         std::string_view state);
// "CompleteWechatMockLogin" for the session state.
er::Result<WechatStatusResult> CompleteWechatMockLogin(Client& c, const base::ContextPtr& ctx, std::string_view state);

}  // namespace auth
