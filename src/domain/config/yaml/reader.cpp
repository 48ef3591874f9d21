/*
 * Turns a YAML text into one YAMLValue tree by pulling libyaml events one at a time. Open
 * collections sit on a stack of frames; scalars, aliases and finished collections all go through
 * Add, which hands them to the innermost frame or makes them the root. Node and text counters run
 * over the whole document with aliases counted as if written out, and each anchor records its own
 * share, so an alias is charged against the limits without walking its value. The first error ends
 * the run and no partial tree is returned. A builder serves one text, since its counters and
 * anchors are not reset.
 */
#include "domain/config/yaml/reader.h"

#include <yaml.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "domain/config/yaml/resolve.h"
#include "x/gofmt.h"

namespace pivra::config {

namespace {

// libyaml expands the "!!" shorthand to this prefix, so "!!int" arrives as
// "tag:yaml.org,2002:int".
constexpr std::string_view kCoreTags = "tag:yaml.org,2002:";

// Scalars need the length, since their text may hold NUL bytes. Anchors and tags are
// NUL-terminated, and a null pointer reads as empty, which callers take as "not given".
std::string_view View(const yaml_char_t* s, size_t n) { return {reinterpret_cast<const char*>(s), n}; }
std::string_view View(const yaml_char_t* s) {
  return s == nullptr ? std::string_view() : View(s, std::strlen(reinterpret_cast<const char*>(s)));
}

// A tag as it is written in a text: "!!int" rather than its full form. Its
// %-escapes are decoded already, so its control bytes are spelt out again.
std::string ShortTag(std::string_view tag) {
  if (tag.starts_with(kCoreTags)) return "!!" + x::EscapeControls(tag.substr(kCoreTags.size()));
  return x::EscapeControls(tag);
}

Error At(size_t line, size_t column, std::string_view problem) {
  return Errorf("yaml: line {}, column {}: {}", line, column, problem);
}
Error At(const yaml_mark_t& m, std::string_view problem) { return At(m.line + 1, m.column + 1, problem); }

// libyaml's own problem, in its words, with where it happened.
Error ParserError(const yaml_parser_t& p, std::string_view text) {
  std::string problem = p.problem != nullptr ? p.problem : "unknown problem";
  switch (p.error) {
    case YAML_MEMORY_ERROR: return Error::New("yaml: out of memory");
    case YAML_READER_ERROR: {
      // Reader problems come with a byte offset; the text before it decoded
      // fine, so its lines and characters can be counted here.
      size_t end = std::min(p.problem_offset, text.size());
      size_t line = 1;
      size_t column = 1;
      for (size_t i = 0; i < end; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
          ++line;
          column = 1;
        } else if ((c & 0xC0) != 0x80) {
          // UTF-8 continuation bytes do not advance the column, so it counts characters: after
          // "aé", which is three bytes, the column is 3.
          ++column;
        }
      }
      // libyaml sets -1 when there is no offending byte or character to show.
      if (p.problem_value != -1) problem += fmt::format(" (#x{:X})", p.problem_value);
      return At(line, column, problem);
    }
    default:
      // The context is the construct libyaml was in the middle of; its start often lies lines
      // above the problem itself, so both places are given.
      if (p.context != nullptr) {
        problem +=
            fmt::format(" ({} at line {}, column {})", p.context, p.context_mark.line + 1, p.context_mark.column + 1);
      }
      return At(p.problem_mark, problem);
  }
}

// Ties the libyaml parser's buffers to a scope, so each return from Run frees them. Copying is
// barred because two copies would free the same buffers.
struct Parser {
  yaml_parser_t p;
  Parser() { yaml_parser_initialize(&p); }
  ~Parser() { yaml_parser_delete(&p); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

// `live` is set only once libyaml has filled the event, so a failed parse deletes nothing. Strings
// inside the event die with it at the end of the loop turn; handlers must copy what they keep.
struct Event {
  yaml_event_t e;
  bool live = false;
  ~Event() {
    if (live) yaml_event_delete(&e);
  }
};

// A key of a mapping as the merge rules compare them: scalars by kind and
// content; lists and mappings never compare equal.
std::optional<std::string> MergeKey(const YAMLValue& k) {
  // The leading kind byte keeps the integer 1 and the text "1" apart, and is all that a null key
  // consists of.
  std::string out(1, static_cast<char>(k.kind()));
  auto raw = [&out](const auto& x) { out.append(reinterpret_cast<const char*>(&x), sizeof x); };
  switch (k.kind()) {
    case YAMLValue::Kind::Null: break;
    case YAMLValue::Kind::String: out += k.Str(); break;
    case YAMLValue::Kind::Int: raw(k.IntValue()); break;
    case YAMLValue::Kind::Uint: raw(k.UintValue()); break;
    // Floats compare by their bytes, so 0.0 and -0.0 are different keys.
    case YAMLValue::Kind::Float: raw(k.FloatValue()); break;
    case YAMLValue::Kind::Bool: out += k.BoolValue() ? '1' : '0'; break;
    case YAMLValue::Kind::List:
    case YAMLValue::Kind::Map: return std::nullopt;
  }
  return out;
}

// An empty list passes and merges nothing. Aliases are already replaced by their values here, so a
// list of aliases to mappings passes too.
bool Mergeable(const YAMLValue& v) {
  if (v.kind() == YAMLValue::Kind::Map) return true;
  if (v.kind() != YAMLValue::Kind::List) return false;
  return std::ranges::all_of(v.Elements(), [](const YAMLValue& e) { return e.kind() == YAMLValue::Kind::Map; });
}

// A list or mapping whose end event has not come yet.
struct Frame {
  bool is_map = false;
  bool flow = false;
  std::vector<YAMLValue> elements;
  std::vector<MappingItem> items;
  // A key waits here until its value arrives; `has_key` tells which of the two the next node is.
  YAMLValue key;
  bool has_key = false;
  bool key_is_merge = false;
  // The values of "<<" keys and where in `items` they stand.
  std::vector<std::pair<size_t, YAMLValue>> merges;
  std::string anchor;
  // The builder's counters as they stood before this collection; OnEnd subtracts them to get the
  // collection's own expanded size.
  uint64_t nodes_before = 0;
  uint64_t text_before = 0;
  size_t height = 1;  // levels of nesting from here down
  yaml_mark_t start{};
};

// Short texts are kept once per document: keys and values such as "type" or
// "file" repeat all over a configuration, and sharing one immutable text
// saves an allocation each time. Open addressing over a power-of-two table
// that stops taking new texts once it holds kMaxEntries.
class TextCache {
 public:
  // A text over kMaxLength, or a new one once the table is full, still gets a value; it is just
  // not shared.
  YAMLValue Get(std::string_view text) {
    if (text.size() > kMaxLength) return YAMLValue::String(std::string(text));
    if (slots_.empty()) slots_.resize(kFirstCapacity);
    size_t hash = std::hash<std::string_view>{}(text);
    size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      // Null can mark a free slot because stored values are texts, and even an empty text is not
      // null. Entries are never removed, so a free slot proves the text is absent.
      if (s.value.IsNull()) break;
      if (s.hash == hash && s.value.Str() == text) return s.value;
    }
    YAMLValue v = YAMLValue::String(std::string(text));
    if (size_ < kMaxEntries) {
      // Keeps the table at most half full, so a probe always meets a free slot and ends. With 256
      // slots, the 129th text doubles the table first, as 2 * 129 > 256.
      if (2 * (size_ + 1) > slots_.size()) Grow();
      Place(hash, v);
      ++size_;
    }
    return v;
  }

 private:
  static constexpr size_t kMaxLength = 32;
  static constexpr size_t kMaxEntries = 4096;
  static constexpr size_t kFirstCapacity = 256;

  struct Slot {
    size_t hash = 0;
    YAMLValue value;  // null: empty
  };

  // The caller must know that the text is absent and that a slot is free; neither is checked here.
  void Place(size_t hash, YAMLValue v) {
    size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    while (!slots_[i].value.IsNull()) i = (i + 1) & mask;
    slots_[i] = Slot{hash, std::move(v)};
  }

  // A wider mask changes the slots, so each text is placed anew; its stored hash saves computing
  // it again.
  void Grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (Slot& s : old) {
      if (!s.value.IsNull()) Place(s.hash, std::move(s.value));
    }
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
};

struct Anchor {
  YAMLValue value;
  uint64_t nodes = 0;  // nodes of the value expanded
  uint64_t text = 0;   // bytes of scalar text of the value expanded
  // Levels of nesting the value adds where it is used: 0 for a scalar, at least 1 for a
  // collection.
  size_t height = 0;
  bool open = true;  // defined by a collection that has not ended
};

// Builds the tree from the event stream with an explicit stack, so the
// nesting depth costs heap, not call stack.
class TreeBuilder {
 public:
  // Keeps a reference, so the limits must outlive the builder.
  explicit TreeBuilder(const YAMLLimits& limits) : limits_(limits) {}

