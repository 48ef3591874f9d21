/*
 * Checks the register of problems that components report and a reader collects. Each component
 * gets its own handle from Register and reports or clears through it, while ReadAllAndFlushOld
 * returns what the components hold, sorted by description, and then forgets entries more than an
 * hour old. A fake clock shared with the register decides that age, so the tests move time by
 * hand.
 */
#include "diagnostics/diagnostics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "rt/clock.h"

namespace pivra::diagnostics {

// Has to stay outside the unnamed namespace: GoogleTest finds it by argument-dependent lookup in
// the namespace of Problem.
void PrintTo(const Problem& p, std::ostream* os) { *os << p.ToJSON(); }

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 10:00 on some day.
rt::Time tenOClock() {
  // Midnight of a fixed date plus ten hours, so the times of day in the comments below hold on
  // every run.
  return rt::Time(std::chrono::sys_days{std::chrono::year{2024} / 3 / 5}.time_since_epoch() + 10h);
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  // Shared with all_, so advancing it ages the problems held there. It must be declared first
  // because all_ is built from it.
  std::shared_ptr<rt::FakeClock> clock_ = std::make_shared<rt::FakeClock>(tenOClock());
  std::shared_ptr<AllDiagnostics> all_ = NewDiagnostics(clock_);
};

TEST_F(DiagnosticsTest, ReadWithoutReportsIsEmpty) {
  auto d = all_->Register("sink");
  EXPECT_THAT(all_->ReadAllAndFlushOld(), IsEmpty());
  // Clearing a component that has reported nothing is allowed.
  d->ClearAllProblems();
  EXPECT_THAT(all_->ReadAllAndFlushOld(), IsEmpty());
}

TEST_F(DiagnosticsTest, OldProblemIsReadOnceMoreThenForgotten) {
  const Problem p{"Could not send data to sink \"s\". Sending will be retried.", "connection refused"};
  all_->Register("s")->ReportProblem(p);

  clock_->Advance(59min);  // 10:59
  EXPECT_THAT(all_->ReadAllAndFlushOld(), ElementsAre(p));
  clock_->Advance(90s);  // 11:00:30
  // The problem is now 60 minutes and 30 seconds old. Age is applied after the result is
  // collected, so this read still lists it and the next one does not.
  EXPECT_THAT(all_->ReadAllAndFlushOld(), ElementsAre(p));
  EXPECT_THAT(all_->ReadAllAndFlushOld(), IsEmpty());
}

TEST_F(DiagnosticsTest, ExactlyOneHourOldStays) {
  const Problem p{"d", "e"};
  all_->Register("s")->ReportProblem(p);
  clock_->Advance(1h);
  EXPECT_THAT(all_->ReadAllAndFlushOld(), ElementsAre(p));
  // Still there on a second read, so an age of exactly one hour does not count as old; the extra
  // nanosecond below does.
  EXPECT_THAT(all_->ReadAllAndFlushOld(), ElementsAre(p));
  clock_->Advance(1ns);
  EXPECT_THAT(all_->ReadAllAndFlushOld(), ElementsAre(p));
  EXPECT_THAT(all_->ReadAllAndFlushOld(), IsEmpty());
}

TEST_F(DiagnosticsTest, RepeatedProblemIsListedOnceWithItsLatestTime) {
  auto d = all_->Register("s");
  const Problem p{"d", "e"};
  d->ReportProblem(p);
  clock_->Advance(30min);
  // A separate object with equal fields, so repeats are recognised by value.
  d->ReportProblem(Problem{"d", "e"});
  // 11:15: too old by the first report, not by the second.
  clock_->Advance(45min);
  EXPECT_THAT(all_->ReadAllAndFlushOld(), ElementsAre(p));
  EXPECT_THAT(all_->ReadAllAndFlushOld(), ElementsAre(p));
  // The error text is part of the problem's identity.
  d->ReportProblem(Problem{"d", "other"});
  // Both share the description that the list is sorted by, so the test does not fix their order.
  EXPECT_THAT(all_->ReadAllAndFlushOld(), testing::UnorderedElementsAre(p, Problem{"d", "other"}));
}

TEST_F(DiagnosticsTest, ClearForgetsOnlyItsOwnComponent) {
  auto a = all_->Register("a");
  auto b = all_->Register("b");
  a->ReportProblem({"from a", "x"});
  a->ReportProblem({"from a too", ""});
  b->ReportProblem({"from b", "y"});
  a->ClearAllProblems();
  EXPECT_THAT(all_->ReadAllAndFlushOld(), ElementsAre(Problem{"from b", "y"}));
  // The handle stays usable after a clear.
  a->ReportProblem({"from a again", ""});
  EXPECT_THAT(all_->ReadAllAndFlushOld(), ElementsAre(Problem{"from a again", ""}, Problem{"from b", "y"}));
}

TEST_F(DiagnosticsTest, SortsByDescriptionAcrossComponents) {
  // Component names sort the other way round, so only the sort gives this.
  all_->Register("a")->ReportProblem({"b", "1"});
  all_->Register("b")->ReportProblem({"a", "2"});
  all_->Register("c")->ReportProblem({"\xc3\xa9", ""});  // a byte above 0x7f sorts last
  // Upper case B is 0x42 and comes before a, 0x61, so the order is by bytes and ignores the
  // alphabet.
  all_->Register("d")->ReportProblem({"B", ""});
  // The same problem from two components is listed twice.
  all_->Register("e")->ReportProblem({"b", "1"});
  EXPECT_THAT(all_->ReadAllAndFlushOld(),
              ElementsAre(Problem{"B", ""}, Problem{"a", "2"}, Problem{"b", "1"}, Problem{"b", "1"},
                          Problem{"\xc3\xa9", ""}));
}

TEST(DiagnosticsProblem, JSONAndErrorText) {
  struct Case {
    Problem p;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{"Could not send data to sink \"s\".", "dial tcp: refused"},
            R"({"description":"Could not send data to sink \"s\".","error":"dial tcp: refused"})"},
           {{"no error", ""}, R"({"description":"no error"})"},
           {{"", ""}, R"({"description":""})"},
           {{"a<b", "c&d"}, R"({"description":"a\u003cb","error":"c\u0026d"})"},
       }) {
    EXPECT_EQ(c.p.ToJSON(), c.want);
  }

  Error cause = Error::New("connection reset");
  EXPECT_EQ(NewProblemWithError("send failed", Wrap(cause, "could not send")),
            (Problem{"send failed", "could not send: connection reset"}));
  // An unset Error gives an empty error text, which the JSON form then leaves out.
  EXPECT_EQ(NewProblemWithError("send failed", Error()), (Problem{"send failed", ""}));
}

