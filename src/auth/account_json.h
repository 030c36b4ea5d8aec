// Reading pieces of the account answers, shared by the password and WeChat sign-ins.
#pragma once

#include <optional>
#include <string_view>

#include "auth/account.h"
#include "base/json.h"

namespace auth {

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