  Error Run(std::string_view text) {
    if (text.size() > limits_.max_text_bytes) {
      return Errorf("yaml: the text is {} bytes, more than the limit of {} bytes", text.size(), limits_.max_text_bytes);
    }
    Parser parser;
    yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    int documents = 0;
    for (;;) {
      Event ev;
      if (yaml_parser_parse(&parser.p, &ev.e) == 0) return ParserError(parser.p, text);
      ev.live = true;
      const yaml_event_t& e = ev.e;
      Error err;
      switch (e.type) {
        case YAML_STREAM_END_EVENT:
          // An empty or comment-only text has no document at all and gives an empty mapping,
          // whereas a bare "---" is a document whose root is null.
          if (documents == 0) root_ = YAMLValue::Map({});
          return Error();
        case YAML_DOCUMENT_START_EVENT:
          if (++documents > 1) return At(e.start_mark, "the text holds more than one document");
          break;
        case YAML_SCALAR_EVENT: err = OnScalar(e); break;
        case YAML_ALIAS_EVENT: err = OnAlias(e); break;
        case YAML_SEQUENCE_START_EVENT:
          err = OnStart(e, false, e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE,
                        View(e.data.sequence_start.anchor), View(e.data.sequence_start.tag));
          break;
        case YAML_MAPPING_START_EVENT:
          err = OnStart(e, true, e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE,
                        View(e.data.mapping_start.anchor), View(e.data.mapping_start.tag));
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: err = OnEnd(); break;
        default: break;
      }
      if (err) return err;
    }
  }

