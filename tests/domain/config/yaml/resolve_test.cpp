// Scalar resolution, checked against a YAML 1.1 reference reader.
//
// The expected values of the first table were computed once with the Python
// YAML library's safe loader (a YAML 1.1 resolver) on "v: <case>" and written
// in here; the second table lists where this reader deliberately differs.
#include "domain/config/yaml/resolve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "domain/config/yaml/reader.h"

namespace pivra::config {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each shorthand fixes the kind as well as the value, because Same compares kinds first. A row
// that wants I(5) therefore fails if the reader returns the unsigned or the floating 5.
YAMLValue N() { return YAMLValue(); }
YAMLValue S(const char* s) { return YAMLValue::String(s); }
YAMLValue I(int64_t v) { return YAMLValue::Int(v); }
YAMLValue U(uint64_t v) { return YAMLValue::Uint(v); }
YAMLValue F(double v) { return YAMLValue::Float(v); }
YAMLValue B(bool v) { return YAMLValue::Bool(v); }

// Used both for failure messages and, through Same, to compare every kind but Float. Two scalars
// that differ must therefore give different texts. Lists and mappings yield only a type name, so
// the tables here must hold scalars.
std::string Describe(const YAMLValue& v) {
  switch (v.kind()) {
    case YAMLValue::Kind::Null: return "null";
    case YAMLValue::Kind::String: return "string \"" + v.Str() + "\"";
    case YAMLValue::Kind::Int: return "int " + std::to_string(v.IntValue());
    case YAMLValue::Kind::Uint: return "uint64 " + std::to_string(v.UintValue());
    case YAMLValue::Kind::Float: {
      char buf[64];
      // Seventeen significant digits are enough to tell any two doubles apart, so a result that is
      // off by one bit still shows up in the message. The longest such text has 24 characters,
      // well within the buffer.
      std::snprintf(buf, sizeof buf, "%.17g", v.FloatValue());
      return std::string("float64 ") + buf;
    }
    case YAMLValue::Kind::Bool: return v.BoolValue() ? "bool true" : "bool false";
    default: return std::string(v.TypeName());
  }
}

// Compares kind first, then value, so the integer 1000 and the float 1000.0 are different results.
// Floats get their own branch because neither == nor the printed text treats NaN and signed zero
// the way the tables need.
bool Same(const YAMLValue& a, const YAMLValue& b) {
  if (a.kind() != b.kind()) return false;
  if (a.kind() == YAMLValue::Kind::Float) {
    double x = a.FloatValue();
    double y = b.FloatValue();
    // NaN is unequal even to itself, so without this line the rows for ".nan" could never pass.
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    // 0.0 == -0.0 holds, so the sign bit is compared too. The rows "-0.0" and "-1.5e-400" both
    // expect a negative zero and would otherwise accept a positive one.
    return x == y && std::signbit(x) == std::signbit(y);
  }
  return Describe(a) == Describe(b);
}

// Check puts the text into a document, while ResolverEdges hands the same field straight to
// ResolvePlainScalar. There it must be a bare scalar, without quotes or tags.
struct Case {
  const char* yaml;  // the value of "v: "
  YAMLValue want;
};

// Builds a mapping with one entry, parses it and compares the entry's value; "1:30" is read as the
// document "v: 1:30". A fatal assertion returns from this function only, so the calling loop still
// goes on to the next row.
void Check(const Case& c) {
  auto [doc, err] = ParseYAML(std::string("v: ") + c.yaml + "\n");
  ASSERT_FALSE(err) << c.yaml << ": " << err.Message();
  // Must come before the access to Items()[0], which would be out of range if the mapping came
  // back empty.
  ASSERT_EQ(doc.Items().size(), 1u) << c.yaml;
  const YAMLValue& got = doc.Items()[0].value;
  EXPECT_TRUE(Same(got, c.want)) << "v: " << c.yaml << "\n  got  " << Describe(got) << "\n  want " << Describe(c.want);
}

TEST(YAMLResolveTest, AgreesWithTheReferenceResolver) {
  // Raw strings let quoted rows stand as they appear in YAML. Integers: 0660 is octal, 6*64 + 6*8
  // = 432, and 190:20:30 is base 60, 190*3600 + 20*60 + 30 = 685230. In base-60 integers the first
  // part may not start with 0 and later parts stay below 60, so 01:30 and 1:60 are text. Plain
  // floats need a dot, and any exponent needs a sign, so 1e3 is text, yet !!float 1e3 gives 1000.
  // Integers that fit neither 64-bit kind become floats, as 18446744073709551616 does.
  const Case cases[] = {
      {R"(yes)", B(true)},
      {R"(Yes)", B(true)},
      {R"(YES)", B(true)},
      {R"(yEs)", S("yEs")},
      {R"(no)", B(false)},
      {R"(No)", B(false)},
      {R"(NO)", B(false)},
      {R"(on)", B(true)},
      {R"(On)", B(true)},
      {R"(ON)", B(true)},
      {R"(oN)", S("oN")},
      {R"(off)", B(false)},
      {R"(Off)", B(false)},
      {R"(OFF)", B(false)},
      {R"(true)", B(true)},
      {R"(True)", B(true)},
      {R"(TRUE)", B(true)},
      {R"(tRue)", S("tRue")},
      {R"(false)", B(false)},
      {R"(False)", B(false)},
      {R"(FALSE)", B(false)},
      {R"(~)", N()},
      {R"(null)", N()},
      {R"(Null)", N()},
      {R"(NULL)", N()},
      {R"(nUll)", S("nUll")},
      {R"()", N()},
      {R"(0660)", I(432LL)},
      {R"(-0660)", I(-432LL)},
      {R"(0x1F)", I(31LL)},
      {R"(0X1F)", S("0X1F")},
      {R"(0x_1F)", I(31LL)},
      {R"(1_000)", I(1000LL)},
      {R"(0b101)", I(5LL)},
      {R"(-0b11)", I(-3LL)},
      {R"(0b)", S("0b")},
      {R"(0x)", S("0x")},
      {R"(0)", I(0LL)},
      {R"(00)", I(0LL)},
      {R"(-0)", I(0LL)},
      {R"(+0)", I(0LL)},
      {R"(08)", S("08")},
      {R"(019)", S("019")},
      {R"(0_7)", I(7LL)},
      {R"(1_)", I(1LL)},
      {R"(_1)", S("_1")},
      {R"(1__0)", I(10LL)},
      {R"(+0x1F)", I(31LL)},
      {R"(0o17)", S("0o17")},
      {R"(+)", S("+")},
      {R"(1:30)", I(90LL)},
      {R"(-1:30)", I(-90LL)},
      {R"(1:30:00)", I(5400LL)},
      {R"(190:20:30)", I(685230LL)},
      {R"(1:60)", S("1:60")},
      {R"(01:30)", S("01:30")},
      {R"(0:30)", S("0:30")},
      {R"(1_0:30)", I(630LL)},
      {R"(1:5)", I(65LL)},
      {R"(9223372036854775807)", I(9223372036854775807LL)},
      {R"(9223372036854775808)", U(9223372036854775808uLL)},
      {R"(-9223372036854775808)", I(INT64_MIN)},
      {R"(-9223372036854775809)", F(-9.223372036854776e+18)},
      {R"(18446744073709551615)", U(18446744073709551615uLL)},
      {R"(18446744073709551616)", F(1.8446744073709552e+19)},
      {R"(0xFFFFFFFFFFFFFFFF)", U(18446744073709551615uLL)},
      {R"(0x10000000000000000)", F(1.8446744073709552e+19)},
      {R"(-0x8000000000000001)", F(-9.223372036854776e+18)},
      {R"(077777777777777777777777)", F(5.902958103587057e+20)},
      {R"(1777777777777777777777)", F(1.7777777777777778e+21)},
      {R"(0b11111111111111111111111111111111111111111111111111111111111111111)", F(3.6893488147419103e+19)},
      {R"(123456789012345678901234567890123456789)", F(1.2345678901234568e+38)},
      {R"(1.5)", F(1.5)},
      {R"(1e3)", S("1e3")},
      {R"(1.0e3)", S("1.0e3")},
      {R"(1.0e+3)", F(1000.0)},
      {R"(1.0E+3)", F(1000.0)},
      {R"(1.e3)", S("1.e3")},
      {R"(1.e+3)", F(1000.0)},
      {R"(6.8523015e+5)", F(685230.15)},
      {R"(685.230_15e+03)", F(685230.15)},
      {R"(685_230.15)", F(685230.15)},
      {R"(.5)", F(0.5)},
      {R"(+.5)", S("+.5")},
      {R"(-.5)", S("-.5")},
      {R"(.5e3)", S(".5e3")},
      {R"(.5e+3)", F(500.0)},
      {R"(1.)", F(1.0)},
      {R"(0.)", F(0.0)},
      {R"(-0.0)", F(-0.0)},
      {R"(09.5)", F(9.5)},
      {R"(1:30.5)", F(90.5)},
      {R"(190:20:30.15)", F(685230.15)},
      {R"(0:30.5)", F(30.5)},
      {R"(.inf)", F(kInf)},
      {R"(.Inf)", F(kInf)},
      {R"(.INF)", F(kInf)},
      {R"(-.inf)", F(-kInf)},
      {R"(+.inf)", F(kInf)},
      {R"(.nan)", F(kNaN)},
      {R"(.NaN)", F(kNaN)},
      {R"(.NAN)", F(kNaN)},
      {R"(-.nan)", S("-.nan")},
      {R"(.iNf)", S(".iNf")},
      {R"(12e03)", S("12e03")},
      {R"(1.5e+400)", F(kInf)},
      {R"(1.5e-400)", F(0.0)},
      {R"(-1.5e-400)", F(-0.0)},
      {R"(0.000_1e-320)", F(0.0)},
      {R"(1.5e_3)", S("1.5e_3")},
      {R"(1.5_)", F(1.5)},
      {R"(1_.5)", F(1.5)},
      {R"(1.5.5)", S("1.5.5")},
      {R"("yes")", S("yes")},
      {R"('0660')", S("0660")},
      {R"("1.5")", S("1.5")},
      {R"("~")", S("~")},
      {R"('')", S("")},
      {R"("null")", S("null")},
      {R"('<<')", S("<<")},
      {R"("0x1F")", S("0x1F")},
      {R"(!!str 5)", S("5")},
      {R"(!!str yes)", S("yes")},
      {R"(!!str)", S("")},
      {R"(!!str ~)", S("~")},
      {R"(!!int '0x1F')", I(31LL)},
      {R"(!!int "0660")", I(432LL)},
      {R"(!!int 1:30)", I(90LL)},
      {R"(!!float 5)", F(5.0)},
      {R"(!!float 1e3)", F(1000.0)},
      {R"(!!float 0660)", F(660.0)},
      {R"(!!float '1.5')", F(1.5)},
      {R"(!!float -.inf)", F(-kInf)},
      {R"(!!bool yes)", B(true)},
      {R"(!!bool 'On')", B(true)},
      {R"(!!null ~)", N()},
      {R"(!!null '')", N()},
      {R"(!!null)", N()},
  };
  // Every row is tried even after a failure, since Check contains its own fatal assertions. The
  // messages carry the YAML text, which identifies the row.
  for (const Case& c : cases) Check(c);
}

// Where this reader parts from the reference on purpose: the single letters
// of the YAML 1.1 boolean set are booleans here; timestamps stay text, since
// the value model has no time kind; the non-specific tag "!" makes text, as
// YAML says (the reference resolves it like a plain scalar); an explicit
// !!bool takes the same words as a plain boolean.
TEST(YAMLResolveTest, DeliberateDifferences) {
  // The colons in the timestamp have no space after them, so they do not start a nested mapping
  // and the whole text reaches the resolver as one scalar. Without its tag, "! 5" would be the
  // integer 5.
  const Case cases[] = {
      {"y", B(true)},
      {"Y", B(true)},
      {"n", B(false)},
      {"N", B(false)},
      {"2001-12-14", S("2001-12-14")},
      {"2001-12-14t21:59:43.10-05:00", S("2001-12-14t21:59:43.10-05:00")},
      {"! 5", S("5")},
      {"!!bool y", B(true)},
  };
  for (const Case& c : cases) Check(c);
}

// Block scalars are text whatever they hold.
TEST(YAMLResolveTest, BlockScalarsStayText) {
  // The texts would resolve to a boolean, an octal integer and a float if they were plain. "|"
  // keeps one final newline, "|-" drops it, and ">" folds the inner line break into a space,
  // giving "1.5 ~". Check adds one more newline, which the chomping rules discard.
  const Case cases[] = {
      {"|\n  yes\n", S("yes\n")},
      {"|-\n  0660\n", S("0660")},
      {">\n  1.5\n  ~\n", S("1.5 ~\n")},
  };
  for (const Case& c : cases) Check(c);
}

// The resolver on its own, where the document syntax cannot carry the text
// (a leading "-" would start a list) and at the edges of the integer kinds.
TEST(YAMLResolveTest, ResolverEdges) {
  // The hexadecimal, binary and octal rows sit around 2^63: as a positive number it needs the
  // unsigned kind, while -2^63 is exactly INT64_MIN and stays signed. The base-60 rows show the
  // same limit: 60^10 is about 6.0e17 and fits, but 15*60^11 is about 5.4e20, above the unsigned
  // maximum of about 1.8e19, and becomes a float.
  const Case cases[] = {
      {"-1_000", I(-1000)},
      {"-0x7FFFFFFFFFFFFFFF", I(-INT64_MAX)},
      {"-0x8000000000000000", I(INT64_MIN)},
      {"0x8000000000000000", U(uint64_t{1} << 63)},
      {"0b1000000000000000000000000000000000000000000000000000000000000000", U(uint64_t{1} << 63)},
      {"01000000000000000000000", U(uint64_t{1} << 63)},
      {"1:0:0:0:0:0:0:0:0:0:0", I(604661760000000000)},  // 60^10
      {"15:0:0:0:0:0:0:0:0:0:0:0", F(5.44195584e+20)},
      {"1_0.5", F(10.5)},
  };
  for (const Case& c : cases) {
    auto got = ResolvePlainScalar(c.yaml);
    // Guards the dereference below. Unlike in Check, this assertion stands in the test body, so a
    // row without a result ends the test and the later rows are not run.
    ASSERT_TRUE(got) << c.yaml;
    EXPECT_TRUE(Same(*got, c.want)) << c.yaml << ": got " << Describe(*got);
  }
  // An empty result means that the resolver finds no typed value. A sign needs digits after it,
  // and "<<", the YAML 1.1 merge key, gets no value here either.
  EXPECT_FALSE(ResolvePlainScalar("-"));
  EXPECT_FALSE(ResolvePlainScalar("<<"));
}

// A 400-digit integer is past the float range: infinity, not an error.
TEST(YAMLResolveTest, IntegerPastTheFloatRangeIsInfinite) {
  // The number is just under 10^400, while the largest finite double is about 1.8e308.
  auto pos = ResolvePlainScalar(std::string(400, '9'));
  ASSERT_TRUE(pos);
  EXPECT_TRUE(Same(*pos, F(kInf))) << Describe(*pos);
  // 300 hexadecimal digits make a number near 2^1200, past the double limit of 2^1024. This covers
  // the prefixed form and checks that the sign carries over to the infinity.
  auto neg = ResolvePlainScalar("-0x" + std::string(300, 'f'));
  ASSERT_TRUE(neg);
  EXPECT_TRUE(Same(*neg, F(-kInf))) << Describe(*neg);
}

}  // namespace
}  // namespace pivra::config
