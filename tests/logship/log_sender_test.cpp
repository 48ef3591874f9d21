// The debug-log sender against a receiver on a local port: what reaches the
// endpoint, filters, reconfiguration, answers and retries, lines too long to
// ship, and the start from the environment.
#include "logship/log_sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "httpclient/address.h"
#include "logship/debug_log_receiver.h"
#include "pivralog/capture.h"
#include "pivralog/setup.h"
#include "version/version.h"

namespace pivra::logship {
namespace {

using namespace std::chrono_literals;
using pivra::testing::Answer;
using pivra::testing::DebugLogReceiver;
using pivralog::CaptureStartupLog;
using pivralog::FilterFromJSON;
using pivralog::FilterFunc;
using pivralog::L;
using pivralog::Level;
using pivralog::Logger;
using pivralog::NewLogRingReader;
using pivralog::Ring;
using pivralog::RingReader;
using ::testing::HasSubstr;
using ::testing::Not;

// The most uncompressed bytes the tests allow in one request body. The long-line test also writes
// kBatch + 1 out as 1048577 in its expected log text, so the two must change together.
constexpr size_t kBatch = 1048576;

// Builds the JSON by plain joining with no escaping, so a message holding a quote or backslash
// would break the line. An empty level leaves the field out altogether, which the filter cases
// need.
std::string Line(std::string_view level, std::string_view message) {
  std::string s = "{";
  if (!level.empty()) s += "\"level\":\"" + std::string(level) + "\",";
  return s + "\"message\":\"" + std::string(message) + "\"}\n";
}

// A line of exactly n bytes, newline included.
std::string LineOfSize(size_t n) {
  // The opening part is 12 bytes and the closing part 3, so n must be at least 15: a smaller n
  // would cut into the key, and one below 3 would wrap around. For n = 20 the string is resized to
  // 17, which gives 5 filler bytes, and the last 3 make 20.
  std::string s = "{\"message\":\"";
  s.resize(n - 3, 'x');
  return s + "\"}\n";
}

// Counts matches that do not overlap, as the search resumes behind the last one. The needle must
// not be empty, or the position would stay put and the loop would not end.
size_t Count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) n++;
  return n;
}

rt::Context Within(rt::Duration d) {
  // The cancel function is dropped: the deadline alone ends the context.
  return rt::WithTimeout(rt::Context::Background(), d).first;
}

