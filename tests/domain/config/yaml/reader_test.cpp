// The document reader: tree shape, empty and non-mapping texts, documents,
// anchors, merge keys, tags and the error texts.
#include "domain/config/yaml/reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace pivra::config {
namespace {

// A value written out with its kinds visible: texts quoted, numbers bare.
std::string Render(const YAMLValue& v) {
  // The kind shows in the form: the text "1", the integer 1, the unsigned 1u and a float ending in
  // f all render differently, so an expected string pins down the kind as well as the value.
  switch (v.kind()) {
    case YAMLValue::Kind::Null: return "null";
    case YAMLValue::Kind::String: return "\"" + v.Str() + "\"";
    case YAMLValue::Kind::Int: return std::to_string(v.IntValue());
    case YAMLValue::Kind::Uint: return std::to_string(v.UintValue()) + "u";
    case YAMLValue::Kind::Float: return fmt::format("{}f", v.FloatValue());
    case YAMLValue::Kind::Bool: return v.BoolValue() ? "true" : "false";
    case YAMLValue::Kind::List: {
      std::string out = "[";
      // The opening bracket makes the length 1, so the separator goes in front of every element
      // but the first.
      for (const YAMLValue& e : v.Elements()) out += (out.size() > 1 ? ", " : "") + Render(e);
      return out + "]";
    }
    case YAMLValue::Kind::Map: {
      std::string out = "{";
      for (const MappingItem& it : v.Items()) {
        // Items come out in stored order with repeated keys kept, so the tests can check both. A
        // key is rendered like any value, which sets 1 apart from "1".
        out += (out.size() > 1 ? ", " : "") + Render(it.key) + ": " + Render(it.value);
      }
      return out + "}";
    }
  }
  // Reached only by a kind outside the cases above, each of which returns.
  return "?";
}

// Folds value and error into one string, so a table needs a single expected text. A document
// holding text cannot be mistaken for an error, because Render puts it in quotes.
std::string Read(std::string_view text) {
  auto [v, err] = ParseYAML(text);
  if (err) return "error: " + err.Message();
  return Render(v);
}

// The same through ParseYAMLMapping, which accepts only a mapping or an empty document at the top
// level.
std::string ReadMapping(std::string_view text) {
  auto [v, err] = ParseYAMLMapping(text);
  if (err) return "error: " + err.Message();
  return Render(v);
}

// The expected side is either the output of Render or "error: " followed by the message. As the
// text is a char pointer, it ends at the first NUL.
struct Case {
  const char* text;
  const char* want;
};

TEST(YAMLReaderTest, KeepsDocumentOrderRepeatedAndNonTextKeys) {
  // One text with every kind of key. The bare yes and ~ become a boolean and null, "b" occurs
  // twice, and the leading zero makes 0660 octal: 6*64 + 6*8 = 432.
  const char* text = R"(b: 1
a: [x, "y", 2]
b: again
1: int key
yes: bool key
~: null key
? [k1, k2]
: list key
nested:
  deeper: {z: 0660, e: }
  list:
    - - inner
    - {}
)";
  EXPECT_EQ(Read(text),
            R"({"b": 1, "a": ["x", "y", 2], "b": "again", 1: "int key", true: "bool key", null: "null key", )"
            R"(["k1", "k2"]: "list key", "nested": {"deeper": {"z": 432, "e": null}, "list": [["inner"], {}]}})");
}

TEST(YAMLReaderTest, EmptyAndNonMappingTexts) {
  // The two readers differ on null. A text with no document gives an empty mapping from both,
  // while "---" or "~" holds a null node, which ParseYAML returns as null and ParseYAMLMapping
  // turns into an empty mapping.
  struct {
    const char* text;
    const char* any;      // ParseYAML
    const char* mapping;  // ParseYAMLMapping
  } cases[] = {
      {"", "{}", "{}"},
      {"# only a comment\n\n   \n", "{}", "{}"},
      {"~\n", "null", "{}"},
      {"---\n", "null", "{}"},
      {"--- # nothing\n...\n", "null", "{}"},
      {"---\na: 1\n...\n", R"({"a": 1})", R"({"a": 1})"},
      {"- a\n- b\n", R"(["a", "b"])", "error: yaml: line 1, column 1: the top level must be a mapping, not a list"},
      {"\n\n  just text\n", R"("just text")",
       "error: yaml: line 3, column 3: the top level must be a mapping, not text"},
      {"5", "5", "error: yaml: line 1, column 1: the top level must be a mapping, not an integer"},
      {"yes", "true", "error: yaml: line 1, column 1: the top level must be a mapping, not a boolean"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Read(c.text), c.any) << c.text;
    EXPECT_EQ(ReadMapping(c.text), c.mapping) << c.text;
  }
}

