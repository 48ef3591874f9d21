// Request formats of the ingest protocols: golden bodies, escaping, the
// streaming writer's chunks and errors, requests and retry decisions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "domain/event.h"
#include "domain/fields.h"
#include "sinks/httpsink/body.h"
#include "sinks/httpsink/hec_protocol.h"
#include "sinks/httpsink/pivra_protocol.h"
#include "httpclient/address.h"
#include "escape_cases.h"

namespace pivra::httpsink {
namespace {

using domain::EventBatchPtr;
using domain::FieldsPtr;

// One input event. A null fields chain is allowed: the structured body then shows "fields":{},
// while a HEC event leaves the member out.
struct Line {
  std::string text;
  FieldsPtr fields;
};

// An empty list gives a batch without events, which the cases below put between and around filled
// ones.
EventBatchPtr Batch(const std::vector<Line>& lines) {
  domain::MultiEventBatchBuilder b;
  for (const Line& l : lines) b.AppendLine(l.text, l.fields);
  return b.Result();
}

template <class... B>
std::vector<EventBatchPtr> Batches(B... b) {
  // The batches are moved in one by one because the elements of an initializer list are const and
  // could only be copied out.
  std::vector<EventBatchPtr> v;
  (v.push_back(std::move(b)), ...);
  return v;
}

std::shared_ptr<const SinkProtocol> Pivra() { return NewPivraProtocol("https://ingest.example.com", "tok").value(); }

// An empty argument leaves its member out of the events, so Hec("", "", "") sends no host. The
// argument order (source, index, host) is not the order of the members in the body, where host
// comes first.
std::shared_ptr<const SinkProtocol> Hec(std::string source = "", std::string index = "", std::string host = "h") {
  return NewHecProtocol("https://hec.example.com:8088", "tok", std::move(source), std::move(index), std::move(host))
      .value();
}

// Gives the reference body the other tests compare with. The check is an EXPECT because the ASSERT
// macros need a function returning void; after an error the caller gets whatever was written up to
// then.
std::string Body(const SinkProtocol& p, const std::vector<EventBatchPtr>& batches) {
  std::string out;
  StringWriter w(out);
  Error err = p.PrepareBody(batches, w);
  EXPECT_FALSE(err) << err.Message();
  return out;
}

// One message of the structured body: the escaped form of a line.
std::string Message(std::string_view line) {
  std::vector<EventBatchPtr> b;
  b.push_back(Batch({{std::string(line), nullptr}}));
  std::string body = Body(*Pivra(), b);
  // With a null chain there is neither a parser nor a field, so the text around the message is
  // fixed and can be cut off by length.
  const std::string head = R"([{"fields":{},"messages":[)";
  const std::string tail = "]}]";
  EXPECT_TRUE(body.starts_with(head) && body.ends_with(tail)) << body;
  // The quotes stay in the result. For the line a the body has 32 bytes: 26 of head, 3 of message
  // and 3 of tail, so substr(26, 3) gives "a" with its quotes.
  return body.substr(head.size(), body.size() - head.size() - tail.size());
}

TEST(StructuredBody, GoldenBodies) {
  const FieldsPtr withParser = domain::NewFieldsBuilder().Add("a", "1").AddInternal("parser", "p").Result();
  const FieldsPtr a = domain::NewFieldsBuilder().Add("a", "1").Result();
  const FieldsPtr b = domain::NewFieldsBuilder().Add("b", "2").Result();
  const FieldsPtr older = domain::NewFieldsBuilder().Add("k", "old").Add("o", "x").Result();
  // Extending keeps the older k in the chain under the new one. The structured body is expected to
  // list both, while the HEC body sends only the newest.
  const FieldsPtr newer = domain::Extend(older).Add("k", "new").Result();
  const FieldsPtr onlyParser = domain::NewFieldsBuilder().AddInternal("parser", "syslog").Result();

  struct Case {
    const char* name;
    std::vector<EventBatchPtr> batches;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"parser and one shared chain",
                   Batches(Batch({{"x", withParser}, {"y", withParser}})),
                   R"([{"type":"p","fields":{"a":"1"},"messages":["x","y"]}])"});
  cases.push_back({"no parser", Batches(Batch({{"x", a}, {"y", a}})),
                   R"([{"fields":{"a":"1"},"messages":["x","y"]}])"});
  cases.push_back({"chains A A B A", Batches(Batch({{"1", a}, {"2", a}, {"3", b}, {"4", a}})),
                   R"([{"fields":{"a":"1"},"messages":["1","2"]},{"fields":{"b":"2"},"messages":["3"]},)"
                   R"({"fields":{"a":"1"},"messages":["4"]}])"});
  // The input literal is split after \x7f because a hex escape takes every hex digit that follows,
  // so an unbroken \x7fc would be read as one number.
  cases.push_back({"tab, DEL and 0xFF", Batches(Batch({{"a\tb\x7f" "c\xff", nullptr}})),
                   R"([{"fields":{},"messages":["a\tb\u007fc\ufffd"]}])"});
  cases.push_back({"UTF-8 letter and < unchanged", Batches(Batch({{"\xc3\xa9<", nullptr}})),
                   "[{\"fields\":{},\"messages\":[\"\xc3\xa9<\"]}]"});
  cases.push_back({"shadowed field, newest first", Batches(Batch({{"m", newer}})),
                   R"([{"fields":{"k":"new","k":"old","o":"x"},"messages":["m"]}])"});
  cases.push_back({"parser without visible fields", Batches(Batch({{"m", onlyParser}})),
                   R"([{"type":"syslog","fields":{},"messages":["m"]}])"});
  cases.push_back({"a run across batch borders and an empty batch",
                   Batches(Batch({{"1", b}, {"2", a}}), Batch({}), Batch({{"3", a}, {"4", b}})),
                   R"([{"fields":{"b":"2"},"messages":["1"]},{"fields":{"a":"1"},"messages":["2","3"]},)"
                   R"({"fields":{"b":"2"},"messages":["4"]}])"});
  cases.push_back({"empty line", Batches(Batch({{"", a}})), R"([{"fields":{"a":"1"},"messages":[""]}])"});
  // Without events the body is still a valid, empty JSON array. The HEC body for the same input is
  // an empty string.
  cases.push_back({"no batches", {}, "[]"});
  cases.push_back({"only empty batches", Batches(Batch({}), Batch({})), "[]"});

