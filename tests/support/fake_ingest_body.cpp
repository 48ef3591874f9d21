// Decoding is strict on purpose: what a lenient server would shrug off is
// usually the sender's fault that a test wants to see.
#include "support/fake_ingest_body.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "x/gofmt.h"

namespace pivra::testing::fake_ingest_internal {

// Decompresses a whole body. The stream must end exactly where the body ends:
// a truncated stream or trailing bytes are faults of the sender.
std::expected<std::string, std::string> Inflate(std::string_view in, Wrapper wrapper) {
  z_stream zs{};
  // 16 + MAX_WBITS makes zlib accept a gzip header and trailer and nothing else; a negative value
  // means raw DEFLATE, with no header and no checksum.
  if (inflateInit2(&zs, wrapper == Wrapper::kGzip ? 16 + MAX_WBITS : -MAX_WBITS) != Z_OK) return std::unexpected("zlib could not start");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    const size_t have = out.size();
    // Each round adds 64 KiB of room, lets inflate fill it and cuts off what stayed unused, so out
    // holds exactly the decoded bytes between rounds. For 100,000 decoded bytes the sizes can go
    // 65,536, then 131,072, then back to 100,000. next_out is set again each time because resize
    // may move the buffer.
    out.resize(have + 64 * 1024);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    zs.avail_out = 64 * 1024;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(out.size() - zs.avail_out);
    if (rc == Z_OK) continue;
    if (rc == Z_STREAM_END) break;
    // There is fresh output room in every round, so Z_BUF_ERROR can only mean that the input ran
    // out before the end of the stream. An empty body ends here too.
    std::string why = rc == Z_BUF_ERROR ? "the stream is truncated"
                                        : fmt::format("corrupt stream: {}", zs.msg != nullptr ? zs.msg : "?");
    inflateEnd(&zs);
    return std::unexpected(why);
  }
  // What inflate left unread lies behind the stream. It stops at the end of the first gzip member,
  // so a second member counts as trailing bytes as well.
  const uInt trailing = zs.avail_in;
  inflateEnd(&zs);
  if (trailing != 0) return std::unexpected(fmt::format("{} bytes follow the end of the stream", trailing));
  return out;
}

namespace {

// A JSON document with every object member kept in order, repeated keys
// included: the structured body repeats shadowed keys on purpose, which a
// map-backed document would fold into one.
struct Member;
// kind tells which part is in use: text for kString, members for kObject, items for kArray.
// Numbers and booleans keep their kind alone, as callers check the type and not the value. Member
// holds a Node by value and so can only be defined afterwards; std::vector allows the incomplete
// type here.
struct Node {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  std::string text;  // strings
  std::vector<Member> members;
  std::vector<Node> items;
};
struct Member {
  std::string key;
  Node value;
};

// Receives the parser's callbacks in document order. Every value goes through Add, which hangs it
// under the innermost open container; the start callbacks push that container on stack_ and the
// end callbacks pop it. A callback that returns false stops the parse.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Node root;
  std::string error;

