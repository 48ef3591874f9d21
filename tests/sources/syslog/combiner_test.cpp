// Joining of multi-part messages: the parts as datagrams, what reaches the
// pipeline in order, with the fields that tell joined from refused events.
#include "sources/syslog/joining/combiner.h"

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>


namespace {

using namespace pivra;
using joining::NewCombiner;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One event as the callback saw it, copied into owned strings so a test can still check it after
// the batch is gone.
struct Out {
  std::string line;
  std::map<std::string, std::string> fields;
  std::string Field(const std::string& k) const {
    auto it = fields.find(k);
    return it == fields.end() ? "<none>" : it->second;
  }
};

// The last digit of the index becomes the second in the timestamp, so up to ten parts of one
// message carry different headers: index 2 gives 10:00:02. A joined line therefore shows which
// part its header came from.
std::string Part(int id, int total, int index, const std::string& msg, const std::string& host = "ise01") {
  return fmt::format("<181>Oct 10 10:00:0{} {} CISE_Passed {} {} {} {}", index % 10, host, id, total, index, msg);
}

// Runs a combiner against a callback that records what it is handed: Make builds it, Send feeds
// it, and the tests read the recorded lines, fields and batch sizes. Make must come before Send.
class CombinerTest : public ::testing::Test {
 protected:
  // May be called again within a test. It replaces the combiner, and with it any parts held there,
  // but leaves out_ and batches_ as they are.
  void Make(int64_t bufferSize = 16 << 20, uint64_t windowSize = 1000, int64_t eventLimit = 20,
            std::optional<std::string> expr = std::nullopt, domain::UpstreamLimits limits = {16 << 20, 1 << 20}) {
    auto c = NewCombiner(
        bufferSize, windowSize, eventLimit, expr,
        [this](const rt::Context&, domain::EventBatchPtr b, domain::AckFunc) {
          batches_.push_back(b->Count());
          for (int64_t i = 0; i < b->Count(); i++) {
            auto e = b->Event(i);
            Out o{std::string(e.line), {}};
            domain::All(e.fields, [&](std::string_view k, std::string_view v) {
              o.fields.emplace(std::string(k), std::string(v));  // front node wins
              return true;
            });
            out_.push_back(o);
          }
          return true;
        },
        pivralog::Logger(), limits);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    c_ = *c;
  }
  // One datagram per call, as a worker hands them over.
  void Send(const std::vector<std::string>& lines) {
    // All lines of one call share a batch and a fields list. To test parts that arrive in separate
    // batches, call Send once for each.
    domain::MultiEventBatchBuilder b;
    auto fields = domain::NewFieldsBuilder().Add("@collect.remote", "10.0.0.1:514").Result();
    for (const auto& l : lines) b.AppendLine(l, fields);
    ASSERT_TRUE(c_->Receive(rt::Context(), b.Result(), nullptr));
  }
  // Order of emission across all batches, so expectations on lines don't depend on where batches
  // were split.
  std::vector<std::string> Lines() const {
    std::vector<std::string> v;
    for (auto& o : out_) v.push_back(o.line);
    return v;
  }

  std::shared_ptr<joining::Combiner> c_;
  std::vector<Out> out_;
  std::vector<int64_t> batches_;
};

// Equals what Part writes before the id for index 0 and the default host, which is the header a
// joined line must carry.
const std::string kHeader = "<181>Oct 10 10:00:00 ise01 CISE_Passed";

TEST_F(CombinerTest, PartsOutOfOrderJoinWithHeaderOfPartZero) {
  Make();
  Send({Part(7, 3, 2, "C")});
  Send({Part(7, 3, 0, "A,")});
  Send({Part(7, 3, 1, "B,")});
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].line, kHeader + " A,B,C");
  EXPECT_EQ(out_[0].Field("@collect.joining.cisco-ise.id"), "7");
  EXPECT_EQ(out_[0].Field("@collect.joining.cisco-ise.total"), "3");
  EXPECT_EQ(out_[0].Field("@collect.remote"), "10.0.0.1:514");
  EXPECT_EQ(out_[0].Field("@collect.error"), "<none>");
  // Every call hands a batch on, empty while parts are only buffered.
  EXPECT_THAT(batches_, ElementsAre(0, 0, 1));
}

