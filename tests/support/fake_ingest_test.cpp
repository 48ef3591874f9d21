// The fake receiver is what the sink's tests trust, so it must decode exactly,
// refuse what a real endpoint refuses and follow its script.
#include "support/fake_ingest.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <map>
#include <thread>

namespace pivra::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Shared by the curl timeout and the waits, so that a hang fails a test instead of blocking the
// run.
constexpr auto kLimit = 30s;  // only reached when something is broken

// window_bits: 31 gzip, -15 raw deflate, 15 zlib-wrapped.
std::string Compress(std::string_view in, int window_bits) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound covers the worst case, so a single deflate call with Z_FINISH can write the whole
  // stream. With too little room it would return Z_OK instead of Z_STREAM_END. The surplus is cut
  // off afterwards by total_out.
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// code tells how the transfer went and status what the server answered. status stays 0 when no
// answer came, which is how the tests recognise a connection closed without one.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
};

// One easy handle: requests through the same Client reuse its connection.
class Client {
 public:
  // An easy handle must not be used by two threads at once, so tests that post from several
  // threads make a Client for each.
  Client() : h_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(h_); }

  Reply Post(const std::string& url, const std::vector<std::string>& headers, const std::string& body,
             const char* method = "POST") {
    Reply r;
    // A header name with nothing after the colon removes the header that libcurl would add itself.
    // Otherwise it could hold back a larger body while waiting for "100 Continue".
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_PROXY, "");
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kLimit).count()));
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list);
    // Replaces only the method word of the request line. CURLOPT_POSTFIELDS still decides that a
    // body is sent, so the PUT case carries one as well.
    curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, method);
    // libcurl doesn't copy these bytes, so body has to live until curl_easy_perform returns. The
    // size is given explicitly because a compressed body can contain zero bytes, at which a C
    // string would end.
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Append);
    // r is new in every call while the handle keeps its options, so both data pointers must be set
    // again before each transfer.
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &Append);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &r.headers);
    r.code = curl_easy_perform(h_);
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    // The handle refers to the list without copying it, so it can be freed only after the
    // transfer.
    curl_slist_free_all(list);
    return r;
  }

 private:
  // libcurl takes any return value other than the number of bytes offered as a failure and aborts
  // the transfer. The same function collects the body and the header lines, each into the string
  // passed as out.
  static size_t Append(char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
  }
  CURL* h_;
};

// ASSERT macros need a function that returns void, so a failed start is recorded with EXPECT and
// given back as nullptr. Callers stop on that with ASSERT_TRUE(fake) before they use it.
std::unique_ptr<FakeIngest> StartFake(FakeIngestOptions opts = {}) {
  auto fake = FakeIngest::Start(std::move(opts));
  EXPECT_TRUE(fake.has_value()) << fake.error().Message();
  return fake ? std::move(*fake) : nullptr;
}

// Gives a braced list a type; the Field matcher can't deduce one from bare braces.
std::vector<Header> Fields(std::initializer_list<Header> f) { return f; }

