/*
 * Runs FindJSONStringField over log-style JSON lines and checks both the kind it reports and the
 * text it returns. A table covers escapes, nesting, duplicate keys and malformed input. Separate
 * tests pin where the returned text lives and that nesting depth costs no stack. The value can
 * point into the line or into the caller's scratch string, so both have to outlive the result.
 */
#include "x/jsonfield.h"

#include <gtest/gtest.h>

#include <string>

namespace pivra::x {
namespace {

// One line to search and the result expected for a key. The value is the unescaped text for
// kString and empty for the other kinds.
struct Case {
  std::string line;
  std::string key;
  JSONField::Kind kind;
  std::string value;
};

TEST(FindJSONStringField, Table) {
  // A result depends on how far the search has to read: a match ends it, so a broken tail after
  // "k" still gives kString, while a key not yet found makes the same kind of damage kInvalid. For
  // the surrogate pair, 0x10000 + (0xD83D - 0xD800) * 0x400 + (0xDE00 - 0xDC00) = 0x1F600, which
  // is F0 9F 98 80 in UTF-8.
  const Case cases[] = {
      // Plain values, with the newline the logger ends lines with.
      {R"({"level":"warn","message":"hi"})"
       "\n",
       "level", JSONField::kString, "warn"},
      {R"({"level":"warn","message":"hi"})", "message", JSONField::kString, "hi"},
      {R"(  { "a" : 1 , "b" :  "x y" }  )", "b", JSONField::kString, "x y"},
      {R"({"a":""})", "a", JSONField::kString, ""},
      // Escapes in the value.
      {R"({"m":"say \"hi\"\\ \/ \b\f\n\r\t"})", "m", JSONField::kString, "say \"hi\"\\ / \b\f\n\r\t"},
      {R"({"m":"\u0041\u00e9\u20ac"})", "m", JSONField::kString, "A\xC3\xA9\xE2\x82\xAC"},
      {R"({"m":"\ud83d\ude00!"})", "m", JSONField::kString, "\xF0\x9F\x98\x80!"},
      {R"({"m":"\ud83dx"})", "m", JSONField::kString, "\xEF\xBF\xBDx"},          // lone high surrogate
      {R"({"m":"\ude00"})", "m", JSONField::kString, "\xEF\xBF\xBD"},            // lone low surrogate
      {R"({"m":"\ud83d\u0041"})", "m", JSONField::kString, "\xEF\xBF\xBD" "A"},  // high then not low
      {R"({"m":"\u0000"})", "m", JSONField::kString, std::string(1, '\0')},
      // Keys are matched after unescaping; the first of duplicates wins.
      {R"({"\u006cevel":"info"})", "level", JSONField::kString, "info"},
      {R"({"k":"first","k":"second"})", "k", JSONField::kString, "first"},
      // Only top-level keys count; nested values are skipped whole.
      {R"({"o":{"k":"nested","a":["}",{"k":"x"}]},"k":"top"})", "k", JSONField::kString, "top"},
      {R"({"s":"a \"k\": \"fake\"","k":"real"})", "k", JSONField::kString, "real"},
      {R"({"o":{"k":"nested"}})", "k", JSONField::kMissing, ""},
      {R"({"a":[1,[2,[3]],{"b":[]}],"n":-1.5e3,"t":true,"z":null,"k":"v"})", "k", JSONField::kString, "v"},
      // Not strings.
      {R"({"time":1700000000000})", "time", JSONField::kNotString, ""},
      {R"({"k":null})", "k", JSONField::kNotString, ""},
      {R"({"k":false})", "k", JSONField::kNotString, ""},
      {R"({"k":["a"]})", "k", JSONField::kNotString, ""},
      {R"({"k":{"a":"b"}})", "k", JSONField::kNotString, ""},
      // Missing.
      {R"({})", "k", JSONField::kMissing, ""},
      {R"({"a":"k"})", "k", JSONField::kMissing, ""},
      {R"({"kk":"v","K":"v"})", "k", JSONField::kMissing, ""},
      // Not a JSON object, as far as it is read.
      {"", "k", JSONField::kInvalid, ""},
      {"plain text", "k", JSONField::kInvalid, ""},
      {R"(["k","v"])", "k", JSONField::kInvalid, ""},
      {R"("k")", "k", JSONField::kInvalid, ""},
      {R"({"a":"unterminated)", "k", JSONField::kInvalid, ""},
      {R"({"a":"x" "k":"v"})", "k", JSONField::kInvalid, ""},
      {R"({"a" "x","k":"v"})", "k", JSONField::kInvalid, ""},
      {R"({"a":,"k":"v"})", "k", JSONField::kInvalid, ""},
      {R"({"a":[1,2,"k":"v"})", "k", JSONField::kInvalid, ""},
      {R"({"a":"x",)", "k", JSONField::kInvalid, ""},
      {R"({"k":"bad \x escape"})", "k", JSONField::kInvalid, ""},
      {R"({"k":"short \u12"})", "k", JSONField::kInvalid, ""},
      {R"({"a":"bad \q","k":"v"})", "k", JSONField::kInvalid, ""},
      {"{\"k\":\"raw\ttab\"}", "k", JSONField::kInvalid, ""},
      {R"({"k":})", "k", JSONField::kInvalid, ""},
      // Checked only as far as it is read.
      {R"({"k":"v", broken)", "k", JSONField::kString, "v"},
  };
  for (const Case& c : cases) {
    std::string scratch;
    JSONField f = FindJSONStringField(c.line, c.key, scratch);
    EXPECT_EQ(f.kind, c.kind) << c.line;
    // Compared for failures too, so text decoded before a bad escape, such as "bad " ahead of \x,
    // must not leak out with kInvalid.
    EXPECT_EQ(f.value, c.value) << c.line;
  }
}

TEST(FindJSONStringField, ValueViewsIntoTheLineUnlessItHasEscapes) {
  // In the raw string, \n is a backslash and an n, so "b" needs unescaping and "a" does not.
  std::string line = R"({"a":"plain","b":"esc\naped"})";
  std::string scratch;
  JSONField a = FindJSONStringField(line, "a", scratch);
  ASSERT_EQ(a.kind, JSONField::kString);
  // The six characters {"a":" come before the p of plain. Comparing pointers rather than text is
  // what catches a copy.
  EXPECT_EQ(a.value.data(), line.data() + 6);
  JSONField b = FindJSONStringField(line, "b", scratch);
  ASSERT_EQ(b.kind, JSONField::kString);
  EXPECT_EQ(b.value.data(), scratch.data());
  EXPECT_EQ(b.value, "esc\naped");
}

TEST(FindJSONStringField, DeepNestingIsSkippedWithoutRecursion) {
  // The key sits behind a million nested arrays, so they must be skipped to reach it; a stack
  // frame per level could overflow the stack.
  std::string line = "{\"a\":" + std::string(1000000, '[') + std::string(1000000, ']') + ",\"k\":\"v\"}";
  std::string scratch;
  JSONField f = FindJSONStringField(line, "k", scratch);
  EXPECT_EQ(f.kind, JSONField::kString);
  EXPECT_EQ(f.value, "v");
}

}  // namespace
}  // namespace pivra::x
