// The ingest sink against the fake receiver: requests and bodies, retries and
// back-off on the fake clock, splitting, compression fall-back, cancellation
// and construction errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <set>

#include "metrics/ingest.h"
#include "pivralog/writers.h"
#include "sinks/httpsink/backoff.h"
#include "sinks/httpsink/compression.h"
#include "sinks/httpsink/hec_protocol.h"
#include "sinks/httpsink/pivra_protocol.h"
#include "sinks/httpsink/sink.h"
#include "sinks/httpsink/sink_harness.h"
#include "escape_cases.h"
#include "support/fake_ingest.h"
#include "version/version.h"
#include "x/syserr.h"
#include "httpclient/status.h"

namespace pivra::httpsink {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using pivra::testing::Answer;
using pivra::testing::FakeIngest;
using pivra::testing::ReceivedRequest;
using testing::Events;
using testing::Group;
using testing::Harness;
using testing::HTTPRecord;
using testing::Noise;
using testing::PivraRecord;

std::unique_ptr<FakeIngest> StartFake() {
  auto f = FakeIngest::Start({.token = "tok"});
  if (!f) ADD_FAILURE() << f.error().Message();
  return f ? std::move(*f) : nullptr;
}

std::vector<size_t> EventsPerRequest(const FakeIngest& fake) {
  std::vector<size_t> out;
  for (const auto& r : fake.Requests()) out.push_back(r.events.size());
  return out;
}

// Advances the fake clock by exactly `d` once Receive waits, checking that
// nothing is sent a nanosecond early.
void ExpectWait(Harness& h, const FakeIngest& fake, rt::Duration d) {
  ASSERT_TRUE(h.clock->WaitForWaiters(1));
  const size_t before = fake.Requests().size();
  h.clock->Advance(d - 1ns);
  EXPECT_EQ(h.clock->Waiters(), 1u) << "the wait ended before " << d.count() << "ns";
  EXPECT_EQ(fake.Requests().size(), before);
  h.clock->Advance(1ns);
  EXPECT_TRUE(fake.WaitForRequests(before + 1, 30s));
}

TEST(SinkRequests, HeadersAuthorizationAndBodyPerSinkType) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  config::SinkHec hec;
  hec.httpSink = HTTPRecord(fake->URL());
  config::SinkTessary tessary;
  tessary.httpSink = HTTPRecord(fake->URL());
  struct Case {
    std::string type;
    config::Sink record;
    std::string path, authorization;
  } cases[] = {
      {"pivra", PivraRecord(HTTPRecord(fake->URL())), "/api/v1/ingest/pivra-unstructured", "Bearer tok"},
      {"tessary", config::Sink(tessary), "/api/v1/ingest/pivra-unstructured", "Bearer tok"},
      {"hec", config::Sink(hec), "/services/collector", "Splunk tok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Harness h;
    ASSERT_FALSE(h.Build(c.record));
    const size_t before = fake->Requests().size();
    metrics::GetAndResetIngestCounter();
    ASSERT_FALSE(h.Receive(Group(Events(2, "x"), Events(1, "y"))));
    auto reqs = fake->Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const ReceivedRequest& r = reqs.back();
    EXPECT_EQ(r.rejection, "");
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.HeaderValue("Authorization"), c.authorization);
    EXPECT_EQ(r.HeaderValue("User-Agent"), version::UserAgent());
    EXPECT_EQ(r.HeaderValue("Content-Type"), "application/json");
    EXPECT_EQ(r.HeaderCount("Content-Encoding"), 0u);
    EXPECT_EQ(r.HeaderCount("X-Padding"), 0u);
    ASSERT_EQ(r.events.size(), 3u);
    EXPECT_EQ(r.events[0].message, "x0");
    EXPECT_EQ(r.events[2].message, "y0");
    EXPECT_EQ(r.events[2].fields, (std::vector<pivra::testing::Header>{{"k", "v"}}));
    // Delivered bytes are the uncompressed body's.
    EXPECT_EQ(metrics::GetAndResetIngestCounter(), r.body.size());
    EXPECT_EQ(h.Meter("successful_requests"), 1);
    auto sent = h.logs->With("Sent events to sink");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["attempts"], 1);
    EXPECT_EQ(sent[0]["count"], 3);
    EXPECT_EQ(sent[0]["bytesUncompressed"], r.body.size());
  }
}

// A plain body is sent with its size counted before it is made: the length
// announced must be the length sent, and the bytes those of the protocol's
// body, whatever special bytes the events hold.
TEST(SinkRequests, PlainBodiesAnnounceTheLengthTheySend) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  std::string all;
  for (const std::string& sp : kEscapeCases) all += sp;
  const domain::FieldsPtr fields =
      domain::NewFieldsBuilder().Add("k\"<\u2028", all).AddInternal("parser", "p\x7f&\xff").Result();
  std::string longLine;
  while (longLine.size() < 200000) longLine += all + "0123456789";
  auto makeGroup = [&] {
    domain::MultiEventBatchBuilder b;
    for (size_t i = 0; i < kEscapeCases.size(); ++i) {
      for (size_t k : {0, 15, 16, 33}) b.AppendLine(std::string(k, 'a') + kEscapeCases[i] + all, fields);
    }
    b.AppendLine(longLine, fields);
    return Group(b.Result());
  };

  config::SinkHec hec;
  hec.httpSink = HTTPRecord(fake->URL());
  const std::pair<config::Sink, std::shared_ptr<const SinkProtocol>> cases[] = {
      {PivraRecord(HTTPRecord(fake->URL())), NewPivraProtocol(fake->URL(), "tok").value()},
      {config::Sink(hec), NewHecProtocol(fake->URL(), "tok", "", "", pivra::Hostname()).value()},
  };
  for (const auto& [record, protocol] : cases) {
    SCOPED_TRACE(record.SinkType().String());
    std::string want;
    StringWriter w(want);
    ASSERT_FALSE(protocol->PrepareBody(makeGroup(), w));
    Harness h;
    ASSERT_FALSE(h.Build(record));
    const size_t before = fake->Requests().size();
    h.Start(makeGroup());
    // A body that ends before its announced length fails the attempt, and
    // the sink then waits on the clock to retry: that is a failure here.
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         h.running.wait_for(5ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline;) {
      if (h.clock->Waiters() > 0) {
        ADD_FAILURE() << "the attempt failed";
        h.CancelReceive();
      }
    }
    EXPECT_FALSE(h.Result());
    ASSERT_EQ(fake->Requests().size(), before + 1);
    const ReceivedRequest r = fake->Requests().back();
    EXPECT_EQ(r.rejection, "");
    EXPECT_EQ(r.HeaderValue("Content-Length"), std::to_string(r.raw_body.size()));
    EXPECT_EQ(r.HeaderCount("Content-Encoding"), 0u);
    EXPECT_TRUE(r.raw_body == want) << "the body sent is not the protocol's";
    EXPECT_EQ(r.events.size(), kEscapeCases.size() * 4 + 1);
    auto sent = h.logs->With("Sent events to sink");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["bytesUncompressed"], want.size());
  }
}