TEST(FakeIngestTest, DecodesStructuredBodiesInEveryEncoding) {
  // Shadowed keys repeat on purpose; a group without "type" has none.
  const std::string json =
      R"([{"type":"p","fields":{"k":"new","a":"1","k":"old"},"messages":["x","y"]},)"
      R"({"fields":{},"messages":["z<\t"]}])";
  struct Case {
    const char* encoding;
    int window_bits;
    const char* padding;  // nullptr: no header
    std::optional<size_t> want_padding;
  };
  // The padding wanted is the length of the header's value: "0000" gives 4 and an empty value 0,
  // which must stay distinct from no header at all (nullopt).
  const Case cases[] = {
      {nullptr, 0, nullptr, std::nullopt},
      {"gzip", 31, "0000", 4},
      {"gzip", 31, "", 0},
      {"deflate", -15, "00000000", 8},
  };
  auto fake = StartFake({.token = "tok"});
  ASSERT_TRUE(fake);
  Client c;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.encoding ? tc.encoding : "none");
    std::vector<std::string> headers = {"Authorization: Bearer tok", "Content-Type: application/json"};
    if (tc.encoding) headers.push_back(std::string("Content-Encoding: ") + tc.encoding);
    // "Name;" is how libcurl sends a header with an empty value.
    if (tc.padding) headers.push_back(*tc.padding ? std::string("X-Padding: ") + tc.padding : "X-Padding;");
    const std::string wire = tc.encoding ? Compress(json, tc.window_bits) : json;

    Reply rep = c.Post(fake->URL() + std::string(kStructuredIngestPath), headers, wire);
    ASSERT_EQ(rep.code, CURLE_OK);
    EXPECT_EQ(rep.status, 200);
    // Requests go out one at a time and the reply is already in, so the last record belongs to
    // this case.
    ReceivedRequest r = fake->Requests().back();
    EXPECT_EQ(r.rejection, "");
    EXPECT_EQ(r.format, IngestFormat::kStructured);
    // raw_body is what came over the wire and body what decoding made of it; without an encoding
    // the two are the same.
    EXPECT_EQ(r.raw_body, wire);
    EXPECT_EQ(r.body, json);
    EXPECT_EQ(r.padding, tc.want_padding);
    // The names differ in case from those sent, which shows that header lookup ignores case.
    EXPECT_EQ(r.HeaderValue("content-type"), "application/json");
    EXPECT_EQ(r.HeaderCount("AUTHORIZATION"), 1u);
    // Two groups give three events. Both values of "k" must survive in the order sent, and the \t
    // that the JSON carries as an escape must arrive as a real tab.
    EXPECT_THAT(r.events,
                ElementsAre(AllOf(Field(&ReceivedEvent::message, "x"), Field(&ReceivedEvent::type, "p"),
                                  Field(&ReceivedEvent::fields, Fields({{"k", "new"}, {"a", "1"}, {"k", "old"}}))),
                            Field(&ReceivedEvent::message, "y"),
                            AllOf(Field(&ReceivedEvent::message, "z<\t"), Field(&ReceivedEvent::type, std::nullopt),
                                  Field(&ReceivedEvent::fields, IsEmpty()))));
  }
  // A zero timeout is enough because events have to be counted by the time their reply arrives: 4
  // cases with 3 events each make 12.
  EXPECT_TRUE(fake->WaitForEvents(3 * std::size(cases), 0ms));
  EXPECT_EQ(fake->Events().size(), 3 * std::size(cases));
}

TEST(FakeIngestTest, ReadsHecEventsBelowAPrefix) {
  const std::string body =
      "{\"host\":\"h1\",\"source\":\"s\",\"sourcetype\":\"p\",\"index\":\"i\",\"event\":\"a\\u003cb\","
      "\"fields\":{\"f\":\"1\",\"g\":\"2\"}}\n"
      "{\"event\":\"\\tx\"}\n";
  auto fake = StartFake({.token = "tok"});
  ASSERT_TRUE(fake);
  Client c;
  Reply rep = c.Post(fake->URL() + "/proxied" + std::string(kHecEventPath),
                     {"Authorization: Splunk tok", "Content-Encoding: deflate", "X-Padding: 00"}, Compress(body, -15));
  ASSERT_EQ(rep.code, CURLE_OK);
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, R"({"text":"Success","code":0})");
  ReceivedRequest r = fake->Requests().at(0);
  EXPECT_EQ(r.rejection, "");
  EXPECT_EQ(r.format, IngestFormat::kHec);
  EXPECT_EQ(r.path, "/proxied/services/collector/event");
  EXPECT_EQ(r.body, body);
  EXPECT_THAT(r.events, ElementsAre(AllOf(Field(&ReceivedEvent::message, "a<b"), Field(&ReceivedEvent::host, "h1"),
                                          Field(&ReceivedEvent::source, "s"), Field(&ReceivedEvent::type, "p"),
                                          Field(&ReceivedEvent::index, "i"),
                                          Field(&ReceivedEvent::fields, Fields({{"f", "1"}, {"g", "2"}}))),
                                    AllOf(Field(&ReceivedEvent::message, "\tx"), Field(&ReceivedEvent::source, std::nullopt),
                                          Field(&ReceivedEvent::type, std::nullopt),
                                          Field(&ReceivedEvent::fields, IsEmpty()))));
}