  // Set by Add when no collection is open; meaningful only after Run has returned no error.
  YAMLValue root_;
  yaml_mark_t root_mark_{};

 private:
  // An alias is charged for its whole value: a list of ten scalars is 11 nodes, and every alias to
  // it adds 11 more.
  Error Count(uint64_t nodes, const yaml_mark_t& mark) {
    nodes_ += nodes;
    if (nodes_ > limits_.max_nodes) {
      return At(mark, fmt::format("the document has more than {} nodes with its aliases expanded", limits_.max_nodes));
    }
    return Error();
  }

  Error TooDeep(const yaml_mark_t& mark) const {
    return At(mark, fmt::format("nesting deeper than {} levels", limits_.max_depth));
  }

  // True when the next node would be a key of the innermost mapping. It must be asked before Add,
  // which flips the state.
  bool InKeyPosition() const { return depth_ > 0 && Top().is_map && !Top().has_key; }
  Frame& Top() { return frames_[depth_ - 1]; }
  const Frame& Top() const { return frames_[depth_ - 1]; }

  YAMLValue Text(std::string_view text) { return texts_.Get(text); }

  Error OnScalar(const yaml_event_t& e) {
    const auto& s = e.data.scalar;
    if (Error err = Count(1, e.start_mark)) return err;
    std::string_view text = View(s.value, s.length);
    YAMLValue v;
    bool merge_key = false;
    if (s.tag == nullptr) {
      std::optional<YAMLValue> resolved;
      // Only plain scalars are resolved: 12 becomes an integer, while a quoted "12" stays text.
      if (s.style == YAML_PLAIN_SCALAR_STYLE) resolved = ResolvePlainScalar(text);
      if (resolved) {
        v = std::move(*resolved);
      } else {
        // A quoted "<<", or one standing as a value or list element, is ordinary text.
        merge_key = s.style == YAML_PLAIN_SCALAR_STYLE && text == "<<" && InKeyPosition();
        v = Text(text);
      }
    } else {
      auto tagged = Tagged(View(s.tag), text, e.start_mark);
      if (tagged.second) return tagged.second;
      v = std::move(tagged.first);
    }
    text_ += text.size();
    // Anchoring a name again replaces the earlier entry, so an alias refers to the latest
    // definition before it. The value is stored before Add takes it.
    if (s.anchor != nullptr) anchors_[std::string(View(s.anchor))] = Anchor{v, 1, text.size(), 0, false};
    return Add(std::move(v), 0, e.start_mark, merge_key);
  }

