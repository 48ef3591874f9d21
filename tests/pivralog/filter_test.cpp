/*
 * Runs JSON filter expressions against a fixed set of named log lines and compares the names that
 * pass with the names expected. The two table tests build every expression twice, by
 * FilterFromJSON in one go and by FilterBuild within a memory budget, and both must give the same
 * verdicts or the same error text. Later tests call the building blocks directly, drive
 * FilterBuild one Step at a time to count its compiles, and share one filter between threads. The
 * lines are built once and only read afterwards, so a line added there also changes what the
 * existing cases must expect.
 */
#include "pivralog/filter.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace pivra::pivralog {
namespace {

// The level goes in without JSON escaping, so it must hold no quote or backslash. The newline is a
// separate ordinary literal because a raw string would keep the backslash and the n as two
// characters.
std::string LevelLine(std::string_view level) {
  return R"({"level":")" + std::string(level) +
         R"(","HOSTNAME":"host","PID":"1234","time":1700000000000,"caller":"agent/run.cpp:10","message":"Started."})"
         "\n";
}

// Lines a filter is tried against, by name.
const std::map<std::string, std::string>& Lines() {
  // Initialised by a lambda so the map can be filled in a loop and still be const; the language
  // runs it once, even if several threads arrive first together.
  static const std::map<std::string, std::string> lines = [] {
    std::map<std::string, std::string> m;
    for (const char* l : {"trace", "debug", "info", "warn", "error", "fatal", "panic", "disabled"}) m[l] = LevelLine(l);
    m["WARN"] = LevelLine("WARN");
    // Levels may be written as quoted numbers: "6" reads as none and "-1" as trace, so these two
    // sort with the named levels.
    m["order6"] = LevelLine("6");
    m["order-1"] = LevelLine("-1");
    m["loud"] = LevelLine("loud");
    m["nolevel"] = R"({"PID":"1234","time":1700000000000,"message":"Started."})"
                   "\n";
    // An unquoted 2 is not read as a level. Were it read, the line would count as warn and fail
    // the ["level", ""] case, which expects it to pass. It also lacks the final newline, which a
    // filter must not depend on.
    m["numlevel"] = R"({"level":2,"PID":"1234","message":"Started."})";
    m["sent"] = R"({"level":"trace","module":"pivralog","time":1700000000000,"message":"Sent debug logs."})"
                "\n";
    // The raw string keeps the backslashes, so the line holds escapes that must be decoded before
    // matching: the message becomes a "quoted" A, which is what the anchored pattern below looks
    // for.
    m["escaped"] = R"({"level":"info","PID":"99","message":"a \"quoted\" \u0041"})";
    m["garbage"] = "not json at all";
    return m;
  }();
  return lines;
}

// Returning names rather than a count makes a failed comparison show which lines were wrongly kept
// or dropped.
std::set<std::string> Accepted(const FilterFunc& f) {
  std::set<std::string> got;
  for (const auto& [name, line] : Lines()) {
    if (f(line)) got.insert(name);
  }
  return got;
}

std::set<std::string> All() {
  std::set<std::string> all;
  for (const auto& [name, line] : Lines()) all.insert(name);
  return all;
}

// States a case by what it rejects, so a line added to Lines() is expected to pass such cases
// unless it is named here. The argument is a list of names to remove, and removing an absent name
// changes nothing.
std::set<std::string> AllBut(std::set<std::string> out) {
  std::set<std::string> s = All();
  for (const std::string& o : out) s.erase(o);
  return s;
}

// A budget no filter here comes near.
constexpr FilterBudget kRoomy{.memory = 64 << 20};