TEST(FakeIngestTest, RefusesWhatAnEndpointWouldRefuse) {
  const std::string ok = R"([{"fields":{},"messages":["m"]}])";
  const std::string ingest(kStructuredIngestPath);
  const std::string hec(kHecPath);
  // One byte too many and one too few. The byte popped below belongs to the gzip trailer, so the
  // data itself still decodes in full and only the strict check for the end of the stream can
  // refuse it.
  std::string trailing = Compress(ok, 31) + "x";
  std::string truncated = Compress(ok, 31);
  truncated.pop_back();
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> headers;
    std::string body;
    int want;
    const char* method = "POST";
  };
  // Apart from the fault named, a case is meant to be valid, so that the status wanted has one
  // cause. The body above the limit, for instance, is correct JSON behind 2000 spaces, and only
  // max_body_bytes = 1000 can refuse it.
  const Case cases[] = {
      {"no token", ingest, {}, ok, 401},
      {"wrong token", ingest, {"Authorization: Bearer other"}, ok, 401},
      {"HEC scheme on the ingest path", ingest, {"Authorization: Splunk tok"}, ok, 401},
      {"ingest scheme on HEC", hec, {"Authorization: Bearer tok"}, "{\"event\":\"m\"}\n", 401},
      {"token twice", ingest, {"Authorization: Bearer tok", "Authorization: Bearer tok"}, ok, 401},
      {"zlib wrapper as deflate", ingest, {"Content-Encoding: deflate"}, Compress(ok, 15), 400},
      {"truncated gzip", ingest, {"Content-Encoding: gzip"}, truncated, 400},
      {"bytes after gzip", ingest, {"Content-Encoding: gzip"}, trailing, 400},
      {"unknown encoding", ingest, {"Content-Encoding: br"}, ok, 415},
      {"padding without compression", ingest, {"X-Padding: 00"}, ok, 400},
      {"padding not zeros", ingest, {"Content-Encoding: gzip", "X-Padding: 0a"}, Compress(ok, 31), 400},
      {"not an array", ingest, {}, R"({"fields":{},"messages":["m"]})", 400},
      {"field not a text", ingest, {}, R"([{"fields":{"a":1},"messages":["m"]}])", 400},
      {"no messages", ingest, {}, R"([{"fields":{}}])", 400},
      {"HEC without final line feed", hec, {"Authorization: Splunk tok"}, "{\"event\":\"m\"}", 400},
      {"HEC unknown key", hec, {"Authorization: Splunk tok"}, "{\"Event\":\"m\"}\n", 400},
      {"HEC array", hec, {"Authorization: Splunk tok"}, "[{\"event\":\"m\"}]\n", 400},
      {"above the body limit", ingest, {}, std::string(2000, ' ') + ok, 413},
      {"other path", "/api/v1/ingest/other", {}, ok, 404},
      {"other method", ingest, {}, ok, 405, "PUT"},
  };
  auto fake = StartFake({.token = "tok", .max_body_bytes = 1000});
  ASSERT_TRUE(fake);
  // Refused requests don't reach the script.
  fake->Enqueue({Answer{.status = 503}});
  Client c;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> headers = tc.headers;
    // Cases that are not about the token get a valid one here, so that a 401 doesn't hide the
    // fault under test. "no token" is recognised by its name, so renaming that case would change
    // what it tests.
    const bool has_auth = std::any_of(headers.begin(), headers.end(),
                                      [](const std::string& h) { return h.starts_with("Authorization"); });
    if (!has_auth && std::string(tc.name) != "no token") headers.push_back("Authorization: Bearer tok");
    Reply rep = c.Post(fake->URL() + tc.path, headers, tc.body, tc.method);
    ASSERT_EQ(rep.code, CURLE_OK);
    EXPECT_EQ(rep.status, tc.want);
    ReceivedRequest r = fake->Requests().back();
    EXPECT_EQ(r.status, tc.want);
    EXPECT_NE(r.rejection, "");
    // The client is told the recorded reason, followed by a line feed.
    EXPECT_EQ(rep.body, r.rejection + "\n");
    EXPECT_THAT(r.events, IsEmpty());
  }
  // The 503 queued before the loop is still there for the first valid request; had a refused one
  // used it up, this would be 200. The next request finds the queue empty and gets the default
  // 200, and its event is the only one delivered.
  EXPECT_EQ(c.Post(fake->URL() + ingest, {"Authorization: Bearer tok"}, ok).status, 503);
  EXPECT_EQ(c.Post(fake->URL() + ingest, {"Authorization: Bearer tok"}, ok).status, 200);
  EXPECT_EQ(fake->Events().size(), 1u);
}