TEST_F(CombinerTest, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    std::vector<std::string> lines;
    // Runs parallel to lines: entry i belongs to output line i.
    std::vector<std::string> errors;  // "@collect.error" of each output line
    uint64_t window = 1000;
    int64_t buffer = 16 << 20;
  };
  const std::string big(200, 'x');
  // Joined messages come out as header plus text, refused or abandoned parts as their unchanged
  // input line. With total 2 the valid indexes are 0 and 1, so index 2 releases the held "a" and
  // itself; the later "b" is then held alone and yields nothing. 25 parts exceed the default event
  // limit of 20. With a window of 2, ids 10 and 11 fit, and id 12 pushes out 10 while the other
  // two stay held.
  const Case cases[] = {
      {"single_part", {Part(1, 1, 0, "only")}, {kHeader + " only"}, {"<none>"}},
      {"repeated_part_ignored",
       {Part(2, 2, 0, "a"), Part(2, 2, 0, "z"), Part(2, 2, 1, "b")},
       {kHeader + " ab"},
       {"<none>"}},
      {"too_many_parts",
       {Part(3, 25, 0, "a"), Part(3, 25, 1, "b")},
       {Part(3, 25, 0, "a"), Part(3, 25, 1, "b")},
       {std::string(joining::kErrTooLarge), std::string(joining::kErrTooLarge)}},
      {"index_out_of_range_emits_held_and_refused",
       {Part(4, 2, 0, "a"), Part(4, 2, 2, "c"), Part(4, 2, 1, "b")},
       {Part(4, 2, 0, "a"), Part(4, 2, 2, "c")},
       {std::string(joining::kErrIndexOutOfRange), std::string(joining::kErrIndexOutOfRange)}},
      {"not_a_part", {"<13>plain message"}, {"<13>plain message"}, {std::string(joining::kErrNotConforming)}},
      {"total_beyond_int64",
       {"<181>Oct 10 10:00:00 ise01 CISE_Passed 5 99999999999999999999 0 x"},
       {"<181>Oct 10 10:00:00 ise01 CISE_Passed 5 99999999999999999999 0 x"},
       {std::string(joining::kErrNotConforming)}},
      {"window_gives_up_oldest",
       {Part(10, 2, 0, "a"), Part(11, 2, 0, "b"), Part(12, 2, 0, "c")},
       {Part(10, 2, 0, "a")},
       {std::string(joining::kErrMissingData)},
       2},
      {"part_larger_than_buffer", {Part(20, 2, 0, big)}, {Part(20, 2, 0, big)},
       {std::string(joining::kErrMissingData)}, 1000, 100},
      {"line_feed_ends_the_piece", {Part(30, 1, 0, "text\nmore")}, {kHeader + " text"}, {"<none>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.clear();
    // A new combiner for each case keeps parts left over from an earlier one, such as the held
    // "b", out of the next.
    Make(c.buffer, c.window);
    for (const auto& p : c.parts) Send({p});
    EXPECT_THAT(Lines(), ::testing::ElementsAreArray(c.lines));
    std::vector<std::string> errors;
    for (auto& o : out_) errors.push_back(o.Field("@collect.error"));
    EXPECT_THAT(errors, ::testing::ElementsAreArray(c.errors));
  }
}

// A refused id is not barred: after the first call has emitted both of its lines, the same id
// collects parts 1 and 0 and joins them in index order.
TEST_F(CombinerTest, AfterOutOfRangeTheIdOpensAFreshMessage) {
  Make();
  Send({Part(4, 2, 0, "a"), Part(4, 2, 5, "x")});
  out_.clear();
  Send({Part(4, 2, 1, "b"), Part(4, 2, 0, "a")});
  EXPECT_THAT(Lines(), ElementsAre(kHeader + " ab"));
}

TEST_F(CombinerTest, NonMatchingBatchKeepsCountAndOrder) {
  Make();
  Send({"one", "two", "three"});
  EXPECT_THAT(Lines(), ElementsAre("one", "two", "three"));
  EXPECT_THAT(batches_, ElementsAre(3));
}

// A hostile announced total allocates nothing up front, and its message is
// given up like any other once the window moves on.
TEST_F(CombinerTest, HugeTotalWithoutEventLimitIsSparse) {
  // Window of 2 and event limit 0, which lifts the cap on parts; under the default of 20 this
  // total would be refused at once.
  Make(16 << 20, 2, 0);
  Send({Part(1, 2000000000, 5, "a")});
  EXPECT_EQ(c_->Pending(), 1u);
  // Ids 2 and 3 are complete with one part and come out joined, while 4 and 5 stay open and move
  // the window past id 1. Contains is used because those joined lines are in the output too.
  Send({Part(2, 1, 0, "b"), Part(3, 1, 0, "c"), Part(4, 2, 0, "d"), Part(5, 2, 0, "e")});
  EXPECT_THAT(Lines(), ::testing::Contains(Part(1, 2000000000, 5, "a")));
}

// Joined lines are cut to the maximum event size and batches split at the
// maximum batch size, so the pipeline can always take them.
TEST_F(CombinerTest, OutputFitsTheLimits) {
  // Header, space and text make 38 + 1 + 100 = 139 bytes, cut to 120. Six such lines are 720 bytes
  // even without fields, so they cannot fit one batch of 400.
  Make(16 << 20, 1000, 20, std::nullopt, {.MaxBatchSize = 400, .MaxEventSize = 120});
  std::vector<std::string> parts;
  for (int i = 0; i < 6; i++) parts.push_back(Part(i + 1, 1, 0, std::string(100, 'a' + i)));
  Send(parts);
  ASSERT_EQ(out_.size(), 6u);
  for (auto& o : out_) EXPECT_EQ(o.line.size(), 120u);
  EXPECT_GT(batches_.size(), 1u);
}

TEST(CompileRegexp, Errors) {
  // The expression is valid but lacks a required group; the next one below fails to parse, so
  // there only part of the message is compared.
  auto missing = joining::compileRegexp(R"((?P<id>\d+) (?P<total>\d+) (?P<msg>.*))");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "no capture group named \"index\"");
  auto bad = joining::compileRegexp("(?P<id>");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), HasSubstr("missing )"));
  // Without a header group the joined line is the pieces alone.
  auto noHeader = joining::compileRegexp(R"((?P<id>\d+) (?P<total>\d+) (?P<index>\d+) (?P<msg>.*))");
  ASSERT_TRUE(noHeader.has_value());
  auto m = noHeader->Find("1 1 0 text");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->header.length, 0u);
  EXPECT_EQ(m->msg.in(m->bytes), "text");
}

// A byte that is not UTF-8 is still matched by "." (the piece keeps it).
TEST(CompileRegexp, MatchesInvalidUTF8) {
  auto re = joining::compileRegexp(std::string(joining::kDefaultExpression));
  ASSERT_TRUE(re.has_value());
  // The literal is split before "b" because a hex escape takes every hex digit that follows, and
  // would otherwise read "\xfeb" as one value.
  const std::string part = Part(1, 1, 0, "a\xff\xfe" "b");
  auto m = re->Find(part);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->msg.in(m->bytes), "a\xff\xfe" "b");
}

}  // namespace
