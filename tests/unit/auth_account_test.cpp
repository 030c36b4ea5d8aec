/*
 * Runs the account operations against a test server and checks the request that was sent, the
 * record or error that came back and, in some tests, the lines that were logged. In the server
 * tests a round goes in a fixed order: NewKey, Serve with the answer, Client, then the operation.
 * The key comes first because the answer is stored under it and the client's address is built for
 * it. LastRequest then tells what arrived under that key, and its status 404 stands for no request
 * at all. The tests at the end call the status, JSON and token helpers directly and need no
 * server.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "api_server_fixture.h"
#include "auth/account_internal.h"
#include "auth/api_error.h"
#include "auth/client.h"
#include "auth/wechat.h"
#include "base/context.h"
#include "base/json.h"
#include "base/unicode.h"
#include "error_matchers.h"
#include "log/context_log.h"
#include "log_recorder.h"
#include "platform/http.h"
#include "platform/process.h"
#include "support/http_server.h"

// Readable records in failure messages (found by argument-dependent lookup).
namespace auth {
// GoogleTest shows a struct it has no printer for as raw bytes, so without this overload a failed
// comparison of user records could not be read.
void PrintTo(const userPayload& u, std::ostream* os) {
  *os << "{UserId=" << u.UserId << " TenantId=" << u.TenantId << " Mobile=" << u.Mobile
      << " CountryCode=" << u.CountryCode << " Nickname=" << u.Nickname << " AvatarUrl=" << u.AvatarUrl << "}";
}
// Needs the user overload declared above it, since the nested record is printed through that one.
void PrintTo(const tokenPayload& t, std::ostream* os) {
  *os << "{UserId=" << t.UserId << " TenantId=" << t.TenantId << " AccessToken=" << t.AccessToken
      << " RefreshToken=" << t.RefreshToken << " ExpiresIn=" << t.ExpiresIn << " User=";
  PrintTo(t.User, os);
  *os << "}";
}
// Both records are shown in their JSON form, which leaves out some empty members. An empty Session
// prints as {"authenticated":false}, so a member not seen in a failure message is an empty one.
void PrintTo(const WechatLoginStart& s, std::ostream* os) { *os << ToJson(s); }
void PrintTo(const Session& s, std::ostream* os) { *os << ToJson(s); }
}  // namespace auth

namespace {

using ktest::FailsWith;
using ktest::Succeeded;

using Seen = ktest::SeenRequest;

// A success envelope around data ("" leaves Data out).
std::string success(const std::string& data) {
  // The data is pasted in as raw JSON, so a text value must bring its own quotes. Data that is
  // null needs the word null as argument, because the empty string drops the member instead.
  return data.empty() ? R"({"Code":"Success"})" : R"({"Code":"Success","Data":)" + data + "}";
}

// Every operation reduced to its error, for the cases that only look at the wire or the
// error.
using Op = std::function<er::Error(auth::Client&, const base::ContextPtr&)>;

// Lets operations that return a record share the Op signature with SendSms, ResetPassword and
// Logout, which return a plain error already.
template <class T>
er::Error errOf(const er::Result<T>& r) {
  // A default-built er::Error stands for success and is what the Succeeded matcher accepts, so a
  // caller can test one value in both outcomes.
  return r ? er::Error{} : r.error();
}

// The using line is needed because a Serve declared here hides the base class's Serve by name.
// Without it the string form could not find the one that takes an Answer, to which it hands over.
class AuthAccountTest : public ktest::ApiServerTest {
 protected:
  using ApiServerTest::Serve;
  // Stores an answer with this body and status for this test's key.
  void Serve(const std::string& body, int status = 200) { Serve(ktest::Answer{status, body}); }
};

// What each operation puts on the wire: action, body member by member, and the headers
// that differ between operations.
TEST_F(AuthAccountTest, RequestsOnTheWire) {
  const struct {
    const char* name;
    Op op;
    std::string action;
    std::string body;
    std::optional<std::string> authorization;  // nothing: no such header
    std::optional<std::string> returnOrigin;
  } cases[] = {
      {"SendSms",
       [](auth::Client& c, const base::ContextPtr& ctx) { return auth::SendSms(c, ctx, "13800000000", 2); },
       "SendUserSms",
       R"({"Mobile":"13800000000","CountryCode":"+86","SmsType":2})",
       {},
       {}},
      {"Register with every member",
       [](auth::Client& c, const base::ContextPtr& ctx) {
         // Only the referrer and the device hash lose their blanks: "  ref-1 \t" is sent as
         // "ref-1" and "\nhash " as "hash". Mobile, password and SMS code go out exactly as given,
         // since a blank can be part of a password.
         return errOf(
             auth::Register(c, ctx, " 138 ", " pass word ", "Nick<&>", " 1234 ", "  ref-1 \t", "\nhash ", true));
       },
       "RegisterUser",
       R"({"Mobile":" 138 ","CountryCode":"+86","Password":" pass word ","Nickname":"Nick\u003c\u0026\u003e",)"
       R"("SmsCode":" 1234 ","ReferrerId":"ref-1","DeviceHash":"hash","IsVm":true})",
       {},
       {}},
      {"Register without the optional members",
       [](auth::Client& c, const base::ContextPtr& ctx) {
         // A referrer of three blanks is empty after trimming and is left out like the empty
         // device hash, and IsVm is left out when false. Nickname and SmsCode are not optional in
         // this sense: they are sent even as empty strings.
         return errOf(auth::Register(c, ctx, "138", "pw", "", "", "   ", "", false));
       },
       "RegisterUser",
       R"({"Mobile":"138","CountryCode":"+86","Password":"pw","Nickname":"","SmsCode":""})",
       {},
       {}},
      {"Login",
       [](auth::Client& c, const base::ContextPtr& ctx) { return errOf(auth::Login(c, ctx, "138", " pw ")); },
       "LoginUser",
       R"({"Mobile":"138","CountryCode":"+86","Password":" pw "})",
       {},
       {}},
      {"ResetPassword",
       [](auth::Client& c, const base::ContextPtr& ctx) { return auth::ResetPassword(c, ctx, "138", "new", "9876"); },
       "ResetUserPassword",
       R"({"Mobile":"138","CountryCode":"+86","NewPassword":"new","SmsCode":"9876"})",
       {},
       {}},
      {"Refresh sends no token header",
       [](auth::Client& c, const base::ContextPtr& ctx) { return errOf(auth::Refresh(c, ctx, " rt ")); },
       "RefreshUserAccessToken",
       R"({"RefreshToken":" rt "})",
       {},
       {}},
      {"Logout with a token",
       [](auth::Client& c, const base::ContextPtr& ctx) { return auth::Logout(c, ctx, "at-1"); },
       "LogoutUser",
       "{}",
       "Bearer at-1",
       {}},
      {"Logout without a token",
       [](auth::Client& c, const base::ContextPtr& ctx) { return auth::Logout(c, ctx, ""); },
       "LogoutUser",
       "{}",
       {},
       {}},
      {"CreateWechatLoginSession with every member",
       [](auth::Client& c, const base::ContextPtr& ctx) {
         // The caller passes neither a channel nor an origin. The "pc" and the X-Return-Origin
         // header are put in by the operation, with the same values in the row below.
         return errOf(auth::CreateWechatLoginSession(c, ctx, " ref ", " dev ", true));
       },
       "CreateWechatLoginSession",
       R"({"Channel":"pc","ReferrerId":"ref","DeviceHash":"dev","IsVm":true})",
       {},
       "http://127.0.0.1"},
      {"CreateWechatLoginSession without the optional members",
       [](auth::Client& c, const base::ContextPtr& ctx) {
         // The device hash " \t " trims to nothing, so with an empty referrer and false for the
         // flag only Channel remains in the body.
         return errOf(auth::CreateWechatLoginSession(c, ctx, "", " \t ", false));
       },
       "CreateWechatLoginSession",
       R"({"Channel":"pc"})",
       {},
       "http://127.0.0.1"},
      {"DescribeWechatLoginStatus",
       [](auth::Client& c, const base::ContextPtr& ctx) {
         // The state is trimmed before it is sent: "  st-1\n" becomes "st-1".
         return errOf(auth::DescribeWechatLoginStatus(c, ctx, "  st-1\n"));
       },
       "DescribeWechatLoginStatus",
       R"({"State":"st-1"})",
       {},
       {}},
      {"CompleteWechatMockLogin",
       [](auth::Client& c, const base::ContextPtr& ctx) {
         return errOf(auth::CompleteWechatMockLogin(c, ctx, "st-2"));
       },
       "CompleteWechatMockLogin",
       R"({"State":"st-2"})",
       {},
       {}},
  };
  // The rows share one fixture, so whatever a row leaves behind in the recorder is still there for
  // the next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh key keeps the rows apart. Under an old key LastRequest could still report the
    // request of the row before, and a call that sent nothing would go unnoticed.
    NewKey();
    // A state, so that the session start succeeds; the other operations ignore it.
    Serve(success(R"({"State":"s"})"));
    auto client = Client();
    // The recorder is shared by the rows, so the number of lines is taken just before the call and
    // compared with the number after it.
    const std::size_t before = rec_->lines().size();
    const er::Error err = c.op(*client, ctx_);
    EXPECT_THAT(err, Succeeded());
    EXPECT_EQ(rec_->lines().size(), before) << "a success is not logged";
    const Seen seen = LastRequest();
    // Without a request the comparisons below would only report empty fields, so the test stops at
    // this row and leaves the later ones out.
    ASSERT_EQ(seen.status, 200) << "nothing was sent";
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.Header("X-Api-Action"), c.action);
    EXPECT_EQ(seen.Header("X-Forwarded-Host"), "tenant.example");
    // The expected value is an optional, which tells an absent header from an empty one. Logout
    // with "" must send no Authorization header at all, while "at-1" gives "Bearer at-1".
    EXPECT_EQ(seen.Header("Authorization"), c.authorization);
    EXPECT_EQ(seen.Header("X-Return-Origin"), c.returnOrigin);
  }
}

// One call of each operation with usable arguments, and one more with a blank state that is
// refused before sending. The names are not only for messages: ExchangeErrorsPassThrough finds the
// blank call by the beginning of its name, so renaming that entry would break the test.
std::vector<std::pair<const char*, Op>> everyOperation() {
  return {
      {"SendSms", [](auth::Client& c, const base::ContextPtr& ctx) { return auth::SendSms(c, ctx, "138", 1); }},
      {"Register",
       [](auth::Client& c, const base::ContextPtr& ctx) {
         return errOf(auth::Register(c, ctx, "138", "pw", "n", "1", "r", "d", true));
       }},
      {"Login", [](auth::Client& c, const base::ContextPtr& ctx) { return errOf(auth::Login(c, ctx, "138", "pw")); }},
      {"ResetPassword",
       [](auth::Client& c, const base::ContextPtr& ctx) { return auth::ResetPassword(c, ctx, "138", "pw", "1"); }},
      {"Refresh", [](auth::Client& c, const base::ContextPtr& ctx) { return errOf(auth::Refresh(c, ctx, "rt")); }},
      {"Logout", [](auth::Client& c, const base::ContextPtr& ctx) { return auth::Logout(c, ctx, "at"); }},
      {"CreateWechatLoginSession",
       [](auth::Client& c, const base::ContextPtr& ctx) {
         return errOf(auth::CreateWechatLoginSession(c, ctx, "r", "d", true));
       }},
      {"DescribeWechatLoginStatus",
       [](auth::Client& c, const base::ContextPtr& ctx) {
         return errOf(auth::DescribeWechatLoginStatus(c, ctx, "s"));
       }},
      {"CompleteWechatMockLogin",
       [](auth::Client& c, const base::ContextPtr& ctx) { return errOf(auth::CompleteWechatMockLogin(c, ctx, "s")); }},
      {"a status call with a blank state",
       [](auth::Client& c, const base::ContextPtr& ctx) {
         // With a complete client a blank state gives auth.wechatSessionInvalid, but the test
         // below expects auth.notConfigured from this entry too. The configuration must therefore
         // be looked at before the state.
         return errOf(auth::DescribeWechatLoginStatus(c, ctx, " "));
       }},
  };
}

// A client without a tenant host still has a working base address on the server, so
// the server would see any request that went out.
TEST_F(AuthAccountTest, IncompleteConfigurationSendsNothing) {
  // The range-for keeps the returned vector alive until the loop ends, so name and op may be
  // references into it.
  for (const auto& [name, op] : everyOperation()) {
    SCOPED_TRACE(name);
    NewKey();
    // This answer would do for each operation that asked for it: State serves the session start
    // and UserId the token record. An error can then come only from the configuration.
    Serve(success(R"({"State":"s","UserId":"u"})"));
    auto client = Client("");
    const er::Error err = op(*client, ctx_);
    EXPECT_THAT(err, FailsWith("auth.notConfigured"));
    // Status 404 is what LastRequest gives when nothing has arrived under this key.
    EXPECT_EQ(LastRequest().status, 404) << "a request went out";

    // No base address either: the same.
    auto none = auth::NewClient(auth::Config{});
    EXPECT_THAT(op(*none, ctx_), FailsWith("auth.notConfigured"));
  }
}

// The exchange's errors come back as they are, parameters included.
TEST_F(AuthAccountTest, ExchangeErrorsPassThrough) {
  // Params are compared as a whole, so a parameter too many fails as well. The message " too many
  // " comes back trimmed, and the 401 answer yields no parameters although its envelope has a
  // code.
  const struct {
    const char* name;
    std::string body;
    int status;
    std::string code;
    er::Params params;
  } answers[] = {
      {"rejection",
       R"({"Code":"SmsLimit","Message":" too many ","TraceId":"0123456789abcdef"})",
       200,
       "auth.apiError",
       {{"message", "too many"}, {"traceId", "0123456789abcdef"}}},
      {"unauthorized", R"({"Code":"Expired"})", 401, "auth.unauthorized", {}},
      {"no envelope", "<html></html>", 502, "auth.responseInvalid", {}},
  };
  for (const auto& [opName, op] : everyOperation()) {
    // The blank state would give auth.wechatSessionInvalid before an answer was read, which
    // matches none of the codes in the table.
    if (std::string_view(opName).starts_with("a status call")) continue;  // sends nothing
    for (const auto& a : answers) {
      SCOPED_TRACE(std::string(opName) + ", " + a.name);
      NewKey();
      Serve(a.body, a.status);
      auto client = Client();
      // Lines are counted from here, since the recorder already holds those of earlier rounds.
      const std::size_t before = rec_->lines().size();
      const er::Error err = op(*client, ctx_);
      EXPECT_THAT(err, FailsWith(a.code));
      EXPECT_EQ(err.GetParams(), a.params);
      // The client's own line for a rejection or an answer that is no envelope, and nothing
      // of the operation's.
      EXPECT_EQ(rec_->lines().size(), before + (a.code == "auth.unauthorized" ? 0 : 1));
    }
  }
}

TEST_F(AuthAccountTest, NoConnectionIsANetworkError) {
  // Builds its own client instead of using Client(), because the address must be one where nobody
  // answers.
  auth::Config cfg;
  cfg.BaseUrl = "http://127.0.0.1:1";  // nothing listens on port 1
  cfg.TenantHost = "tenant.example";
  auto client = auth::NewClient(cfg);
  auto r = auth::Login(*client, ctx_, "138", "pw");
  ASSERT_THAT(r, FailsWith("auth.networkError"));
  // The wording of detail comes from the transport, so only its presence is checked.
  EXPECT_FALSE(r.error().GetParams().at("detail").empty());
}

// Login and Refresh return the token record as decoded.
TEST_F(AuthAccountTest, TokenAnswers) {
  // ExpiresIn is 2^53 + 1, which a double cannot hold: a decoder that went through floating point
  // would return 9007199254740992. The ids differ between the record (u1, t1) and its user (u2,
  // t2), so mixing the two levels up shows.
  auth::tokenPayload full{.UserId = "u1",
                          .TenantId = "t1",
                          .AccessToken = "at",
                          .RefreshToken = "rt",
                          .ExpiresIn = 9007199254740993,
                          .User = {.UserId = "u2",
                                   .TenantId = "t2",
                                   .Mobile = "138",
                                   .CountryCode = "+86",
                                   .Nickname = "nick",
                                   .AvatarUrl = "https://a.example/x.png"}};
  // Member names match in any case, but types are strict: "7200" as text and 7200.5 are both
  // refused. 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, and must
  // give an error and not wrap. A negative ExpiresIn such as -5 is passed on unchanged, and absent
  // or null data gives an empty record, not an error.
  const struct {
    const char* name;
    std::string data;                        // "" leaves Data out
    std::optional<auth::tokenPayload> want;  // nothing: "auth.responseInvalid"
  } cases[] = {
      {"every member",
       R"({"UserId":"u1","TenantId":"t1","AccessToken":"at","RefreshToken":"rt","ExpiresIn":9007199254740993,)"
       R"("User":{"UserId":"u2","TenantId":"t2","Mobile":"138","CountryCode":"+86","Nickname":"nick",)"
       R"("AvatarUrl":"https://a.example/x.png"}})",
       full},
      {"members in any case, unknown ones ignored",
       R"({"userid":"u1","TENANTID":"t1","accessToken":"at","Refreshtoken":"rt","expiresin":9007199254740993,)"
       R"("Extra":[1,{"x":null}],"user":{"userId":"u2","tenantid":"t2","MOBILE":"138","countrycode":"+86",)"
       R"("NickName":"nick","avatarurl":"https://a.example/x.png","Vip":true}})",
       full},
      {"no data: an empty record", "", auth::tokenPayload{}},
      {"data null", "null", auth::tokenPayload{}},
      {"tokens only, no user", R"({"AccessToken":"at","ExpiresIn":-5,"User":null})",
       auth::tokenPayload{.AccessToken = "at", .ExpiresIn = -5}},
      {"data an array", R"([{"UserId":"u1"}])", std::nullopt},
      {"data a string", R"("u1")", std::nullopt},
      {"ExpiresIn with a fraction", R"({"ExpiresIn":7200.5})", std::nullopt},
      {"ExpiresIn beyond 64 bits", R"({"ExpiresIn":9223372036854775808})", std::nullopt},
      {"ExpiresIn as text", R"({"ExpiresIn":"7200"})", std::nullopt},
      {"User not an object", R"({"UserId":"u1","User":"u1"})", std::nullopt},
      {"a user member of the wrong type", R"({"User":{"Mobile":13800000000}})", std::nullopt},
  };
  using TokenOp = std::function<er::Result<auth::tokenPayload>(auth::Client&, const base::ContextPtr&)>;
  // Both operations return the same record type, so the one table serves for both. Their arguments
  // have no influence on the decoding.
  const std::pair<const char*, TokenOp> ops[] = {
      {"Login", [](auth::Client& c, const base::ContextPtr& ctx) { return auth::Login(c, ctx, "138", "pw"); }},
      {"Refresh", [](auth::Client& c, const base::ContextPtr& ctx) { return auth::Refresh(c, ctx, "rt"); }},
  };
  for (const auto& [opName, op] : ops) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(opName) + ": " + c.name);
      NewKey();
      Serve(success(c.data));
      auto client = Client();
      auto r = op(*client, ctx_);
      // An empty want means that the data must be refused. The ASSERT comes before the dereference
      // because a failed result has no value to read.
      if (c.want) {
        ASSERT_THAT(r, Succeeded());
        EXPECT_EQ(*r, *c.want);
      } else {
        ASSERT_THAT(r, FailsWith("auth.responseInvalid"));
      }
    }
  }
}

// Register fills in the user record when the answer names a user but its record does not.
TEST_F(AuthAccountTest, RegisterCompletesTheUser) {
  // The deciding point is whether User has a UserId. Without one the whole user record is rebuilt
  // from the top-level ids and the arguments of the call: in the second row t9, "+1" and a.png
  // vanish, and TenantId is empty because the top level has none. With one it is left alone, even
  // where the top level could fill a gap such as TenantId.
  const struct {
    const char* name;
    std::string data;
    auth::userPayload want;
  } cases[] = {
      {"no user record",
       R"({"UserId":"u1","TenantId":"t1","AccessToken":"at"})",
       {.UserId = "u1", .TenantId = "t1", .Mobile = " 138 ", .CountryCode = "", .Nickname = "Nick", .AvatarUrl = ""}},
      {"a user record without an id is replaced as a whole",
       R"({"UserId":"u1","User":{"TenantId":"t9","CountryCode":"+1","AvatarUrl":"a.png","Nickname":"other"}})",
       {.UserId = "u1", .TenantId = "", .Mobile = " 138 ", .CountryCode = "", .Nickname = "Nick", .AvatarUrl = ""}},
      {"the answer's own user record stays as it is",
       R"({"UserId":"u1","TenantId":"t1","User":{"UserId":"u2","Mobile":"139","Nickname":"Server"}})",
       {.UserId = "u2", .TenantId = "", .Mobile = "139", .CountryCode = "", .Nickname = "Server", .AvatarUrl = ""}},
      {"no user id at all: nothing to complete", R"({"TenantId":"t1","AccessToken":"at"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewKey();
    Serve(success(c.data));
    auto client = Client();
    // The mobile number is given with blanks, and the completed record must hold " 138 " just so.
    // CountryCode stays empty there although the request itself sends "+86".
    auto r = auth::Register(*client, ctx_, " 138 ", "pw", "Nick", "1234", "", "", false);
    ASSERT_THAT(r, Succeeded());
    // Only the user is compared in this loop; the token members follow below.
    EXPECT_EQ(r->User, c.want);
  }
  // The rest of the record comes through as decoded.
  NewKey();
  Serve(success(R"({"UserId":"u1","TenantId":"t1","AccessToken":"at","RefreshToken":"rt","ExpiresIn":60})"));
  auto client = Client();
  auto r = auth::Register(*client, ctx_, "138", "pw", "Nick", "1234", "", "", false);
  ASSERT_THAT(r, Succeeded());
  // These top-level members must survive the completion, which writes to User alone.
  EXPECT_EQ(r->UserId, "u1");
  EXPECT_EQ(r->TenantId, "t1");
  EXPECT_EQ(r->AccessToken, "at");
  EXPECT_EQ(r->RefreshToken, "rt");
  EXPECT_EQ(r->ExpiresIn, 60);
  // Undecodable data is refused before any completion.
  NewKey();
  Serve(success(R"({"UserId":7})"));
  // The key is part of the client's address, so after NewKey the old client would still ask under
  // the previous key.
  client = Client();
  // UserId is a number here where text is expected, so decoding fails as a whole and the call's
  // own arguments are not used to make up a user.
  r = auth::Register(*client, ctx_, "138", "pw", "Nick", "1234", "", "", false);
  ASSERT_THAT(r, FailsWith("auth.responseInvalid"));
}

TEST_F(AuthAccountTest, WechatSessionStart) {
  // Two errors are kept apart. Data of the wrong type, such as an array or MockEnabled as text, is
  // auth.responseInvalid. Data that decodes but has no usable state is auth.wechatSessionInvalid;
  // absent data falls here, since it decodes to an empty record. The wire name RedirectUri ends up
  // in the field RedirectUrl.
  const struct {
    const char* name;
    std::string data;
    std::optional<auth::WechatLoginStart> want;
    std::string code;  // when want is empty
  } cases[] = {
      {"values trimmed, the channel ignored",
       R"({"Channel":"web","State":" st-1 ","AppId":"\twx123 ","RedirectUri":" https://r.example/cb ",)"
       R"("QrConnectUrl":" https://open.example/qr?x=1 ","MockEnabled":true})",
       auth::WechatLoginStart{.State = "st-1",
                              .AppId = "wx123",
                              .RedirectUrl = "https://r.example/cb",
                              .QrConnectUrl = "https://open.example/qr?x=1",
                              .MockEnabled = true},
       ""},
      {"only a state", R"({"state":"st-2"})", auth::WechatLoginStart{.State = "st-2"}, ""},
      {"a blank state", R"({"State":" \t ","AppId":"wx","RedirectUri":"https://r.example","MockEnabled":true})",
       std::nullopt, "auth.wechatSessionInvalid"},
      {"no data", "", std::nullopt, "auth.wechatSessionInvalid"},
      {"MockEnabled as text", R"({"State":"st","MockEnabled":"true"})", std::nullopt, "auth.responseInvalid"},
      {"data an array", "[]", std::nullopt, "auth.responseInvalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewKey();
    Serve(success(c.data));
    auto client = Client();
    auto r = auth::CreateWechatLoginSession(*client, ctx_, "", "", false);
    // Either want or code is set in a row, and want decides which one is looked at.
    if (c.want) {
      ASSERT_THAT(r, Succeeded());
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_THAT(r, FailsWith(c.code));
    }
  }
}

TEST_F(AuthAccountTest, WechatStatus) {
  // CountryCode and AvatarUrl are set neither here nor in the JSON below, so they must stay empty
  // in the decoded user.
  const auth::userPayload user{.UserId = "u1", .TenantId = "t1", .Mobile = "138", .Nickname = "nick"};
  const std::string userJson = R"({"UserId":"u1","TenantId":"t1","Mobile":"138","Nickname":"nick"})";
  // The ids in the token record come from User and not from the top level: "top" must not appear
  // in the result. A word that is not known, or no data, counts as pending, so a poll goes on and
  // is not taken for a login. Only a wrong type is an error.
  const struct {
    const char* name;
    std::string data;
    std::string status;  // "" for "auth.responseInvalid"
    auth::tokenPayload tokens;
  } cases[] = {
      {"pending still carries the tokens",
       R"({"Status":"pending","AccessToken":"at","RefreshToken":"rt","ExpiresIn":7200,"User":)" + userJson + "}",
       "pending",
       {.UserId = "u1", .TenantId = "t1", .AccessToken = "at", .RefreshToken = "rt", .ExpiresIn = 7200, .User = user}},
      {"success in upper case with spaces, ids from the user, top-level ids ignored",
       R"({"Status":"  SUCCESS \n","UserId":"top","TenantId":"top","AccessToken":"at","Message":"ok","User":)" +
           userJson + "}",
       "success",
       {.UserId = "u1", .TenantId = "t1", .AccessToken = "at", .User = user}},
      {"failed", R"({"Status":"Failed","Message":"expired"})", "failed", {}},
      {"an unknown word", R"({"Status":"scanned"})", "pending", {}},
      {"no data", "", "pending", {}},
      {"User not an object", R"({"Status":"success","User":[]})", "", {}},
      {"Status not text", R"({"Status":1})", "", {}},
  };
  using StatusOp = std::function<er::Result<auth::WechatStatusResult>(auth::Client&, const base::ContextPtr&)>;
  const std::pair<const char*, StatusOp> ops[] = {
      {"Describe",
       [](auth::Client& c, const base::ContextPtr& ctx) { return auth::DescribeWechatLoginStatus(c, ctx, "st"); }},
      {"Complete",
       [](auth::Client& c, const base::ContextPtr& ctx) { return auth::CompleteWechatMockLogin(c, ctx, "st"); }},
  };
  for (const auto& [opName, op] : ops) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(opName) + ": " + c.name);
      NewKey();
      Serve(success(c.data));
      auto client = Client();
      auto r = op(*client, ctx_);
      // A refused answer has no value, so the checks below must be skipped for it.
      if (c.status.empty()) {
        ASSERT_THAT(r, FailsWith("auth.responseInvalid"));
        continue;
      }
      ASSERT_THAT(r, Succeeded());
      EXPECT_EQ(r->Poll.Status, c.status);
      // This holds for success as well: the tokens and the user are handed over in Tokens, while
      // Session stays at its default.
      EXPECT_EQ(r->Poll.Session, auth::Session{}) << "the session is left to the caller";
      EXPECT_EQ(r->Tokens, c.tokens);
    }
  }
}

TEST_F(AuthAccountTest, WechatStatusWithBlankStateSendsNothing) {
  // Tabs and line breaks count as blank too, not just the empty string.
  for (const char* state : {"", "   ", "\t\n"}) {
    SCOPED_TRACE(testing::Message() << '"' << state << '"');
    NewKey();
    Serve(success(R"({"Status":"success"})"));
    auto client = Client();
    // Calls the inner function itself, so the test shows that the blank check is made at this
    // level and does not depend on an operation in front of it.
    auto r = auth::fetchWechatStatus(*client, ctx_, auth::kActionDescribeWechatLoginStatus, state);
    ASSERT_THAT(r, FailsWith("auth.wechatSessionInvalid"));
    auto m = auth::CompleteWechatMockLogin(*client, ctx_, state);
    ASSERT_THAT(m, FailsWith("auth.wechatSessionInvalid"));
    // Both calls ran under the same key, so this one look covers the two of them.
    EXPECT_EQ(LastRequest().status, 404) << "a request went out";
  }
}

TEST(AuthAccount, NormalizeWechatLoginStatus) {
  // The word is trimmed, lower-cased and then compared as a whole; no prefix or near match counts,
  // so "succeeded" and "success!" stay pending. A hex escape in a C++ string goes on for as long
  // as hex digits follow. It ends correctly here because L and s are none; a letter from a to f in
  // that place would be swallowed.
  const struct {
    const char* raw;
    const char* want;
  } cases[] = {
      {"success", "success"},
      {"failed", "failed"},
      {"  SUCCESS \n", "success"},
      {"\tFaIlEd", "failed"},
      {"FA\xC4\xB0LED", "failed"},                 // the dotted capital I lower-cases to "i"
      {"\xC2\xA0success\xE2\x80\x83", "success"},  // Unicode white space around
      {"", "pending"},
      {"   ", "pending"},
      {"pending", "pending"},
      {"PENDING", "pending"},
      {"succeeded", "pending"},
      {"fail", "pending"},
      {"success!", "pending"},
      {"suc cess", "pending"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth::normalizeWechatLoginStatus(c.raw), c.want) << '"' << c.raw << '"';
  }
}

TEST(AuthAccount, CallerRecordsAsJson) {
  EXPECT_EQ(auth::ToJson(auth::WechatLoginStart{.State = "s",
                                                .AppId = "wx",
                                                .RedirectUrl = "https://r.example/cb?a=1&b=<2>",
                                                .QrConnectUrl = "https://q.example",
                                                .MockEnabled = true}),
            R"({"state":"s","appId":"wx","redirectUrl":"https://r.example/cb?a=1\u0026b=\u003c2\u003e",)"
            R"("qrConnectUrl":"https://q.example","mockEnabled":true})");
  // Only the QR address is left out when empty.
  EXPECT_EQ(auth::ToJson(auth::WechatLoginStart{}), R"({"state":"","appId":"","redirectUrl":"","mockEnabled":false})");

  // Text members of a session are left out when empty, but authenticated is written even when
  // false, so a reader of the JSON can rely on it.
  EXPECT_EQ(auth::ToJson(auth::Session{}), R"({"authenticated":false})");
  EXPECT_EQ(auth::ToJson(auth::Session{.Authenticated = true,
                                       .UserId = "u",
                                       .TenantId = "t",
                                       .Mobile = "138",
                                       .Nickname = "\"n\"",
                                       .AvatarUrl = "a"}),
            R"({"authenticated":true,"userId":"u","tenantId":"t","mobile":"138","nickname":"\"n\"","avatarUrl":"a"})");
  // Leaving out depends on each value alone and not on Authenticated: a nickname is written for a
  // session that is not logged in.
  EXPECT_EQ(auth::ToJson(auth::Session{.Nickname = "n"}), R"({"authenticated":false,"nickname":"n"})");

  // The inner session is written as an object even when it is empty, so it is neither dropped nor
  // null.
  EXPECT_EQ(auth::ToJson(auth::WechatLoginPoll{.Status = "pending", .Session = {}}),
            R"({"status":"pending","session":{"authenticated":false}})");
}

TEST(AuthAccount, TokenRecordHasTokens) {
  // Both tokens must be there, and one made of blanks counts as absent: " " with "rt" gives false.
  const struct {
    const char* access;
    const char* refresh;
    bool want;
  } cases[] = {
      {"at", "rt", true}, {"", "rt", false},   {"at", "", false},
      {" ", "rt", false}, {"at", "\t", false}, {"", "", false},
  };
  for (const auto& c : cases) {
    const auth::tokenPayload t{.AccessToken = c.access, .RefreshToken = c.refresh};
    EXPECT_EQ(t.HasTokens(), c.want) << '"' << c.access << "\" \"" << c.refresh << '"';
  }
}

}  // namespace
