/*
 * Checks a transform that keeps or drops events by matching a regular expression against the log
 * line or a named field. Small helpers build the config, create the transform, make a batch and
 * run it, so each test compares surviving lines, object identity or log output. Setup errors are
 * tested apart from filtering. The later tests pin down how the result is stored, which depends on
 * the kind of batch and on how many line bytes survive.
 */
#include "transforms/regexfilter/regexfilter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/event.h"
#include "domain/fields.h"
#include "domain/pipeline_state.h"
#include "domain/views.h"
#include "support/json_log.h"

namespace pivra::regexfilter {
namespace {

using ::testing::ElementsAreArray;
using ::testing::StartsWith;

// Mode is passed through unchecked, so tests can hand in bad values and see NewTransform refuse
// them. Without a field the pattern is tested against the line.
config::TransformRegexFilter record(std::string pattern, std::string mode, std::optional<std::string> field = {}) {
  config::TransformRegexFilter r{.pattern = std::move(pattern), .mode = config::RegexFilterMode(std::move(mode))};
  if (field) r.field = optional::Some(*field);
  return r;
}

// A refused record fails the test with its error text and yields null. The message is read on
// failure alone, when there is an error to read.
std::shared_ptr<interfaces::Transform> build(const config::TransformRegexFilter& r, pivralog::Logger log = {}) {
  auto t = NewTransform(r, log);
  EXPECT_TRUE(t.has_value()) << t.error().Message();
  return t.value_or(nullptr);
}

struct line {
  std::string text;
  domain::FieldsPtr fields;
};

domain::EventBatchPtr multiBatch(const std::vector<line>& lines) {
  domain::MultiEventBatchBuilder b;
  for (const auto& l : lines) b.AppendLine(l.text, l.fields);
  return b.Result();
}

// Copies each line into its own string, so the result stays valid after the batch that holds the
// bytes is gone.
std::vector<std::string> lines(const domain::EventBatchPtr& b) {
  std::vector<std::string> out;
  for (int64_t i = 0; i < b->Count(); ++i) out.emplace_back(b->Event(i).line);
  return out;
}

// Each call starts from a fresh pipeline state and gives up ownership of the batch. A caller that
// wants to compare against the input must note its pointers first.
domain::EventBatchPtr apply(interfaces::Transform& t, domain::EventBatchPtr b) {
  domain::TransformPipelineState st;
  return t.Apply(rt::Context::Background(), st, std::move(b));
}

TEST(RegexFilterSetUp, PatternThenExpressionThenModeAreChecked) {
  struct Case {
    const char* name;
    config::TransformRegexFilter record;
    std::string err;
  };
  // The first two rows have two faults each, and the expected text names the pattern's fault,
  // which proves the order of the checks. The third row shows that mode is case-sensitive.
  const Case cases[] = {
      {"empty pattern before a bad mode", record("", "Include"),
       "missing pattern, it must be a valid regular expression"},
      {"bad expression before a bad mode", record("(", ""), R"(invalid regular expression "(": missing ): ()"},
      {"mode with a capital", record("x", "Include"),
       R"(invalid or missing mode: "Include", it should be either 'include' or 'exclude')"},
      {"no mode", record("x", ""), R"(invalid or missing mode: "", it should be either 'include' or 'exclude')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = NewTransform(c.record, {});
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().Message(), c.err);
  }
  // The compiler's own text stays reachable as the cause.
  auto t = NewTransform(record("a[", "include"), {});
  // Stops here on an unexpected success, because the lines below read an error that would not
  // exist.
  ASSERT_FALSE(t.has_value());
  EXPECT_THAT(t.error().Message(), StartsWith(R"(invalid regular expression "a[": )"));
  EXPECT_EQ(t.error().Unwrap().Message(), "missing ]: [");
}

TEST(RegexFilter, KeepsByLineOrFieldInBothModes) {
  const domain::FieldsPtr debug = domain::NewFieldsBuilder().Add("level", "debug").Result();
  const domain::FieldsPtr error = domain::NewFieldsBuilder().Add("level", "error").Result();
  // The newest value of a key is the one tested.
  const domain::FieldsPtr shadowed = domain::Extend(debug).Add("level", "error").Result();
  const domain::FieldsPtr none = domain::NewFieldsBuilder().Add("other", "error").Result();
  // The last event has no fields at all, while the fourth has fields but no level; both must count
  // as not matching on level. The space after \xe9 also ends the hex escape, which would otherwise
  // swallow the digits.
  const std::vector<line> input = {
      {"GET /index 200", debug}, {"GET /admin 500", error}, {"POST /x 200", shadowed},
      {"no level here", none},   {"caf\xe9 500", nullptr},
  };
  struct Case {
    const char* name;
    config::TransformRegexFilter record;
    std::vector<std::string> kept;
  };
  // Exclude keeps exactly what include drops. A missing field is a non-match, so include on level
  // loses "no level here" and exclude keeps it. The search is unanchored: "err" finds "error".
  const Case cases[] = {
      {"include on the line", record(" 500$", "include"), {"GET /admin 500", "caf\xe9 500"}},
      {"exclude on the line", record(" 500$", "exclude"), {"GET /index 200", "POST /x 200", "no level here"}},
      {"anchored pattern", record("^GET", "include"), {"GET /index 200", "GET /admin 500"}},
      {"include on a field drops events without it", record("err", "include", "level"),
       {"GET /admin 500", "POST /x 200"}},
      {"exclude on a field keeps events without it", record("err", "exclude", "level"),
       {"GET /index 200", "no level here", "caf\xe9 500"}},
      // A byte that is not UTF-8 is one character.
      {"invalid UTF-8 read as one character", record("^caf. ", "include"), {"caf\xe9 500"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = build(c.record);
    EXPECT_THAT(lines(apply(*t, multiBatch(input))), ElementsAreArray(c.kept));
  }
}

// Ten events of 100 line bytes, every one "keep" or "drop" by its index.
std::vector<line> tenLines(int keep) {
  std::vector<line> out;
  for (int i = 0; i < 10; ++i) {
    std::string text = (i < keep ? "keep" : "drop") + std::to_string(i);
    // Padding to 100 bytes makes sizes easy to reckon: 3 kept lines are 300 of 1000 bytes. The
    // index before the dots keeps the lines distinct.
    text.resize(100, '.');
    out.push_back({text, nullptr});
  }
  return out;
}

// Any kind of batch but MultiEventBatch, which notes when it is released.
class trackedBatch final : public domain::EventBatch {
 public:
  // The flag belongs to the caller and must outlive the batch, since the destructor writes to it.
  trackedBatch(domain::EventBatchPtr in, bool& released) : in_(std::move(in)), released_(released) {}
  ~trackedBatch() override { released_ = true; }
  domain::Event Event(int64_t i) const override { return in_->Event(i); }
  domain::EventBatchInfo Info() const override { return in_->Info(); }
  int64_t Count() const override { return in_->Count(); }
  int64_t ByteSize() const override { return in_->ByteSize(); }

 private:
  domain::EventBatchPtr in_;
  bool& released_;
};

// Runs one filter over inputs that differ in how many lines match, then tells the four outcomes
// apart by addresses and by whether the input was released.
TEST(RegexFilter, ResultIsTheBatchAViewOrACompactCopyByKeptLineBytes) {
  enum Kind { kSame, kView, kCompacted, kEmpty };
  struct Case {
    int keep;
    Kind want;
  };
  // 2 * kept bytes < all bytes compacts: 600 and 1000 are not below 1000.
  const Case cases[] = {{10, kSame}, {6, kView}, {5, kView}, {3, kCompacted}, {0, kEmpty}};
  auto t = build(record("^keep", "include"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    const std::vector<line> input = tenLines(c.keep);
    // Declared before the batches so that it is destroyed after them; a result that still owns the
    // input writes here at the end of the loop body.
    bool released = false;
    domain::EventBatchPtr in = std::make_unique<trackedBatch>(multiBatch(input), released);
    // These addresses are taken before the move and are later compared, not followed, as a
    // compacted or empty result has already freed the input.
    const domain::EventBatch* inPtr = in.get();
    std::vector<const char*> data;
    for (int64_t i = 0; i < in->Count(); ++i) data.push_back(in->Event(i).line.data());

    domain::EventBatchPtr out = apply(*t, std::move(in));
    ASSERT_EQ(out->Count(), c.keep);
    EXPECT_EQ(out->ByteSize(), 100 * c.keep);
    // The matching lines come first in the input, so output index i is also input index i.
    for (int i = 0; i < c.keep; ++i) EXPECT_EQ(out->Event(i).line, input[i].text);
    // An unchanged batch or a view still needs the input's bytes and must hold it. A copy or an
    // empty result must have let it go by the time Apply returns.
    EXPECT_EQ(released, c.want == kCompacted || c.want == kEmpty);
    switch (c.want) {
      case kSame:
        EXPECT_EQ(out.get(), inPtr);
        break;
      case kView:
        // EXPECT_EQ on char pointers compares addresses, so equality here means the line bytes
        // were not copied.
        for (int i = 0; i < c.keep; ++i) EXPECT_EQ(out->Event(i).line.data(), data[i]);
        break;
      case kCompacted:
        // One buffer of just the kept lines.
        for (int i = 0; i < c.keep; ++i) EXPECT_EQ(out->Event(i).line.data(), out->Event(0).line.data() + 100 * i);
        break;
      case kEmpty:
        break;
    }
  }
}

// Keeps 300 of 1000 bytes, a share that compacts other batch types, yet the result must still be a
// MultiEventBatch.
TEST(RegexFilter, MultiEventBatchIsNarrowedNotCompacted) {
  auto t = build(record("^keep", "include"));
  domain::EventBatchPtr out = apply(*t, multiBatch(tenLines(3)));
  EXPECT_NE(dynamic_cast<const domain::MultiEventBatch*>(out.get()), nullptr);
  EXPECT_EQ(out->Count(), 3);
}

TEST(RegexFilter, LogsCountsAndLineBytesAtDebugAlsoForAnEmptyBatch) {
  auto log = std::make_shared<testing::JSONLogCapture>();
  auto t = build(record("^keep", "exclude"), pivralog::Logger(log, pivralog::Level::Debug));
  domain::EventBatchPtr empty = domain::newEmptyBatch();
  const domain::EventBatch* emptyPtr = empty.get();
  // An empty batch comes back as the same object, and the run is still logged, as the first
  // expected row of zeros shows.
  EXPECT_EQ(apply(*t, std::move(empty)).get(), emptyPtr);
  apply(*t, multiBatch(tenLines(3)));

  auto lines = log->With("Regex filter transform.");
  ASSERT_EQ(lines.size(), 2u);
  struct Want {
    int64_t eventsBefore, eventsAfter, sizeBefore, sizeAfter;
  };
  // Excluding "^keep" from three keep and seven drop lines leaves 7 events and 700 bytes.
  const Want want[] = {{0, 0, 0, 0}, {10, 7, 1000, 700}};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(lines[i]["level"], "debug");
    EXPECT_EQ(lines[i]["eventsBefore"], want[i].eventsBefore);
    EXPECT_EQ(lines[i]["eventsAfter"], want[i].eventsAfter);
    EXPECT_EQ(lines[i]["sizeBefore"], want[i].sizeBefore);
    EXPECT_EQ(lines[i]["sizeAfter"], want[i].sizeAfter);
    EXPECT_EQ(lines[i]["includeMatches"], false);
    // The time taken varies from run to run, so its presence alone is tested.
    EXPECT_TRUE(lines[i].contains("spent"));
  }
}

}  // namespace
}  // namespace pivra::regexfilter