  bool null() override { return Add(Node::Kind::kNull) != nullptr; }
  bool boolean(bool) override { return Add(Node::Kind::kBool) != nullptr; }
  bool number_integer(number_integer_t) override { return Add(Node::Kind::kNumber) != nullptr; }
  bool number_unsigned(number_unsigned_t) override { return Add(Node::Kind::kNumber) != nullptr; }
  bool number_float(number_float_t, const string_t&) override { return Add(Node::Kind::kNumber) != nullptr; }
  bool string(string_t& s) override {
    Add(Node::Kind::kString)->text = std::move(s);
    return true;
  }
  // JSON text has no binary values; they exist only in formats such as CBOR.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    stack_.push_back(Add(Node::Kind::kObject));
    return true;
  }
  bool key(string_t& k) override {
    // Held until the callback for the value arrives, where Add moves it into the new member. An
    // outer key is therefore used up by start_object before the keys of the inner object overwrite
    // key_.
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    stack_.push_back(Add(Node::Kind::kArray));
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  // Pointers on the stack stay valid: a node's siblings are only appended
  // after the node has been closed.
  Node* Add(Node::Kind kind) {
    Node* n = &root;
    // With no open container the value is the document itself and goes into root, which may be a
    // plain number or text; callers check the kind they need.
    if (!stack_.empty()) {
      Node* parent = stack_.back();
      if (parent->kind == Node::Kind::kArray) {
        n = &parent->items.emplace_back();
      } else {
        // Only arrays and objects are pushed, so this parent is an object. Appending without
        // looking the key up is what keeps repeated keys.
        n = &parent->members.emplace_back(Member{std::move(key_), Node{}}).value;
      }
    }
    n->kind = kind;
    return n;
  }

  std::vector<Node*> stack_;
  std::string key_;
};

std::expected<Node, std::string> ParseJSON(std::string_view text) {
  TreeBuilder b;
  // sax_parse is strict by default: anything but white space after the document is an error, so
  // two objects on one HEC line are refused.
  if (!nlohmann::json::sax_parse(text, &b)) return std::unexpected("invalid JSON: " + b.error);
  return std::move(b.root);
}

// Reads an object whose values must all be texts, keeping repeats.
std::expected<std::vector<Header>, std::string> StringMembers(const Node& n, std::string_view what) {
  if (n.kind != Node::Kind::kObject) return std::unexpected(fmt::format("{} is not an object", what));
  std::vector<Header> out;
  for (const Member& m : n.members) {
    if (m.value.kind != Node::Kind::kString) {
      return std::unexpected(fmt::format("{} {} is not a text", what, x::Quote(m.key)));
    }
    out.emplace_back(m.key, m.value.text);
  }
  return out;
}

}  // namespace

// [{"type":...,"fields":{...},"messages":[...]}, ...]
std::string ParseStructured(std::string_view body, std::vector<ReceivedEvent>& events) {
  auto doc = ParseJSON(body);
  if (!doc) return doc.error();
  if (doc->kind != Node::Kind::kArray) return "the body is not an array";
  for (const Node& group : doc->items) {
    if (group.kind != Node::Kind::kObject) return "a group is not an object";
    std::optional<std::string> type;
    std::optional<std::vector<Header>> fields;
    const Node* messages = nullptr;
    for (const Member& m : group.members) {
      // A key that comes twice fails the "not set yet" test of its branch and ends in the last
      // else, the same as an unknown or mistyped key.
      if (m.key == "type" && !type && m.value.kind == Node::Kind::kString) {
        type = m.value.text;
      } else if (m.key == "fields" && !fields) {
        auto f = StringMembers(m.value, "field");
        if (!f) return f.error();
        fields = std::move(*f);
      } else if (m.key == "messages" && messages == nullptr && m.value.kind == Node::Kind::kArray) {
        messages = &m.value;
      } else {
        return fmt::format("unexpected, repeated or mistyped group key {}", x::Quote(m.key));
      }
    }
    // "type" may be missing; the events of the group then carry no type.
    if (!fields || messages == nullptr) return "a group lacks \"fields\" or \"messages\"";
    for (const Node& msg : messages->items) {
      if (msg.kind != Node::Kind::kString) return "a message is not a text";
      // Every message becomes an event of its own with a copy of the group's type and fields.
      // Events are appended as the loop goes, so those before a fault are already in the vector
      // when an error is returned.
      events.push_back(ReceivedEvent{.message = msg.text, .type = type, .fields = *fields});
    }
  }
  return {};
}