  std::pair<YAMLValue, Error> Tagged(std::string_view tag, std::string_view text, const yaml_mark_t& mark) {
    // The bare "!" tag switches resolution off: `! 12` is the text "12".
    if (tag == "!") return {Text(text), Error()};
    std::string_view kind = tag.starts_with(kCoreTags) ? tag.substr(kCoreTags.size()) : std::string_view();
    std::optional<YAMLValue> v;
    if (kind == "str") {
      v = Text(text);
    } else if (kind == "int") {
      v = ParseYAMLInt(text);
    } else if (kind == "float") {
      if (auto f = ParseYAMLFloat(text, true)) v = YAMLValue::Float(*f);
    } else if (kind == "bool") {
      if (auto b = ParseYAMLBool(text)) v = YAMLValue::Bool(*b);
    } else if (kind == "null") {
      // This fills the optional with a null value, unlike the empty optional, which means that the
      // text does not fit the tag.
      if (IsYAMLNull(text)) v = YAMLValue();
    } else if (kind == "map" || kind == "seq") {
      return {YAMLValue(), At(mark, fmt::format("tag {} cannot be used on a scalar", ShortTag(tag)))};
    } else {
      return {YAMLValue(), At(mark, fmt::format("unsupported tag {}", ShortTag(tag)))};
    }
    if (!v) return {YAMLValue(), At(mark, fmt::format("invalid value for tag {}", ShortTag(tag)))};
    return {std::move(*v), Error()};
  }

  Error OnAlias(const yaml_event_t& e) {
    std::string_view name = View(e.data.alias.anchor);
    auto it = anchors_.find(std::string(name));
    if (it == anchors_.end()) return At(e.start_mark, fmt::format("unknown alias *{}", name));
    const Anchor& a = it->second;
    // A collection's value exists only at its end event, so `&a [*a]` has nothing to refer to yet.
    if (a.open) return At(e.start_mark, fmt::format("alias *{} refers to a node that contains it", name));
    if (Error err = Count(a.nodes, e.start_mark)) return err;
    repeated_text_ += a.text;
    if (repeated_text_ > limits_.max_repeated_text_bytes) {
      return At(e.start_mark,
                fmt::format("aliases repeat more than {} bytes of text", limits_.max_repeated_text_bytes));
    }
    // Also added to the running total, so an anchored collection that contains aliases records
    // their text as its own and later aliases to it are charged in full.
    text_ += a.text;
    // An alias to a value of height 3 inside two open collections reaches level 5.
    if (depth_ + a.height > limits_.max_depth) return TooDeep(e.start_mark);
    return Add(a.value, a.height, e.start_mark, false);
  }