  const auto p = Pivra();
  for (const Case& c : cases) EXPECT_EQ(Body(*p, c.batches), c.want) << c.name;
}

TEST(StructuredBody, KeysAndValuesUseTheIngestEscaping) {
  // The parser, the key and the value each hold characters to escape, so a path that writes one of
  // them raw shows up here. The slash in the parser must stay as it is.
  const FieldsPtr f = domain::NewFieldsBuilder().Add("k\"\n", "<\x01>").AddInternal("parser", "a/b\\").Result();
  EXPECT_EQ(Body(*Pivra(), Batches(Batch({{"", f}}))),
            R"([{"type":"a/b\\","fields":{"k\"\n":"<\u0001>"},"messages":[""]}])");
}

TEST(StructuredBody, EscapingTable) {
  // An input that holds a NUL is built with an explicit length, since a string made from a plain
  // literal would end at the NUL.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text/with slash", R"("plain text/with slash")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")"},
      {"<a href='x'>&amp;</a>", R"("<a href='x'>&amp;</a>")"},
      {"x\u2028y\u2029z", "\"x\u2028y\u2029z\""},                           // valid, so unchanged
      {"\u00e9\u65e5 \U0001F642", "\"\u00e9\u65e5 \U0001F642\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                                // a real U+FFFD stays
      {"a\xef\xbf\xbf" "b", R"("a\ufffdb")"},                               // U+FFFF: one replacement
      {"\xff\xfe", R"("\ufffd\ufffd")"},
      {"a\xe2\x82", R"("a\ufffd\ufffd")"},                                  // truncated: one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},                          // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                                    // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},                // above U+10FFFF
  };
  // Invalid input is replaced byte by byte: the two bytes of a cut sequence give two replacements
  // and an encoded surrogate three. U+FFFF is well-formed UTF-8, so its three bytes give just one.
  for (const auto& c : cases) EXPECT_EQ(Message(c.in), c.want) << "input: " << c.in;
}