// A HEC endpoint refuses a request at its first object without "event" or
// with a blank one, and names it: the events before it were kept, that one
// and the rest dropped.
TEST(FakeIngestTest, KeepsTheHecEventsBeforeAnInvalidOne) {
  struct Case {
    const char* name;
    std::string invalid;  // the object after "a" and "b"
    std::string answer;
  };
  // "a" and "b" have the indexes 0 and 1, so the invalid object is number 2.
  const std::string blank = R"({"text":"Event field cannot be blank","code":13,"invalid-event-number":2})";
  const Case cases[] = {
      {"empty", R"({"event":""})", blank},
      {"spaces", R"({"event":"   "})", blank},
      {"tab, VT, FF, CR, LF", R"({"event":"\t\u000b\f\r\n"})", blank},
      {"no-break space", "{\"event\":\" \xc2\xa0\"}", blank},
      {"no event", R"({"host":"h"})", R"({"text":"Event field is required","code":12,"invalid-event-number":2})"},
  };
  auto fake = StartFake({.token = "tok"});
  ASSERT_TRUE(fake);
  const std::string url = fake->URL() + std::string(kHecPath);
  Client c;
  size_t accepted = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // " b" starts with a space but isn't blank, so it must be kept. "c" is valid and must still be
    // dropped, because it comes after the invalid object.
    const std::string body = "{\"event\":\"a\"}\n{\"event\":\" b\"}\n" + tc.invalid + "\n{\"event\":\"c\"}\n";
    Reply rep = c.Post(url, {"Authorization: Splunk tok"}, body);
    EXPECT_EQ(rep.status, 400);
    EXPECT_EQ(rep.body, tc.answer + "\n");
    ReceivedRequest r = fake->Requests().back();
    EXPECT_EQ(r.rejection, tc.answer);
    EXPECT_EQ(r.invalid_event, 2u);
    EXPECT_THAT(r.events, ElementsAre(Field(&ReceivedEvent::message, "a"), Field(&ReceivedEvent::message, " b")));
    // The totals run over the whole test: two more events per refused request, 10 after the five
    // cases.
    accepted += 2;
    EXPECT_EQ(fake->AcceptedEvents(), accepted);
    EXPECT_EQ(fake->Events().size(), accepted);
  }
}

// A receiver (or a proxy) that answers as soon as the headers are in reads
// none of the body: the client sees the answer while it is still sending.
TEST(FakeIngestTest, AnswersEarlyWithoutReadingTheBody) {
  auto fake = StartFake({.token = "tok"});
  ASSERT_TRUE(fake);
  fake->Enqueue({Answer{.early = true}, Answer{.status = 413, .early = true}});
  // Far more than the socket buffers hold, so most of it cannot have left.
  const std::string body = std::string(32 << 20, ' ') + "[]";
  const std::string url = fake->URL() + std::string(kStructuredIngestPath);
  for (int want : {200, 413}) {
    SCOPED_TRACE(want);
    // A new Client for each answer, since the receiver closes the connection after an early one.
    // The curl code isn't checked: sending may break off with an error although the answer was
    // read.
    Client c;
    Reply rep = c.Post(url, {"Authorization: Bearer tok"}, body);
    EXPECT_EQ(rep.status, want);
    EXPECT_THAT(rep.headers, ::testing::HasSubstr("Connection: close"));
    ReceivedRequest r = fake->Requests().back();
    EXPECT_TRUE(r.early);
    EXPECT_EQ(r.status, want);
    EXPECT_EQ(r.raw_body, "");
  }
  EXPECT_EQ(fake->Requests().size(), 2u);
  // Even the early 200 delivers nothing, as its body was not read and no events could be taken
  // from it.
  EXPECT_EQ(fake->AcceptedEvents(), 0u);
}