// A HEC receiver refuses an object without "event" or with a blank one, and
// every one after it (the fake answers as it does): events with a blank line
// are left out and counted, so they never cost the others of their group,
// and a group of nothing else sends no request at all.
TEST(SinkRequests, HecLeavesEmptyLinesOutAndCountsThem) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  const domain::FieldsPtr chain = domain::NewFieldsBuilder().Add("k", "v").Result();
  auto lines = [&](std::vector<std::string> ls) {
    domain::MultiEventBatchBuilder b;
    for (const auto& l : ls) b.AppendLine(l, chain);
    return b.Result();
  };
  for (const char* compression : {"none", "gzip"}) {
    SCOPED_TRACE(compression);
    config::SinkHec hec;
    hec.httpSink = HTTPRecord(fake->URL(), compression);
    Harness h;
    ASSERT_FALSE(h.Build(config::Sink(hec)));
    const size_t before = fake->Requests().size();
    // White space alone is as blank to the receiver as nothing.
    ASSERT_FALSE(h.Receive(Group(lines({"", "a", "   "}), lines({"b", "\t", " c", "\xc2\xa0\v\f\r\n", "\n"}))));
    auto reqs = fake->Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().rejection, "");
    EXPECT_EQ(reqs.back().status, 200);
    ASSERT_EQ(reqs.back().events.size(), 3u);
    EXPECT_EQ(reqs.back().events[0].message, "a");
    EXPECT_EQ(reqs.back().events[2].message, " c");
    EXPECT_EQ(h.Meter("empty_events_left_out"), 5);
    auto warned = h.logs->With("Left events with an empty line out of the HEC body: a HEC receiver refuses them.");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["events"], 5);

    // Nothing but blank lines: no request (an empty body is refused too).
    ASSERT_FALSE(h.Receive(Group(lines({"", " "}))));
    EXPECT_EQ(fake->Requests().size(), before + 1);
    EXPECT_EQ(h.Meter("empty_events_left_out"), 7);
    EXPECT_EQ(h.Meter("successful_requests"), 1);
    // Within ten seconds of the warning: counted, not logged again.
    EXPECT_EQ(h.logs->With("Left events with an empty line out of the HEC body: a HEC receiver refuses them.").size(),
              1u);
  }
}

TEST(SinkRequests, CompressedBodiesDecodeToTheUncompressedBody) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  // The golden body of the structured protocol for this group.
  const std::string golden =
      R"([{"fields":{"k":"v"},"messages":["a0","a1","a2","b0"]}])";
  for (std::string method : {"gzip", "deflate", "auto"}) {
    SCOPED_TRACE(method);
    Harness h;
    ASSERT_FALSE(h.Build(PivraRecord(HTTPRecord(fake->URL(), method))));
    metrics::GetAndResetIngestCounter();
    ASSERT_FALSE(h.Receive(Group(Events(3, "a"), Events(1, "b"))));
    const ReceivedRequest r = fake->Requests().back();
    EXPECT_EQ(r.rejection, "");
    EXPECT_EQ(r.HeaderValue("Content-Encoding"), method == "deflate" ? "deflate" : "gzip");
    EXPECT_NE(r.raw_body, r.body);
    EXPECT_EQ(r.body, golden);
    EXPECT_EQ(metrics::GetAndResetIngestCounter(), golden.size());
    auto sent = h.logs->With("Sent events to sink");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["bytesCompressed"], r.raw_body.size());
    EXPECT_EQ(sent[0]["compressionMethod"], method == "deflate" ? "deflate" : "gzip");
  }
}

TEST(SinkRequests, PaddingOnlyWithCompressionAndEveryLengthFrom0To16) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  Harness h;
  ASSERT_FALSE(h.Build(PivraRecord(HTTPRecord(fake->URL(), "gzip"))));
  auto group = Group(Events(1));
  std::set<size_t> seen;
  // 17 values in 400 draws: a missing one is a bias, not bad luck (p < 1e-9).
  for (int i = 0; i < 400; i++) ASSERT_FALSE(h.Receive(group));
  for (const auto& r : fake->Requests()) {
    ASSERT_TRUE(r.padding.has_value());
    ASSERT_EQ(*r.padding % 2, 0u);
    ASSERT_LE(*r.padding, 32u);
    EXPECT_EQ(r.HeaderValue("X-Padding"), std::string(*r.padding, '0'));
    seen.insert(*r.padding / 2);
  }
  EXPECT_EQ(seen.size(), 17u);
}

TEST(SinkRetry, ServerErrorsWaitTwoThenFourSeconds) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  fake->Enqueue({{.status = 503, .body = "try later"}, {.status = 503}});
  Harness h;
  ASSERT_FALSE(h.Build(PivraRecord(HTTPRecord(fake->URL()))));
  h.Start(Group(Events(2)));
  ASSERT_TRUE(fake->WaitForRequests(1, 30s));
  ExpectWait(h, *fake, 2s);
  // While the second attempt's answer is pending, its problem is the one shown.
  ExpectWait(h, *fake, 4s);
  EXPECT_FALSE(h.Result());

  EXPECT_EQ(EventsPerRequest(*fake), (std::vector<size_t>{2, 2, 2}));
  EXPECT_EQ(h.Meter("http_server_errors"), 2);
  EXPECT_EQ(h.Meter("successful_requests"), 1);
  auto warnings = h.logs->With("Could not send data to sink in 2 attempts. Retrying after 4s.");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["level"], "warn");
  EXPECT_EQ(warnings[0]["error"], "received HTTP status 503 Service Unavailable: \"Service Unavailable\\n\"");
  EXPECT_EQ(h.logs->With("Could not send data to sink in 1 attempts. Retrying after 2s.").size(), 0u);
  auto sent = h.logs->With("Sent events to sink");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["attempts"], 3);
  // The successful attempt cleared the problems of the failed ones.
  EXPECT_TRUE(h.store->ReadAllAndFlushOld().empty());
}