// Each test gets a ring and a receiver of its own. The senders are locals of the test bodies, so
// they are destroyed before these members, which they still read from and post to.
class LogSenderTest : public ::testing::Test {
 protected:
  void Log(std::string_view line) {
    // The assertion returns from the lambda alone: a failed write marks the test as failed, but
    // the test body runs on.
    ring_.LockForWrite([&](Ring::Writer& w) { ASSERT_TRUE(w.Write(line)); });
  }
  // Starts a sender on the fixture's ring. An empty address stands for the receiver's URL, so a
  // test of the empty address itself has to call NewLogSender directly. On failure the result is
  // null, which is why callers assert it before use.
  std::unique_ptr<LogSender> Sender(FilterFunc filter = {}, std::string address = "", std::string token = "tok",
                                    bool allowHTTP = true) {
    if (address.empty()) address = rx_.URL();
    std::vector<xhttp::HTTPClientOption> opts;
    if (allowHTTP) opts.push_back(xhttp::WithAllowInsecureHTTP(true, Logger()));
    auto s = NewLogSender(address, token, ring_.NewReader(), std::move(filter), std::move(opts));
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  Ring ring_;
  DebugLogReceiver rx_;
};

TEST_F(LogSenderTest, PostsTheLinesGzippedWithTheTokenAndFlushesOnShutdown) {
  const std::vector<std::string> lines = {Line("info", "one"), Line("warn", "two"), Line("", "three")};
  for (const auto& l : lines) Log(l);
  // A path prefix stays in front and the ingest path is joined plainly.
  auto sender = Sender({}, rx_.URL() + "/prefix/");
  ASSERT_TRUE(sender);
  // The three lines were in the ring before the sender started, so they are expected in a single
  // request, and seeing the last one means that all have arrived.
  ASSERT_TRUE(rx_.WaitForDelivered(lines.back()));

  const auto reqs = rx_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/prefix//api/v1/ingest/hec/raw?channel=collector");
  EXPECT_EQ(r.HeaderValue("Authorization"), "Bearer tok");
  EXPECT_EQ(r.HeaderValue("Content-Encoding"), "gzip");
  EXPECT_EQ(r.HeaderValue("User-Agent"), version::UserAgent());
  // The length counts the compressed bytes on the wire, not the lines before compression.
  EXPECT_EQ(r.HeaderValue("Content-Length"), std::to_string(r.raw.size()));
  EXPECT_EQ(r.HeaderValue("Content-Type"), std::nullopt);
  EXPECT_EQ(r.inflateError, "");
  EXPECT_EQ(r.body, lines[0] + lines[1] + lines[2]);

  // Logged just before the stop: the final pass ships it.
  Log(Line("error", "last"));
  // True means that the sender finished within the deadline. The final pass is then over, so the
  // delivered text can be compared without waiting.
  EXPECT_TRUE(sender->Shutdown(Within(5s)));
  EXPECT_EQ(rx_.Delivered(), lines[0] + lines[1] + lines[2] + Line("error", "last"));
}

// Runs each filter over the same four lines and compares the exact text that arrives, so order and
// duplicates count as well as presence.
TEST_F(LogSenderTest, TheFilterDecidesWhichLinesAreShipped) {
  struct Case {
    std::string filter;
    std::vector<size_t> shipped;  // indexes into lines
  };
  const std::vector<std::string> lines = {Line("debug", "keep debug"), Line("error", "drop error"),
                                          Line("", "keep plain"), Line("fatal", "keep fatal")};
  // A level filter passes its level and above, and also a line with no level. So "error" lets
  // through 1 (error), 2 (no level) and 3 (fatal). Negating the "info" filter leaves only 0, the
  // debug line, because the line without a level passed the inner filter.
  const std::vector<Case> cases = {
      {"", {0, 1, 2, 3}},
      {R"(["level", "error"])", {1, 2, 3}},
      {R"(["fieldRegex", "message", "^keep"])", {0, 2, 3}},
      {R"(["not", ["level", "info"]])", {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    Ring ring;
    for (const auto& l : lines) ring.LockForWrite([&](Ring::Writer& w) { w.Write(l); });
    auto f = FilterFromJSON(c.filter);
    ASSERT_TRUE(f);
    DebugLogReceiver rx;
    auto s = NewLogSender(rx.URL(), "t", ring.NewReader(), *f, {xhttp::WithAllowInsecureHTTP(true, Logger())});
    ASSERT_TRUE(s);
    // No wait is needed before this: the lines were written before the sender started, and the
    // shutdown flushes whatever has not been sent yet.
    ASSERT_TRUE((*s)->Shutdown(Within(5s)));
    std::string want;
    for (size_t i : c.shipped) want += lines[i];
    EXPECT_EQ(rx.Delivered(), want);
  }
}

TEST_F(LogSenderTest, ReconfigureSwitchesEndpointTokenAndFilter) {
  DebugLogReceiver second;
  Log(Line("info", "before"));
  auto sender = Sender();
  ASSERT_TRUE(sender);
  // The first line must have arrived before the settings change, or it could be judged by the new
  // filter and sent to the new endpoint.
  ASSERT_TRUE(rx_.WaitForDelivered(Line("info", "before")));

  // An address that makes no request URL is refused; the settings stay.
  Error bad = sender->Reconfigure(Within(5s), "http://[::1", "x", {});
  ASSERT_TRUE(bad);
  EXPECT_THAT(bad.Message(), HasSubstr("could not create base request: "));
  EXPECT_THAT(bad.Message(), Not(HasSubstr("\"x\"")));

  auto errorsOnly = FilterFromJSON(R"(["level", "error"])");
  ASSERT_TRUE(errorsOnly);
  // An Error tests true when something went wrong, so a false result is success here, the opposite
  // of Shutdown. Lines logged after this returns are expected to meet the new filter.
  ASSERT_FALSE(sender->Reconfigure(Within(5s), second.URL(), "other", *errorsOnly));
  Log(Line("info", "dropped"));
  Log(Line("error", "after"));
  // This line was logged after the one to be dropped, so once it is here, the exact comparison
  // below also proves that the other was filtered out and is not merely late.
  ASSERT_TRUE(second.WaitForDelivered(Line("error", "after")));
  EXPECT_EQ(second.Delivered(), Line("error", "after"));
  EXPECT_EQ(second.Requests().at(0).HeaderValue("Authorization"), "Bearer other");
  EXPECT_EQ(rx_.Delivered(), Line("info", "before"));
  EXPECT_TRUE(sender->Shutdown(Within(5s)));

  // A sender that has ended takes no settings, and the call does not wait.
  EXPECT_FALSE(sender->Reconfigure(Within(60s), rx_.URL(), "late", {}));
}

// Plays a script of failing answers to a sender with one line to ship, then checks the number of
// requests, the log on stderr and the pauses. A 500 or 503 is tried again, up to three attempts in
// all, while a 400 or 413 drops the batch after one.
TEST_F(LogSenderTest, AnswersDecideBetweenRetryDiscardAndGivingUp) {
  struct Case {
    std::string name;
    std::vector<int> statuses;
    size_t requests;
    std::vector<std::string> logged;
  };
  // The uncompressed size of the batch, here 37 bytes for the single payload line, as it must
  // appear in the discard messages.
  const std::string bytes = std::to_string(Line("info", "payload").size());
  const std::vector<Case> cases = {
      {"retried until 200", {500, 500}, 3, {R"("body":"too big","attempt":1,"time":)", "Could not send debug logs."}},
      {"413 discards", {413}, 1,
       {R"({"level":"error","module":"pivralog","error":"received HTTP status 413 Request Entity Too Large",)"
        R"("body":"too big","bytesUncompressed":)" + bytes + ",",
        R"("message":"Discarding debug logs.")"}},
      {"400 discards", {400}, 1, {"received HTTP status 400 Bad Request", "Discarding debug logs."}},
      {"three failures give up", {503, 503, 503}, 3,
       {R"("error":"received HTTP status 503 Service Unavailable","body":"too big","attempt":2,)",
        R"("bytesUncompressed":)" + bytes + R"(,"time":)", "Gave up sending debug logs, discarding."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ring ring;
    ring.LockForWrite([&](Ring::Writer& w) { w.Write(Line("info", "payload")); });
    DebugLogReceiver rx;
    std::vector<Answer> script;
    for (int st : c.statuses) script.push_back(Answer{.status = st, .body = "too big"});
    // Set before the sender exists, since it may post as soon as it is created. When the script
    // runs out the receiver answers 200, which is how the case with two 500s succeeds on its third
    // request.
    rx.Script(script);
    ::testing::internal::CaptureStderr();
    auto s = NewLogSender(rx.URL(), "t", ring.NewReader(), {}, {xhttp::WithAllowInsecureHTTP(true, Logger())});
    ASSERT_TRUE(s);
    // Shutdown succeeds even when the batch was discarded: it reports that the sender has ended,
    // not that the lines were delivered. The deadline must leave room for the pauses between
    // attempts.
    EXPECT_TRUE((*s)->Shutdown(Within(10s)));
    const std::string err = ::testing::internal::GetCapturedStderr();
    for (const auto& want : c.logged) EXPECT_THAT(err, HasSubstr(want));
    const auto reqs = rx.Requests();
    // This has to be an assertion that stops the test, because the lines below index the first
    // request.
    ASSERT_EQ(reqs.size(), c.requests);
    // Every attempt carries the same compressed body, after a growing pause.
    for (size_t i = 1; i < reqs.size(); i++) {
      EXPECT_EQ(reqs[i].raw, reqs[0].raw);
      // Only a lower bound, measured between arrivals at the receiver: at least 250 ms before the
      // second request and 500 ms before the third.
      EXPECT_GE(reqs[i].at - reqs[i - 1].at, 250ms * (1 << (i - 1)));
    }
    EXPECT_EQ(reqs[0].body, Line("info", "payload"));
  }
}

TEST_F(LogSenderTest, LinesLongerThanTheBatchAreSteppedOver) {
  // Exactly the batch size still ships alone; one byte more never can.
  const std::string fits = LineOfSize(kBatch);
  const std::string tooLong = LineOfSize(kBatch + 1);
  Log(Line("info", "a"));
  Log(tooLong);
  Log(Line("info", "b"));
  // With "b" ahead of it this line no longer fits into the same batch, so the sender has to close
  // that batch and give the line one of its own. The overlong line that follows is then met right
  // behind a full batch, the first one between two short lines.
  Log(fits);
  Log(tooLong);
  Log(Line("info", "c"));
  ::testing::internal::CaptureStderr();
  auto sender = Sender();
  ASSERT_TRUE(sender);
  EXPECT_TRUE(sender->Shutdown(Within(10s)));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rx_.Delivered(), Line("info", "a") + Line("info", "b") + fits + Line("info", "c"));
  // One log entry for each of the two overlong lines, so neither is skipped in silence nor
  // reported twice.
  EXPECT_EQ(Count(err, R"("bytes":1048577,"time":)"), 2u) << err;
}

TEST_F(LogSenderTest, ABacklogGoesOutInBatchesOfWholeLinesUpToTheBufferSize) {
  std::string all;
  for (int i = 0; all.size() < 3 * kBatch; i++) {
    // Line sizes vary between 500 and 4499 bytes in a fixed pattern, 500, 4419, 4338 and so on, so
    // batch limits fall at uneven places while every run stays the same.
    const std::string l = LineOfSize(500 + (i * 7919) % 4000);
    Log(l);
    all += l;
  }
  auto sender = Sender();
  ASSERT_TRUE(sender);
  EXPECT_TRUE(sender->Shutdown(Within(20s)));
  const auto reqs = rx_.Requests();
  // The backlog is at least three times the limit, so fewer than three requests could not carry
  // it.
  ASSERT_GE(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_LE(r.body.size(), kBatch);
    EXPECT_EQ(r.body.back(), '\n');
  }
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of over 3 MiB each.
  // Equality also shows that no line was lost, split or reordered between batches.
  EXPECT_TRUE(rx_.Delivered() == all);
}

TEST_F(LogSenderTest, AddressAndClientErrorsComeBackFromNewLogSender) {
  for (const std::string address : {"", "127.0.0.1:9/x", "ftp://127.0.0.1/", "https//x"}) {
    SCOPED_TRACE(address);
    auto s = NewLogSender(address, "t", ring_.NewReader(), {}, {});
    ASSERT_FALSE(s);
    // The expected text comes from the validator itself, so this checks that its message is passed
    // on unchanged, whatever the wording.
    Error want = xhttp::ValidateAddress(address, true);
    ASSERT_TRUE(want);
    EXPECT_EQ(s.error().Message(), want.Message());
  }
  // The address is a valid one here, so the error can only come from building the client with the
  // bad certificate.
  auto s = NewLogSender("https://127.0.0.1:1", "t", ring_.NewReader(), {}, {xhttp::WithCACertificate("junk")});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "could no create http client: no valid certificates found");
}

TEST_F(LogSenderTest, PlainHTTPIsRefusedPerRequestUnlessAllowed) {
  Log(Line("info", "x"));
  ::testing::internal::CaptureStderr();
  // Creating the sender succeeds, because the refusal comes with each request. It counts as a
  // failed attempt like any other, hence three refusals and then the message about giving up.
  auto sender = Sender({}, "", "t", /*allowHTTP=*/false);
  ASSERT_TRUE(sender);
  EXPECT_TRUE(sender->Shutdown(Within(10s)));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(err, "Could not send request."), 3u) << err;
  EXPECT_THAT(err, HasSubstr("Gave up sending debug logs, discarding."));
  EXPECT_TRUE(rx_.Requests().empty());
}

// ---- The process-wide sender from the environment.

class StartFromEnvTest : public ::testing::Test {
 protected:
  // Variables set by one test stay in the process for the next, and the host may have its own, so
  // each test starts by clearing them. The proxy is set after the loop because the loop clears it
  // too.
  void SetUp() override {
    for (const char* v : {"ADDRESS", "TOKEN", "FILTER", "LEVEL", "PROXY", "ALLOW_HTTP", "INSECURE", "CACERT", "CAFILE"}) {
      ::unsetenv((std::string("PIVRA_DEBUG_LOG_") + v).c_str());
    }
    // The receiver is on the loopback address: no proxy from the host.
    Set("PROXY", "none");
  }
  // Stops the process-wide sender even when an assertion ended the test early, and does so before
  // the fixture's receiver is destroyed. After a test that shut it down itself there is nothing
  // left to do.
  void TearDown() override { Shutdown(Within(5s)); }
  static void Set(const std::string& name, const std::string& value) {
    ::setenv(("PIVRA_DEBUG_LOG_" + name).c_str(), value.c_str(), 1);
  }
  // Lines reach the process ring a few milliseconds after they are logged:
  // waits until one with `message` is there.
  static void WaitForRing(std::string_view message) {
    // The closing brace is part of the search, so the message must match in full and be the last
    // field of its line.
    const std::string want = "\"message\":\"" + std::string(message) + "\"}";
    RingReader rd = NewLogRingReader();
    std::string buf(1 << 16, '\0'), seen;
    // The text is gathered over all rounds, as the reader continues where it stopped. With 1 ms
    // between rounds it gives up after about 5 seconds at the earliest.
    for (int i = 0; i < 5000 && seen.find(want) == std::string::npos; i++) {
      if (i) std::this_thread::sleep_for(1ms);
      rd.LockForRead([&](RingReader::Reader& r) {
        while (auto n = r.Read(buf)) seen.append(buf, 0, *n);
      });
    }
    ASSERT_NE(seen.find(want), std::string::npos) << message;
  }
  DebugLogReceiver rx_;
};

TEST_F(StartFromEnvTest, NeedsBothAddressAndToken) {
  Set("ADDRESS", rx_.URL());
  Set("ALLOW_HTTP", "true");
  // The token is still unset from SetUp. That is not an error: the start succeeds, but no sender
  // runs, so the line below reaches the ring and goes no further.
  ASSERT_FALSE(StartFromEnv());
  L().Error().Msg("nobody listens");
  WaitForRing("nobody listens");
  EXPECT_TRUE(Shutdown(Within(5s)));
  EXPECT_TRUE(rx_.Requests().empty());
}

TEST_F(StartFromEnvTest, ShipsTheLinesSinceStartUpWithAnEmptyToken) {
  Set("ADDRESS", rx_.URL());
  Set("TOKEN", "");
  Set("ALLOW_HTTP", "true");
  // Comes before the first log call, so that lines logged ahead of StartFromEnv are kept and
  // shipped later.
  CaptureStartupLog();
  L().Warn().Msg("captured before set-up");
  ASSERT_FALSE(StartFromEnv());
  L().Warn().Msg("after set-up");
  // Needed before the shutdown: the final flush can only send what has already reached the ring.
  WaitForRing("after set-up");
  EXPECT_TRUE(Shutdown(Within(5s)));
  const std::string got = rx_.Delivered();
  EXPECT_THAT(got, HasSubstr("\"message\":\"captured before set-up\""));
  EXPECT_THAT(got, HasSubstr("\"message\":\"after set-up\""));
  ASSERT_FALSE(rx_.Requests().empty());
  // The receiver's parser drops the blank after "Bearer" (trailing white
  // space of a field); the wire form is checked in the lifecycle test.
  EXPECT_EQ(rx_.Requests()[0].HeaderValue("Authorization"), "Bearer");
  // Forgotten once shut down: a second call has nothing left to flush.
  EXPECT_TRUE(Shutdown(Within(1ms)));
}

TEST_F(StartFromEnvTest, FilterAndLevelVariables) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string shipped;  // messages d, i, e, n that arrive
    std::string logged;
  };
  // The third field names the messages that must arrive. With the filter for "error" set next to
  // level "debug" only "e" and "n" do, so the level is ignored. A filter that does not parse ships
  // all four even with level "error" set: the level is no fallback, and the start still succeeds
  // with just a log message.
  const std::vector<Case> cases = {
      {"nothing set", {}, "dien", ""},
      {"filter wins over level", {{"FILTER", R"(["level", "error"])"}, {"LEVEL", "debug"}}, "en", ""},
      {"level", {{"LEVEL", "INFO"}}, "ien", ""},
      {"bad filter ships every line", {{"FILTER", R"(["bogus"])"}, {"LEVEL", "error"}}, "dien",
       R"("message":"error parsing log filter: \"[\\\"bogus\\\"]\"")"},
      {"bad level ships every line", {{"LEVEL", "loud"}}, "dien", R"("message":"error parsing log level: \"loud\"")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DebugLogReceiver rx;
    Set("ADDRESS", rx.URL());
    Set("TOKEN", "t");
    Set("ALLOW_HTTP", "true");
    ::unsetenv("PIVRA_DEBUG_LOG_FILTER");
    ::unsetenv("PIVRA_DEBUG_LOG_LEVEL");
    // Applied after both variables were cleared, or a case would inherit the filter or level of
    // the one before.
    for (const auto& [k, v] : c.env) Set(k, v);
    ::testing::internal::CaptureStderr();
    ASSERT_FALSE(StartFromEnv());
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (!c.logged.empty()) {
      EXPECT_THAT(err, HasSubstr(c.logged));
    }
    // Each case logs into a fresh ring (set up again above).
    L().Debug().Msg("d");
    L().Info().Msg("i");
    L().Error().Msg("e");
    L().WithLevel(Level::None).Msg("n");
    // "n" is logged last, so waiting for it covers the three messages before it.
    WaitForRing("n");
    // Ends this case's sender before the receiver goes out of scope and before the next case
    // starts another.
    ASSERT_TRUE(Shutdown(Within(5s)));
    std::string got;
    const std::string all = rx.Delivered();
    // The result is put together in the fixed order d, i, e, n, so this checks which messages
    // arrived, not their order or number.
    for (std::string_view m : {"d", "i", "e", "n"}) {
      if (all.find("\"message\":\"" + std::string(m) + "\"}") != std::string::npos) got += m;
    }
    EXPECT_EQ(got, c.shipped);
  }
}

