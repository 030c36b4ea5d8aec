/*
 * Runs the QR sign-in exchange with the account server and turns its answers into values for the
 * caller. An operation checks that the client is configured, posts a body built by toRequestBody,
 * decodes the data and copies it into a result struct. Creating a session yields the state; the
 * two status calls send it back through fetchWechatStatus and differ only in the action name.
 * ToJson then encodes results under lower camel case keys, whereas the server's members start with
 * a capital. Nothing is remembered between calls, so the caller must keep the state.
 */
#include "auth/wechat.h"

#include <utility>

#include "auth/account_internal.h"
#include "auth/api_error.h"
#include "base/json.h"
#include "base/unicode.h"

namespace auth {

namespace {

er::Error sessionInvalid() { return er::New(std::string(kWechatSessionInvalid)); }

// Compact JSON object, members in the order they are added.
class ObjectWriter {
 public:
  // The brace is written up front, and name() relies on it to tell whether a member has been added
  // yet.
  ObjectWriter() { out_ += '{'; }
  void String(std::string_view key, std::string_view value) {
    name(key);
    base::json::AppendString(out_, value);
  }
  void StringOmitEmpty(std::string_view key, std::string_view value) {
    if (!value.empty()) String(key, value);
  }
  void Bool(std::string_view key, bool value) {
    name(key);
    out_ += value ? "true" : "false";
  }
  // The text goes in without escaping or checking, so it must already be one complete JSON value,
  // such as the output of another ToJson.
  void Raw(std::string_view key, std::string_view json) {
    name(key);
    out_ += json;
  }
  // Callable only on an rvalue, because it moves the buffer out and leaves the writer spent; hence
  // std::move(w).Done() in the callers.
  std::string Done() && {
    out_ += '}';
    return std::move(out_);
  }