  Error OnStart(const yaml_event_t& e, bool is_map, bool flow, std::string_view anchor, std::string_view tag) {
    if (Error err = Count(1, e.start_mark)) return err;
    if (depth_ + 1 > limits_.max_depth) return TooDeep(e.start_mark);
    if (flow && flow_depth_ + 1 > limits_.max_flow_depth) {
      return At(e.start_mark, fmt::format("flow collections nested deeper than {} levels", limits_.max_flow_depth));
    }
    if (!tag.empty() && tag != "!" && tag != (is_map ? "tag:yaml.org,2002:map" : "tag:yaml.org,2002:seq")) {
      std::string_view kind = tag.starts_with(kCoreTags) ? tag.substr(kCoreTags.size()) : std::string_view();
      // Separates a core tag used on the wrong kind of node, such as "!!int" on a list, from a tag
      // that is not supported at all.
      bool known = kind == "str" || kind == "int" || kind == "float" || kind == "bool" || kind == "null" ||
                   kind == "map" || kind == "seq";
      if (!known) return At(e.start_mark, fmt::format("unsupported tag {}", ShortTag(tag)));
      return At(e.start_mark, fmt::format("tag {} cannot be used on a {}", ShortTag(tag), is_map ? "mapping" : "list"));
    }
    // Frames are reused, so their buffers' capacity carries over to the
    // next collection at the same depth.
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[depth_++];
    f.is_map = is_map;
    f.flow = flow;
    // Only these fields need a reset: OnEnd has emptied the item buffers of a reused frame, and
    // Add its key.
    f.has_key = false;
    f.height = 1;
    f.anchor.clear();
    flow_depth_ += flow ? 1 : 0;
    // Count has already included this collection, hence the minus one. If nodes_ is now 5, this is
    // 4; two scalars later nodes_ is 7, and 7 - 4 gives 3 nodes.
    f.nodes_before = nodes_ - 1;
    f.text_before = text_;
    f.start = e.start_mark;
    if (!anchor.empty()) {
      f.anchor = anchor;
      // Marks the name as open until OnEnd stores the finished value.
      anchors_[f.anchor] = Anchor{};
    }
    return Error();
  }

  Error OnEnd() {
    Frame& f = Top();
    // Popping first makes Add below place the value in the parent rather than in the frame that
    // just ended.
    --depth_;  // `f` stays valid: nothing is pushed before it is done with
    flow_depth_ -= f.flow ? 1 : 0;
    YAMLValue v = f.is_map ? FinishMap(f) : YAMLValue::List(TakeAll(f.elements));
    if (!f.anchor.empty()) {
      anchors_[f.anchor] = Anchor{v, nodes_ - f.nodes_before, text_ - f.text_before, f.height, false};
    }
    return Add(std::move(v), f.height, f.start, false);
  }