// Empty "or" and "and" both accept everything, and so does an empty filter text; "not" around
// either rejects everything. A threshold is a minimum: "warn" keeps warn and whatever sorts above
// it, including none and disabled. The numeric time field shows the empty-text rule: "." needs one
// character and so matches no line, while "^$" on an absent key matches every line, even the one
// that is not JSON. One case uses the delimiter j because its pattern contains a parenthesis
// followed by a quote, which would end a plain raw string early.
TEST(FilterFromJSON, Evaluates) {
  // Names whose level sorts under warn: "sent" is a trace line, "escaped" an info line, and
  // "order-1" reads as trace.
  const std::set<std::string> belowWarn = {"trace", "debug", "info", "order-1", "sent", "escaped"};
  const struct {
    std::string filter;
    std::set<std::string> want;
  } cases[] = {
      {"", All()},
      {R"(["or"])", All()},
      {R"(["and"])", All()},
      {R"(["not", ["or"]])", {}},
      {R"( [ "not" , [ "and" ] ] )", {}},
      // Lines without a readable level count as none (6).
      {R"(["level", "warn"])", AllBut(belowWarn)},
      {R"(["level", "WARN"])", AllBut(belowWarn)},
      {R"(["level", "2"])", AllBut(belowWarn)},
      {R"(["level", ""])", {"order6", "loud", "nolevel", "numlevel", "disabled", "garbage"}},
      {R"(["level", "disabled"])", {"disabled"}},
      {R"(["not", ["level", "info"]])", {"trace", "debug", "order-1", "sent"}},
      {R"(["level", "trace"])", All()},
      // Field values: unescaped strings; anything else is the empty text.
      {R"(["fieldRegex", "message", "^Sent"])", {"sent"}},
      {R"(["fieldRegex", "message", "logs"])", {"sent"}},
      {R"(["fieldRegex", "message", "^a \"quoted\" A$"])", {"escaped"}},
      {R"(["fieldRegex", "PID", "^1"])", AllBut({"sent", "escaped", "garbage"})},
      {R"(["fieldRegex", "time", "."])", {}},
      {R"(["fieldRegex", "noSuchKey", "^$"])", All()},
      {R"(["fieldRegex", "level", "(?i)^warn$"])", {"warn", "WARN"}},
      {R"j(["fieldRegex", "level", "^(warn|warning)"])j", {"warn"}},
      // Combinations.
      {R"(["and", ["level", "info"], ["fieldRegex", "PID", "9"]])", {"escaped"}},
      {R"(["or", ["level", "panic"], ["fieldRegex", "module", "^pivralog$"]])",
       {"panic", "sent", "disabled", "order6", "loud", "nolevel", "numlevel", "garbage"}},
      {R"(["and", ["or", ["level", "error"], ["fieldRegex", "message", "Sent"]], ["not", ["level", ""]]])",
       {"error", "fatal", "panic", "sent"}},
  };
  for (const auto& c : cases) {
    auto f = FilterFromJSON(c.filter);
    // Stops the test here on failure, since the filter is dereferenced on the next line.
    ASSERT_TRUE(f.has_value()) << c.filter << ": " << f.error().Message();
    EXPECT_EQ(Accepted(*f), c.want) << c.filter;
    // Built a pattern at a time within a budget, it means the same.
    auto b = FilterBuild(c.filter, kRoomy).Result();
    ASSERT_TRUE(b.has_value()) << c.filter << ": " << b.error().Message();
    EXPECT_EQ(Accepted(*b), c.want) << c.filter;
  }
}

// Gives the exact text the JSON library throws for this input, so the expected errors follow the
// library's wording instead of a copy of it. If the text does parse, the returned string starts
// with "no error", which makes a badly chosen case show up as a mismatch.
std::string NlohmannError(const std::string& text) {
  try {
    nlohmann::json v = nlohmann::json::parse(text);
    return "no error: " + v.dump();
  } catch (const nlohmann::json::exception& e) {
    return e.what();
  }
}