// A receiver (or a proxy) that answers before it read the body took none of
// what was not sent: a 200 then is no delivery, and the group goes again.
TEST(SinkRetry, AnAnswerBeforeTheWholeBodyIsNoDelivery) {
  for (const char* compression : {"none", "gzip"}) {
    SCOPED_TRACE(compression);
    // Counted, not parsed: parsing megabytes under the sanitizers is slow.
    auto started = FakeIngest::Start({.token = "tok", .parse_events = false});
    ASSERT_TRUE(started);
    auto& fake = *started;
    fake->Enqueue({{.early = true}});
    config::SinkHec hec;
    hec.httpSink = HTTPRecord(fake->URL(), compression);
    Harness h;
    ASSERT_FALSE(h.Build(config::Sink(hec)));
    // Far more than the sockets' buffers hold, also compressed.
    constexpr int kEvents = 16000;
    domain::MultiEventBatchBuilder b;
    for (int i = 0; i < kEvents; i++) b.AppendLine(Noise(1000, i, 26), nullptr);
    h.Start(Group(b.Result()));
    ASSERT_TRUE(fake->WaitForRequests(1, 30s));
    ExpectWait(h, *fake, exponentialBackoff(1));
    EXPECT_FALSE(h.Result());
    auto reqs = fake->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_TRUE(reqs[0].early);
    EXPECT_EQ(reqs[1].event_count, size_t{kEvents});
    EXPECT_EQ(fake->AcceptedEvents(), size_t{kEvents});
    EXPECT_EQ(h.Meter("successful_requests"), 1);
    auto failed = h.logs->With("Could not send data to sink \"s1\". Sending will be retried.");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_THAT(failed[0]["error"].get<std::string>(),
                HasSubstr("the receiver answered 200 OK before the request body was sent"));
  }
}

TEST(SinkRetry, ProblemOfAFailedAttemptIsReported) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  fake->SetResponder([](const ReceivedRequest&) { return Answer{.status = 500, .body = std::string(300, 'b')}; });
  Harness h;
  ASSERT_FALSE(h.Build(PivraRecord(HTTPRecord(fake->URL()))));
  h.Start(Group(Events(1)));
  ASSERT_TRUE(h.clock->WaitForWaiters(1));
  auto problems = h.store->ReadAllAndFlushOld();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].Description, "Could not send data to sink \"s1\". Sending will be retried.");
  EXPECT_EQ(problems[0].Error, "responded with status 500 Internal Server Error - body (snipped): \"" +
                                   std::string(256, 'b') + "\"");
  h.CancelReceive();
  EXPECT_TRUE(h.Result().Is(rt::ErrCanceled));
}

TEST(SinkRetry, NinthAttemptAndLaterWaitFiveMinutes) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  std::vector<Answer> fails(10, Answer{.status = 429});
  fake->Enqueue(fails);
  Harness h;
  ASSERT_FALSE(h.Build(PivraRecord(HTTPRecord(fake->URL()))));
  h.Start(Group(Events(1)));
  ASSERT_TRUE(fake->WaitForRequests(1, 30s));
  for (int attempt = 1; attempt <= 10; attempt++) {
    SCOPED_TRACE(attempt);
    ExpectWait(h, *fake, attempt >= 9 ? 300s : std::chrono::seconds(1LL << attempt));
  }
  EXPECT_FALSE(h.Result());
  EXPECT_EQ(h.Meter("http_client_errors"), 10);
  EXPECT_EQ(h.logs->With("Could not send data to sink in 9 attempts. Retrying after 5m0s.").size(), 1u);
}

TEST(SinkRetry, BackoffTable) {
  struct {
    int attempt;
    rt::Duration want;
  } cases[] = {{1, 2s}, {2, 4s}, {8, 256s}, {9, 300s}, {64, 300s}, {5000, 300s}, {0, 1s}};
  for (auto c : cases) EXPECT_EQ(exponentialBackoff(c.attempt), c.want) << c.attempt;
}

