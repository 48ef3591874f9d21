/*
 * Translates checkpoint keys, positions and file identities to their stored bytes and back. Keys
 * are binary with big-endian numbers; values are JSON, written member by member in a fixed order
 * and parsed without exceptions, with the kind of a member checked before it is read. Undecodable
 * keys and identity values come back as nullopt, while a bad position carries an Error saying what
 * was wrong. The functions share no state, so a change to an encoder has to be matched in its
 * decoder and in files already written.
 */
#include "database/encoding.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "x/json.h"
#include "x/rfc3339.h"

namespace pivra::database {

namespace {

using json = nlohmann::json;

// High byte first: 300 (0x012c) is appended as 01 2c.
void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

// Cuts one length-prefixed field off the front of b. The result is a view into the same bytes, and
// b moves on only on success: from 00 03 "abc" 00 it returns "abc" and leaves 00.
std::optional<std::string_view> TakeField(std::string_view& b) {
  if (b.size() < 2) return std::nullopt;
  // char may be signed, so each byte goes through uint8_t first; otherwise 0x80 would widen to a
  // negative number and spoil the length.
  size_t n = (static_cast<size_t>(static_cast<uint8_t>(b[0])) << 8) | static_cast<uint8_t>(b[1]);
  if (b.size() - 2 < n) return std::nullopt;
  std::string_view f = b.substr(2, n);
  b.remove_prefix(2 + n);
  return f;
}

// Parses text as JSON without throwing; discarded on a syntax error.
json Parse(std::string_view text) { return json::parse(text.begin(), text.end(), nullptr, false); }

// A null leaves out as it was, so the caller's default stands. The parser keeps non-negative
// integers as unsigned and negative ones as signed, hence two branches: -5 takes the first, 5 the
// second. Fractions, even 1.0, match neither and fail.
Error ReadInt(const json& v, std::string_view name, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  // Checked before the cast: 9223372036854775807 still fits, one more is refused instead of
  // turning negative.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  return Errorf("invalid position: \"{}\" is not a 64-bit integer", name);
}

Error ReadString(const json& v, std::string_view name, std::string& out) {
  if (v.is_null()) return {};
  if (v.is_string()) {
    out = v.get<std::string>();
    return {};
  }
  return Errorf("invalid position: \"{}\" is not a string", name);
}

// Reads exactly n decimal digits starting at index at, refusing signs and spaces. It checks the
// length itself, so callers may pass a position beyond the end. On false, out may hold a partial
// number.
bool Digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// The month must already be within 1 to 12, as it indexes the table. 2024 and 2000 have a 29
// February, 1900 does not.
int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

}  // namespace

// The length prefixes keep field borders distinct: "ab","c" and "a","bc" give different keys
// although their joined text is equal.
std::expected<std::string, Error> EncodeCheckpointKey(const domain::CheckpointKey& key) {
  std::string out;
  out.reserve(6 + key.SourceType.size() + key.SourceName.size() + key.SourceIdentifier.size());
  for (const std::string* f : {&key.SourceType, &key.SourceName, &key.SourceIdentifier}) {
    // A longer field would lose its high bits in the cast below: 65536 would be stored as length
    // 0.
    if (f->size() > 0xffff) {
      return std::unexpected(Errorf("checkpoint key field of {} bytes is longer than 65535 bytes", f->size()));
    }
    PutU16(out, static_cast<uint16_t>(f->size()));
    out.append(*f);
  }
  return out;
}

std::optional<domain::CheckpointKey> DecodeCheckpointKey(std::string_view b) {
  auto type = TakeField(b);
  if (!type) return std::nullopt;
  auto name = TakeField(b);
  if (!name) return std::nullopt;
  auto id = TakeField(b);
  if (!id) return std::nullopt;
  return domain::CheckpointKey{std::string(*type), std::string(*name), std::string(*id)};
}

std::string EncodePosition(const domain::Position& p) {
  std::string out;
  x::JSONWriter w(out);
  w.BeginObject();
  if (p.Offset != 0) w.Key("offset").Int(p.Offset);
  if (!p.Cursor.empty()) w.Key("cursor").String(p.Cursor);
  if (!p.Bookmark.empty()) w.Key("bookmark").String(p.Bookmark);
  if (p.Timestamp != 0) w.Key("timestamp").Int(p.Timestamp);
  w.EndObject();
  return out;
}

// A JSON null yields the same default position as an empty object. The first member of the wrong
// kind ends the decoding, and no partial position is returned.
std::expected<domain::Position, Error> DecodePosition(std::string_view text) {
  json v = Parse(text);
  if (v.is_discarded()) return std::unexpected(Error::New("invalid position: not JSON"));
  domain::Position p;
  if (v.is_null()) return p;
  if (!v.is_object()) return std::unexpected(Error::New("invalid position: not a JSON object"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Fresh for each member, so an unknown name leaves it empty and the loop goes on.
    Error err;
    if (it.key() == "offset") {
      err = ReadInt(*it, "offset", p.Offset);
    } else if (it.key() == "cursor") {
      err = ReadString(*it, "cursor", p.Cursor);
    } else if (it.key() == "bookmark") {
      err = ReadString(*it, "bookmark", p.Bookmark);
    } else if (it.key() == "timestamp") {
      err = ReadInt(*it, "timestamp", p.Timestamp);
    }
    if (err) return std::unexpected(err);
  }
  return p;
}

// Size 256 with Value 1 gives 01 00, then seven zero bytes and 01.
std::string EncodeIdentityKey(IdentityKey k) {
  std::string out;
  out.reserve(kIdentityKeySize);
  PutU16(out, k.Size);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((k.Value >> shift) & 0xff));
  return out;
}

std::string EncodeIdentityValue(std::string_view id, rt::Time lastSeen, const ShortFileMark* mark) {
  std::string out;
  x::JSONWriter w(out);
  w.BeginObject().Key("lastSeen").String(FormatRFC3339Nano(lastSeen)).Key("id").String(id);
  if (mark != nullptr) {
    w.Key("short").BeginObject();
    w.Key("dev").Uint(mark->Dev).Key("inode").Uint(mark->Inode);
    if (mark->Birth != 0) w.Key("birth").Int(mark->Birth);
    w.Key("length").Uint(mark->Length);
    // Padded to 16 digits because ReadShortFileMark accepts no other length; a sum of 255 becomes
    // "00000000000000ff".
    w.Key("sum").String(fmt::format("{:016x}", mark->Sum));
    w.EndObject();
  }
  w.EndObject();
  return out;
}

namespace {

// All or nothing: one missing or malformed member drops the whole mark, but ReadIdentityValue
// still returns the ID.
std::optional<ShortFileMark> ReadShortFileMark(const json& v) {
  if (!v.is_object()) return std::nullopt;
  const auto u64 = [&](const char* name) -> std::optional<uint64_t> {
    auto it = v.find(name);
    if (it == v.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<uint64_t>();
  };
  const auto dev = u64("dev"), inode = u64("inode"), length = u64("length");
  auto sum = v.find("sum");
  // The length is tested here because it is narrowed to 16 bits when the mark is built.
  if (!dev || !inode || !length || *length > 0xffff || sum == v.end() || !sum->is_string()) return std::nullopt;
  int64_t birth = 0;
  if (auto b = v.find("birth"); b != v.end()) {
    if (!b->is_number_integer()) return std::nullopt;
    birth = b->get<int64_t>();
  }
  const std::string& hex = sum->get_ref<const std::string&>();
  uint64_t value = 0;
  if (hex.size() != 16) return std::nullopt;
  for (char c : hex) {
    // Only lower-case digits count, matching what the encoder writes; "A" gives -1 and the mark is
    // refused.
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    value = value << 4 | static_cast<uint64_t>(d);
  }
  return ShortFileMark{*dev, *inode, birth, static_cast<uint16_t>(*length), value};
}

// The ID and, when asked for, the short file's mark of an identity value.
std::optional<std::string> ReadIdentityValue(std::string_view text, std::optional<ShortFileMark>* mark) {
  json v = Parse(text);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  std::string id;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it->is_null()) continue;
    if (it.key() == "lastSeen") {
      // The time is only validated; no caller gets its value.
      if (!it->is_string() || !IsRFC3339(it->get_ref<const std::string&>())) return std::nullopt;
    } else if (it.key() == "id") {
      if (!it->is_string()) return std::nullopt;
      id = it->get<std::string>();
    } else if (it.key() == "short" && mark != nullptr) {
      *mark = ReadShortFileMark(*it);
    }
  }
  return id;
}

}  // namespace