// One object per event, each ended by a line feed.
std::string ParseHec(std::string_view body, std::vector<ReceivedEvent>& events) {
  // This check guarantees that find below hits a line feed for every line. An empty body passes
  // and yields no events, while an empty line fails as invalid JSON.
  if (!body.empty() && body.back() != '\n') return "the body does not end with a line feed";
  while (!body.empty()) {
    const size_t eol = body.find('\n');
    std::string_view line = body.substr(0, eol);
    body.remove_prefix(eol + 1);
    auto doc = ParseJSON(line);
    if (!doc) return doc.error();
    if (doc->kind != Node::Kind::kObject) return "an event is not an object";
    // An object without "event" gets through here; HecRefusal is what finds it.
    ReceivedEvent ev;
    std::vector<std::string_view> seen;
    for (const Member& m : doc->members) {
      if (std::find(seen.begin(), seen.end(), m.key) != seen.end()) return fmt::format("repeated key {}", x::Quote(m.key));
      seen.push_back(m.key);
      // Points at the slot for a key that takes a plain text, with "sourcetype" stored as type. A
      // wrong kind, as in "host":1, matches no branch below and is refused. "time" must be a
      // number, but its value is dropped.
      std::optional<std::string>* text = nullptr;
      if (m.key == "host") text = &ev.host;
      if (m.key == "source") text = &ev.source;
      if (m.key == "index") text = &ev.index;
      if (m.key == "sourcetype") text = &ev.type;
      if (text != nullptr && m.value.kind == Node::Kind::kString) {
        *text = m.value.text;
      } else if (m.key == "event" && m.value.kind == Node::Kind::kString) {
        ev.message = m.value.text;
      } else if (m.key == "time" && m.value.kind == Node::Kind::kNumber) {
      } else if (m.key == "fields") {
        auto f = StringMembers(m.value, "field");
        if (!f) return f.error();
        ev.fields = std::move(*f);
      } else {
        return fmt::format("unexpected or mistyped event key {}", x::Quote(m.key));
      }
    }
    events.push_back(std::move(ev));
  }
  return {};
}

namespace {

// White space as a HEC endpoint sees it: ASCII blanks and line ends, VT, FF
// and the no-break space.
bool Blank(std::string_view s) {
  while (!s.empty()) {
    // In UTF-8 the no-break space is two bytes, so it is matched as a pair. An empty text counts
    // as blank, and " b" does not.
    if (s.starts_with("\xc2\xa0")) {
      s.remove_prefix(2);
    } else if (std::string_view(" \t\n\r\v\f").find(s.front()) != std::string_view::npos) {
      s.remove_prefix(1);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// Walks the lines on its own, counting from 0, and stops at the first invalid event: a blank third
// line gives number 2. It also gives nullopt at a line that isn't a JSON object, without looking
// further; ParseHec reports that fault.
std::optional<HecInvalidEvent> HecRefusal(std::string_view body) {
  size_t number = 0;
  for (; !body.empty(); number++) {
    const size_t eol = body.find('\n');
    std::string_view line = body.substr(0, eol);
    // The last line may lack its line feed here. Without this case npos + 1 would wrap to 0,
    // nothing would be removed and the loop would not end.
    body.remove_prefix(eol == std::string_view::npos ? body.size() : eol + 1);
    auto doc = ParseJSON(line);
    if (!doc || doc->kind != Node::Kind::kObject) return std::nullopt;
    const Member* event = nullptr;
    for (const Member& m : doc->members) {
      if (m.key == "event") event = &m;
    }
    if (event == nullptr) {
      return HecInvalidEvent{
          fmt::format(R"({{"text":"Event field is required","code":12,"invalid-event-number":{}}})", number), number};
    }
    // Only a text can be blank. An "event" of another kind passes here and is refused by ParseHec
    // as mistyped.
    if (event->value.kind == Node::Kind::kString && Blank(event->value.text)) {
      return HecInvalidEvent{
          fmt::format(R"({{"text":"Event field cannot be blank","code":13,"invalid-event-number":{}}})", number),
          number};
    }
  }
  return std::nullopt;
}

}  // namespace pivra::testing::fake_ingest_internal
