// The request-body JSON reader: strict syntax, string decoding, positions, and the mapping
// onto the request records.
#include "server/json_body.hpp"

#include <gmock/gmock.h>

namespace {

using server::json_body::Kind;
using ::testing::HasSubstr;

// One input and the exact fault text the reader must give for it. Columns count bytes from 1, and
// a fault at the end of input names the last byte read, so `tru` gives column 3 and an empty body
// column 0.
struct SyntaxCase {
  std::string text;
  std::string fault;  // empty: well-formed
};

// A fault is placed at the byte that rules the input out. 0xFF cannot begin a character, so it
// fails at its own column 2, while 0xC3 can, so that fault falls on the 0x28 after it, at column
// 3. A lone surrogate is known only once its last hex digit is read, hence column 7.
TEST(JsonBody, StrictSyntax) {
  const std::vector<SyntaxCase> cases = {
      {R"({"a":[1,-0.5e+3,0,true,false,null,{"b":[]}],"c":"\u00e9\ud83d\ude00"})", ""},
      {" \t\r\n{}\n ", ""},
      {"[]", ""},
      {"\"\"", ""},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul1", "expected ident at line 1 column 4"},
      {"NaN", "expected value at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud83d\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ude00\"", "invalid unicode code point at line 1 column 7"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xE0\x80\xAF\"", "invalid unicode code point at line 1 column 3"},  // overlong
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 3"},  // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 3"},  // past U+10FFFF
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"{}\n{}", "trailing characters at line 2 column 1"},
      {std::string(129, '['), "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = server::json_body::parse(c.text);
    if (c.fault.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // parse that succeeded.
      EXPECT_TRUE(parsed.has_value()) << parsed.error().description;
    } else {
      // Stops the test before error() would be read from a result that holds a value.
      ASSERT_FALSE(parsed.has_value());
      // The flag must be set for each refused input here, bad UTF-8 and the nesting limit
      // included, not just for misplaced punctuation.
      EXPECT_TRUE(parsed.error().syntax);
      EXPECT_EQ(parsed.error().description, c.fault);
    }
  }
  // The nesting limit is inclusive: 128 open arrays parse, while the 129 brackets in the table
  // fail at the last one.
  EXPECT_TRUE(server::json_body::parse(std::string(128, '[') + std::string(128, ']')).has_value());
}

TEST(JsonBody, DecodesTopLevelStrings) {
  // Long plain runs, escapes and multi-byte characters at every alignment.
  std::string expected, text = "{\"k\\n\":\"";
  // Each round puts i plain letters before the escapes, so the special bytes begin after runs of 0
  // to 39 letters. The JSON text and the string it must decode to grow side by side and have to
  // change together.
  for (int i = 0; i < 40; ++i) {
    expected += std::string(i, 'A') + "\"\\/\b\f\n\r\t" + "é€😀";
    text +=
        std::string(i, 'A') + "\\\"\\\\\\/\\b\\f\\n\\r\\t" + "\\u00e9\xE2\x82\xAC\\ud83d\\ude00";
  }
  text += "\"}";
  auto parsed = server::json_body::parse(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().description;
  ASSERT_EQ(parsed->members.size(), 1u);
  // Escapes are decoded in keys as well: the backslash and `n` in the text become one newline.
  EXPECT_EQ(parsed->members[0].key, "k\n");
  EXPECT_EQ(parsed->members[0].value.kind, Kind::string);
  EXPECT_EQ(parsed->members[0].value.text, expected);
}

// Objects are matched by key, so the order of members is free and the unknown `extra` is skipped,
// nested values and all. Arrays are matched by position.
TEST(JsonBody, RecordsFromObjectsAndArrays) {
  auto print = server::parse_print_request(
      R"({"data":"QQ==","extra":[1,{"x":null}],"format":"pdf","profile_id":"é"})");
  ASSERT_TRUE(print.has_value()) << print.error().detail;
  EXPECT_EQ(print->profile_id, "é");
  EXPECT_EQ(print->format, "pdf");
  EXPECT_EQ(print->data, "QQ==");

  // An empty app_name is a valid value, and a lang left out reads the same as a lang of null.
  auto pair = server::parse_pair_request(R"({"app_name":""})");
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->app_name, "");
  EXPECT_EQ(pair->lang, std::nullopt);
  pair = server::parse_pair_request(R"({"app_name":"Shop","lang":null})");
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->lang, std::nullopt);
  pair = server::parse_pair_request(R"(["Shop","pl"])");
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->lang, "pl");
  pair = server::parse_pair_request(R"(["Shop",null])");
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->lang, std::nullopt);

  // `["Shop"]` is refused although lang may be null, because an array must have exactly two
  // elements. A null app_name, a repeated key and an object without app_name are refused too.
  for (const char* refused :
       {R"({"app_name":"a","lang":5})", R"(["Shop"])", R"(["Shop",null,1])", R"([null,"pl"])",
        R"({"app_name":"a","app_name":"b"})", "null", "{}"}) {
    SCOPED_TRACE(refused);
    auto answer = server::parse_pair_request(refused);
    ASSERT_FALSE(answer.has_value());
    const server::Response refusal = server::fault_answer(answer.error());
    EXPECT_EQ(refusal.status, 422u);
    // Only the column is left open: these bodies have no newline, so the line is 1 in each of
    // them.
    EXPECT_THAT(refusal.body_text(), HasSubstr(" at line 1 column "));
  }
}

