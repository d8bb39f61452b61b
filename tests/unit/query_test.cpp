// Reading the "path" of a request's query as an HTML form query.
#include "api/query.h"

#include <gtest/gtest.h>

namespace vellumark {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(QueryValue, FormDecoding) {
  struct Case {
    std::string query, expected;
  } cases[] = {
      {"", ""},
      {"path=/tmp/x", "/tmp/x"},
      {"path=", ""},                        // an empty value counts as absent
      {"path", ""},                         // so does a pair without "="
      {"path=&path=/b", "/b"},              // a later non-empty pair wins
      {"path=/a&path=/b", "/a"},            // else the first
      {"&&x=1&&path=/a&", "/a"},
      {"other=/x", ""},
      {"path=a=b", "a=b"},                  // split at the first "="
      {"path=a+b%2Bc", "a b+c"},            // "+" is a blank, %2B a plus
      {"path=+", " "},
      {"p%61th=/x", "/x"},                  // names are decoded too
      {"path=%26%3D%23", "&=#"},
      {"path=%c3%a9%C3%A9", "\xC3\xA9\xC3\xA9"},
      {"path=%", "%"},                      // a lone "%" stays
      {"path=100%", "100%"},
      {"path=%zz", "%zz"},
      {"path=%4", "%4"},
      {"path=%4g%41", "%4gA"},
      {"path=%FF%FE", kFFFD + kFFFD},      // two stray bytes: two U+FFFD
      {"path=%E2%82x", kFFFD + "x"},       // a cut three-byte sequence: one
      {"path=%E2%82", kFFFD},
      {"path=\xC3\xA9", "\xC3\xA9"},       // bytes sent unescaped are UTF-8 too
  };
  for (const Case& c : cases) EXPECT_EQ(query_value(c.query, "path"), c.expected) << c.query;
}

}  // namespace
}  // namespace vellumark