TEST(YAMLReaderTest, OneDocumentOnly) {
  // The error points at the "---" that opens the second document. In the second case that document
  // is empty and still counts, while the "..." before it merely ends the first.
  const Case cases[] = {
      {"a: 1\n---\nb: 2\n", "error: yaml: line 2, column 1: the text holds more than one document"},
      {"a: 1\n...\n---\n", "error: yaml: line 3, column 1: the text holds more than one document"},
      {"--- a\n--- b\n", "error: yaml: line 2, column 1: the text holds more than one document"},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.text), c.want) << c.text;
}

TEST(YAMLReaderTest, AnchorsAndAliases) {
  // An alias is looked up among the anchors already seen, so an unknown name fails at the alias.
  // In "a: &r [1, *r]" the name is known but its list is still open at column 11, and expanding it
  // would never end.
  const Case cases[] = {
      {"base: &b {x: 1}\nuse: *b\nlist: &l [1, 2]\nagain: *l\ns: &s text\nt: *s\n",
       R"({"base": {"x": 1}, "use": {"x": 1}, "list": [1, 2], "again": [1, 2], "s": "text", "t": "text"})"},
      // An alias names the latest definition before it.
      {"a: &x 1\nb: *x\nc: &x 2\nd: *x\n", R"({"a": 1, "b": 1, "c": 2, "d": 2})"},
      // An anchored key.
      {"&k key: 1\n*k : 2\n", R"({"key": 1, "key": 2})"},
      {"a: *nope\n", "error: yaml: line 1, column 4: unknown alias *nope"},
      {"a: &r [1, *r]\n", "error: yaml: line 1, column 11: alias *r refers to a node that contains it"},
      {"a: &r {k: *r}\n", "error: yaml: line 1, column 11: alias *r refers to a node that contains it"},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.text), c.want) << c.text;
}

TEST(YAMLReaderTest, AliasesShareTheirSubtree) {
  auto [v, err] = ParseYAML("a: &a {x: [1, 2]}\nb: *a\n");
  ASSERT_FALSE(err) << err.Message();
  // Compares addresses, not contents: a copy would also be equal, but only a shared subtree has
  // its items in the same place.
  EXPECT_EQ(&v.Items()[0].value.Items(), &v.Items()[1].value.Items());
}

// Merged items stand where the "<<" item stood; keys written in the mapping
// win wherever they stand; the first merged mapping with a key wins.
TEST(YAMLReaderTest, MergeKeys) {
  // In the third case *a gives x: 1, *c then adds only w: 5 because x is taken, and both land
  // between k and q. Errors are placed at the value: column 9 for the 5 in "m: {<<: 5}", and right
  // behind the colon when the value is left empty.
  const Case cases[] = {
      {"b: &b {p: 1, q: 2}\nm: {<<: *b, q: 3, z: 4}\n", R"({"b": {"p": 1, "q": 2}, "m": {"p": 1, "q": 3, "z": 4}})"},
      {"b: &b {p: 1, q: 2}\nm: {q: 3, <<: *b}\n", R"({"b": {"p": 1, "q": 2}, "m": {"q": 3, "p": 1}})"},
      {"a: &a {x: 1}\nc: &c {x: 2, w: 5}\nm: {k: 0, <<: [*a, *c], q: 3}\n",
       R"({"a": {"x": 1}, "c": {"x": 2, "w": 5}, "m": {"k": 0, "x": 1, "w": 5, "q": 3}})"},
      {"m: {<<: {p: 1}, q: 2}\n", R"({"m": {"p": 1, "q": 2}})"},
      {"m: {<<: {}}\n", R"({"m": {}})"},
      {"m: {<<: []}\n", R"({"m": {}})"},
      // Repeated keys of the mapping itself stay; a merge adds none.
      {"m: {a: 1, <<: {a: 9, b: 2}, a: 3}\n", R"({"m": {"a": 1, "b": 2, "a": 3}})"},
      {"m: {<<: [{a: 1, a: 2}, {a: 3, c: 4}]}\n", R"({"m": {"a": 1, "c": 4}})"},
      {"m: {<<: {a: 1}, b: 2, <<: {a: 5, c: 3}}\n", R"({"m": {"a": 1, "b": 2, "c": 3}})"},
      // Keys compare by kind: the integer 1 and the text "1" are different.
      {"m: {1: a, <<: {'1': b, 1: c}}\n", R"({"m": {1: "a", "1": "b"}})"},
      // A chain of merges.
      {"a: &a {x: 1}\nb: &b {<<: *a, q: 2}\nm: {<<: *b, z: 3}\n",
       R"({"a": {"x": 1}, "b": {"x": 1, "q": 2}, "m": {"x": 1, "q": 2, "z": 3}})"},
      // Only a plain "<<" key merges.
      {"m: {'<<': {p: 1}}\n", R"({"m": {"<<": {"p": 1}}})"},
      {"m: {!!str <<: {p: 1}}\n", R"({"m": {"<<": {"p": 1}}})"},
      {"a: <<\nb: [<<]\n", R"({"a": "<<", "b": ["<<"]})"},
      {"m: {<<: 5}\n",
       "error: yaml: line 1, column 9: the value of a << merge key must be a mapping or a list of mappings"},
      {"m: {<<: [{a: 1}, 2]}\n",
       "error: yaml: line 1, column 9: the value of a << merge key must be a mapping or a list of mappings"},
      {"m:\n  <<:\n  a: 1\n",
       "error: yaml: line 2, column 6: the value of a << merge key must be a mapping or a list of mappings"},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.text), c.want) << c.text;
}