// Plain runs are scanned in 16-byte blocks; a byte that needs attention must
// be found wherever it falls, and long texts are escaped in pieces whose cut
// must not split a UTF-8 sequence.
TEST(StructuredBody, EscapesAtEveryOffsetAndAcrossPieces) {
  const std::pair<std::string, std::string> specials[] = {
      {"\x7f", "\\u007f"}, {"\"", "\\\""}, {"\x08", "\\b"}, {"\xff", "\\ufffd"},
      {"\xef\xbf\xbf", "\\ufffd"}, {"\u00e9", "\u00e9"}, {"\U0001F642", "\U0001F642"}, {"<&>", "<&>"},
  };
  for (const auto& [raw, esc] : specials) {
    // Forty offsets reach past two block borders. At k = 15, for example, a four-byte letter takes
    // bytes 15 to 18 and so lies across the border at 16.
    for (size_t k = 0; k < 40; ++k) {
      const std::string in = std::string(k, 'a') + raw + std::string(40 - k, 'b');
      EXPECT_EQ(Message(in), "\"" + std::string(k, 'a') + esc + std::string(40 - k, 'b') + "\"")
          << "offset " << k << " of " << raw;
    }
  }
  // Four-byte letters at every alignment around the 4096-byte piece cuts,
  // in a text longer than the writer's stage.
  for (size_t shift = 0; shift < 4; ++shift) {
    // The shift moves the letters against the cut. 4096 is a multiple of 4, so with shift 0 a cut
    // at byte 4096 falls between two letters; with shift 1 a letter takes bytes 4093 to 4096 and
    // the cut would fall inside it.
    std::string in(shift, 'x');
    while (in.size() < 100000) in += "\U0001F642";
    std::string want = "\"" + in + "\"";
    EXPECT_EQ(Message(in), want) << "shift " << shift;
  }
}

// Whatever the line holds, the body is valid JSON that gives the line back
// (for valid UTF-8 other than U+FFFF, which is replaced).
TEST(Bodies, RandomLinesRoundTrip) {
  // The seed is fixed and the numbers are reduced with %, so a failing line comes up again on the
  // next run. The standard fixes the output of mt19937, but not that of its distributions.
  std::mt19937 rng(42);
  // Whole characters are picked, so joining them can't form an invalid sequence. Invalid bytes and
  // U+FFFF must stay out, as they are replaced and would not come back equal.
  const std::string alphabet[] = {"a", "Z", " ", "\"", "\\", "/", "<", ">", "&", "\t", "\n", "\b", "\f", "\r",
                                  std::string(1, '\0'), "\x01", "\x1f", "\x7f", "\u00e9", "\u2028", "\u65e5",
                                  "\U0001F642", "\xef\xbf\xbd"};
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) {
    std::string s;
    // Lines have 0 to 59 characters, so some may be empty or blank; the HEC half below has to
    // allow for that.
    const int n = static_cast<int>(rng() % 60);
    for (int j = 0; j < n; ++j) s += alphabet[rng() % std::size(alphabet)];
    lines.push_back(s);
  }
  // Two of the random lines also serve as field key and value, which sends those through the same
  // round trip.
  const FieldsPtr f = domain::NewFieldsBuilder().Add(lines[1], lines[2]).Result();
  domain::MultiEventBatchBuilder b;
  for (const auto& l : lines) b.AppendLine(l, f);
  std::vector<EventBatchPtr> batches;
  batches.push_back(b.Result());

  const auto structured = nlohmann::json::parse(Body(*Pivra(), batches));
  // All lines share one chain and therefore form a single object. This is an ASSERT because the
  // next checks index element 0.
  ASSERT_EQ(structured.size(), 1u);
  EXPECT_EQ(structured[0]["fields"][lines[1]], lines[2]);
  EXPECT_EQ(structured[0]["messages"].get<std::vector<std::string>>(), lines);

  const std::string hec = Body(*Hec(), batches);
  size_t pos = 0;
  for (const auto& l : lines) {
    // This set of blanks must match what the protocol leaves out. If the two differ, pos no longer
    // points at the object of line l and the comparisons after it fail.
    if (l.find_first_not_of(" \t\n\r\v\f") == std::string::npos) continue;  // blank: left out of a HEC body
    // A raw newline can only be the end of an object, because a newline inside a line is written
    // as an escape.
    const size_t nl = hec.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const auto ev = nlohmann::json::parse(hec.substr(pos, nl - pos));
    // The default makes a missing "event" show up as an unequal empty string instead of an
    // exception.
    EXPECT_EQ(ev.value("event", ""), l);
    EXPECT_EQ(ev["fields"][lines[1]], lines[2]);
    pos = nl + 1;
  }
  // Nothing may follow the object of the last line that was not blank.
  EXPECT_EQ(pos, hec.size());
}