// A HEC receiver that refuses one event answers 400 with its number in the
// body: it took the events before it and dropped the rest. Only that event
// is given up, with the receiver's text and code; those before it count as
// delivered and those after it are sent again, while answers name more. An
// answer that names no event of the body gives the whole request up.
TEST(SinkRequests, HecEventRefusedByNumberCostsOnlyItself) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> batches;
    std::vector<Answer> answers;  // before the responder, which refuses lines "bad*"
    std::vector<size_t> eventsPerRequest;
    std::vector<std::string> accepted;
    std::vector<std::pair<int64_t, bool>> parts;  // events, given up
  };
  const std::string noEvent = R"({"text":"Invalid token","code":4})";
  const std::string beyond = R"({"text":"Invalid data format","code":6,"invalid-event-number":5})";
  const Case cases[] = {
      {"two refused",
       {{"e0", "e1", "e2", "bad3", "e4", "e5", "bad6", "e7"}},
       {},
       {8, 4, 1},
       {"e0", "e1", "e2", "e4", "e5", "e7"},
       {{3, false}, {1, true}, {2, false}, {1, true}, {1, false}}},
      {"numbered without the blank lines, across batches",
       {{"", "e0", " "}, {"bad1", "e1", "\t"}, {"e2"}},
       {},
       {4, 2},
       {"e0", "e1", "e2"},
       {{3, false}, {1, true}, {3, false}}},
      {"the last one", {{"e0", "bad1"}}, {}, {2}, {"e0"}, {{1, false}, {1, true}}},
      {"every one, one request each", {{"bad0", "bad1", "bad2"}}, {}, {3, 2, 1}, {}, {{1, true}, {1, true}, {1, true}}},
      {"then a split of the rest",
       {{"e0", "bad1", "e2", "e3"}},
       {{.status = 400, .body = R"({"text":"Invalid data format","code":6,"invalid-event-number":1})"},
        {.status = 413}},
       {4, 2, 1, 1},
       {"e0", "e2", "e3"},
       {{1, false}, {1, true}, {2, false}}},
      {"a split, then a refusal in a half",
       {{"e0", "bad1", "e2", "e3"}},
       {{.status = 413}},
       {4, 2, 2},
       {"e0", "e2", "e3"},
       {{1, false}, {1, true}, {2, false}}},
      {"no event named", {{"e0", "e1"}}, {{.status = 400, .body = noEvent}}, {2}, {}, {{2, true}}},
      {"a number beyond the body", {{"e0", "e1"}}, {{.status = 400, .body = beyond}}, {2}, {"e0", "e1"}, {{2, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = StartFake();
    ASSERT_TRUE(fake);
    fake->Enqueue(c.answers);
    fake->SetResponder([](const ReceivedRequest& r) -> std::optional<Answer> {
      for (size_t i = 0; i < r.events.size(); i++) {
        if (!r.events[i].message.starts_with("bad")) continue;
        return Answer{.status = 400,
                      .body = fmt::format(R"({{"text":"Invalid data format","code":6,"invalid-event-number":{}}})", i)};
      }
      return std::nullopt;
    });
    config::SinkHec hec;
    hec.httpSink = HTTPRecord(fake->URL());
    Harness h;
    ASSERT_FALSE(h.Build(config::Sink(hec)));
    std::vector<domain::EventBatchPtr> group;
    int64_t events = 0;
    for (const auto& ls : c.batches) {
      domain::MultiEventBatchBuilder b;
      for (const auto& l : ls) b.AppendLine(l, nullptr);
      group.push_back(b.Result());
      events += static_cast<int64_t>(ls.size());
    }
    const Error err = h.Receive(group);
    // Of a refused request the fake keeps only what it took: the body says
    // what was sent.
    std::vector<size_t> perRequest;
    for (const auto& r : fake->Requests()) perRequest.push_back(std::ranges::count(r.body, '\n'));
    EXPECT_EQ(perRequest, c.eventsPerRequest);
    std::vector<std::string> accepted;
    for (const auto& e : fake->Events()) accepted.push_back(e.message);
    if (std::string(c.name) != "a number beyond the body") EXPECT_EQ(accepted, c.accepted);
    // As the worker reads the result.
    std::vector<std::pair<int64_t, bool>> parts;
    if (const auto* p = err.As<interfaces::PartsError>()) {
      for (const auto& part : p->Parts()) parts.emplace_back(part.events, bool(part.err));
    } else {
      parts.emplace_back(events, bool(err));
    }
    EXPECT_EQ(parts, c.parts) << err.Message();
    ASSERT_TRUE(err);
    EXPECT_FALSE(err.Is(rt::ErrCanceled));
    if (c.answers.empty() || c.answers[0].body != noEvent) {
      EXPECT_THAT(err.Message(), HasSubstr(R"(the receiver refused an event: "Invalid data format" (code 6))"));
    }
  }
}

TEST(SinkRetry, FinalStatusesAreNotRetried) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  // The error carries the receiver's answer, cut and with its control bytes
  // escaped, so that the line of the group given up says why.
  struct Case {
    int status;
    std::string body;
    std::string meter;  // the one meter that moves; "" for none
    size_t problems;
    std::string error;
  } cases[] = {
      {400, "bad\x01 token\n", "bad_requests", 1, R"(received HTTP status 400 Bad Request: "bad\x01 token\n")"},
      {204, "", "", 1, "received HTTP status 204 No Content"},
      {302, std::string(300, 'r'), "", 1, "received HTTP status 302 Found: \"" + std::string(256, 'r') + "\""},
  };
  const std::vector<std::string> meters = {"successful_requests", "bad_requests", "requests_too_large",
                                           "http_client_errors", "http_server_errors", "network_errors"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    fake->Enqueue({{.status = c.status, .body = c.body}});
    Harness h;
    ASSERT_FALSE(h.Build(PivraRecord(HTTPRecord(fake->URL()))));
    const size_t before = fake->Requests().size();
    Error err = h.Receive(Group(Events(1)));
    EXPECT_TRUE(xhttp::IsStatus(err, c.status)) << err.Message();
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_FALSE(err.As<ErrRetry>());
    EXPECT_EQ(fake->Requests().size(), before + 1);
    for (const auto& m : meters) EXPECT_EQ(h.Meter(m), m == c.meter ? 1 : 0) << m;
    EXPECT_EQ(h.store->ReadAllAndFlushOld().size(), c.problems);
  }
}

TEST(SinkSplit, TooLargeAnswersSplitDownToSingleEvents) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  struct Case {
    std::string name;
    std::function<std::vector<domain::EventBatchPtr>()> group;
    std::vector<int> answers;
    std::vector<size_t> eventsPerRequest;
    std::vector<std::string> discarded;  // texts of the discard lines
    bool fails;
  } cases[] = {
      {"two batches: first alone, then second",
       [] { return Group(Events(2, "a"), Events(3, "b")); },
       {413, 200, 200},
       {5, 2, 3},
       {},
       false},
      {"lone batch of 5: 2 then 3",
       [] { return Group(Events(5)); },
       {413, 200, 200},
       {5, 2, 3},
       {},
       false},
      {"lone event is dropped",
       [] { return Group(Events(1)); },
       {408},
       {1},
       {"Discarded single event due to 408 Request Timeout."},
       false},
      {"halves split again",
       [] { return Group(Events(3)); },
       {413, 200, 413, 200, 200},
       {3, 1, 2, 1, 1},
       {},
       false},
      {"one half dropped, the other delivered",
       [] { return Group(Events(2)); },
       {413, 413, 200},
       {2, 1, 1},
       {"Discarded single event due to 413 Request Entity Too Large."},
       false},
      {"three batches",
       [] { return Group(Events(1, "a"), Events(1, "b"), Events(1, "c")); },
       {408, 200, 408, 200, 200},
       {3, 1, 2, 1, 1},
       {},
       false},
      {"empty group is final", [] { return Group(Events(0)); }, {413}, {0}, {}, true},
      {"empty batches are final", [] { return Group(Events(0), Events(0)); }, {413}, {0}, {}, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Answer> answers;
    for (int s : c.answers) answers.push_back({.status = s, .body = "limit\x01"});
    auto f = FakeIngest::Start({.token = "tok"});
    ASSERT_TRUE(f);
    (*f)->Enqueue(answers);
    Harness h;
    ASSERT_FALSE(h.Build(PivraRecord(HTTPRecord((*f)->URL()))));
    Error err = h.Receive(c.group());
    EXPECT_EQ(bool(err), c.fails) << err.Message();
    if (c.fails) {
      EXPECT_TRUE(err.As<ErrTrySplit>());
    }
    EXPECT_EQ(EventsPerRequest(**f), c.eventsPerRequest);
    size_t tooLarge = 0;
    for (int s : c.answers) tooLarge += (s == 408 || s == 413);
    EXPECT_EQ(h.Meter("requests_too_large"), static_cast<int64_t>(tooLarge));
    std::vector<std::string> discarded;
    for (const auto& l : h.logs->Lines()) {
      std::string m = l.value("message", "");
      if (m.starts_with("Discarded")) {
        discarded.push_back(m);
        EXPECT_EQ(l["level"], "error");
        EXPECT_GT(l["size"].get<int64_t>(), 0);
        EXPECT_EQ(l["count"], 1);
      }
    }
    EXPECT_EQ(discarded, c.discarded);
    const std::string reason(xhttp::StatusText(c.answers[0]));
    auto received = h.logs->With("Received " + std::to_string(c.answers[0]) + " " + reason + " when sending request.");
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received[0]["response"], R"("limit\x01")");
    // No retries, so the clock was never waited on.
    EXPECT_EQ(h.clock->Waiters(), 0u);
  }
}