  // The elements in a buffer of their own size; `from` keeps its capacity.
  template <class T>
  static std::vector<T> TakeAll(std::vector<T>& from) {
    std::vector<T> out(std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    from.clear();
    return out;
  }

  // The mapping's items with the merged ones at the "<<" positions (see the
  // header for which key wins).
  static YAMLValue FinishMap(Frame& f) {
    // Without merges, repeated keys stay as written; nothing here drops them.
    if (f.merges.empty()) return YAMLValue::Map(TakeAll(f.items));
    // The mapping's own keys are all taken first, so they win over merged ones even when written
    // after the "<<".
    std::unordered_set<std::string> taken;
    for (const MappingItem& it : f.items) {
      if (auto k = MergeKey(it.key)) taken.insert(std::move(*k));
    }
    std::vector<MappingItem> out;
    out.reserve(f.items.size());
    auto merge = [&](const YAMLValue& m) {
      for (const MappingItem& it : m.Items()) {
        std::optional<std::string> k = MergeKey(it.key);
        // Among merged mappings the first to bring a key wins. List and mapping keys have no
        // MergeKey and are always added.
        if (k && !taken.insert(std::move(*k)).second) continue;
        out.push_back(it);
      }
    };
    size_t next = 0;
    for (auto& [pos, value] : f.merges) {
      // Puts own items back around the merged ones: {a: 1, <<: {a: 2, b: 3}, c: 4} has its merge
      // at position 1 and gives a: 1, b: 3, c: 4.
      for (; next < pos; ++next) out.push_back(std::move(f.items[next]));
      if (value.kind() == YAMLValue::Kind::Map) {
        merge(value);
      } else {
        for (const YAMLValue& m : value.Elements()) merge(m);
      }
    }
    for (; next < f.items.size(); ++next) out.push_back(std::move(f.items[next]));
    f.items.clear();
    f.merges.clear();
    return YAMLValue::Map(std::move(out));
  }

  Error Add(YAMLValue v, size_t height, const yaml_mark_t& mark, bool merge_key) {
    if (depth_ == 0) {
      root_ = std::move(v);
      root_mark_ = mark;
      return Error();
    }
    Frame& f = Top();
    // Keys count as well as values. A scalar has height 0, so a list of scalars stays at 1 and a
    // list holding that list gets 2.
    f.height = std::max(f.height, height + 1);
    if (!f.is_map) {
      f.elements.push_back(std::move(v));
      return Error();
    }
    // In a mapping, nodes alternate between key and value; the first of each pair is only parked
    // here.
    if (!f.has_key) {
      f.key = std::move(v);
      f.has_key = true;
      f.key_is_merge = merge_key;
      return Error();
    }
    f.has_key = false;
    if (f.key_is_merge) {
      if (!Mergeable(v)) return At(mark, "the value of a << merge key must be a mapping or a list of mappings");
      // The current item count is the place where FinishMap later inserts the merged items.
      f.merges.emplace_back(f.items.size(), std::move(v));
    } else {
      f.items.push_back(MappingItem{std::move(f.key), std::move(v)});
    }
    f.key = YAMLValue();
    return Error();
  }

  const YAMLLimits& limits_;
  // frames_[0, depth_) are the open collections, outermost first.
  std::vector<Frame> frames_;
  // May be less than frames_.size(), since ended frames stay behind for reuse.
  size_t depth_ = 0;
  TextCache texts_;
  std::unordered_map<std::string, Anchor> anchors_;
  uint64_t nodes_ = 0;
  // Scalar text so far with the aliases expanded, and what aliases added.
  uint64_t text_ = 0;
  uint64_t repeated_text_ = 0;
  size_t flow_depth_ = 0;
};

// Null would also come out as "a mapping", but the caller deals with null and mappings before
// asking.
std::string_view KindWords(const YAMLValue& v) {
  switch (v.kind()) {
    case YAMLValue::Kind::String: return "text";
    case YAMLValue::Kind::Int:
    case YAMLValue::Kind::Uint: return "an integer";
    case YAMLValue::Kind::Float: return "a floating-point number";
    case YAMLValue::Kind::Bool: return "a boolean";
    case YAMLValue::Kind::List: return "a list";
    default: return "a mapping";
  }
}

}  // namespace

// Accepts any kind of value at the top level, null included.
std::pair<YAMLValue, Error> ParseYAML(std::string_view text, const YAMLLimits& limits) {
  TreeBuilder b(limits);
  if (Error err = b.Run(text)) return {YAMLValue(), err};
  return {std::move(b.root_), Error()};
}

std::pair<YAMLValue, Error> ParseYAMLMapping(std::string_view text, const YAMLLimits& limits) {
  TreeBuilder b(limits);
  if (Error err = b.Run(text)) return {YAMLValue(), err};
  switch (b.root_.kind()) {
    // A document holding only null, such as "---" or "~", counts as an empty mapping, the same as
    // an empty text.
    case YAMLValue::Kind::Null: return {YAMLValue::Map({}), Error()};
    case YAMLValue::Kind::Map: return {std::move(b.root_), Error()};
    default:
      return {YAMLValue(),
              At(b.root_mark_, fmt::format("the top level must be a mapping, not {}", KindWords(b.root_)))};
  }
}

}  // namespace pivra::config