TEST(HecBody, GoldenBodies) {
  const FieldsPtr a = domain::NewFieldsBuilder().Add("a", "1").Result();
  const FieldsPtr withParser = domain::NewFieldsBuilder().Add("a", "1").AddInternal("parser", "p").Result();
  const FieldsPtr older = domain::NewFieldsBuilder().Add("k", "old").Result();
  const FieldsPtr newer = domain::Extend(older).Add("k", "new").Result();
  // Byte order puts capitals first: B is 0x42, a is 0x61 and z is 0x7A, so the expected order is
  // B, a, z whatever the order of adding.
  const FieldsPtr unsorted = domain::NewFieldsBuilder().Add("z", "1").Add("a", "2").Add("B", "3").Result();
  const FieldsPtr onlyParser = domain::NewFieldsBuilder().AddInternal("parser", "p").Result();

  struct Case {
    const char* name;
    std::shared_ptr<const SinkProtocol> p;
    std::vector<EventBatchPtr> batches;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"no source, index or parser", Hec(), Batches(Batch({{"x", a}})),
                   "{\"host\":\"h\",\"event\":\"x\",\"fields\":{\"a\":\"1\"}}\n"});
  cases.push_back({"no host either", Hec("", "", ""), Batches(Batch({{"x", a}})),
                   "{\"event\":\"x\",\"fields\":{\"a\":\"1\"}}\n"});
  // The sourcetype is taken from the internal parser field of the event's chain, while host,
  // source and index come from the protocol and are the same for all of its events.
  cases.push_back({"every member, in order", Hec("src", "idx"), Batches(Batch({{"x", withParser}})),
                   "{\"host\":\"h\",\"source\":\"src\",\"sourcetype\":\"p\",\"index\":\"idx\",\"event\":\"x\","
                   "\"fields\":{\"a\":\"1\"}}\n"});
  cases.push_back({"one object per event, not an array", Hec(), Batches(Batch({{"x", a}, {"y", a}})),
                   "{\"host\":\"h\",\"event\":\"x\",\"fields\":{\"a\":\"1\"}}\n"
                   "{\"host\":\"h\",\"event\":\"y\",\"fields\":{\"a\":\"1\"}}\n"});
  // Unlike the structured body, this form also escapes <, >, & and U+2028. The null chain leaves
  // out "fields" altogether.
  cases.push_back({"HTML-safe escaping", Hec(), Batches(Batch({{"<b>&\u2028\xff", nullptr}})),
                   "{\"host\":\"h\",\"event\":\"\\u003cb\\u003e\\u0026\\u2028\\ufffd\"}\n"});
  // Deliberately the newest value: the one that overriding fields put in front.
  cases.push_back({"shadowed key sends the newest value", Hec(), Batches(Batch({{"x", newer}})),
                   "{\"host\":\"h\",\"event\":\"x\",\"fields\":{\"k\":\"new\"}}\n"});
  cases.push_back({"field keys sorted by bytes", Hec(), Batches(Batch({{"x", unsorted}})),
                   "{\"host\":\"h\",\"event\":\"x\",\"fields\":{\"B\":\"3\",\"a\":\"2\",\"z\":\"1\"}}\n"});
  // A HEC receiver refuses the whole request for one object without "event".
  cases.push_back({"an empty line is left out", Hec(), Batches(Batch({{"", onlyParser}})), ""});
  cases.push_back({"empty lines between and across batches are left out", Hec(),
                   Batches(Batch({{"", a}, {"x", withParser}, {"", nullptr}}), Batch({{"", a}, {"y", a}})),
                   "{\"host\":\"h\",\"sourcetype\":\"p\",\"event\":\"x\",\"fields\":{\"a\":\"1\"}}\n"
                   "{\"host\":\"h\",\"event\":\"y\",\"fields\":{\"a\":\"1\"}}\n"});
  cases.push_back({"no fields but a line", Hec("", "", ""), Batches(Batch({{"x", nullptr}})),
                   "{\"event\":\"x\"}\n"});
  cases.push_back({"groups change the parser", Hec(), Batches(Batch({{"x", withParser}, {"y", a}})),
                   "{\"host\":\"h\",\"sourcetype\":\"p\",\"event\":\"x\",\"fields\":{\"a\":\"1\"}}\n"
                   "{\"host\":\"h\",\"event\":\"y\",\"fields\":{\"a\":\"1\"}}\n"});
  cases.push_back({"no batches", Hec(), {}, ""});
  cases.push_back({"only empty batches", Hec(), Batches(Batch({}), Batch({})), ""});

  for (const Case& c : cases) EXPECT_EQ(Body(*c.p, c.batches), c.want) << c.name;
}