// A receiver that refuses every event as too large, and blank events among
// them: their lines come at most every ten seconds of the sink's clock, each
// with the events (and bytes) since the line before, and what is still
// unsaid is said when the sink ends with its generation. Together the lines
// count every event the sink let go.
TEST(SinkSplit, LossLinesComeAtMostEveryTenSecondsAndAllIsSaidAtTheEnd) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  fake->SetResponder([](const ReceivedRequest&) { return Answer{.status = 413}; });
  config::SinkHec hec;
  hec.httpSink = HTTPRecord(fake->URL());
  Harness h;
  ASSERT_FALSE(h.Build(config::Sink(hec)));
  auto lines = [](std::vector<std::string> ls) {
    domain::MultiEventBatchBuilder b;
    for (const auto& l : ls) b.AppendLine(l, nullptr);
    return b.Result();
  };
  const std::string discarded = "Discarded single event due to 413 Request Entity Too Large.";
  const std::string leftOut = "Left events with an empty line out of the HEC body: a HEC receiver refuses them.";
  auto counts = [&](const std::string& msg, const char* key) {
    std::vector<int64_t> out;
    for (const auto& l : h.logs->With(msg)) out.push_back(l[key].get<int64_t>());
    return out;
  };
  ASSERT_FALSE(h.Receive(Group(lines({"a1", "", "b22", "c333", " ", "d4444"}))));
  EXPECT_EQ(counts(discarded, "count"), (std::vector<int64_t>{1}));
  EXPECT_EQ(counts(leftOut, "events"), (std::vector<int64_t>{2}));
  h.clock->Advance(9s);
  ASSERT_FALSE(h.Receive(Group(lines({"e", "\t"}))));
  EXPECT_EQ(counts(discarded, "count"), (std::vector<int64_t>{1}));
  h.clock->Advance(1s);
  ASSERT_FALSE(h.Receive(Group(lines({"f", "g", ""}))));
  EXPECT_EQ(counts(discarded, "count"), (std::vector<int64_t>{1, 5}));
  EXPECT_EQ(counts(leftOut, "events"), (std::vector<int64_t>{2, 2}));
  ASSERT_FALSE(h.Receive(Group(lines({"", ""}))));
  EXPECT_EQ(h.Meter("empty_events_left_out"), 6);
  // The end of the generation: the counts not yet said are.
  h.worker.reset();
  h.manager.reset();
  EXPECT_EQ(counts(discarded, "count"), (std::vector<int64_t>{1, 5, 1}));
  EXPECT_EQ(counts(leftOut, "events"), (std::vector<int64_t>{2, 2, 2}));
  int64_t bytes = 0;
  for (int64_t b : counts(discarded, "size")) bytes += b;
  EXPECT_EQ(bytes, domain::BatchSize(lines({"a1", "b22", "c333", "d4444", "e", "f", "g"})));
  for (const auto& l : h.logs->With(discarded)) EXPECT_EQ(l["level"], "error");
}

// A split group answers for each part apart: a half the receiver took is
// delivered whatever becomes of the other; a half abandoned in its back-off
// cannot have arrived, unless a request of the whole group left before and
// got no answer; a half refused for good is given up alone.
TEST(SinkSplit, EachPartAnswersForItsOwnEvents) {
  enum class Ends { Delivered, GivenUp, MayHaveArrived, NotSent };
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    bool cancel;  // in the back-off after the last answer
    std::vector<std::pair<int64_t, Ends>> parts;
  };
  const Case cases[] = {
      {"first half taken, the second refused until the end",
       {{.status = 413}, {.status = 200}, {.status = 503}},
       true,
       {{2, Ends::Delivered}, {3, Ends::NotSent}}},
      {"the same after a request of the whole group went unanswered",
       {{.hangUp = true}, {.status = 413}, {.status = 200}, {.status = 503}},
       true,
       {{2, Ends::Delivered}, {3, Ends::MayHaveArrived}}},
      {"first half refused for good, the second taken",
       {{.status = 413}, {.status = 400}, {.status = 200}},
       false,
       {{2, Ends::GivenUp}, {3, Ends::Delivered}}},
      // A half whose own halves both ended well counts as one delivered
      // part, its dropped event with it (its line counts it).
      {"halves split again, one event dropped",
       {{.status = 413}, {.status = 413}, {.status = 413}, {.status = 200}, {.status = 503}},
       true,
       {{2, Ends::Delivered}, {3, Ends::NotSent}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = FakeIngest::Start({.token = "tok"});
    ASSERT_TRUE(f);
    (*f)->Enqueue(c.answers);
    Harness h;
    ASSERT_FALSE(h.Build(PivraRecord(HTTPRecord((*f)->URL()))));
    h.Start(Group(Events(2, "a"), Events(3, "b")));
    // Every back-off but the one the delivery is abandoned in is waited out.
    for (const Answer& a : c.answers) {
      if (!a.hangUp) continue;
      ASSERT_TRUE(h.clock->WaitForWaiters(1));
      h.clock->Advance(exponentialBackoff(1));
    }
    ASSERT_TRUE((*f)->WaitForRequests(c.answers.size(), 30s));
    if (c.cancel) {
      ASSERT_TRUE(h.clock->WaitForWaiters(1));
      h.CancelReceive();
    }
    const Error err = h.Result();
    EXPECT_EQ(err.Is(rt::ErrCanceled), c.cancel) << err.Message();
    const auto* parts = err.As<interfaces::PartsError>();
    ASSERT_TRUE(parts) << err.Message();
    std::vector<std::pair<int64_t, Ends>> got;
    for (const auto& p : parts->Parts()) {
      Ends e = Ends::Delivered;
      if (p.err && !p.err.Is(rt::ErrCanceled)) e = Ends::GivenUp;
      if (p.err.Is(rt::ErrCanceled)) e = NotSent(p.err) ? Ends::NotSent : Ends::MayHaveArrived;
      got.emplace_back(p.events, e);
    }
    EXPECT_EQ(got, c.parts);
  }
}

// A fall-back to no compression sends the group again, but a request of it
// that went unanswered before may still have arrived.
TEST(SinkCompression, AFallBackKeepsWhatAnEarlierRequestMayHaveDelivered) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  fake->Enqueue({{.hangUp = true}, {.status = 415}, {.status = 503}});
  Harness h;
  ASSERT_FALSE(h.Build(PivraRecord(HTTPRecord(fake->URL(), "auto"))));
  h.Start(Group(Events(2)));
  ASSERT_TRUE(h.clock->WaitForWaiters(1));
  h.clock->Advance(exponentialBackoff(1));
  ASSERT_TRUE(fake->WaitForRequests(3, 30s));
  ASSERT_TRUE(h.clock->WaitForWaiters(1));
  h.CancelReceive();
  const Error err = h.Result();
  EXPECT_TRUE(err.Is(rt::ErrCanceled)) << err.Message();
  EXPECT_FALSE(NotSent(err)) << err.Message();
  EXPECT_EQ(fake->Requests().back().HeaderCount("Content-Encoding"), 0u);
}