// Without bodies kept, a request keeps the events it may deliver: those of a
// 200, also one answered late, and those a HEC refusal kept.
TEST(FakeIngestTest, DroppedBodiesKeepTheEventsTaken) {
  auto fake = StartFake({.token = "tok", .keep_bodies = false});
  ASSERT_TRUE(fake);
  // Used in order by the first two requests. The third is refused for its blank event and gets its
  // 400 from that check, not from the script.
  fake->Enqueue({Answer{.delay = 20ms}, Answer{.status = 503}});
  const std::string url = fake->URL() + std::string(kHecPath);
  const std::vector<std::string> auth = {"Authorization: Splunk tok"};
  const std::string two = "{\"event\":\"a\"}\n{\"event\":\"b\"}\n";
  Client c;
  EXPECT_EQ(c.Post(url, auth, two).status, 200);
  EXPECT_EQ(c.Post(url, auth, two).status, 503);
  EXPECT_EQ(c.Post(url, auth, "{\"event\":\"c\"}\n{\"event\":\" \"}\n").status, 400);
  std::vector<size_t> kept;
  for (const auto& r : fake->Requests()) {
    kept.push_back(r.events.size());
    EXPECT_EQ(r.raw_body, "");
  }
  // Two events from the late 200, none from the 503, and "c" from the refused request, which came
  // before the blank one. That also makes the 3 accepted events below.
  EXPECT_EQ(kept, (std::vector<size_t>{2, 0, 1}));
  EXPECT_EQ(fake->AcceptedEvents(), 3u);
}

// Seven requests through one Client: five answers come from the queue, the last two from the
// responder or the default. A client that reconnected, or a receiver that hung up after an error
// status, would show in the connection numbers.
TEST(FakeIngestTest, FollowsItsScriptOnOneConnection) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  fake->Enqueue({Answer{.status = 503},
                 Answer{.status = 302, .headers = {{"Location", "/elsewhere"}}},
                 Answer{.status = 204},
                 Answer{.status = 415, .body = "no gzip here", .delay = 5ms},
                 Answer{.delay = 5ms}});
  // Once the queue is used up: 413 above 100 bytes on the wire.
  fake->SetResponder([](const ReceivedRequest& r) -> std::optional<Answer> {
    // The small body has 32 bytes and the large one 231, so only the large one is above the limit.
    // nullopt leaves the request to the default answer.
    if (r.raw_body.size() > 100) return Answer{.status = 413};
    return std::nullopt;
  });
  const std::string small = R"([{"fields":{},"messages":["m"]}])";
  const std::string large = R"([{"fields":{},"messages":[")" + std::string(200, 'x') + R"("]}])";
  const std::string url = fake->URL() + std::string(kStructuredIngestPath);
  Client c;
  // body refers to small or large instead of copying them, so both must outlive steps.
  struct Step {
    const std::string& body;
    long want;
    const char* want_in_reply;
  };
  const Step steps[] = {
      {small, 503, "Service Unavailable"}, {small, 302, "Location: /elsewhere"}, {small, 204, ""},
      {small, 415, "no gzip here"},        {small, 200, ""},                    {large, 413, "Payload Too Large"},
      {small, 200, ""},
  };
  for (const Step& s : steps) {
    Reply rep = c.Post(url, {}, s.body);
    ASSERT_EQ(rep.code, CURLE_OK);
    EXPECT_EQ(rep.status, s.want);
    EXPECT_THAT(rep.headers + rep.body, ::testing::HasSubstr(s.want_in_reply));
  }
  const auto requests = fake->Requests();
  ASSERT_EQ(requests.size(), std::size(steps));
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].status, steps[i].want);
    EXPECT_EQ(requests[i].connection, 1u);
    EXPECT_TRUE(requests[i].answered);
  }
  EXPECT_EQ(fake->Connections(), 1u);
  // Only the requests answered 200 delivered their event.
  EXPECT_THAT(fake->Events(), ElementsAre(Field(&ReceivedEvent::message, "m"), Field(&ReceivedEvent::message, "m")));
}