// A destination that fails from its n-th write on and records what it got.
class FailingWriter final : public Writer {
 public:
  // failAt counts from 1: with 1 the first write fails, and a huge number gives a writer that just
  // records.
  explicit FailingWriter(int failAt) : failAt_(failAt) {}
  Error Write(std::string_view bytes) override {
    // Failed calls are counted too, so calls equals failAt only if the body stops at the first
    // error.
    ++calls;
    // Later calls keep failing as well, so a writer that carried on could not get its bytes
    // through.
    if (calls >= failAt_) return err;
    sizes.push_back(bytes.size());
    got.append(bytes);
    return {};
  }
  // Public, so a test can check that this very error came back and not another one.
  const Error err = Error::New("disk on fire");
  int calls = 0;
  std::vector<size_t> sizes;
  std::string got;

 private:
  int failAt_;
};

// A body of ~1 MiB in 200-byte lines across runs of shared chains.
std::vector<EventBatchPtr> LargeGroup() {
  std::vector<FieldsPtr> chains;
  for (int i = 0; i < 4; ++i) {
    chains.push_back(domain::NewFieldsBuilder().Add("host", "web-" + std::to_string(i)).Result());
  }
  domain::MultiEventBatchBuilder b;
  for (int i = 0; i < 5000; ++i) {
    b.AppendLine(std::string(200, static_cast<char>('a' + i % 26)), chains[i / 50 % 4]);
  }
  std::vector<EventBatchPtr> v;
  v.push_back(b.Result());
  return v;
}

TEST(Bodies, ReachTheDestinationInLargeChunks) {
  const auto batches = LargeGroup();
  for (const auto& p : {Pivra(), Hec()}) {
    FailingWriter w(1 << 30);
    ASSERT_FALSE(p->PrepareBody(batches, w));
    EXPECT_EQ(w.got, Body(*p, batches));
    // With a single write the loop below would check nothing. The last write is exempt there,
    // since it carries only what is left over.
    ASSERT_GT(w.sizes.size(), 1u);
    // A compressor behind the destination must not see small writes.
    for (size_t i = 0; i + 1 < w.sizes.size(); ++i) EXPECT_GE(w.sizes[i], 32u * 1024) << "write " << i;
  }
}