TEST(SinkCompression, AutoFallsBackOnceThenRetries) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  fake->Enqueue({{.status = 415}});
  Harness h;
  ASSERT_FALSE(h.Build(PivraRecord(HTTPRecord(fake->URL(), "auto"))));
  ASSERT_FALSE(h.Receive(Group(Events(2))));
  auto reqs = fake->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].HeaderValue("Content-Encoding"), "gzip");
  EXPECT_EQ(reqs[1].HeaderCount("Content-Encoding"), 0u);
  EXPECT_EQ(reqs[1].HeaderCount("X-Padding"), 0u);
  EXPECT_EQ(reqs[1].events.size(), 2u);
  EXPECT_EQ(h.logs->With("Server doesn't support the compression method \"gzip\". Fallback to \"none\" was possible.")
                .size(),
            1u);

  // The worker stays uncompressed; another refusal now only repeats.
  fake->Enqueue({{.status = 415}});
  h.Start(Group(Events(1)));
  ASSERT_TRUE(fake->WaitForRequests(3, 30s));
  ExpectWait(h, *fake, 2s);
  EXPECT_FALSE(h.Result());
  reqs = fake->Requests();
  EXPECT_EQ(reqs.back().HeaderCount("Content-Encoding"), 0u);
  auto errs = h.logs->With("server did not support the compression method and there is no fallback.");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0]["error"], "unsupported compression");
  // Neither the fall-back nor the refusal count as a failed request.
  EXPECT_EQ(h.Meter("http_client_errors"), 0);
}

TEST(SinkCompression, GzipWithoutFallbackKeepsTryingTheSameEncoding) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  fake->Enqueue({{.status = 405}, {.status = 405}});
  Harness h;
  ASSERT_FALSE(h.Build(PivraRecord(HTTPRecord(fake->URL(), "gzip"))));
  h.Start(Group(Events(1)));
  ASSERT_TRUE(fake->WaitForRequests(1, 30s));
  ExpectWait(h, *fake, 2s);
  ExpectWait(h, *fake, 4s);
  EXPECT_FALSE(h.Result());
  for (const auto& r : fake->Requests()) EXPECT_EQ(r.HeaderValue("Content-Encoding"), "gzip");
  EXPECT_EQ(h.logs->With("server did not support the compression method and there is no fallback.").size(), 2u);
}

// What zlib writes at `level` in one call, as a gzip member or raw.
std::string ReferenceZlib(const std::string& in, int level, bool gzip = true, int strategy = Z_DEFAULT_STRATEGY) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, gzip ? 31 : -15, 8, strategy), Z_OK);
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Decoded as the receivers decode: zlib, one stream, nothing after it.
std::string Inflate(const std::string& in, bool gzip) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, gzip ? 31 : -15), Z_OK);
  std::string out(4 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the stream";
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// Told the plain size, as the sink tells it its guess.
std::string Compress(compression& c, const std::string& in) {
  std::string out;
  auto w = c.NewWriter(out, in.size());
  EXPECT_TRUE(w);
  EXPECT_FALSE((*w)->Write(in));
  EXPECT_FALSE(c.Close());
  return out;
}

TEST(SinkCompression, LevelsAndTheirChecks) {
  std::string input;
  for (int i = 0; i < 20000; i++) input += "line " + std::to_string(i * 7919 % 1000) + " of the log\n";
  struct Case {
    std::string name;
    int64_t level;
    int want;  // the zlib level it must match; 99 when refused
  } cases[] = {
      {"gzip", 0, Z_DEFAULT_COMPRESSION},    {"gzip", -1, Z_DEFAULT_COMPRESSION}, {"gzip", 1, 1},
      {"gzip", 9, 9},                        {"auto", 5, Z_DEFAULT_COMPRESSION},  {"auto", 42, Z_DEFAULT_COMPRESSION},
      {"deflate", 0, Z_DEFAULT_COMPRESSION}, {"deflate", 3, 3},                   {"gzip", 10, 99},
      {"gzip", -3, 99},                      {"deflate", 12, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.level));
    auto comp = newCompression(c.name, c.level);
    if (c.want == 99) {
      ASSERT_FALSE(comp);
      EXPECT_THAT(comp.error().Message(), HasSubstr("invalid compression level"));
      continue;
    }
    ASSERT_TRUE(comp);
    const bool gzip = c.name != "deflate";
    const std::string want = ReferenceZlib(input, c.want, gzip);
    const std::string got = Compress(**comp, input);
    EXPECT_EQ(got, want);
    EXPECT_EQ(Inflate(got, gzip), input);
    // A reused compressor writes the same stream again.
    EXPECT_EQ(Compress(**comp, input), want);
  }
  // Huffman-only: zlib's stream, larger than the default's, decoding the same.
  auto huff = newCompression("gzip", -2);
  ASSERT_TRUE(huff);
  const std::string huffman = Compress(**huff, input);
  EXPECT_EQ(huffman, ReferenceZlib(input, Z_DEFAULT_COMPRESSION, true, Z_HUFFMAN_ONLY));
  EXPECT_GT(huffman.size(), ReferenceZlib(input, Z_DEFAULT_COMPRESSION).size());
  EXPECT_EQ(Inflate(huffman, true), input);
  EXPECT_EQ((*newCompression("none", 77))->GetDescription(), "none");
}