// client_ref is an addition: taken from an object, checked like the other fields; an array body
// keeps its three elements.
TEST(JsonBody, PrintRequestClientRef) {
  // A null refusal marks an accepted body. An empty client_ref then means that the parsed request
  // must hold none.
  struct Case {
    std::string body;
    std::optional<std::string> client_ref;  // when accepted
    const char* refusal;                    // else the 422 body
  };
  // The longest value accepted. The table adds one more `r` to it to get the 257 bytes that the
  // refusal names, so that text changes with the limit.
  const std::string longest(server::kClientRefLimit, 'r');
  const Case cases[] = {
      {R"({"profile_id":"p","format":"zpl","data":"QQ=="})", std::nullopt, nullptr},
      {R"({"profile_id":"p","format":"zpl","data":"QQ==","client_ref":"order-17"})", "order-17",
       nullptr},
      {R"({"client_ref":null,"profile_id":"p","format":"zpl","data":"QQ=="})", std::nullopt,
       nullptr},
      {R"({"profile_id":"p","format":"zpl","data":"QQ==","client_ref":")" + longest + "\"}",
       longest, nullptr},
      {R"(["p","zpl","QQ=="])", std::nullopt, nullptr},
      {R"({"profile_id":"p","format":"zpl","data":"QQ==","client_ref":17})", std::nullopt,
       "Failed to deserialize the JSON body into the target type: client_ref: invalid type: "
       "integer `17`, expected a string at line 1 column 62"},
      {R"({"profile_id":"p","format":"zpl","data":"QQ==","client_ref":")" + longest + "r\"}",
       std::nullopt,
       "Failed to deserialize the JSON body into the target type: client_ref: longer than 256 "
       "bytes (257 bytes)"},
      {R"(["p","zpl","QQ==","order-17"])", std::nullopt,
       "Failed to deserialize the JSON body into the target type: invalid length 4, expected "
       "struct PrintRequest with 3 elements at line 1 column 29"},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters so that the bodies with a 256-byte value do not flood a failure report.
    SCOPED_TRACE(c.body.substr(0, 80));
    auto parsed = server::parse_print_request(c.body);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().detail;
      EXPECT_EQ(parsed->client_ref, c.client_ref);
      EXPECT_EQ(parsed->data, "QQ==");
    } else {
      ASSERT_FALSE(parsed.has_value());
      const server::Response refusal = server::fault_answer(parsed.error());
      EXPECT_EQ(refusal.status, 422u);
      // The whole body is compared, position included. Column 62 is the last digit of `17`, and
      // column 29 is the bracket that closes the array of four. The refusal for length carries no
      // position.
      EXPECT_EQ(refusal.body_text(), c.refusal);
    }
  }
}

// Letter case, blanks around the type and parameters after `;` do not count. The subtype must be
// `json` itself or end in `+json` with a name before the plus, so `application/+json` and
// `application/x-json` are both refused.
TEST(JsonBody, ContentTypes) {
  for (std::string_view yes :
       {"application/json", "application/json;charset=utf-8", " application/json ; x=y",
        "application/problem+json", "Application/Ld+JSON"}) {
    EXPECT_TRUE(server::is_json_content_type(yes)) << yes;
  }
  for (std::string_view no : {"", "json", "text/json", "application/jsonx", "application/+json",
                              "application/x-json", "multipart/form-data", "application"}) {
    EXPECT_FALSE(server::is_json_content_type(no)) << no;
  }
}

}  // namespace
