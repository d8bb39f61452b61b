#include "common/json.h"

#include <gtest/gtest.h>

#include <string>

namespace vellumark {
namespace {

std::string written(const Json& value) { return to_json_text(value); }

TEST(JsonWriting, SeparatorsAndOrder) {
  Json value(JsonObject{{"b", Json(1)}, {"a", Json(JsonArray{Json(true), Json(), Json("x")})},
                        {"e", Json(JsonObject{})}, {"f", Json(JsonArray{})}});
  EXPECT_EQ(written(value), R"({"b": 1, "a": [true, null, "x"], "e": {}, "f": []})");
}

// Written a piece at a time, the text is the one the same tree gives: the
// separators of nested containers, a tree written inside, empty containers.
TEST(JsonWriting, PieceByPieceAsTheTree) {
  std::string out;
  JsonWriter w{out};
  json_begin_object(w);
  json_name(w, "rows");
  json_begin_array(w);
  for (int i = 0; i < 2; ++i) {
    json_begin_object(w);
    json_name(w, "key");
    // The second row's key holds a quote, so json_text must escape it.
    json_text(w, i ? "b\"" : "a");
    json_name(w, "by");
    json_value(w, Json(JsonArray{Json(1.5), Json(JsonObject{{"x", Json()}})}));
    json_end_object(w);
  }
  json_begin_array(w);
  json_end_array(w);
  json_end_array(w);
  json_name(w, "none");
  json_begin_object(w);
  json_end_object(w);
  json_end_object(w);
  const char* expected = R"({"rows": [{"key": "a", "by": [1.5, {"x": null}]}, {"key": "b\"", "by": [1.5, {"x": null}]}, []], "none": {}})";
  EXPECT_EQ(out, expected);
  // Reading the output back and writing it again gives the same text, so the pieces formed valid
  // JSON.
  EXPECT_EQ(written(*parse_json(out)), expected);
}

TEST(JsonWriting, StringEscapes) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
      {"a/b", R"("a/b")"},
      {"\xC3\xA9", R"("\u00e9")"},                // é
      {"\xE2\x86\x92", R"("\u2192")"},            // →
      {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},  // an emoji: a surrogate pair
      {std::string("\0", 1), R"("\u0000")"},
  };
  for (const Case& c : cases) EXPECT_EQ(written(Json(c.text)), c.expected) << c.expected;
}

TEST(JsonWriting, Doubles) {
  // Traced: integral values keep a trailing .0; fixed notation runs from 0.0001 to just below 1e16
  // (9999999999999998.0 stays fixed, 1e16 does not); beyond that the exponent has a sign and at
  // least two digits, as in 1e-05.
  struct Case {
    double value;
    const char* expected;
  } cases[] = {
      {1712345678.0, "1712345678.0"},
      {1712345678.25, "1712345678.25"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e-5, "1e-05"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const Case& c : cases) EXPECT_EQ(written(Json(c.value)), c.expected);
}

// 1e2 is read as a double, so it comes back as 100.0, while 100 stays an integer.
TEST(JsonReading, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"100", "100"}, {"1e2", "100.0"}, {"100.0", "100.0"}, {"-7", "-7"}, {"0.5", "0.5"},
  };
  for (const Case& c : cases) {
    std::optional<Json> value = parse_json(c.text);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(written(*value), c.expected);
  }
}

TEST(JsonReading, RoundTripKeepsMemberOrder) {
  const char* text = R"({"z": 1, "a": {"y": [1, 2.5, "\u00e9"], "b": null}, "m": false})";
  std::optional<Json> value = parse_json(text);
  ASSERT_TRUE(value);
  EXPECT_EQ(written(*value), text);
}

TEST(JsonReading, InvalidTextGivesNoValue) {
  for (const char* text : {"", "{", "[1,]", "{\"a\":1} x", "nul", "\"\xff\""}) {
    EXPECT_FALSE(parse_json(text)) << text;
  }
}

TEST(JsonReading, LoneSurrogatesAndWideIntegersAreRead) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {R"(["\ud83d"])", R"(["\ufffd"])"},
      {R"(["\ude00x"])", R"(["\ufffdx"])"},
      {R"(["\ud83d\u0041"])", R"(["\ufffdA"])"},
      {R"(["\ud83d\ude00", "\\ud83d"])", R"(["\ud83d\ude00", "\\ud83d"])"},
      {R"({"n": 123456789012345678901234})", R"({"n": 1.2345678901234569e+23})"},
      {R"([-9223372036854775809, 9223372036854775807])", R"([-9.223372036854776e+18, 9223372036854775807])"},
      {R"({"a\ud800": "12345678901234567890123"})", R"({"a\ufffd": "12345678901234567890123"})"},
      // Beyond any double: kept as text, with the rest of the value.
      {R"({"a": 1e400, "b": -2.5E+999, "c": 1e-400, "d": "x"})", R"({"a": "1e400", "b": "-2.5E+999", "c": 0.0, "d": "x"})"},
      {("[1" + std::string(400, '0') + "]").c_str(), ("[\"1" + std::string(400, '0') + "\"]").c_str()},
  };
  for (const Case& c : cases) {
    std::optional<Json> value = parse_json(c.text);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(written(*value), c.expected);
  }
  // Relaxing never makes invalid text valid.
  for (const char* text : {R"(["\ud83d)", R"([0123456789012345678901])", R"(["\ud83d", ])", "[1e999", "[01e999]",
                           "[1e999.5]", "[-]"}) {
    EXPECT_FALSE(parse_json(text)) << text;
  }
  // A whole surrogate pair, the largest unsigned 64-bit integer and an in-range double need no
  // rewriting, so no relaxed text is given.
  EXPECT_FALSE(relaxed_json_text(R"({"a": ["\ud83d\ude00", 18446744073709551615, 1.5e300]})"));
}

TEST(JsonValues, NonEmpty) {
  // Null, false, zero of either kind, the empty string and empty containers are all empty; -1 is
  // not.
  EXPECT_FALSE(Json().non_empty());
  EXPECT_FALSE(Json(false).non_empty());
  EXPECT_FALSE(Json(0).non_empty());
  EXPECT_FALSE(Json(0.0).non_empty());
  EXPECT_FALSE(Json("").non_empty());
  EXPECT_FALSE(Json(JsonArray{}).non_empty());
  EXPECT_FALSE(Json(JsonObject{}).non_empty());
  EXPECT_TRUE(Json(true).non_empty());
  EXPECT_TRUE(Json(-1).non_empty());
  EXPECT_TRUE(Json("x").non_empty());
}

TEST(JsonValues, SetReplacesInPlace) {
  Json value(JsonObject{{"a", Json(1)}, {"b", Json(2)}});
  // An existing key is replaced where it stands, and a new key goes to the end.
  value.set("a", Json(3));
  value.set("c", Json(4));
  EXPECT_EQ(written(value), R"({"a": 3, "b": 2, "c": 4})");
}

}  // namespace
}  // namespace vellumark