TEST(Bodies, FirstWriteErrorStopsTheBody) {
  const auto batches = LargeGroup();
  for (const auto& p : {Pivra(), Hec()}) {
    // One failure hits the first write and the other comes in the middle of the body, after two
    // chunks have gone out.
    for (int failAt : {1, 3}) {
      FailingWriter w(failAt);
      Error err = p->PrepareBody(batches, w);
      EXPECT_TRUE(err == w.err) << err.Message();
      EXPECT_EQ(w.calls, failAt) << "nothing is written after the failure";
    }
  }
  // An error on the last write of a small body is returned as well.
  FailingWriter w(1);
  // The structured protocol is used because its body without batches is still "[]", so there is
  // something to write. The HEC body would be empty.
  EXPECT_TRUE(Pivra()->PrepareBody({}, w) == w.err);
}

// Groups whose lines, field keys and values and parser hold every special
// byte at many offsets, next to each other and in long runs, across the
// pieces long texts are escaped in, and ending in a cut sequence.
std::vector<std::vector<EventBatchPtr>> SpecialGroups() {
  std::vector<std::vector<EventBatchPtr>> groups;
  std::string all;
  for (const std::string& sp : kEscapeCases) all += sp;
  const FieldsPtr plain = domain::NewFieldsBuilder().Add("host", "web-1").AddInternal("parser", "app").Result();
  // Built on top of plain, so the chain has two parsers, the newer one with bytes to escape. It
  // also has an empty key with an empty value.
  const FieldsPtr special =
      domain::Extend(plain).Add("k\"\u2028<\x7f", all).Add("", "").AddInternal("parser", "a\"\xff\u2029").Result();
  std::vector<Line> lines;
  for (size_t i = 0; i < kEscapeCases.size(); ++i) {
    // These offsets put the special byte at the start, and just before, on and after the borders
    // of the 16-byte blocks.
    for (size_t k : {0, 1, 15, 16, 17, 31}) {
      // The tail of 0 to 2 letters lets some specials end the line. The chain alternates with each
      // case, so runs are also closed and reopened.
      lines.push_back({std::string(k, 'a') + kEscapeCases[i] + std::string(i % 3, 'b'), i % 2 ? special : plain});
    }
    // Each case also meets its successor directly, and the last wraps round to the first: there a
    // cut sequence is followed at once by a quote, which must still be escaped.
    lines.push_back({kEscapeCases[i] + kEscapeCases[(i + 1) % kEscapeCases.size()], special});
  }
  lines.push_back({all + all + "\"\"\"\"\\\\\\", plain});
  lines.push_back({"", special});
  // These are the first three bytes of a four-byte letter, so the text ends in the middle of a
  // sequence.
  lines.push_back({"ends cut \xf0\x9f\x99", nullptr});
  groups.push_back(Batches(Batch(lines), Batch({}), Batch({{"x", special}})));
  // Long lines: runs of each special across the 4096-byte pieces and the
  // writer's 64 KiB stage.
  std::vector<Line> long_;
  for (const std::string& sp : kEscapeCases) {
    // The first special starts at byte 4093, three bytes before the 4096-byte cut, so a four-byte
    // letter lies across it. Growing the line to 70000 bytes takes it past the 64 KiB stage as
    // well.
    std::string line(4093, 'q');
    while (line.size() < 70000) line += sp + "0123456789abcd\"";
    long_.push_back({line, special});
  }
  groups.push_back(Batches(Batch(long_)));
  return groups;
}

// A plain body is sent with the size counted before it is made: the count
// must be the size of the body written, byte for byte, whatever it holds.
TEST(Bodies, SizeCountedWithoutWritingIsTheWrittenSize) {
  auto groups = SpecialGroups();
  groups.push_back({});
  groups.push_back(Batches(Batch({}), Batch({})));
  groups.push_back(LargeGroup());
  // The later two HEC variants have a source, index or host that needs escaping, so the count must
  // cover those members in their escaped size too.
  for (const auto& p : {Pivra(), Hec(), Hec("src\"", "idx<", ""), Hec("", "", "h\u2028")}) {
    for (size_t g = 0; g < groups.size(); ++g) {
      EXPECT_EQ(p->BodySize(groups[g]), Body(*p, groups[g]).size()) << "group " << g;
    }
  }
}

