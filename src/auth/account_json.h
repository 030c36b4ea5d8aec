// Reading pieces of the account answers, shared by the password and WeChat sign-ins.
#pragma once

#include "auth/account.h"
#include "base/json.h"

namespace auth {

// The user record's members from r into *u; false on a type error (kept by r as well).
bool readUserPayload(base::json::Reader& r, userPayload* u);
// r's "User" member, when present and not null, into *u; false on a type error.
bool readUserMember(base::json::Reader& r, userPayload* u);

}  // namespace auth
