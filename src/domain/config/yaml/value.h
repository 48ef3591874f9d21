// The decoded YAML value every configuration reader receives.
//
// A value is null, text, integer (signed 64-bit), large integer (above the
// signed range, up to the unsigned 64-bit maximum), floating-point, boolean,
// list or mapping. A mapping keeps its items in document order, repeated and
// non-text keys included. Values are immutable once built and cheap to copy:
// lists and mappings share their elements, so an alias repeated many times
// costs one subtree.
//
// Releasing a value never recurses through its nesting: a tree of any depth
// is torn down with an explicit work list (see value.cpp), so a deep text that
// the reader accepted cannot overflow the stack when it is dropped.
//
// Thread-safety: immutable values may be read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pivra::config {

struct MappingItem;

class YAMLValue {
 public:
  enum class Kind : uint8_t { Null, String, Int, Uint, Float, Bool, List, Map };

  YAMLValue() = default;  // null
  static YAMLValue String(std::string s);
  static YAMLValue Int(int64_t v);
  static YAMLValue Uint(uint64_t v);
  static YAMLValue Float(double v);
  static YAMLValue Bool(bool v);
  static YAMLValue List(std::vector<YAMLValue> elements);
  static YAMLValue Map(std::vector<MappingItem> items);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }

  // The content of the matching kind; other kinds give the zero value.
  const std::string& Str() const;
  int64_t IntValue() const { return kind_ == Kind::Int ? i_ : 0; }
  uint64_t UintValue() const { return kind_ == Kind::Uint ? u_ : 0; }
  double FloatValue() const { return kind_ == Kind::Float ? f_ : 0; }
  bool BoolValue() const { return kind_ == Kind::Bool && b_; }
  const std::vector<YAMLValue>& Elements() const;
  const std::vector<MappingItem>& Items() const;

  // The kind's name where a message says %T: "<nil>", "string", "int",
  // "uint64", "float64", "bool", "[]interface {}", "map[interface {}]interface {}".
  std::string_view TypeName() const;

 private:
  // Heap bodies of lists and mappings; their destructors unlink nested
  // collections onto a work list instead of recursing.
  struct ListBody;
  struct MapBody;
  static void Unlink(YAMLValue& v);

  Kind kind_ = Kind::Null;
  union {
    int64_t i_;
    uint64_t u_;
    double f_;
    bool b_;
  };
  // Text, list or mapping content, shared between copies.
  std::shared_ptr<const void> ref_;
};

struct MappingItem {
  YAMLValue key;
  YAMLValue value;
};

}  // namespace pivra::config