// A compressor's first guess of the output's size comes from the body before:
// a body that compresses far worse than that one still comes out whole.
TEST(SinkCompression, BodiesOfEveryRatioInTurn) {
  std::string text;
  for (int i = 0; i < 20000; i++) text += "line " + std::to_string(i % 10) + "\n";
  std::string noise = Noise(200000, 12345);
  for (std::string method : {"gzip", "deflate"}) {
    for (int level : {-2, 1, 9}) {
      SCOPED_TRACE(method + " " + std::to_string(level));
      auto comp = newCompression(method, level);
      ASSERT_TRUE(comp);
      for (const std::string* in : {&text, &noise, &text, &text, &noise, &noise}) {
        EXPECT_EQ(Inflate(Compress(**comp, *in), method == "gzip"), *in);
      }
    }
  }
}

// A body is compressed as the protocol writes it: the compressed bytes reach
// the destination while the body is still being written, and nothing keeps
// the plain body afterwards. Incompressible input, so that the output keeps
// pace with the input at every level.
TEST(SinkCompression, OutputReachesTheDestinationWhileTheBodyIsWritten) {
  constexpr size_t kChunk = 64 << 10;
  constexpr size_t kBody = 2 << 20;
  // What deflate may keep back at any moment: far less than its input.
  constexpr size_t kBacklog = 256 << 10;
  const std::string noise = Noise(kBody, 99);
  for (std::string method : {"gzip", "deflate"}) {
    for (int level : {-2, 0, 1, 9}) {
      SCOPED_TRACE(method + " " + std::to_string(level));
      auto comp = newCompression(method, level);
      ASSERT_TRUE(comp);
      for (int body = 0; body < 2; body++) {
        std::string dst;
        auto w = (*comp)->NewWriter(dst, kBody);
        ASSERT_TRUE(w);
        for (size_t at = 0; at < kBody; at += kChunk) {
          ASSERT_FALSE((*w)->Write(std::string_view(noise).substr(at, kChunk)));
          ASSERT_GE(dst.size() + kBacklog, at + kChunk) << "after " << at + kChunk << " bytes written";
        }
        ASSERT_FALSE((*comp)->Close());
        EXPECT_EQ(Inflate(dst, method == "gzip"), noise);
      }
    }
  }
}

// The body buffers keep what recent groups needed: the same room from one
// large group to the next, and not the peak of a burst once the groups are
// small again. What is kept is the compressed body, never the plain one
// beside it; a plain body is made while it is sent and not kept at all.
TEST(SinkBuffers, KeepAboutWhatRecentGroupsNeeded) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  constexpr size_t kLarge = 3 << 20;
  // Sixteen letters: gzip halves them, no better.
  const std::string letters = Noise(kLarge, 5, 16);
  for (std::string method : {"none", "gzip"}) {
    SCOPED_TRACE(method);
    Harness h;
    ASSERT_FALSE(h.Build(PivraRecord(HTTPRecord(fake->URL(), method))));
    auto* sink = dynamic_cast<Sink*>(h.worker.get());
    ASSERT_NE(sink, nullptr);
    EXPECT_LT(sink->HeldBytes(), size_t{1} << 20) << "nothing is set aside before the first group";

    // The first body sets the compressed size the next ones are sized by.
    const auto large = Group(Events(1, letters));
    ASSERT_FALSE(h.Receive(large));
    ASSERT_FALSE(h.Receive(large));
    const size_t held = sink->HeldBytes();
    if (method == "none") {
      EXPECT_LT(held, size_t{1} << 20) << "a plain body is not held";
      const auto sent = fake->Requests().back().events;
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_TRUE(sent[0].message == letters + "0") << "and yet sent whole";
    } else {
      EXPECT_GE(held, kLarge / 2);
      EXPECT_LT(held, kLarge) << "the plain body is not kept beside the compressed one";
    }
    for (int i = 0; i < 4; i++) {
      ASSERT_FALSE(h.Receive(large));
      EXPECT_EQ(sink->HeldBytes(), held) << "a steady load reuses its buffers";
    }

    const auto small = Group(Events(3));
    for (int i = 0; i < 8; i++) ASSERT_FALSE(h.Receive(small));
    EXPECT_LT(sink->HeldBytes(), size_t{1} << 20) << "the burst's room is given back";
    EXPECT_EQ(fake->Requests().back().body, R"([{"fields":{"k":"v"},"messages":["e0","e1","e2"]}])");
  }
}

// The http:// warning comes once for a sink (a manager), whatever its
// number of workers, and again for the next generation's.
TEST(SinkWorkers, InsecureAddressIsWarnedOncePerSink) {
  Harness h;
  constexpr const char* kWarning =
      "Using insecure 'http://' address, which is deprecated and future versions may require using only 'https://' "
      "addresses.";
  ASSERT_FALSE(h.Build(PivraRecord(HTTPRecord("http://127.0.0.1:9"))));
  for (int i = 0; i < 3; i++) {
    std::unique_ptr<interfaces::LogSink> more;
    ASSERT_FALSE(h.manager->NewWorker(more));
  }
  EXPECT_EQ(h.logs->With(kWarning).size(), 1u);
  ASSERT_FALSE(h.Build(PivraRecord(HTTPRecord("http://127.0.0.1:9"))));
  EXPECT_EQ(h.logs->With(kWarning).size(), 2u);
}

TEST(SinkCompression, InvalidLevelFailsNewWorker) {
  Harness h;
  auto rec = HTTPRecord("https://ingest.example.com", "gzip");
  rec.compressionLevel = 11;
  Error err = h.Build(PivraRecord(rec));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("could not initialize compression writer: invalid compression level 11"));
}

