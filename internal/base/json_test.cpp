/*
 * Pins down the JSON helpers through their public functions: depth limits, pruning, field errors,
 * one-at-a-time array reading, key order and output escapes. Messages worded by the helpers are
 * compared with literal text. Where the parser library words the rest, the tests check the "json:
 * " prefix alone, so they do not depend on the library's phrasing.
 */
#include "internal/base/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rodiravo::base {
namespace {

TEST(JSONTest, ParseBoundsDepthAndReportsErrors) {
  EXPECT_EQ(ParseJSON(R"({"a":[1,2,{"b":"[[["}]})")->at("a").size(), 3u);
  // One level past the default limit of 64; the balanced text of exactly 64 levels below must
  // still parse.
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  Result<nlohmann::json> r = ParseJSON(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "json: nesting deeper than 64");
  EXPECT_TRUE(ParseJSON(std::string(64, '[') + std::string(64, ']')).has_value());
  // The brackets are also never closed, so getting the nesting message shows that the depth scan
  // runs before the parser.
  EXPECT_TRUE(ParseJSON(std::string(200000, '[')).error().Text().starts_with("json: nesting"));
  // In order: empty text, an unclosed object, a trailing comma, data after the document, invalid
  // UTF-8 and a cut-off literal.
  for (std::string_view bad : {"", "{", "[1,]", "{} x", "\"\xFF\"", "nul"}) {
    Result<nlohmann::json> b = ParseJSON(bad);
    ASSERT_FALSE(b.has_value()) << bad;
    EXPECT_TRUE(b.error().Text().starts_with("json: ")) << b.error().Text();
  }
  // Ordered parsing keeps the text's key order.
  EXPECT_EQ(DumpOrdered(ParseOrderedJSON(R"({"z":1,"a":2})").value()), R"({"z":1,"a":2})");
  EXPECT_EQ(DumpOrdered(ParseJSON(R"({"z":1,"a":2})").value()), R"({"a":2,"z":1})");
}

TEST(JSONTest, PrunedParseDropsWhatNestsTooDeep) {
  // An unknown key nesting far below the kept depth is left out; the rest stays.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  auto r = ParseJSONPruned(R"({"a":{"b":[1,{"c":2}]},"x":)" + deep + R"(,"z":[3]})", 4);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The top object starts at depth 0, so under "x" the arrays at depths 1, 2 and 3 are kept and
  // the one at 4 is dropped, leaving three pairs of brackets. The object holding "c" starts at
  // depth 3 and just fits.
  EXPECT_EQ(r->dump(), R"({"a":{"b":[1,{"c":2}]},"x":[[[]]],"z":[3]})");
  EXPECT_EQ(ParseJSONPruned(R"([[1,[2]],3])", 1)->dump(), "[3]");
  // Syntax errors still fail, however deep they are.
  for (const std::string& bad : {std::string(200000, '['), std::string("{\"a\":[[[1]]}"), std::string("[1] x")}) {
    auto b = ParseJSONPruned(bad, 4);
    ASSERT_FALSE(b.has_value()) << bad.substr(0, 20);
    EXPECT_TRUE(b.error().Text().starts_with("json: ")) << b.error().Text();
  }
}

TEST(JSONTest, GettersNameTheField) {
  const nlohmann::json j = ParseJSON(R"({"s":"x","n":-3,"u":7,"f":1.5,"b":true,"o":{},"a":[],"nil":null})").value();
  EXPECT_EQ(GetString(j, "s").value(), "x");
  EXPECT_EQ(GetInt(j, "n").value(), -3);
  EXPECT_EQ(GetUint(j, "u").value(), 7u);
  EXPECT_EQ(GetNumber(j, "f").value(), 1.5);
  EXPECT_TRUE(GetBool(j, "b").value());
  EXPECT_TRUE(GetObject(j, "o").has_value());
  EXPECT_TRUE(GetArray(j, "a").has_value());
  EXPECT_EQ(GetStringOr(j, "nil", "dflt").value(), "dflt");
  EXPECT_EQ(GetIntOr(j, "missing", 9).value(), 9);

  EXPECT_EQ(GetString(j, "missing").error().Text(), R"(field "missing": missing)");
  EXPECT_EQ(GetString(j, "n").error().Text(), R"(field "n": want string, got number)");
  EXPECT_EQ(GetInt(j, "f").error().Text(), R"(field "f": want integer, got fraction)");
  // -3 has the right type for an integer getter, so the complaint is about range and not type.
  EXPECT_EQ(GetUint(j, "n").error().Text(), R"(field "n": integer out of range)");
  EXPECT_EQ(GetBool(j, "s").error().Text(), R"(field "s": want bool, got string)");
  // A fallback does not hide a value of the wrong type.
  EXPECT_EQ(GetBoolOr(j, "s", false).error().Text(), R"(field "s": want bool, got string)");
  // An array has no fields, so the lookup reports a missing field and not a wrong type for the
  // container.
  EXPECT_EQ(GetString(nlohmann::json::array(), "s").error().Text(), R"(field "s": missing)");
}

// The elements of the one array come one at a time, in order, whatever
// else the document holds; each element's own error ends the read.
TEST(JSONTest, ArrayElementsOneAtATime) {
  std::vector<std::string> seen;
  auto collect = [&](size_t i, const nlohmann::json& e) {
    // Records before deciding, so the element that causes the failure also shows up in seen.
    seen.push_back(std::to_string(i) + "=" + e.dump());
    return e == "stop" ? Error::New("stopped") : Error();
  };
  // An Error that tests false means success. Neither the 9 under "x" nor the 8 in the nested
  // "list" may reach collect.
  EXPECT_FALSE(ForEachJSONArrayElement(R"({"x":[9],"list":[1,{"a":[2]},[3],null],"y":{"list":[8]}})", "list", 8, collect));
  EXPECT_EQ(seen, (std::vector<std::string>{"0=1", "1={\"a\":[2]}", "2=[3]", "3=null"}));
  seen.clear();
  EXPECT_EQ(ForEachJSONArrayElement(R"({"list":[1,"stop",3]})", "list", 8, collect).Text(), "stopped");
  // The elements 1 and "stop" were delivered; the 3 after them was not.
  EXPECT_EQ(seen.size(), 2u);
  const struct {
    const char* doc;
    const char* err;
  } bad[] = {
      {R"({"list":7})", "field \"list\": want array, got number"},
      {R"({"list":{"a":1}})", "field \"list\": want array, got object"},
      {R"([{"list":[]}])", "json: want object at the top"},
      {R"({"list":[1,)", "json: "},
      {"[[[[[[[[[[", "json: nesting deeper than 8"},
  };
  // Prefix matching lets one loop serve both the complete messages and the entry whose ending
  // comes from the library.
  for (const auto& c : bad) {
    EXPECT_TRUE(ForEachJSONArrayElement(c.doc, "list", 8, collect).Text().starts_with(c.err)) << c.doc;
  }
  EXPECT_FALSE(ForEachJSONArrayElement(R"({"other":[]})", "list", 8, collect));
  // The optional getters: absent and null give nothing, another type an error.
  const auto j = nlohmann::json::parse(R"({"o":{},"a":[],"n":null,"s":"x","u":3})");
  // The star unwraps the Result, so these lines compare the stored pointer; a null one is still a
  // success.
  EXPECT_NE(*FindObjectOr(j, "o"), nullptr);
  EXPECT_EQ(*FindObjectOr(j, "n"), nullptr);
  EXPECT_EQ(*FindArrayOr(j, "missing"), nullptr);
  EXPECT_EQ(FindArrayOr(j, "s").error().Text(), "field \"s\": want array, got string");
  EXPECT_EQ(*GetUintOr(j, "u", 9), 3u);
  EXPECT_EQ(GetUintOr(j, "a", 9).error().Text(), "field \"a\": want integer, got array");
}

TEST(JSONTest, DumpReplacesInvalidUTF8) {
  nlohmann::json j = {{"k", std::string("a\xFF")}};
  // The byte FF cannot occur in UTF-8; it comes out as EF BF BD, the encoding of U+FFFD.
  EXPECT_EQ(DumpOrdered(j), "{\"k\":\"a\xEF\xBF\xBD\"}");
}

TEST(JSONTest, OutputFormEscapesLikeGo) {
  nlohmann::ordered_json j;
  // "b" goes in before "a", so the expected text also shows that keys are not sorted.
  j["b"] = "<a href=\"x\">&\u2028";
  j["a"] = nlohmann::ordered_json::array();
  j["n"] = {{"k", 1}};
  EXPECT_EQ(JSONOutputForm(j),
            "{\n  \"b\": \"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u2028\",\n  \"a\": [],\n"
            "  \"n\": {\n    \"k\": 1\n  }\n}\n");
  // An empty array stays on one line despite the indentation.
  EXPECT_EQ(JSONOutputForm(nlohmann::ordered_json::array()), "[]\n");
}

}  // namespace
}  // namespace rodiravo::base
