/*
 * Exercises the input layer that turns a file's bytes into decoded events: the byte buffer, the
 * choice between plain and decompressing readers, encoding detection, UTF-16 decoding and batch
 * decoding. The buffer tests feed scripted reads, so short reads and errors come at chosen points.
 * The reader tests write sample text into a temporary directory, compress it with command-line
 * tools, open the result through openWith and drain it with readAll, comparing against the text
 * they started from. Where a tool is missing, the case or the whole test is skipped, so a pass on
 * a bare machine covers less. The encoding tests are mostly tables of bytes and expected results.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "domain/fields.h"
#include "sources/files/filesource/input.h"
#include "support/json_log.h"

namespace pivra::filesource {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A reader that hands out scripted pieces, at most `max` bytes per call.
class scriptedReader final : public Reader {
 public:
  // One scripted stretch: its data is handed out first, then err if set. With both empty, the step
  // gives a single read of 0 bytes, which looks like the end of the data.
  struct step {
    std::string data;
    Error err;
  };
  // Takes the steps by value, since Read consumes them; a caller that wants the same script twice
  // builds a second reader from its own copy.
  scriptedReader(std::deque<step> steps, size_t max) : steps_(std::move(steps)), max_(max) {}
  std::expected<size_t, Error> Read(std::span<char> buf) override {
    // Once the script is used up, further calls go on reporting the end of the data.
    if (steps_.empty()) return 0;
    auto& s = steps_.front();
    if (s.data.empty()) {
      // The error is copied out before the pop, because s refers to the step that pop_front
      // destroys.
      Error e = s.err;
      steps_.pop_front();
      if (e) return std::unexpected(e);
      return 0;
    }
    // With max 3 and a 10-byte request, "0123456789abc" comes as 3, 3, 3 and 1 bytes, so callers
    // have to loop over short reads.
    const size_t n = std::min({buf.size(), s.data.size(), max_});
    s.data.copy(buf.data(), n);
    s.data.erase(0, n);
    // A finished step without an error goes at once, or the next call would take its empty data
    // for an end. One with an error stays, so that the error comes from the call after the last
    // bytes, never together with them.
    if (s.data.empty() && !s.err) steps_.pop_front();
    return n;
  }

 private:
  std::deque<step> steps_;
  size_t max_;
};

TEST(ByteBuffer, EnsureRoomMovesOrGrowsOnlyAsNeeded) {
  // 100 held bytes at offset 16000 of a 16384-byte array: 284 free behind
  // them, 16000 more in front.
  struct Case {
    size_t n;
    // Growth is exact, not doubled: 100 held bytes plus 16285 wanted give 16385, and plus 20000
    // give 20100.
    size_t wantCapacity;
    size_t wantOffset;
    // Whether the held bytes stay in the array they were in, checked by address, since an equal
    // capacity alone would not show a reallocation.
    bool sameArray;
  } cases[] = {
      {284, 16384, 16000, true},     // fits behind the held bytes
      {285, 16384, 0, true},         // moved to the front
      {10000, 16384, 0, true},
      {16284, 16384, 0, true},       // exactly the whole array
      {16285, 16385, 0, false},      // a new array of held + n
      {20000, 20100, 0, false},
  };
  std::string content(16100, 'x');
  // A repeating alphabet rather than one letter, so that bytes moved from a wrong offset show up:
  // the held part starts at 16000, where 16000 % 26 = 10 gives 'k'.
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>('a' + i % 26);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    byteBuffer b;
    b.append(content);
    // Taken before the discard, while the held bytes still begin at the front of the array;
    // afterwards bytes().data() would point 16000 further in.
    const char* base = b.bytes().data();
    b.discard(16000);
    ASSERT_EQ(b.offset(), 16000u);
    ASSERT_EQ(b.len(), 100u);

    b.ensureRoom(c.n);
    EXPECT_EQ(b.capacity(), c.wantCapacity);
    EXPECT_EQ(b.offset(), c.wantOffset);
    EXPECT_EQ(b.bytes(), content.substr(16000));
    if (c.sameArray) {
      EXPECT_EQ(b.bytes().data(), base + c.wantOffset);
    }
    // The promised room is really there.
    b.append(std::string(c.n, '!'));
    EXPECT_EQ(b.len(), 100 + c.n);
    // The append above must fit the room already made. A capacity that changed here would mean
    // ensureRoom had promised too little.
    EXPECT_EQ(b.capacity(), c.wantCapacity);
  }
}

// Follows the offset through partial and complete discards. A partial one moves the offset
// forward, while one that empties the buffer puts it back to 0, which makes the whole array usable
// again without moving any bytes.
TEST(ByteBuffer, DiscardAndTryDiscard) {
  byteBuffer b(8);
  b.append("hello world");  // grows past the initial 8
  EXPECT_EQ(b.bytes(), "hello world");

  b.discard(6);
  EXPECT_EQ(b.bytes(), "world");
  EXPECT_EQ(b.offset(), 6u);

  EXPECT_EQ(b.tryDiscard(2), 2u);
  EXPECT_EQ(b.bytes(), "rld");
  EXPECT_EQ(b.tryDiscard(0), 0u);
  EXPECT_EQ(b.bytes(), "rld");

  // More than held: only what is there, and the array is free again.
  EXPECT_EQ(b.tryDiscard(50), 3u);
  EXPECT_EQ(b.len(), 0u);
  EXPECT_EQ(b.offset(), 0u);

  b.append("abc");
  b.discard(3);  // everything: reset, not an offset at the end
  EXPECT_EQ(b.offset(), 0u);
  EXPECT_EQ(b.len(), 0u);

  b.append("xyz");
  b.discard(1);
  // Unlike release, reset drops bytes that are still held, here the "yz" left after the discard.
  b.reset();
  EXPECT_EQ(b.len(), 0u);
  EXPECT_EQ(b.offset(), 0u);
}

TEST(ByteBufferDeathTest, DiscardMoreThanHeldStops) {
  byteBuffer b;
  b.append(std::string(100, 'a'));
  // EXPECT_DEATH runs the statement in a child process and matches the pattern against its stderr,
  // so both the stop and the wording of its message are pinned. Asking for 101 of 100 bytes is the
  // smallest excess.
  EXPECT_DEATH(b.discard(101), "cannot discard 101 bytes, only 100 buffered\\.");
}

// release is harmless to call at any time: with bytes held it changes nothing, and once the buffer
// is empty it gives the array back. The buffer stays usable, as a later append allocates anew.
TEST(ByteBuffer, ReleaseFreesOnlyWhenEmpty) {
  byteBuffer b;
  b.append("held");
  b.release();
  EXPECT_EQ(b.capacity(), 16384u);
  EXPECT_EQ(b.bytes(), "held");

  b.discard(4);
  b.release();
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_EQ(b.len(), 0u);

  b.append("again");
  EXPECT_EQ(b.bytes(), "again");
  // A lower bound, because how large an array the append after a release picks is not fixed by
  // this test.
  EXPECT_GE(b.capacity(), 5u);
}

// Whatever arrived before an end or an error stays in the buffer, and the error is returned beside
// it. Fewer than n bytes count as ErrEOF, even when some came; wanting zero bytes succeeds.
TEST(ByteBuffer, ReadFromNAppendsWhatArrives) {
  const Error broken = Error::New("disk on fire");
  struct Case {
    std::string name;
    std::deque<scriptedReader::step> steps;
    size_t n;
    std::string want;
    Error wantErr;
  } cases[] = {
      {"exactly n in small pieces", {{"0123456789abc", {}}}, 10, "0123456789", {}},
      {"end of data first", {{"0123", {}}}, 10, "0123", ErrEOF},
      {"nothing at all", {}, 10, "", ErrEOF},
      {"error after some bytes", {{"01234", broken}}, 10, "01234", broken},
      {"zero wanted", {{"0123", {}}}, 0, "", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    scriptedReader r(c.steps, 3);
    // The four bytes of "pre:" fill the initial capacity exactly, so readFromN has to make room
    // itself and must append behind what is held, not overwrite it.
    byteBuffer b(4);
    b.append("pre:");
    Error err = b.readFromN(r, c.n);
    EXPECT_EQ(err, c.wantErr) << err.Message();
    EXPECT_EQ(b.bytes(), "pre:" + c.want);

    // ReadFull reports the same over a bare span.
    scriptedReader r2(c.steps, 3);
    std::string buf(c.n, '\0');
    auto [got, err2] = ReadFull(r2, buf);
    EXPECT_EQ(err2, c.wantErr);
    // Cut to the count returned, since the rest of buf keeps the NULs it was filled with.
    EXPECT_EQ(buf.substr(0, got), c.want);
  }
}

// --- readers over files made with the real tools ---

bool haveTool(const std::string& tool) {
  // The shell's "command -v" exits with 0 when it finds the tool; its output is thrown away to
  // keep the test log readable.
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

class tempDir {
 public:
  tempDir() {
    std::string tmpl = (fs::path(::testing::TempDir()) / "input_test.XXXXXX").string();
    // mkdtemp replaces the X's in tmpl in place, so tmpl holds the real name only after the call;
    // on failure the path is left empty.
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~tempDir() {
    std::error_code ec;
    // The overload with an error code does not throw, which matters in a destructor: a failed
    // cleanup is ignored.
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Runs a shell command in the directory.
  void sh(const std::string& cmd) const {
    // The braces make the whole command depend on the cd. Without them, in "a; b" the b would run
    // in the test's own working directory if the cd failed. The shell needs the semicolon before
    // the closing brace.
    const std::string full = "cd '" + path_ + "' && { " + cmd + " ; }";
    // A failed ASSERT returns from sh alone; the calling test carries on, and its own later checks
    // have to catch the missing file.
    ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
  }

 private:
  std::string path_;
};

void writeFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// About 600 KB of lines that do not compress well, so the compressed forms
// span several input blocks and members straddle them.
std::string sampleText() {
  std::string s;
  // A fixed seed gives the same text on every run. It must not be zero, because the xorshift steps
  // below would then yield zero forever and the text would compress well.
  uint64_t x = 88172645463325252ULL;
  for (int i = 0; i < 20000; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s += fmt::format("2024-05-01T10:00:00Z line {} value {:016x}\n", i, x);
  }
  return s;
}

// Everything the reader gives, in odd-sized reads; the error that ended it
// (none at a clean end).
std::pair<std::string, Error> readAll(Reader& r) {
  std::string out;
  char buf[7919];
  for (;;) {
    auto n = r.Read(buf);
    // What was read before the failure is returned with the error, so that callers can check that
    // intact data came through first.
    if (!n) return {out, n.error()};
    if (*n == 0) return {out, {}};
    out.append(buf, *n);
  }
}

// Keeps the file alive as long as the reader made from it. Members are destroyed in reverse order,
// so the reader goes first.
struct opened {
  sourceutil::File file;
  std::unique_ptr<Reader> reader;
  bool compressed = false;
};

// Returns an empty reader on failure instead of stopping the test, as ASSERT cannot be used in a
// function that returns a value. Callers therefore assert on reader before they use it.
opened openWith(const std::string& path, const pivralog::Logger& log = pivralog::L()) {
  opened o;
  auto f = sourceutil::OpenFile(path);
  EXPECT_TRUE(f.has_value()) << path;
  if (!f) return o;
  o.file = std::move(*f);
  auto choice = setupReader(o.file, log);
  EXPECT_TRUE(choice.has_value()) << (choice ? "" : choice.error().Message());
  if (!choice) return o;
  o.reader = std::move(choice->reader);
  o.compressed = choice->compressed;
  return o;
}

// The split cases compress 150000-byte pieces separately and join them, so the reader has to go on
// across the end of a member or stream instead of stopping after the first.
TEST(SetupReader, ChoosesByContentAndReadsTheText) {
  tempDir dir;
  const std::string text = sampleText();
  writeFile(dir / "text", text);
  struct Case {
    std::string name;
    // All of these must be installed for the case to run; the empty list of the plain case is
    // never skipped.
    std::vector<std::string> tools;
    std::string make;  // writes "f"
    bool compressed;
  } cases[] = {
      {"gzip named .log", {"gzip"}, "gzip -c text > f", true},
      {"pigz", {"pigz"}, "pigz -p 2 -c text > f", true},
      {"bzip2", {"bzip2"}, "bzip2 -c text > f", true},
      {"pbzip2 in several streams", {"pbzip2"}, "pbzip2 -p2 -b1 -c text > f", true},
      {"gzip members", {"gzip", "split"}, "split -b 150000 text p. && for p in p.*; do gzip -c $p; done > f", true},
      {"bzip2 streams", {"bzip2", "split"}, "split -b 150000 text q. && for p in q.*; do bzip2 -c $p; done > f", true},
      {"plain named .gz", {}, "cp text f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool missing = false;
    for (const auto& t : c.tools) missing |= !haveTool(t);
    if (missing) {
      std::cerr << "skipping " << c.name << ": tool missing\n";
      continue;
    }
    // The name contradicts the content on purpose: compressed data is called .log and plain text
    // .gz, so a choice made by extension would fail.
    const std::string name = c.compressed ? "f.log" : "f.gz";
    dir.sh(c.make + " && mv f " + name);
    opened o = openWith(dir / name);
    ASSERT_TRUE(o.reader);
    EXPECT_EQ(o.compressed, c.compressed);
    EXPECT_EQ(o.reader->CanSeek(), !c.compressed);
    auto [got, err] = readAll(*o.reader);
    EXPECT_FALSE(err) << err.Message();
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes rather than two texts of
    // several hundred kilobytes.
    EXPECT_TRUE(got == text) << "read " << got.size() << " of " << text.size() << " bytes";
    // The end stays the end.
    auto again = o.reader->Read(std::span<char>(std::string(10, 0).data(), 10));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, 0u);
  }
}

// Too little of a header, or a wrong one, must not select a decompressor: the bytes come back
// unchanged. A bzip2 header carries a level from 1 to 9 after "BZh", so "BZh0" is ordinary text.
TEST(SetupReader, ShortFilesArePlain) {
  tempDir dir;
  struct Case {
    std::string name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"gzip magic only", "\x1f\x8b\x08"},
      {"bzip2 magic only", "BZh"},
      {"bzip2 with a bad level", "BZh0 and then some text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "f.gz", c.content);
    opened o = openWith(dir / "f.gz");
    ASSERT_TRUE(o.reader);
    EXPECT_FALSE(o.compressed);
    auto [got, err] = readAll(*o.reader);
    EXPECT_FALSE(err);
    EXPECT_EQ(got, c.content);
  }
}

TEST(SetupReader, PlainReaderSeeks) {
  tempDir dir;
  writeFile(dir / "f", "0123456789");
  opened o = openWith(dir / "f");
  ASSERT_TRUE(o.reader);
  // Seek returns an error value, so false means success. Reading then goes on from byte 4 of ten.
  ASSERT_FALSE(o.reader->Seek(4));
  EXPECT_EQ(readAll(*o.reader).first, "456789");
}

TEST(SetupReader, TrailingBytesAfterTheLastGzipMemberEndTheDataWithAWarning) {
  if (!haveTool("gzip")) GTEST_SKIP() << "gzip missing";
  tempDir dir;
  const std::string text = sampleText();
  writeFile(dir / "text", text);
  dir.sh("gzip -c text > clean");
  // The size of the clean archive is also the offset at which the appended tail begins, which the
  // warning has to report.
  const std::string clean = readFile(dir / "clean");
  struct Case {
    std::string name;
    std::string tail;
  } cases[] = {
      {"zero padding", std::string(512, '\0')},
      {"text", "garbage\n"},
      {"a cut-off member header", "\x1f\x8b\x08"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "f", clean + c.tail);
    auto capture = std::make_shared<testing::JSONLogCapture>();
    // The caller's logger names the file, as the tailer's does.
    const pivralog::Logger log =
        pivralog::Logger(capture, pivralog::Level::Debug).With().Str("path", dir / "f").Logger();
    opened o = openWith(dir / "f", log);
    ASSERT_TRUE(o.reader);
    ASSERT_TRUE(o.compressed);
    auto [got, err] = readAll(*o.reader);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(got == text);
    auto lines = capture->Messages("warn");
    ASSERT_EQ(lines.size(), 1u);
    // Index 0 over lines of all levels, so the warning must also be the first thing logged.
    auto warn = capture->Lines()[0];
    EXPECT_EQ(warn.value("path", ""), dir / "f");
    // The default of -1 can never equal a size, so a missing field fails the check too.
    EXPECT_EQ(warn.value("offset", int64_t{-1}), static_cast<int64_t>(clean.size()));
    // The path is already a field of the caller's logger; a reader that added it again would name
    // the key twice in one line.
    EXPECT_THAT(capture->LinesWithRepeatedKeys(), ::testing::IsEmpty());
  }
}

// Overwrites bytes in the middle of a file.
void corrupt(const std::string& path, size_t at) {
  // Opened for reading and writing, because output mode alone would truncate the file instead of
  // patching it.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  const std::string junk(32, '\x55');
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

TEST(SetupReader, DamagedStreamsAreReadErrors) {
  if (!haveTool("gzip") || !haveTool("bzip2")) GTEST_SKIP() << "gzip or bzip2 missing";
  tempDir dir;
  const std::string text = sampleText();
  const std::string first = text.substr(0, 100000);
  writeFile(dir / "first", first);
  writeFile(dir / "second", text.substr(100000));
  // g2cut is copied here, before g2 is damaged below, so that it fails for being cut short and for
  // no other reason.
  dir.sh("gzip -c first > g1 && gzip -c second > g2 && bzip2 -c second > b2 && cp g2 g2cut");
  const size_t g2size = fs::file_size(dir / "g2");
  corrupt(dir / "g2", g2size / 2);
  corrupt(dir / "b2", fs::file_size(dir / "b2") / 2);
  fs::resize_file(dir / "g2cut", g2size / 2);
  // The intact member comes first in each file, so the failure happens in the second one, after
  // good data has already been delivered.
  dir.sh("cat g1 g2 > gzip-bad-member && cat g1 g2cut > gzip-cut && bzip2 -c first > b1 && cat b1 b2 > bzip2-bad");

  struct Case {
    std::string file;
    std::string wantErr;
  } cases[] = {
      {"gzip-bad-member", "gzip: "},
      {"gzip-cut", "gzip: unexpected EOF"},
      {"bzip2-bad", "bzip2: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    opened o = openWith(dir / c.file);
    ASSERT_TRUE(o.reader);
    ASSERT_TRUE(o.compressed);
    auto [got, err] = readAll(*o.reader);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), StartsWith(c.wantErr));
    // The intact first member arrived before the failure.
    EXPECT_TRUE(got.starts_with(first)) << got.size();
    // The failure sticks.
    char buf[16];
    auto again = o.reader->Read(buf);
    ASSERT_FALSE(again.has_value());
    // A later read repeats the error. If it gave 0 bytes instead, a caller that read again would
    // take the damaged file for one read to its clean end.
    EXPECT_EQ(again.error(), err);
  }
}

// --- encodings ---

TEST(DetectEncoding, MarksAndConfiguredValues) {
  using namespace std::string_literals;
  using opt = std::optional<std::string>;
  struct Case {
    opt configured;
    // The entries use std::string literals because many hold NUL bytes: a plain literal "t\0e\0"
    // would end after its first byte.
    std::string first;
    // Among the values used here, the odd ones (1, 7, 11) stand for a file that starts with a
    // mark, and the even ones (0, 6, 10) for the same encoding without it.
    fileEncoding want;
  } cases[] = {
      {std::nullopt, "\xEF\xBB\xBFtext"s, 1},
      {std::nullopt, "\xFF\xFEt\0"s, 7},
      {std::nullopt, "\xFE\xFF\0t"s, 11},
      {std::nullopt, "t\0e\0"s, 0},  // UTF-16 without a mark is plain bytes
      {std::nullopt, ""s, 0},
      {std::nullopt, "\xFF"s, 0},
      {"UTF-8", "\xEF\xBB\xBFtext"s, 1},
      {"UTF-8", "\xEF\xBB"s, 0},
      {"UTF-8", "\xFF\xFEt\0"s, 0},
      {"UTF-16BE", "\xFE\xFF\0t"s, 11},
      {"UTF-16BE", "\0t"s, 10},
      {"UTF-16BE", "\xFF\xFEt\0"s, 10},  // the other order's mark is text
      {"UTF-16LE", "\xFF\xFEt\0"s, 7},
      {"UTF-16LE", "t\0"s, 6},
      {"UTF-16LE", "\xFE\xFF\0t"s, 6},
  };
  for (const auto& c : cases) {
    // The debug format escapes control bytes and invalid UTF-8, so the trace stays readable.
    SCOPED_TRACE(c.configured.value_or("(detect)") + " on " + fmt::format("{:?}", c.first));
    auto got = detectEncoding(c.configured, c.first);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }

  auto bad = detectEncoding(std::string("latin1"), "text");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unsupported encoding: latin1");
}

// Ties the numeric encodings to what the reading code asks of them. The mark changes only the
// bytes to skip, 3 for UTF-8 and 2 for UTF-16, and not the byte order: 6 and 7 agree in everything
// else, as do 10 and 11.
TEST(DetectEncoding, ByteOrders) {
  using sourceutil::ByteOrder;
  struct Case {
    fileEncoding e;
    ByteOrder line;
    bool decodeLE;
    bool utf16;
    size_t skip;
  } cases[] = {
      {0, ByteOrder::Native, false, false, 0},  {1, ByteOrder::Native, false, false, 3},
      {6, ByteOrder::LittleEndian, true, true, 0}, {7, ByteOrder::LittleEndian, true, true, 2},
      {10, ByteOrder::BigEndian, false, true, 0},  {11, ByteOrder::BigEndian, false, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e);
    EXPECT_EQ(LineByteOrder(c.e), c.line);
    EXPECT_EQ(DecodeLittleEndian(c.e), c.decodeLE);
    EXPECT_EQ(UTF16(c.e), c.utf16);
    EXPECT_EQ(SkipBytes(c.e), c.skip);
  }
}

// Text with ASCII runs broken by wider characters at every position of an
// eight-byte word, two- and three-byte characters and a surrogate pair.
std::string encodingSample() {
  std::string s = "plain ASCII line\nünïcödé – € 日本語 and a clef 𝄞 and 😀\r\n";
  // Includes the edges of the UTF-8 lengths: U+0080 and U+07FF are the first and last two-byte
  // characters, U+0800 the first of three bytes.
  for (const char* wide : {"é", "Ā", "€", "𝄞", "\u0080", "\u07FF", "\u0800", "\uFFFD"}) {
    // Offsets 0 to 8 cover the eight places in a word and the first of the next one; with eight
    // characters that makes 72 lines.
    for (int at = 0; at < 9; at++) {
      std::string line = "abcdefghijklmnop";
      line.insert(static_cast<size_t>(at), wide);
      s += line + "\n";
    }
  }
  return s;
}

TEST(DecodeUTF16, FilesMadeByIconvDecodeToTheirText) {
  if (!haveTool("iconv")) GTEST_SKIP() << "iconv missing";
  tempDir dir;
  const std::string text = encodingSample();
  writeFile(dir / "text", text);
  // iconv writes no mark of its own for UTF-16LE or UTF-16BE. The UTF-8 mark put in front here is
  // converted like any character and becomes FF FE or FE FF.
  writeFile(dir / "bom", "\xEF\xBB\xBF" + text);
  dir.sh("iconv -f UTF-8 -t UTF-16LE text > le && iconv -f UTF-8 -t UTF-16BE text > be && "
         "iconv -f UTF-8 -t UTF-16LE bom > le-bom && iconv -f UTF-8 -t UTF-16BE bom > be-bom");
  using opt = std::optional<std::string>;
  struct Case {
    std::string file;
    opt configured;
    fileEncoding want;
  } cases[] = {
      {"le-bom", std::nullopt, 7}, {"be-bom", std::nullopt, 11}, {"le", "UTF-16LE", 6},
      {"be", "UTF-16BE", 10},      {"le-bom", "UTF-16LE", 7},   {"be-bom", "UTF-16BE", 11},
      {"bom", std::nullopt, 1},    {"bom", "UTF-8", 1},         {"text", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.configured.value_or("(detect)"));
    const std::string raw = readFile(dir / c.file);
    auto e = detectEncoding(c.configured, std::string_view(raw).substr(0, 4096));
    ASSERT_TRUE(e.has_value());
    ASSERT_EQ(*e, c.want);
    // The mark is taken off before decoding, since DecodeUTF16 would keep it as a character, as
    // the table of broken units below shows.
    const std::string_view body = std::string_view(raw).substr(SkipBytes(*e));
    EXPECT_EQ(UTF16(*e) ? DecodeUTF16(body, DecodeLittleEndian(*e)) : std::string(body), text);
  }
}

// The big-endian form of little-endian units; an odd last byte stays last.
std::string swapUnits(std::string le) {
  for (size_t i = 0; i + 1 < le.size(); i += 2) std::swap(le[i], le[i + 1]);
  return le;
}

TEST(DecodeUTF16, BrokenUnitsBecomeReplacementCharacters) {
  using namespace std::string_literals;
  const std::string rep = "\xEF\xBF\xBD";
  // For the valid pair, the units D83D DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, in
  // UTF-8 F0 9F 98 80. A literal is split where a hex digit follows an escape: "\xD8B" would be
  // read as one escape, not as D8 and the letter B.
  struct Case {
    std::string name;
    std::string le;  // units in little-endian order
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"pair", "\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80"},
      {"highest pair", "\xFF\xDB\xFF\xDF"s, "\xF4\x8F\xBF\xBF"},
      {"lone high before ASCII", "A\0\x3D\xD8"s "B\0"s, "A" + rep + "B"},
      {"lone low", "\x00\xDC"s "A\0"s, rep + "A"},
      {"two highs then a low", "\x3D\xD8\x3D\xD8\x00\xDE"s, rep + "\xF0\x9F\x98\x80"},
      {"high at the end", "A\0\x3D\xD8"s, "A" + rep},
      {"odd last byte", "A\0B"s, "A" + rep},
      {"high then an odd byte", "\x3D\xD8X"s, rep + rep},
      {"one byte", "X", rep},
      {"mark inside stays a character", "A\0\xFF\xFE"s, "A\xEF\xBB\xBF"},
      {"range ends", "\x7F\0\x80\0\xFF\x07\x00\x08\xFF\xFF"s, "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {"wide unit late in an ASCII word", "a\0b\0c\0d\0e\0f\0g\0\x00\x01h\0"s, "abcdefg\xC4\x80h"},
      {"latin unit late in an ASCII word", "a\0b\0c\0d\0e\0f\0g\0\xE9\0"s, "abcdefg\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeUTF16(c.le, true), c.want);
    // The same units in the other byte order must give the same text, including the cases with an
    // odd last byte.
    EXPECT_EQ(DecodeUTF16(swapUnits(c.le), false), c.want);
  }
}

// The lines are decoded while their fields are carried over, and an empty line without fields
// keeps its place, so event i of the result still matches event i of the scanned batch.
TEST(DecodeBatch, ConvertsEveryLineAndKeepsItsFields) {
  using namespace std::string_literals;
  domain::FieldsPtr fields = domain::NewFieldsBuilder().Add("host", "h1").Result();
  domain::MultiEventBatchBuilder in;
  in.AppendLine("o\0n\0e\0"s, fields);
  in.AppendLine("", nullptr);
  in.AppendLine("\xE9\0t\0\xE9\0"s, fields);
  domain::EventBatchPtr scanned = in.Result();
  fields.reset();  // only the batches hold the chain now

  auto out = DecodeBatch(*scanned, true);
  ASSERT_TRUE(out.has_value());
  const domain::EventBatch& b = **out;
  ASSERT_EQ(b.Count(), 3);
  const std::string want[] = {"one", "", "\xC3\xA9t\xC3\xA9"};
  for (int64_t i = 0; i < 3; i++) {
    EXPECT_EQ(b.Event(i).line, want[i]);
    EXPECT_EQ(b.Event(i).fields, scanned->Event(i).fields);
  }
  EXPECT_TRUE(b.Info().HasCollectedAt());
  EXPECT_EQ(b.ByteSize(), int64_t{3 + 0 + 5} + 2 * domain::Size(b.Event(0).fields));

  // The decoded batch keeps the chain once the scanned one is gone.
  scanned.reset();
  EXPECT_EQ(domain::Get(domain::Hold(b.Event(2).fields), "host"), std::make_pair(std::string_view("h1"), true));

  // A batch without events is decoded to an empty batch, not reported as an error.
  auto empty = DecodeBatch(*domain::newEmptyBatch(), false);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)->Count(), 0);
}

}  // namespace
}  // namespace pivra::filesource
