// RFC 3339 date-times: the account's timestamps and the seen-key file.
#pragma once

#include <string>
#include <string_view>

#include "core/clock.h"

namespace pelvu {

// RFC 3339 with up to nine fraction digits, trailing zeros dropped.
std::string formatRFC3339UTC(SysTime t);    // zone "Z"
std::string formatRFC3339Local(SysTime t);  // the local offset ("Z" when zero)
// Parses an RFC 3339 date-time with any offset; false when it is not one.
bool parseRFC3339(std::string_view text, SysTime& out);

}  // namespace pelvu
