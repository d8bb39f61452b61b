// The query of a request target, read as an HTML form query
// (application/x-www-form-urlencoded).
#pragma once

#include <string>
#include <string_view>

namespace vellumark {

// The decoded value of the first pair called `name` whose value is not
// empty; the empty text when there is none. The query is split at "&";
// pairs without "=" and pairs with an empty value are skipped; in names and
// values "+" is a blank and percent escapes are UTF-8 bytes, each invalid
// sequence becoming U+FFFD. A "%" without two hexadecimal digits after it
// stays as it is.
std::string query_value(std::string_view query, std::string_view name);

}  // namespace vellumark
