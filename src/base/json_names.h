// The names of JSON members, as the lenient reader of base/json.h matches them to fields. The
// release tool reads manifests by the same rule, so it links this code (see tools/CMakeLists.txt).
#pragma once

#include <string>
#include <string_view>

namespace base::json {

// Whether a member named member is read for the field key: the same name, or one equal to it
// ignoring letter case (Unicode simple folding).
bool KeyMatches(std::string_view member, std::string_view key);

// Two members of one object, at any depth of the document text, that KeyMatches reads as the same
// field, quoted ("\"Serial\" and \"serial\"", the later second); empty when there are none or text
// is not JSON. A document that must not depend on which of two members the reader takes (a
// release manifest) is refused when this is not empty.
std::string CaseTwinMembers(std::string_view text);

}  // namespace base::json