// Sinks report and clear on their own tasks while the controller reads.
TEST(DiagnosticsConcurrency, ReportsClearsAndReadsFromManyThreads) {
  // This clock is never advanced, so nothing grows old and the final list depends on the last
  // round alone.
  auto all = NewDiagnostics(std::make_shared<rt::FakeClock>(tenOClock()));
  constexpr int kSinks = 4, kRounds = 300;
  std::vector<std::thread> threads;
  for (int i = 0; i < kSinks; ++i) {
    threads.emplace_back([&, i] {
      auto d = all->Register("sink" + std::to_string(i));
      for (int r = 0; r < kRounds; ++r) {
        // A read may fall between the clear and either report, so the number of entries seen
        // meanwhile varies. That is why the reader checks descriptions and not counts.
        d->ClearAllProblems();
        d->ReportProblem({"attempt failed", std::to_string(r)});
        d->ReportProblem({"sink " + std::to_string(i), std::to_string(r)});
      }
    });
  }
  std::thread reader([&] {
    for (int r = 0; r < kRounds; ++r) {
      for (const Problem& p : all->ReadAllAndFlushOld()) ASSERT_FALSE(p.Description.empty());
    }
  });
  for (auto& t : threads) t.join();
  reader.join();

  const std::string last = std::to_string(kRounds - 1);
  // The last round is 299. Each of the four sinks has its own "attempt failed", kept apart because
  // problems are not merged across components, and these sort ahead of the numbered ones.
  EXPECT_THAT(all->ReadAllAndFlushOld(),
              ElementsAre(Problem{"attempt failed", last}, Problem{"attempt failed", last},
                          Problem{"attempt failed", last}, Problem{"attempt failed", last},
                          Problem{"sink 0", last}, Problem{"sink 1", last}, Problem{"sink 2", last},
                          Problem{"sink 3", last}));
}

}  // namespace
}  // namespace pivra::diagnostics