// A loopback port nothing listens on.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// A delivery abandoned at its context's end, in its back-off or while a
// request waits for its answer: either way the error is a cancellation, and
// it says that the delivery cannot have arrived unless a request of it left
// and got no answer. Abandoning is not a network error.
TEST(SinkCancel, SaysWhetherAnAbandonedDeliveryMayHaveArrived) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort());
  const struct {
    const char* name;
    std::string url;
    std::vector<Answer> answers;
    bool inBackOff;  // cancelled while waiting out a back-off
    bool mayHaveArrived;
    int64_t networkErrors;
  } cases[] = {
      {"in the back-off after a refusal", fake->URL(), {{.status = 503}}, true, false, 0},
      {"in the back-off after refusals of every kind", fake->URL(), {{.status = 503}, {.status = 429}}, true, false, 0},
      {"in the back-off after a failed connection", closed, {}, true, false, 1},
      {"while the receiver holds the request", fake->URL(), {{.silent = true}}, false, true, 0},
      {"while the receiver holds a second request, after a refusal", fake->URL(),
       {{.status = 500}, {.silent = true}}, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_FALSE(h.Build(PivraRecord(HTTPRecord(c.url))));
    fake->Enqueue(c.answers);
    const size_t before = fake->Requests().size();
    h.Start(Group(Events(1)));
    for (size_t attempt = 1; attempt < std::max<size_t>(c.answers.size(), 1); attempt++) {
      ASSERT_TRUE(h.clock->WaitForWaiters(1));
      h.clock->Advance(exponentialBackoff(static_cast<int>(attempt)));
    }
    if (c.inBackOff) {
      ASSERT_TRUE(h.clock->WaitForWaiters(1));
    } else {
      ASSERT_TRUE(fake->WaitForRequests(before + c.answers.size(), 30s));
    }
    h.CancelReceive();
    const Error err = h.Result();
    EXPECT_TRUE(err.Is(rt::ErrCanceled)) << err.Message();
    EXPECT_EQ(NotSent(err), !c.mayHaveArrived) << err.Message();
    EXPECT_EQ(h.clock->Waiters(), 0u);  // the timer was stopped
    EXPECT_EQ(h.Meter("network_errors"), c.networkErrors);
  }
}

// Once a request of a delivery has gone unanswered, the delivery may have
// arrived however its last request ends: here that one is abandoned before
// any of its bytes leave.
TEST(SinkCancel, MayHaveArrivedOutlastsALaterRequestThatNeverLeft) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  fake->Enqueue({{.hangUp = true}});
  Harness h;
  int requests = 0;
  // The second request is abandoned as it is being made.
  RegisterSinkFactories({xhttp::WithAllowInsecureHTTP(true, h.logger),
                         xhttp::WithProxy([&](const xhttp::URL&) -> std::expected<std::optional<xhttp::URL>, Error> {
                           if (++requests == 2) h.CancelReceive();
                           return std::nullopt;
                         })});
  ASSERT_FALSE(h.Build(PivraRecord(HTTPRecord(fake->URL()))));
  h.Start(Group(Events(1)));
  ASSERT_TRUE(h.clock->WaitForWaiters(1));
  h.clock->Advance(exponentialBackoff(1));
  const Error err = h.Result();
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(fake->Requests().size(), 1u);
  EXPECT_TRUE(err.Is(rt::ErrCanceled)) << err.Message();
  EXPECT_FALSE(NotSent(err)) << err.Message();
}

TEST(SinkNetwork, TransportFailureIsReportedAndRetriedWithoutShowingThePassword) {
  Harness h;
  const std::string url = "http://agent:hunter2@127.0.0.1:" + std::to_string(ClosedPort());
  ASSERT_FALSE(h.Build(PivraRecord(HTTPRecord(url))));
  h.Start(Group(Events(1)));
  ASSERT_TRUE(h.clock->WaitForWaiters(1));
  EXPECT_EQ(h.Meter("network_errors"), 1);
  auto problems = h.store->ReadAllAndFlushOld();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].Description, "Could not send data to sink \"s1\". Sending will be retried.");
  EXPECT_NE(problems[0].Error, "");
  EXPECT_THAT(problems[0].Error, Not(HasSubstr("hunter2")));
  // The second attempt fails too, and warns.
  h.clock->Advance(2s);
  ASSERT_TRUE(h.clock->WaitForWaiters(1));
  EXPECT_EQ(h.Meter("network_errors"), 2);
  h.CancelReceive();
  EXPECT_TRUE(h.Result().Is(rt::ErrCanceled));
  auto warn = h.logs->With("Could not send data to sink in 2 attempts. Retrying after 4s.");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_THAT(warn[0]["error"].get<std::string>(), HasSubstr("http client error: "));
  for (const auto& l : h.logs->Lines()) EXPECT_THAT(l.dump(), Not(HasSubstr("hunter2")));
}

TEST(SinkConstruction, RefusedSettings) {
  struct Case {
    std::string name;
    std::function<void(config::HTTPSink&)> edit;
    std::string want;  // in the error
  } cases[] = {
      {"CR in token", [](auto& c) { c.token = "a\rb"; }, "invalid token"},
      {"LF in token", [](auto& c) { c.token = "a\nX-Evil: 1"; }, "invalid token"},
      {"NUL in token", [](auto& c) { c.token = std::string("a\0b", 3); }, "invalid token"},
      {"bad proxy", [](auto& c) { c.proxy = config::Proxy("http://[::1"); }, "error in proxy URL"},
      {"bad url", [](auto& c) { c.url = "http://[::1"; }, "parse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = HTTPRecord("https://user:hunter2@ingest.example.com");
    c.edit(rec);
    Harness h;
    Error err = h.Build(PivraRecord(rec));
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr(c.want));
    EXPECT_THAT(err.Message(), Not(HasSubstr("hunter2")));
    EXPECT_FALSE(h.manager);
  }
}

// The controller finds a row by the record's own type: a row given another
// type's record is a programming error and stops the process, with a line.
TEST(SinkConstructionDeathTest, ARowGivenAnotherTypesRecordStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Harness h;
  config::SinkHec hec;
  hec.httpSink = HTTPRecord("https://ingest.example.com");
  config::SinkTessary tessary;
  tessary.httpSink = HTTPRecord("https://ingest.example.com");
  const config::Sink pivra = PivraRecord(HTTPRecord("https://ingest.example.com"));
  const struct {
    const char* row;
    config::Sink record;
    const char* type;
  } cases[] = {
      {"hec", pivra, "pivra"},
      {"pivra", config::Sink(hec), "hec"},
      {"quorvane", config::Sink(tessary), "tessary"},
      {"tessary", pivra, "pivra"},
  };
  const pivralog::Logger toStderr(std::make_shared<pivralog::FdWriter>(2), pivralog::Level::Debug);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    auto factory = controller::LookupSinkFactory(c.row);
    ASSERT_TRUE(factory);
    EXPECT_DEATH(factory(h.setupCtx, "s1", c.record, {h.store->Register("s1"), toStderr}),
                 std::string(R"("level":"panic".*"sinkType":")") + c.type +
                     R"(".*"message":"sink factory ."?)" + c.row + R"(."? called with a record of another type")");
  }
}

TEST(SinkConstruction, EveryTypeIsRegistered) {
  RegisterSinkFactories({});
  for (const char* type : {"pivra", "quorvane", "tessary", "hec"}) {
    EXPECT_TRUE(controller::LookupSinkFactory(type)) << type;
  }
}

}  // namespace
}  // namespace pivra::httpsink