// A body sent while it is made is the prepared body, whatever the size of
// the reads, and a rewind (the request going out again) starts it over.
TEST(Bodies, StreamedBodyIsThePreparedOne) {
  const FieldsPtr withParser = domain::NewFieldsBuilder().Add("a", "1").AddInternal("parser", "p").Result();
  std::vector<std::vector<EventBatchPtr>> groups;
  groups.push_back({});
  // The empty line appears in the structured body but not in the HEC one, so a streamed body has
  // to skip it exactly as the prepared one does.
  groups.push_back(Batches(Batch({{"x", withParser}, {"", withParser}, {"y", nullptr}}), Batch({}),
                           Batch({{"z\"\n", nullptr}, {"w", withParser}})));
  groups.push_back(LargeGroup());
  for (auto& g : SpecialGroups()) groups.push_back(std::move(g));
  for (const auto& p : {Pivra(), Hec()}) {
    for (const auto& batches : groups) {
      const std::string want = Body(*p, batches);
      // The size is handed to the streamed body below, so it has to be right before the reads can
      // mean anything.
      ASSERT_EQ(p->BodySize(batches), want.size());
      // The sizes run from single bytes up to 2 MiB, which is more than the whole body of
      // LargeGroup.
      for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{65536}, size_t{1} << 21}) {
        if (piece < 4096 && want.size() > 100000) continue;  // a million calls show nothing more
        SCOPED_TRACE(::testing::Message() << "body of " << want.size() << " bytes, reads of " << piece);
        streamedBody src(*p, batches, want.size());
        EXPECT_EQ(src.Size(), want.size());
        // The limit is tested before each read, so the result can run past it by up to one byte
        // less than a read. With limit 10 and reads of 7 it returns 14 bytes if the body has them.
        auto readAll = [&](size_t limit) {
          std::string got;
          std::string buf(piece, '\0');
          while (got.size() < limit) {
            auto n = src.Read(buf.data(), piece);
            if (!n) {
              ADD_FAILURE() << n.error().Message();
              break;
            }
            // A read of zero bytes marks the end of the body.
            if (*n == 0) break;
            got.append(buf.data(), *n);
          }
          return got;
        };
        // Stops part way and rewinds, so the full read below must start again at the first byte.
        // The part is compared at its own length because it may be longer than half the body.
        if (piece > 1) {
          const std::string part = readAll(want.size() / 2);
          EXPECT_EQ(part, want.substr(0, part.size()));
          ASSERT_FALSE(src.Rewind());
        }
        // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies that may be
        // megabytes long.
        EXPECT_TRUE(readAll(SIZE_MAX) == want);
      }
    }
  }
}

// Workers of one sink share its protocol and encode at the same time.
TEST(Bodies, SharedProtocolEncodesOnManyThreads) {
  const auto batches = LargeGroup();
  for (const auto& p : {Pivra(), Hec()}) {
    const std::string want = Body(*p, batches);
    // Sized before the threads start: each holds a reference to its own string, which growing the
    // vector would invalidate.
    std::vector<std::string> got(4);
    {
      // The threads are joined when this vector goes out of scope at the end of the inner block,
      // so the strings are complete before they are compared.
      std::vector<std::jthread> threads;
      for (auto& out : got) {
        threads.emplace_back([&p, &batches, &out] {
          StringWriter w(out);
          EXPECT_FALSE(p->PrepareBody(batches, w));
        });
      }
    }
    for (const auto& g : got) EXPECT_TRUE(g == want);
  }
}

// The comma before a key depends on the last byte written, which may have
// been handed on already.
TEST(JSONWriter, KeyCommaAcrossFlushes) {
  for (bool flushBetween : {false, true}) {
    std::string out;
    StringWriter w(out);
    JSONWriter j(w);
    // The last byte is now an opening brace, so key a must come without a comma, even when the
    // flush has already passed that brace on.
    j.AppendBeginMarker();
    if (flushBetween) {
      ASSERT_FALSE(j.Flush());
    }
    j.AppendKey("a");
    j.AppendString("1");
    if (flushBetween) {
      ASSERT_FALSE(j.Flush());
    }
    // Here the last byte is the closing quote of the value, so a comma is due. After a flush the
    // writer has to remember that byte, as it is no longer in its stage.
    j.AppendKey("b");
    j.AppendRaw("{}");
    j.AppendEndMarker();
    // The output is compared only after this flush, since the writer may hold bytes back until
    // then.
    ASSERT_FALSE(j.Flush());
    EXPECT_EQ(out, R"({"a":"1","b":{}})") << flushBetween;
  }
}