// The message text picks the behaviour: "silent" gets no answer, "slow" one after an hour, "hang
// up" a closed connection and anything else the default. The first two are held open in threads
// while the others are sent, and Stop then has to release them.
TEST(FakeIngestTest, SlowAndSilentAnswersHoldUpNoOneAndEndAtStop) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  fake->SetResponder([](const ReceivedRequest& r) -> std::optional<Answer> {
    // Events are decoded before the responder runs. at(0) throws on a request without events, so
    // every body posted here needs one.
    if (r.events.at(0).message == "silent") return Answer{.silent = true};
    if (r.events.at(0).message == "hang up") return Answer{.hangUp = true};
    if (r.events.at(0).message == "slow") return Answer{.delay = std::chrono::hours(1)};
    return std::nullopt;
  });
  const std::string url = fake->URL() + std::string(kStructuredIngestPath);
  auto body = [](const char* m) { return fmt::format(R"([{{"fields":{{}},"messages":["{}"]}}])", m); };
  Reply silent, slow;
  // The replies are declared before the threads that write them, and the threads after fake. If
  // the ASSERT below returns early, the threads are joined first, at the latest when the curl
  // timeout ends their posts, while everything they use still exists.
  std::jthread t1([&] { silent = Client().Post(url, {}, body("silent")); });
  std::jthread t2([&] { slow = Client().Post(url, {}, body("slow")); });
  // Makes sure that both requests are being held before "quick" is sent; otherwise its 200 would
  // not show that they hold up no one.
  ASSERT_TRUE(fake->WaitForRequests(2, kLimit));
  EXPECT_EQ(Client().Post(url, {}, body("quick")).status, 200);
  // Hung up on at once, without an answer, while the others wait.
  const Reply hungUp = Client().Post(url, {}, body("hang up"));
  EXPECT_NE(hungUp.code, CURLE_OK);
  EXPECT_EQ(hungUp.status, 0);

  fake->Stop();
  t1.join();
  t2.join();
  // Neither got an answer: Stop closed their connections.
  EXPECT_NE(silent.code, CURLE_OK);
  EXPECT_EQ(silent.status, 0);
  EXPECT_NE(slow.code, CURLE_OK);
  EXPECT_EQ(slow.status, 0);
  // Keyed by message because the two threads may arrive in either order.
  std::map<std::string, std::pair<int, bool>> outcome;  // message -> status, answered
  for (const auto& r : fake->Requests()) outcome[r.events.at(0).message] = {r.status, r.answered};
  EXPECT_EQ(outcome["silent"], std::pair(0, false));
  EXPECT_EQ(outcome["hang up"], std::pair(0, false));
  // The status was chosen before the delay began, so it reads 200 though nothing was sent.
  // answered is what tells the two apart, and the event of "slow" is not delivered.
  EXPECT_EQ(outcome["slow"], std::pair(200, false));
  EXPECT_EQ(outcome["quick"], std::pair(200, true));
  EXPECT_THAT(fake->Events(), ElementsAre(Field(&ReceivedEvent::message, "quick")));
  fake->Stop();  // again: nothing left to do
}

// Three events are needed and the posts bring one and then two, so the wait must outlast the
// first. The test passes whether the thread starts waiting before or after the posts.
TEST(FakeIngestTest, WaitersWakeWhenEventsArrive) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  bool woke = false;
  std::jthread waiter([&] { woke = fake->WaitForEvents(3, kLimit); });
  const std::string url = fake->URL() + std::string(kStructuredIngestPath);
  Client c;
  c.Post(url, {}, R"([{"fields":{},"messages":["a"]}])");
  c.Post(url, {}, R"([{"fields":{},"messages":["b","c"]}])");
  // woke is a plain bool written by the thread; joining first is what makes reading it below well
  // defined.
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(fake->WaitForRequests(2, 0ms));
  // Only three events were sent, so with no time to wait this has to report failure at once.
  EXPECT_FALSE(fake->WaitForEvents(4, 0ms));
}