 private:
  void name(std::string_view key) {
    // With just "{" the size is 1 and no comma is written; after a first member it is larger, so
    // the next one is separated.
    if (out_.size() > 1) out_ += ',';
    base::json::AppendString(out_, key);
    out_ += ':';
  }
  std::string out_;
};

}  // namespace

// ---- bodies ----

RequestBody toRequestBody(const wechatCreateBody& b) {
  // Channel is sent even when empty. The other members are left out at their empty or false value,
  // so the server sees no member rather than a blank one.
  RequestBody j = RequestBody::object();
  j["Channel"] = b.Channel;
  if (!b.ReferrerId.empty()) j["ReferrerId"] = b.ReferrerId;
  if (!b.DeviceHash.empty()) j["DeviceHash"] = b.DeviceHash;
  if (b.IsVm) j["IsVm"] = true;
  return j;
}

RequestBody toRequestBody(const wechatStateBody& b) {
  RequestBody j = RequestBody::object();
  j["State"] = b.State;
  return j;
}

// ---- answers ----

std::optional<wechatSessionPayload> decodeWechatSessionPayload(std::string_view data) {
  return decodeRecord<wechatSessionPayload>(data, [](base::json::Reader& r, wechatSessionPayload& p) {
    r.String("Channel", &p.Channel);
    r.String("State", &p.State);
    r.String("AppId", &p.AppId);
    r.String("RedirectUri", &p.RedirectUri);
    r.String("QrConnectUrl", &p.QrConnectUrl);
    r.Bool("MockEnabled", &p.MockEnabled);
  });
}

std::optional<wechatStatusPayload> decodeWechatStatusPayload(std::string_view data) {
  return decodeRecord<wechatStatusPayload>(data, [](base::json::Reader& r, wechatStatusPayload& p) {
    r.String("Status", &p.Status);
    r.String("AccessToken", &p.AccessToken);
    r.String("RefreshToken", &p.RefreshToken);
    r.Int("ExpiresIn", &p.ExpiresIn);
    // The user record matters beyond display: fetchWechatStatus takes the user and tenant ids for
    // the tokens from it.
    readUserMember(r, &p.User);
    r.String("Message", &p.Message);
  });
}

// ---- encoding for the caller ----

std::string ToJson(const WechatLoginStart& s) {
  ObjectWriter w;
  w.String("state", s.State);
  w.String("appId", s.AppId);
  w.String("redirectUrl", s.RedirectUrl);
  w.StringOmitEmpty("qrConnectUrl", s.QrConnectUrl);
  w.Bool("mockEnabled", s.MockEnabled);
  return std::move(w).Done();
}

std::string ToJson(const Session& s) {
  ObjectWriter w;
  // Written even when false, so an empty session still encodes as {"authenticated":false}.
  w.Bool("authenticated", s.Authenticated);
  w.StringOmitEmpty("userId", s.UserId);
  w.StringOmitEmpty("tenantId", s.TenantId);
  w.StringOmitEmpty("mobile", s.Mobile);
  w.StringOmitEmpty("nickname", s.Nickname);
  w.StringOmitEmpty("avatarUrl", s.AvatarUrl);
  return std::move(w).Done();
}

std::string ToJson(const WechatLoginPoll& p) {
  ObjectWriter w;
  w.String("status", p.Status);
  // The session is already encoded, so it is nested as it is; String would turn it into a quoted
  // string. A fresh poll gives {"status":"pending","session":{"authenticated":false}}.
  w.Raw("session", ToJson(p.Session));
  return std::move(w).Done();
}

// ---- operations ----

er::Result<WechatLoginStart> CreateWechatLoginSession(Client& c, const base::ContextPtr& ctx,
                                                      std::string_view referrerId, std::string_view deviceHash,
                                                      bool isVm) {
  if (er::Error e = requireConfigured(c)) return std::unexpected(e);
  // Trimming here is what lets toRequestBody drop blank ids, since it tests only for empty: a
  // referrer of two spaces becomes "" and is not sent.
  const wechatCreateBody body{.Channel = std::string(kWechatChannel),
                              .ReferrerId = base::Trimmed(referrerId),
                              .DeviceHash = base::Trimmed(deviceHash),
                              .IsVm = isVm};
  // Passed by address below, so this local has to stay alive until postRequest returns.
  const HeaderMap headers{{std::string(kReturnOriginHeader), std::string(kReturnOrigin)}};
  auto data = c.postRequest(ctx, kActionCreateWechatLoginSession, toRequestBody(body), {}, &headers);
  if (!data) return std::unexpected(data.error());
  auto session = decodeWechatSessionPayload(*data);
  if (!session) return std::unexpected(er::New(std::string(kResponseInvalid)));
  WechatLoginStart start{.State = base::Trimmed(session->State),
                         .AppId = base::Trimmed(session->AppId),
                         .RedirectUrl = base::Trimmed(session->RedirectUri),
                         .QrConnectUrl = base::Trimmed(session->QrConnectUrl),
                         .MockEnabled = session->MockEnabled};
  // Without a state there is nothing to poll: the rest of the answer is useless.
  if (start.State.empty()) return std::unexpected(sessionInvalid());
  return start;
}

er::Result<WechatStatusResult> DescribeWechatLoginStatus(Client& c, const base::ContextPtr& ctx,
                                                         std::string_view state) {
  return fetchWechatStatus(c, ctx, kActionDescribeWechatLoginStatus, state);
}

er::Result<WechatStatusResult> CompleteWechatMockLogin(Client& c, const base::ContextPtr& ctx, std::string_view state) {
  return fetchWechatStatus(c, ctx, kActionCompleteWechatMockLogin, state);
}

// Shared by polling and the mock sign-in, which get the same answer shape. Failures come back as
// errors, while a sign-in that the server reports as "failed" is a normal result with that status.
er::Result<WechatStatusResult> fetchWechatStatus(Client& c, const base::ContextPtr& ctx, std::string_view action,
                                                 std::string_view state) {
  if (er::Error e = requireConfigured(c)) return std::unexpected(e);
  const wechatStateBody body{.State = base::Trimmed(state)};
  // A blank state names no session, so it is refused before a request is made, with the same error
  // as a session answer that lacks one.
  if (body.State.empty()) return std::unexpected(sessionInvalid());
  auto data = c.post(ctx, action, toRequestBody(body), {});
  if (!data) return std::unexpected(data.error());
  auto status = decodeWechatStatusPayload(*data);
  if (!status) return std::unexpected(er::New(std::string(kResponseInvalid)));
  WechatStatusResult out;
  // Only the status of the poll is filled in; Poll.Session keeps its defaults even on success, and
  // the caller has to work from Tokens.
  out.Poll.Status = normalizeWechatLoginStatus(status->Status);
  // The answer's user carries the ids; there are none at the top level.
  out.Tokens = tokenPayload{.UserId = status->User.UserId,
                            .TenantId = status->User.TenantId,
                            .AccessToken = std::move(status->AccessToken),
                            .RefreshToken = std::move(status->RefreshToken),
                            .ExpiresIn = status->ExpiresIn,
                            .User = std::move(status->User)};
  return out;
}

// Reduces the server's wording to one of three constants, so callers can compare exactly.
std::string normalizeWechatLoginStatus(std::string_view raw) {
  std::string s = base::ToLowerAscii(base::TrimSpace(raw));
  // The one non-ASCII letter whose lower case is in these words: the dotted capital I
  // (U+0130) lower-cases to a plain "i".
  for (std::size_t at = s.find("\xC4\xB0"); at != std::string::npos; at = s.find("\xC4\xB0", at)) {
    // ToLowerAscii leaves the letter's two bytes alone, so "FAİLED" arrives as "faİled" and
    // becomes "failed" here. The search resumes at the same index, which now holds the one-byte
    // "i", and so finds a directly following one too.
    s.replace(at, 2, "i");
  }
  if (s == kWechatSuccess) return std::string(kWechatSuccess);
  if (s == kWechatFailed) return std::string(kWechatFailed);
  // Unknown or empty words also count as pending, so a caller that polls until the status changes
  // keeps polling on a word such as "scanned".
  return std::string(kWechatPending);
}

}  // namespace auth