TEST_F(StartFromEnvTest, OnlyTheExactTrueAllowsPlainHTTP) {
  for (const std::string v : {"TRUE", "1"}) {
    SCOPED_TRACE(v);
    Set("ADDRESS", rx_.URL());
    Set("TOKEN", "t");
    Set("ALLOW_HTTP", v);
    ::testing::internal::CaptureStderr();
    // Any other spelling leaves plain HTTP refused, but the start itself does not fail. The
    // refusal shows only once a line is sent.
    ASSERT_FALSE(StartFromEnv());
    L().Error().Msg("refused");
    WaitForRing("refused");
    // The captured text is read after this, as the message about giving up appears only when the
    // last attempt has failed.
    EXPECT_TRUE(Shutdown(Within(10s)));
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("Gave up sending debug logs, discarding."));
    EXPECT_TRUE(rx_.Requests().empty());
  }
}

TEST_F(StartFromEnvTest, ABadAddressFailsTheStart) {
  Set("ADDRESS", "ftp://127.0.0.1/");
  Set("TOKEN", "t");
  Error err = StartFromEnv();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "could not setup log sender: " + xhttp::ValidateAddress("ftp://127.0.0.1/", true).Message());
  // The failed start left no sender behind, so even a 1 ms deadline is enough.
  EXPECT_TRUE(Shutdown(Within(1ms)));
}

}  // namespace
}  // namespace pivra::logship