// Without parsing, a HEC body's lines are its events: an escaped line break
// inside an event is not one, a body cut mid-line is still refused, and only
// accepted requests count.
TEST(FakeIngestTest, CountsHecLinesWhenNotParsing) {
  auto fake = StartFake({.token = "tok", .parse_events = false});
  ASSERT_TRUE(fake);
  const std::string url = fake->URL() + std::string(kHecPath);
  const std::vector<std::string> auth = {"Authorization: Splunk tok"};
  Client c;
  // The C++ literal \\n puts a JSON escape on the wire, not a line feed, so this body has two
  // lines and counts as two events.
  EXPECT_EQ(c.Post(url, auth, "{\"event\":\"a\\nb\"}\n{\"event\":\"c\"}\n").status, 200);
  // The first line is complete, but the missing final line feed refuses the whole body and its
  // event isn't counted.
  EXPECT_EQ(c.Post(url, auth, "{\"event\":\"d\"}\n{\"eve").status, 400);
  EXPECT_EQ(c.Post(url, {"Authorization: Splunk wrong"}, "{\"event\":\"e\"}\n").status, 401);
  fake->Enqueue({Answer{.status = 503}});
  EXPECT_EQ(c.Post(url, auth, "{\"event\":\"f\"}\n").status, 503);
  EXPECT_EQ(c.Post(url, auth, "{\"event\":\"g\"}\n").status, 200);
  // Two from the first request and one from the last; those answered 400, 401 and 503 add none.
  EXPECT_EQ(fake->AcceptedEvents(), 3u);
  EXPECT_TRUE(fake->WaitForEvents(3, 0ms));
  // Without parsing there are no event records to return. The numbers come from event_count alone.
  EXPECT_THAT(fake->Events(), IsEmpty());
  std::vector<ReceivedRequest> reqs = fake->Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[1].rejection, "bad body: the body does not end with a line feed");
  EXPECT_EQ(reqs[0].event_count, 2u);
}

// A client that waits for "100 Continue" before a chunked body, as some
// proxies do.
TEST(FakeIngestTest, AnswersExpectContinueAndReadsChunkedBodies) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  // A plain socket instead of the Client, because the test must control which bytes leave when:
  // the headers first, the body only after the interim answer.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Ends a recv that gets nothing after 30 seconds; receive then returns an empty string and the
  // expectation fails instead of hanging.
  timeval tv{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(fake->Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // MSG_NOSIGNAL makes a send on a closed connection return an error instead of raising SIGPIPE,
  // which would end the test program. A failed ASSERT in here leaves only the lambda, not the
  // test.
  auto send = [&](std::string_view s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); };
  auto receive = [&] {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, n) : std::string();
  };
  send(fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n",
                   kStructuredIngestPath));
  EXPECT_EQ(receive(), "HTTP/1.1 100 Continue\r\n\r\n");
  // Chunk sizes are hexadecimal: 10 stands for 16 bytes, the length of either half, and the chunk
  // of size 0 ends the body. The cut goes through the key "messages", so the halves must be joined
  // before parsing.
  send("10\r\n[{\"fields\":{},\"m\r\n10\r\nessages\":[\"m\"]}]\r\n0\r\n\r\n");
  // One recv may return only part of the answer, so just its beginning is compared.
  EXPECT_THAT(receive(), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  ::close(fd);
  EXPECT_THAT(fake->Events(), ElementsAre(Field(&ReceivedEvent::message, "m")));
}

// A host that can't be used must come back as an error whose message quotes it, so that a caller
// such as the fake-ingest program can print the reason and exit.
TEST(FakeIngestTest, StartFailsOnABadAddress) {
  auto fake = FakeIngest::Start({.host = "not-an-address"});
  ASSERT_FALSE(fake.has_value());
  EXPECT_EQ(fake.error().Message(), "invalid listen address \"not-an-address\"");
}

}  // namespace
}  // namespace pivra::testing