// A base path is kept and its trailing slash does not become a double one. An empty token is
// accepted and still gives an Authorization header, with nothing after the scheme.
TEST(Requests, EndpointsAndHeaders) {
  struct Case {
    std::shared_ptr<const SinkProtocol> p;
    std::string url, auth;
  } cases[] = {
      {NewPivraProtocol("https://ingest.example.com/base/", "s3cr3t").value(),
       "https://ingest.example.com/base/api/v1/ingest/pivra-unstructured", "Bearer s3cr3t"},
      {NewPivraProtocol("https://ingest.example.com", "").value(),
       "https://ingest.example.com/api/v1/ingest/pivra-unstructured", "Bearer "},
      {NewHecProtocol("https://hec.example.com:8088", "t0k", "", "", "").value(),
       "https://hec.example.com:8088/services/collector", "Splunk t0k"},
  };
  const std::string body = "[]";
  for (const auto& c : cases) {
    EXPECT_EQ(c.p->Endpoint().String(), c.url);
    const xhttp::Request r = c.p->PrepareRequest(body);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url.String(), c.url);
    // The addresses are compared, not the contents: the request only points into the body, so the
    // caller must keep that string alive while the request is in use.
    EXPECT_EQ(r.body.data(), body.data()) << "the body is sent from the caller's buffer";
    EXPECT_EQ(r.body.size(), body.size());
    const xhttp::Headers want = {{"Content-Type", "application/json"}, {"Authorization", c.auth}};
    EXPECT_EQ(r.headers, want);
  }
}

TEST(Requests, TokensThatWouldBreakTheHeaderAreRefused) {
  const std::string want = "invalid token: it must not contain a carriage return, line feed or NUL character";
  // The NUL case needs its explicit length, or the token would be just a and pass.
  const std::vector<std::string> tokens = {"a\rb", "a\nb", std::string("a\0b", 3), "tok\r\nX-Evil: 1"};
  for (const std::string& token : tokens) {
    auto p = NewPivraProtocol("https://ingest.example.com", token);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Message(), want);
    auto h = NewHecProtocol("https://hec.example.com", token, "", "", "");
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().Message(), want);
  }
  // Space, tab and = don't end a header line, so a token holding them is accepted.
  EXPECT_TRUE(NewPivraProtocol("https://ingest.example.com", "a b\tc=").has_value());
}

TEST(Requests, URLErrorsComeBackUnchanged) {
  const std::string bad = "https://user:pw@host/\x7f";
  auto want = xhttp::JoinURL(bad, kPivraIngestPath);
  // Makes sure the URL really is refused by the join itself; otherwise there would be no error
  // message to compare with.
  ASSERT_FALSE(want.has_value());
  auto p = NewPivraProtocol(bad, "tok");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(), want.error().Message());
  auto h = NewHecProtocol(bad, "tok", "", "", "");
  ASSERT_FALSE(h.has_value());
  // The expected error is made with the HEC path, since each protocol joins its own path to the
  // base.
  EXPECT_EQ(h.error().Message(), xhttp::JoinURL(bad, kHecPath).error().Message());
}

// Client errors are not all final: 400 is given up, while 401 and 429 are tried again like the 5xx
// codes. A redirect such as 302 is not retried. Both protocols must decide alike.
TEST(Requests, ShouldRetry) {
  const std::pair<int, bool> cases[] = {{200, false}, {204, false}, {302, false}, {400, false},
                                        {401, true},  {429, true},  {500, true},  {503, true}};
  for (const auto& p : {Pivra(), Hec()}) {
    for (const auto& [status, want] : cases) {
      xhttp::Response r;
      r.status = status;
      EXPECT_EQ(p->ShouldRetry(r), want) << status;
    }
  }
}

}  // namespace
}  // namespace pivra::httpsink
