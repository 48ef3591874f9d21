// A small JSON writer that appends to a std::string.
//
// It is on the log hot path and writes request bodies, so it never allocates
// beyond growing the output, and its forms match what our peers parse and
// compare byte for byte:
//   - strings: `"` and `\` escaped, \n \r \t as such, other control characters
//     as \u00XX, `<` `>` `&` as \u003c \u003e \u0026, U+2028 and U+2029 as
//     \u2028 \u2029, and each byte that is not part of valid UTF-8 as \ufffd;
//     runs of plain bytes are copied in one go;
//   - floats: the shortest text that reads back to the same value, without
//     ".0" on integral values, in exponent form ("1e-7", "1e+21") only when
//     the magnitude is below 1e-6 or at least 1e21;
//   - NaN and the infinities have no JSON form; they are written as the
//     strings "NaN", "+Inf" and "-Inf" so a log line keeps the value and stays
//     valid JSON.
//
// Thread-safety: functions are pure; a JSONWriter belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pivra::x {

void AppendJSONString(std::string& out, std::string_view s);
void AppendJSONInt(std::string& out, int64_t v);
void AppendJSONUint(std::string& out, uint64_t v);
void AppendJSONFloat(std::string& out, double v);
inline void AppendJSONBool(std::string& out, bool v) { out.append(v ? "true" : "false"); }

// The same forms written at a raw pointer, for callers that reserve room for
// a whole field at once (the logger). Each needs the room its Max... constant
// gives, may scribble inside that room past the returned end, and returns
// the end of what it wrote.
inline constexpr size_t MaxJSONStringSize(size_t n) { return 6 * n + 2; }
inline constexpr size_t kMaxJSONNumberSize = 32;
char* WriteJSONString(char* dst, std::string_view s);
// The escaped bytes of s without the quotation marks; needs 6 * s.size()
// bytes of room.
char* WriteJSONChars(char* dst, std::string_view s);
// The same in the string form of the log platform's ingest API, which its
// receiver expects byte for byte: `"` and `\` escaped; \b \t \n \f \r as
// such; the other control characters and DEL as \u00XX; every other ASCII
// byte (`<`, `>`, `&` and `/` too) and valid UTF-8 unchanged, U+2028 and
// U+2029 included; U+FFFF and each invalid byte as \ufffd. Same room.
char* WriteIngestJSONChars(char* dst, std::string_view s);
// The size of what WriteJSONChars and WriteIngestJSONChars write for s,
// found without writing it: a body's length can be known before it is made.
size_t JSONCharsSize(std::string_view s);
size_t IngestJSONCharsSize(std::string_view s);
// How many bytes of s, at most max (max >= 4), to escape as one piece so a
// long text can be escaped into bounded room: the cut never splits a valid
// UTF-8 sequence.
size_t JSONPieceSize(std::string_view s, size_t max);
// The implementations behind the escapes above, for the tests that hold
// them against each other: byte by byte (the only one without SSE2), in
// SSE2 blocks, and in SSE2 blocks that widen the ones holding only quotes
// and backslashes with SSSE3 shuffles. The functions above take the fastest
// this CPU runs; the sizes count with the blocks whenever there is SSE2, and
// 32 bytes a step where AVX2 is there too.
enum class JSONEscapePath { kBytes, kSSE2, kSSSE3 };
bool JSONEscapePathRuns(JSONEscapePath path);
// With a path that does not run here, byte by byte.
char* WriteJSONCharsVia(JSONEscapePath path, bool ingest, char* dst, std::string_view s);
size_t JSONCharsSizeVia(JSONEscapePath path, bool ingest, std::string_view s);
char* WriteJSONInt(char* dst, int64_t v);
char* WriteJSONUint(char* dst, uint64_t v);
char* WriteJSONFloat(char* dst, double v);

// Builds one JSON value in `out`, placing commas and colons itself:
//
//   JSONWriter w(body);
//   w.BeginObject().Key("name").String(n).Key("ids").BeginArray();
//   for (auto id : ids) w.Int(id);
//   w.EndArray().EndObject();
//
// The caller keeps the nesting balanced; the writer does not check it.
class JSONWriter {
 public:
  explicit JSONWriter(std::string& out) : out_(out), start_(out.size()) {}

  JSONWriter& BeginObject() { Sep(); out_.push_back('{'); return *this; }
  JSONWriter& EndObject() { out_.push_back('}'); return *this; }
  JSONWriter& BeginArray() { Sep(); out_.push_back('['); return *this; }
  JSONWriter& EndArray() { out_.push_back(']'); return *this; }
  JSONWriter& Key(std::string_view k) { Sep(); AppendJSONString(out_, k); out_.push_back(':'); return *this; }

  JSONWriter& String(std::string_view v) { Sep(); AppendJSONString(out_, v); return *this; }
  JSONWriter& Int(int64_t v) { Sep(); AppendJSONInt(out_, v); return *this; }
  JSONWriter& Uint(uint64_t v) { Sep(); AppendJSONUint(out_, v); return *this; }
  JSONWriter& Float(double v) { Sep(); AppendJSONFloat(out_, v); return *this; }
  JSONWriter& Bool(bool v) { Sep(); AppendJSONBool(out_, v); return *this; }
  JSONWriter& Null() { Sep(); out_.append("null"); return *this; }
  // A value that is already JSON text.
  JSONWriter& Raw(std::string_view json) { Sep(); out_.append(json); return *this; }

 private:
  // A value or key needs a comma unless it opens a container, follows a key,
  // or is the first thing written. No complete JSON value ends in '{', '[' or
  // ':', so the last byte tells.
  void Sep() {
    if (out_.size() == start_) return;
    char c = out_.back();
    if (c != '{' && c != '[' && c != ':') out_.push_back(',');
  }

  std::string& out_;
  size_t start_;
};

}  // namespace pivra::x