std::optional<std::string> DecodeIdentityValue(std::string_view text) { return ReadIdentityValue(text, nullptr); }

// Value and Size come from the key, since the stored JSON does not repeat them.
std::optional<Identity> DecodeIdentity(IdentityKey key, std::string_view text) {
  std::optional<ShortFileMark> mark;
  auto id = ReadIdentityValue(text, &mark);
  if (!id) return std::nullopt;
  return Identity{key.Value, key.Size, std::move(*id), mark};
}

std::string FormatRFC3339Nano(rt::Time t) { return x::FormatRFC3339(t, true); }

// Checks the fixed 19-character date and time, then an optional fraction, then the zone, which
// must end the text. For "2024-05-01T12:00:00.5+02:00" the fraction ends at index 21, and 21 + 6
// is the full length, 27.
bool IsRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The size test stands before the first direct index, so the separators up to s[16] are in
  // range.
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return false;
  }
  // The month is tested before DaysIn uses it. A leap second, 60, is refused.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return false;
  }
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
  int zh, zm;
  // Requiring exactly six remaining characters first makes s[i] and s[i + 3] valid to read.
  if (i + 6 != s.size() || (s[i] != '+' && s[i] != '-') || !Digits(s, i + 1, 2, zh) || s[i + 3] != ':' ||
      !Digits(s, i + 4, 2, zm)) {
    return false;
  }
  return zh <= 23 && zm <= 59;
}

std::string CheckpointKeyJSON(const domain::CheckpointKey& key) {
  std::string out;
  x::JSONWriter w(out);
  w.BeginObject()
      .Key("SourceType").String(key.SourceType)
      .Key("SourceName").String(key.SourceName)
      .Key("SourceIdentifier").String(key.SourceIdentifier)
      .EndObject();
  return out;
}

// IdentitiesStore::Get passes this to the logger as raw JSON, so it must stay a complete JSON
// value.
std::string IdentityKeyJSON(IdentityKey key) {
  std::string out;
  x::JSONWriter w(out);
  w.BeginObject().Key("Value").Uint(key.Value).Key("Size").Uint(key.Size).EndObject();
  return out;
}

// The loop variable is unsigned so that bytes from 0x80 up give table indexes of 0 to 15; 0xaf
// becomes "af".
std::string HexBytes(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * b.size());
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

}  // namespace pivra::database