// Error texts print the offending value in a plain notation: list items separated by spaces
// without quotes, null as nil in angle brackets, and object keys sorted, so an object written b,
// a, c prints as a, b, c. Numbers use an exponent once large or small enough, as 1000000 becomes
// 1e+06. For levels, "200" is a number outside the accepted range while "loud" is no number at
// all, and the two get different messages.
TEST(FilterFromJSON, Errors) {
  const struct {
    std::string filter;
    std::string want;
  } cases[] = {
      // Not one JSON value: the JSON reader's own error.
      {" ", NlohmannError(" ")},
      {R"(["or"] ["and"])", NlohmannError(R"(["or"] ["and"])")},
      {"[", NlohmannError("[")},
      // Not an operation.
      {R"("level")", "invalid argument: level"},
      {"5", "invalid argument: 5"},
      {"1.5", "invalid argument: 1.5"},
      {"1e21", "invalid argument: 1e+21"},
      {"1000000", "invalid argument: 1e+06"},
      {"-0.00001", "invalid argument: -1e-05"},
      {"true", "invalid argument: true"},
      {"null", "invalid argument: <nil>"},
      {R"({"b": 1, "a": [true, null, "x y"], "c": {}})", "invalid argument: map[a:[true <nil> x y] b:1 c:map[]]"},
      {"[]", "empty operation"},
      {"[1]", "invalid argument: [1]"},
      {R"([["or"]])", "invalid argument: [[or]]"},
      {R"(["xor", ["or"]])", "invalid argument: [xor [or]]"},
      {R"(["OR"])", "invalid argument: [OR]"},
      {R"(["not"])", "invalid argument: [not]"},
      {R"(["not", ["or"], ["or"]])", "invalid argument: [not [or] [or]]"},
      {R"(["or", "warn"])", "invalid argument: warn"},
      // Levels.
      {R"(["level", "loud"])", "Unknown Level String: 'loud', defaulting to NoLevel"},
      {R"(["level", "200"])", "Out-Of-Bounds Level: '200', defaulting to NoLevel"},
      {R"(["level", "warn", "x"])", "invalid 'level' operation: [level warn x]"},
      {R"(["level", 2])", "invalid 'level' operation: [level 2]"},
      {R"(["level"])", "invalid 'level' operation: [level]"},
      // Field expressions.
      {R"(["fieldRegex", "message"])", "invalid 'fieldRegex' operation: [fieldRegex message]"},
      {R"(["fieldRegex", "message", 1])", "invalid 'fieldRegex' operation: [fieldRegex message 1]"},
      {R"(["fieldRegex", null, "x"])", "invalid 'fieldRegex' operation: [fieldRegex <nil> x]"},
      {R"(["fieldRegex", "message", "("])", "missing ): ("},
      // Operands compile left to right; the first error wins, unchanged.
      {R"(["and", ["level", 5], []])", "invalid 'level' operation: [level 5]"},
      {R"(["or", ["or", ["not"]], ["level", "loud"]])", "invalid argument: [not]"},
      {R"(["not", []])", "empty operation"},
      // Invalid UTF-8 inside strings reads as U+FFFD, byte by byte.
      {"[\"level\", \"\xff\xfe\"]", "Unknown Level String: '\xEF\xBF\xBD\xEF\xBF\xBD', defaulting to NoLevel"},
      // Nesting deeper than any real filter is refused before decoding.
      {std::string(5000, '[') + std::string(5000, ']'), "exceeded max depth"},
  };
  for (const auto& c : cases) {
    auto f = FilterFromJSON(c.filter);
    ASSERT_FALSE(f.has_value()) << c.filter;
    EXPECT_EQ(f.error().Message(), c.want) << c.filter;
    // The budgeted build must report the same text as the direct one, so callers can switch
    // between the two without a change in what users see.
    auto b = FilterBuild(c.filter, kRoomy).Result();
    ASSERT_FALSE(b.has_value()) << c.filter;
    EXPECT_EQ(b.error().Message(), c.want) << c.filter;
  }
  // Guards the table's first group: it shows that the helper returned a real parse error there and
  // not its "no error" text.
  EXPECT_EQ(NlohmannError(" ").rfind("[json.exception.parse_error", 0), 0u);
}

// The lone byte C3 starts a two-byte UTF-8 sequence that never completes, so the pattern becomes
// "^a" followed by U+FFFD. It must then match that character whether the line spells it as a JSON
// escape or as the raw bytes EF BF BD, and must not match a bare "a".
TEST(FilterFromJSON, InvalidUTF8InAPatternMatchesTheReplacementCharacter) {
  auto f = FilterFromJSON("[\"fieldRegex\", \"message\", \"^a\xC3\"]");
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_TRUE((*f)(R"({"message":"a\ufffd"})"));
  EXPECT_TRUE((*f)("{\"message\":\"a\xEF\xBF\xBD\"}"));
  EXPECT_FALSE((*f)(R"({"message":"a"})"));
}

TEST(FilterBuildingBlocks, CombineAndShortCircuit) {
  std::vector<std::string> calls;
  auto probe = [&](std::string name, bool result) -> FilterFunc {
    // The name and result are copied because they are parameters of the outer lambda and gone by
    // the time the filter runs; only the call list is shared by reference.
    return [&calls, name, result](std::string_view) {
      calls.push_back(name);
      return result;
    };
  };
  // With no operands "or" accepts, unlike an ordinary empty disjunction, which would be false.
  // With one rejecting operand, as tested further down, it rejects.
  EXPECT_TRUE(OrFilter({})("x"));
  EXPECT_TRUE(AndFilter({})("x"));
  EXPECT_TRUE(OrFilter({probe("a", false), probe("b", true), probe("c", true)})("x"));
  // The probe "c" is absent from the list: "or" stops at the first operand that accepts, and "and"
  // stops at the first that rejects, both from left to right.
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));
  calls.clear();
  EXPECT_FALSE(AndFilter({probe("a", true), probe("b", false), probe("c", false)})("x"));
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));
  calls.clear();
  EXPECT_FALSE(OrFilter({probe("a", false)})("x"));
  EXPECT_TRUE(NotFilter(probe("a", false))("x"));
  EXPECT_TRUE(FilterLevel(Level::Error)(LevelLine("fatal")));
  EXPECT_FALSE(FilterLevel(Level::Error)(LevelLine("warn")));
  // Matches the end of the caller value "agent/run.cpp:10"; the search is not anchored at the
  // start, so the directory needs no mention.
  auto re = FilterFieldRegex("caller", R"(\.cpp:\d+$)");
  ASSERT_TRUE(re.has_value());
  EXPECT_TRUE((*re)(LevelLine("info")));
  // The minimum 2 exceeds the maximum 1, so the pattern cannot compile and the regex error comes
  // back as a value.
  EXPECT_EQ(FilterFieldRegex("caller", "a{2,1}").error().Message(), "invalid repetition size: {2,1}");
}