TEST(YAMLReaderTest, MergeInBlockStyle) {
  // The merge supplies only type here. The mapping has its own sink, so the merged one is dropped,
  // and "other" stays in its written place after include.
  const char* text = R"(defaults: &d
  type: file
  sink: main
sources:
  app:
    <<: *d
    include: /var/log/app.log
    sink: other
)";
  EXPECT_EQ(Read(text), R"({"defaults": {"type": "file", "sink": "main"}, )"
                        R"("sources": {"app": {"type": "file", "include": "/var/log/app.log", "sink": "other"}}})");
}

TEST(YAMLReaderTest, Tags) {
  // A tag overrides what the form of a scalar suggests: the quoted '7' becomes an integer and the
  // quoted 'yes' a boolean. Long tags and %TAG handles resolve to the same names as "!!". Errors
  // point at the tag, not at the value behind it.
  const Case cases[] = {
      {"v: !!map {a: 1}\n", R"({"v": {"a": 1}})"},
      {"v: !!seq [1]\n", R"({"v": [1]})"},
      {"v: ! [1]\n", R"({"v": [1]})"},
      {"v: !<tag:yaml.org,2002:int> '7'\n", R"({"v": 7})"},
      {"%TAG !x! tag:yaml.org,2002:\n---\nv: !x!bool 'yes'\n", R"({"v": true})"},
      {"v: !!int abc\n", "error: yaml: line 1, column 4: invalid value for tag !!int"},
      {"v: !!int 1.5\n", "error: yaml: line 1, column 4: invalid value for tag !!int"},
      {"v: !!float abc\n", "error: yaml: line 1, column 4: invalid value for tag !!float"},
      {"v: !!bool maybe\n", "error: yaml: line 1, column 4: invalid value for tag !!bool"},
      {"v: !!null x\n", "error: yaml: line 1, column 4: invalid value for tag !!null"},
      {"v:\n  - !foo 5\n", "error: yaml: line 2, column 5: unsupported tag !foo"},
      {"v: !!binary aGk=\n", "error: yaml: line 1, column 4: unsupported tag !!binary"},
      {"v: !!set {a: 1}\n", "error: yaml: line 1, column 4: unsupported tag !!set"},
      {"v: !!map x\n", "error: yaml: line 1, column 4: tag !!map cannot be used on a scalar"},
      {"v: !!str {a: 1}\n", "error: yaml: line 1, column 4: tag !!str cannot be used on a mapping"},
      {"v: !!map [1]\n", "error: yaml: line 1, column 4: tag !!map cannot be used on a list"},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.text), c.want) << c.text;
}

// Syntax and encoding problems are libyaml's, in its words, with the place.
TEST(YAMLReaderTest, LibyamlProblems) {
  const Case cases[] = {
      {"a: b: c\n", "error: yaml: line 1, column 5: mapping values are not allowed in this context"},
      {"a: [1, 2\n",
       "error: yaml: line 2, column 1: did not find expected ',' or ']' "
       "(while parsing a flow sequence at line 1, column 4)"},
      {"key: \"open\n",
       "error: yaml: line 2, column 1: found unexpected end of stream "
       "(while scanning a quoted scalar at line 1, column 6)"},
      {"a:\n\tb: 1\n",
       "error: yaml: line 2, column 1: found character that cannot start any token "
       "(while scanning for the next token at line 2, column 1)"},
      {"a: ok\nb: caf\xc3\xa9 \xff\n", "error: yaml: line 2, column 9: invalid leading UTF-8 octet (#xFF)"},
      {"a: \xc3", "error: yaml: line 1, column 4: incomplete UTF-8 octet sequence"},
      {"a: \xc3(\n", "error: yaml: line 1, column 5: invalid trailing UTF-8 octet (#x28)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.text), c.want) << c.text;
  // Kept out of the table because a char pointer would end at the NUL. The explicit length of 7
  // takes in the whole text, and the NUL is its fifth character.
  EXPECT_EQ(Read(std::string_view("a: x\0y\n", 7)),
            "error: yaml: line 1, column 5: control characters are not allowed (#x0)");
}

}  // namespace
}  // namespace pivra::config
