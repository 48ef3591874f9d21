// The writer: every value written reads back through the reader to the same
// values and kinds; texts another YAML 1.1 reader could take for something
// else are quoted; multi-line texts are literal blocks that keep their exact
// line breaks.
#include "domain/config/yaml/emit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "domain/config/yaml/reader.h"

namespace pivra::config {
namespace {

using Kind = YAMLValue::Kind;

// Same kinds and values; floats compared bit for bit so -0.0 and NaN count.
::testing::AssertionResult Same(const YAMLValue& a, const YAMLValue& b, const std::string& path = "$") {
  // Kinds must match before any getter runs, since each case below reads both values through the
  // getter of a's kind. It also makes the integer 1 and the float 1.0 different.
  if (a.kind() != b.kind()) {
    return ::testing::AssertionFailure() << path << ": kind " << a.TypeName() << " vs " << b.TypeName();
  }
  // Only the scalar cases set this. A list or map returns from inside its case on the first
  // difference, so the message carries the path of the innermost mismatch.
  bool eq = true;
  switch (a.kind()) {
    case Kind::Null: break;
    case Kind::String: eq = a.Str() == b.Str(); break;
    case Kind::Int: eq = a.IntValue() == b.IntValue(); break;
    case Kind::Uint: eq = a.UintValue() == b.UintValue(); break;
    case Kind::Bool: eq = a.BoolValue() == b.BoolValue(); break;
    case Kind::Float: {
      const double x = a.FloatValue(), y = b.FloatValue();
      // NaN never equals itself, so two NaNs are matched by isnan, whatever their bits. The byte
      // compare tells 0.0 from -0.0, which == would call equal.
      eq = (std::isnan(x) && std::isnan(y)) || std::memcmp(&x, &y, sizeof x) == 0;
      break;
    }
    case Kind::List: {
      // The sizes are compared first because the loop runs to a's size and indexes b with the same
      // number.
      if (a.Elements().size() != b.Elements().size()) return ::testing::AssertionFailure() << path << ": list size";
      for (size_t i = 0; i < a.Elements().size(); ++i) {
        // The path grows on the way down: the first element of the third element of the root is
        // "$[2][0]".
        auto r = Same(a.Elements()[i], b.Elements()[i], fmt::format("{}[{}]", path, i));
        if (!r) return r;
      }
      break;
    }
    case Kind::Map: {
      // Items are compared by position and not looked up by key, so a changed order or a dropped
      // repeated key counts as a difference.
      if (a.Items().size() != b.Items().size()) return ::testing::AssertionFailure() << path << ": map size";
      for (size_t i = 0; i < a.Items().size(); ++i) {
        // Doubled braces print as single ones, so item 3 of the root gives "${3}", followed by
        // ".key" or ".value".
        const std::string p = fmt::format("{}{{{}}}", path, i);
        auto r = Same(a.Items()[i].key, b.Items()[i].key, p + ".key");
        if (!r) return r;
        r = Same(a.Items()[i].value, b.Items()[i].value, p + ".value");
        if (!r) return r;
      }
      break;
    }
  }
  if (!eq) return ::testing::AssertionFailure() << path << ": values differ";
  return ::testing::AssertionSuccess();
}

// Writes v, reads the text back and compares; the text is shown on failure.
void ExpectRoundTrip(const YAMLValue& v) {
  // A failed ASSERT returns from this helper only. The calling test goes on with its next check,
  // so one bad value does not hide the others.
  auto [text, err] = EmitYAML(v);
  ASSERT_FALSE(err) << err.Message();
  auto [back, perr] = ParseYAML(text);
  ASSERT_FALSE(perr) << perr.Message() << "\n--- text:\n" << text;
  EXPECT_TRUE(Same(v, back)) << "--- text:\n" << text;
}

// Short builders that keep the tables below readable. M takes whole items, so a key can be of any
// kind and can repeat.
YAMLValue S(std::string s) { return YAMLValue::String(std::move(s)); }
YAMLValue M(std::vector<MappingItem> items) { return YAMLValue::Map(std::move(items)); }
YAMLValue L(std::vector<YAMLValue> e) { return YAMLValue::List(std::move(e)); }

// The form expected for a text written as the value of a block mapping: bare, in double quotes, or
// as a block opened by "|".
enum class Style { Plain, Quoted, Literal };

// The text is a std::string and not a char pointer because one of the cases holds a NUL byte,
// which would otherwise end it early.
struct ScalarCase {
  std::string text;
  Style style;
};

// The table is built on the first call and handed out by reference. Each entry pairs a text with
// the style it must get; a text that could be read as another kind or break the syntax must not
// come out plain.
const std::vector<ScalarCase>& HostileScalars() {
  static const std::vector<ScalarCase> cases = {
      // Words YAML 1.1 reads as booleans or null, in any letter case.
      {"y", Style::Quoted}, {"N", Style::Quoted}, {"yes", Style::Quoted}, {"No", Style::Quoted},
      {"on", Style::Quoted}, {"OFF", Style::Quoted}, {"true", Style::Quoted}, {"tRuE", Style::Quoted},
      {"FALSE", Style::Quoted}, {"~", Style::Quoted}, {"null", Style::Quoted}, {"Null", Style::Quoted},
      {"", Style::Quoted},
      // Numbers of every form, timestamps.
      {"0123", Style::Quoted}, {"0x1F", Style::Quoted}, {"0b101", Style::Quoted}, {"1_000", Style::Quoted},
      {"1:20", Style::Quoted}, {"-1:20:30.5", Style::Quoted}, {".5", Style::Quoted}, {"1e3", Style::Quoted},
      {"1.5e+3", Style::Quoted}, {"+12", Style::Quoted}, {"-7", Style::Quoted}, {".inf", Style::Quoted},
      {"-.INF", Style::Quoted}, {".NaN", Style::Quoted}, {"2001-12-14", Style::Quoted},
      {"2001-12-14t21:59:43.10-05:00", Style::Quoted}, {"99999999999999999999999", Style::Quoted},
      // Spaces at the ends, indicators in front, ": " and " #" inside.
      {" lead", Style::Quoted}, {"trail ", Style::Quoted}, {" ", Style::Quoted}, {"- item", Style::Quoted},
      {"-", Style::Quoted}, {"?x", Style::Quoted}, {":x", Style::Quoted}, {",x", Style::Quoted},
      {"[x]", Style::Quoted}, {"]", Style::Quoted}, {"{x}", Style::Quoted}, {"}", Style::Quoted},
      {"#x", Style::Quoted}, {"&a", Style::Quoted}, {"*a", Style::Quoted}, {"!tag", Style::Quoted},
      {"|x", Style::Quoted}, {">x", Style::Quoted}, {"'x'", Style::Quoted}, {"\"x\"", Style::Quoted},
      {"%x", Style::Quoted}, {"@x", Style::Quoted}, {"`x", Style::Quoted}, {"a: b", Style::Quoted},
      {"a #b", Style::Quoted}, {"end:", Style::Quoted}, {"<<", Style::Quoted}, {"=", Style::Quoted},
      {"---", Style::Quoted}, {"...", Style::Quoted}, {"back\\slash \"q\" 'a'", Style::Plain},
      // Control, non-printable and non-ASCII characters.
      {std::string("nul\0x", 5), Style::Quoted}, {"tab\there", Style::Quoted}, {"cr\r\nlf", Style::Quoted},
      {"bell\a\x1b\x7f", Style::Quoted}, {"nel\xc2\x85", Style::Quoted}, {"ls\xe2\x80\xa8ps\xe2\x80\xa9", Style::Quoted},
      {"\xef\xbb\xbf" "bom", Style::Quoted}, {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82", Style::Quoted},
      {"\n", Style::Quoted}, {"\n\n", Style::Quoted},
      // Multi-line texts: literal blocks with every chomping.
      {"one\ntwo", Style::Literal}, {"one\ntwo\n", Style::Literal}, {"one\ntwo\n\n\n", Style::Literal},
      {"\nleading empty line\n", Style::Literal}, {"  indented first\nline\n", Style::Literal},
      {"a\n\n   \n  b\n#not a comment\n- not a list\n", Style::Literal},
      {"caf\xc3\xa9\nline\n", Style::Literal}, {"tab\tin\nblock", Style::Quoted},
      // Ordinary texts stay plain.
      {"plain", Style::Plain}, {"https://fleet.example.com:8443/path?q=1", Style::Plain},
      {"key:value", Style::Plain}, {"a-b_c.d", Style::Plain}, {"yes please", Style::Plain},
      {"C:\\dir", Style::Plain}, {"x # not, ] a comment", Style::Quoted}, {"a,b", Style::Plain},
  };
  return cases;
}

TEST(YAMLEmitTest, HostileScalarsReadBackAsTheSameTextInEveryPosition) {
  for (const ScalarCase& c : HostileScalars()) {
    // The {:?} format prints the text quoted and escaped, so control characters and line breaks
    // are visible in a failure message.
    SCOPED_TRACE(fmt::format("text {:?}", c.text));
    const YAMLValue s = S(c.text);
    // The text alone as the whole document, with no key or dash before it.
    ExpectRoundTrip(s);
    // The text as a value and then as a key. The entry after them would be lost or changed if the
    // text ran on past its own end.
    ExpectRoundTrip(M({{S("k"), s}, {s, S("as key")}, {S("after"), S("x")}}));
    // The same for lists: directly in a list, in a list within a list, and in a mapping within a
    // list, again with an element behind it.
    ExpectRoundTrip(L({s, L({s}), M({{S("in"), s}}), S("after")}));

    // The style is checked in one position only, as the value of "k"; the round trips above cover
    // the others.
    auto [text, err] = EmitYAML(M({{S("k"), s}}));
    ASSERT_FALSE(err);
    switch (c.style) {
      // A plain text must match the whole output. The other two styles check only how the value
      // starts, as escapes, or the chomping sign and indentation, come after it.
      case Style::Plain: EXPECT_EQ(text, "k: " + c.text + "\n"); break;
      case Style::Quoted: EXPECT_TRUE(text.starts_with("k: \"")) << text; break;
      case Style::Literal: EXPECT_TRUE(text.starts_with("k: |")) << text; break;
    }
  }
}

TEST(YAMLEmitTest, NonTextScalarsKeepTheirKinds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The edges of each kind: both ends of int64, a uint64 too large for int64, the smallest and
  // largest positive doubles, and floats such as 1.0 that must not come back as integers.
  std::vector<YAMLValue> values = {
      YAMLValue(), YAMLValue::Bool(true), YAMLValue::Bool(false), YAMLValue::Int(0), YAMLValue::Int(-42),
      YAMLValue::Int(std::numeric_limits<int64_t>::min()), YAMLValue::Int(std::numeric_limits<int64_t>::max()),
      YAMLValue::Uint(std::numeric_limits<uint64_t>::max()), YAMLValue::Float(0.5), YAMLValue::Float(1.0),
      YAMLValue::Float(-0.0), YAMLValue::Float(0.1), YAMLValue::Float(1e30), YAMLValue::Float(-2.5e-8),
      YAMLValue::Float(5e-324), YAMLValue::Float(1.7976931348623157e308), YAMLValue::Float(inf),
      YAMLValue::Float(-inf), YAMLValue::Float(nan)};
  for (const YAMLValue& v : values) {
    // The written form labels the failure, as the values have no name of their own.
    SCOPED_TRACE(EmitYAML(v).first);
    ExpectRoundTrip(v);
    // Each value also serves as a key, null and NaN included, so the kind has to survive on both
    // sides of the colon.
    ExpectRoundTrip(M({{v, v}}));
  }
  ExpectRoundTrip(L(values));
}

TEST(YAMLEmitTest, StructuresKeepOrderNestingAndKeys) {
  // Ends with a line break, unlike the certificate in the layout test, so the final break has to
  // survive as well.
  const YAMLValue pem = S(
      "-----BEGIN CERTIFICATE-----\n"
      "MIIBszCCAVmgAwIBAgIUQ3Jm+/0Yq8i7n0s9zQ==\n"
      "AwIBAgIUQ3Jm+/0Yq8i7n0s9zQ1234567890ab\n"
      "-----END CERTIFICATE-----\n");
  // YAML limits a key written as "key: value" to 1024 characters. At 1500 this one can be read
  // back only if it is written in the explicit "? key" form.
  std::string long_key(1500, 'k');
  // "zeta" stands at positions 0 and 5 with different values, and both must come back in place.
  // Lists, mappings and a multi-line text also serve as keys, and empty collections appear at
  // several depths.
  const YAMLValue doc = M({
      {S("zeta"), S("first")},
      {S("alpha"), M({{S("m"), YAMLValue::Int(1)}, {S("b"), M({{S("deep"), L({S("x"), L({})})}})}})},
      {S("list"), L({M({{S("a"), YAMLValue::Int(1)}, {S("b"), L({S("c"), S("d")})}}), L({L({S("e")})}), M({})})},
      {S("empty map"), M({})},
      {S("empty list"), L({})},
      {S("zeta"), S("repeated key")},
      {YAMLValue::Int(7), S("int key")},
      {YAMLValue::Bool(false), S("bool key")},
      {YAMLValue(), S("null key")},
      {L({S("k1"), S("k2")}), S("list key")},
      {M({{S("mk"), pem}}), L({pem})},
      {S(long_key), S("long key")},
      {S("multi\nline key"), S("v")},
      {S("tls"), M({{S("caCert"), pem}, {S("insecure"), YAMLValue::Bool(false)}})},
  });
  ExpectRoundTrip(doc);
  // Two copies in a list move everything one level deeper, and the second shows that the first
  // ended where it should.
  ExpectRoundTrip(L({doc, doc}));
  ExpectRoundTrip(M({}));
  // An empty list has to be written out explicitly, because a text with no content reads back as
  // an empty mapping.
  ExpectRoundTrip(L({}));
}

TEST(YAMLEmitTest, ConfigurationTextLayout) {
  // There is no line break after the last line, so the block must open with "|-", which drops the
  // final break on reading.
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmg\n-----END CERTIFICATE-----";
  const YAMLValue doc = M({
      {S("dataDirectory"), S("")},
      {S("fleetManagement"),
       M({{S("url"), S("https://fleet.example.com")},
          {S("mode"), S("full")},
          {S("labels"), M({{S("env"), S("on")}, {S("zone"), S("eu-1")}})},
          {S("tls"), M({{S("caCert"), S(pem)}})}})},
      {S("flags"), M({{S("allowRemoteCMD"), YAMLValue::Bool(true)}})},
      {S("sources"), L({M({{S("type"), S("files")}, {S("paths"), L({S("/var/log/*.log")})}})})},
  });
  auto [text, err] = EmitYAML(doc);
  ASSERT_FALSE(err);
  // The exact layout: two spaces per level, list dashes indented under their key, and quotes only
  // where needed. The empty text and "on" get them; the "*" in the path does not stand first, so
  // that text stays plain.
  EXPECT_EQ(text,
            "dataDirectory: \"\"\n"
            "fleetManagement:\n"
            "  url: https://fleet.example.com\n"
            "  mode: full\n"
            "  labels:\n"
            "    env: \"on\"\n"
            "    zone: eu-1\n"
            "  tls:\n"
            "    caCert: |-\n"
            "      -----BEGIN CERTIFICATE-----\n"
            "      MIIBszCCAVmg\n"
            "      -----END CERTIFICATE-----\n"
            "flags:\n"
            "  allowRemoteCMD: true\n"
            "sources:\n"
            "  - type: files\n"
            "    paths:\n"
            "      - /var/log/*.log\n");
  auto [back, perr] = ParseYAMLMapping(text);
  ASSERT_FALSE(perr);
  // Item 1 is fleetManagement, its item 3 is tls, and the first item there is caCert. The
  // indentation of the block must not be part of the text.
  EXPECT_EQ(back.Items()[1].value.Items()[3].value.Items()[0].value.Str(), pem);
}

TEST(YAMLEmitTest, RefusesWhatYAMLCannotCarry) {
  // Four ways to break UTF-8: a byte that never occurs in it, a two-byte sequence cut short, an
  // encoded surrogate (U+D800), and an overlong form of "/".
  for (const char* bad : {"\xff", "ok\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    auto [text, err] = EmitYAML(M({{S("k"), L({S(bad)})}}));
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.Message(), "yaml: cannot write a text that is not valid UTF-8");
    // A key is held to the same rule as a value.
    EXPECT_TRUE(EmitYAML(M({{S(bad), S("v")}})).second);
  }

  YAMLValue deep = S("leaf");
  // Each turn wraps the value in one more list, so the result has exactly kMaxEmitDepth levels
  // around the leaf and must still be accepted.
  for (size_t i = 0; i < kMaxEmitDepth; ++i) deep = L({deep});
  ExpectRoundTrip(deep);
  // The mapping adds one level to the deepest accepted tree, which is enough to be refused.
  auto [text, err] = EmitYAML(M({{S("k"), deep}}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "yaml: cannot write nesting deeper than 1000 levels");
}

}  // namespace
}  // namespace pivra::config