// Patterns whose programs are large: each needs more than the first limit
// a pattern gets (the first more than the most one pattern may have).
const std::string kHuge = R"(\\pL{400})";
const std::string kLarge = "[^a]{1000}[^b]{1000}";

// Patterns are pasted into the JSON text unescaped, so a backslash must already be doubled: the
// text \\pL{400} reaches the regex compiler as \pL{400}. No patterns give ["or"], which accepts
// everything.
std::string OrOf(const std::vector<std::string>& patterns) {
  std::string f = R"(["or")";
  for (const auto& p : patterns) f += R"(,["fieldRegex","message",")" + p + R"("])";
  return f + "]";
}

// A build compiles once a step, a pattern with a limit four times larger
// each time it needs more, and charges each pattern the limit it needed,
// for its program and its matcher's cache; a pattern over its limit, or
// over what the patterns before it left of the budget, fails the whole
// filter, and the first error in the text's order wins whatever its kind.
TEST(FilterBuild, Budget) {
  // The final Step returns false, so a successful build has one compile more than its step count:
  // three small patterns give 2. A pattern that needs the largest default limit takes four
  // compiles, so kLarge followed by "^Sent" makes five and counts 4. Four copies of kLarge under 3
  // MiB use it up after three patterns and twelve compiles, and the fourth fails. With 200 first
  // limits available, pattern 200 still fits and pattern 201 does not.
  const struct {
    std::string filter;
    FilterBudget budget;
    std::string err;  // "" for a filter that builds
    size_t steps;     // the Step calls that said there is more: a compile each
    size_t charged;   // when built
  } cases[] = {
      {"", kRoomy, "", 0, 0},
      {R"(["level","warn"])", kRoomy, "", 0, 0},
      {OrOf({"^Sent", "x|q", "a+b"}), kRoomy, "", 2, 3 * kFirstPatternLimit},
      {OrOf({kLarge, "^Sent"}), kRoomy, "", 4, (1 << 20) + kFirstPatternLimit},
      // Compiled within the first limit, but with a program too large for
      // the matcher's cache there.
      {OrOf({"^Sent|[a-z]{40}"}), kRoomy, "", 1, 4 * kFirstPatternLimit},
      {OrOf({kHuge}), kRoomy, "pattern needs more than 1048576 bytes of memory", 3, 0},
      {OrOf({kLarge}), {.memory = 64 << 20, .perPattern = 256 << 10}, "pattern needs more than 262144 bytes of memory",
       2, 0},
      {OrOf(std::vector<std::string>(4, kLarge)), {.memory = 3 << 20},
       "patterns need more than 3145728 bytes of memory in all", 12, 0},
      {OrOf(std::vector<std::string>(200, "^Sent")), {.memory = 200 * kFirstPatternLimit}, "", 199,
       200 * kFirstPatternLimit},
      {OrOf(std::vector<std::string>(201, "^Sent")), {.memory = 200 * kFirstPatternLimit},
       "patterns need more than " + std::to_string(200 * kFirstPatternLimit) + " bytes of memory in all", 200, 0},
      {R"(["and",["fieldRegex","m","a"],["fieldRegex","m","("],["level",5]])", kRoomy, "missing ): (", 1, 0},
      {R"(["and",["fieldRegex","m","a"],["level",5],["fieldRegex","m","("]])", kRoomy,
       "invalid 'level' operation: [level 5]", 0, 0},
      {R"(["and",["level",5],["fieldRegex","m",")"   + kHuge + R"("]])", kRoomy,
       "invalid 'level' operation: [level 5]", 0, 0},
  };
  for (const auto& c : cases) {
    // A new build for each row, because stepping uses it up and the charge belongs to one filter.
    // Calling Result without any Step, as the earlier tests do, also finishes the build.
    FilterBuild b(c.filter, c.budget);
    size_t steps = 0;
    while (b.Step()) steps++;
    EXPECT_EQ(steps, c.steps) << c.filter;
    auto f = b.Result();
    if (!c.err.empty()) {
      ASSERT_FALSE(f.has_value()) << c.filter;
      EXPECT_EQ(f.error().Message(), c.err) << c.filter;
      // The charge is compared only for filters that were built, so the zero in the failing rows
      // is a placeholder.
      continue;
    }
    ASSERT_TRUE(f.has_value()) << c.filter << ": " << f.error().Message();
    EXPECT_EQ(b.Charged(), c.charged) << c.filter;
    // The line has no level, which counts as none and so passes the "warn" threshold, and its
    // message satisfies "^Sent"; one line therefore suits every row that builds.
    EXPECT_TRUE((*f)(R"({"message":"Sent debug logs."})")) << c.filter;
  }
}

TEST(FilterFromJSON, OneFilterServesManyThreads) {
  auto f = FilterFromJSON(R"(["or", ["level", "error"], ["fieldRegex", "message", "^Sent"]])");
  ASSERT_TRUE(f.has_value());
  const FilterFunc filter = *f;
  // The single-threaded answer is the reference that each thread's results are compared with.
  const std::set<std::string> want = Accepted(filter);
  // Declared after the filter and the expected set, which the threads use by reference. Locals are
  // destroyed in reverse order and a jthread joins when destroyed, so both outlive the threads.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; i++) EXPECT_EQ(Accepted(filter), want);
    });
  }
}

}  // namespace
}  // namespace pivra::pivralog
