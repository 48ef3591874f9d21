#include "domain/config/yaml/value.h"

namespace pivra::config {

namespace {
const std::string kEmptyString;
const std::vector<YAMLValue> kNoElements;
const std::vector<MappingItem> kNoItems;

// Release without recursion. The outermost body being destroyed on a thread
// owns a work list; every nested list or mapping whose last owner is a body
// being destroyed is moved onto that list instead of being destroyed in place,
// and the outermost body drains it. The stack depth stays constant whatever
// the nesting. The pointer is trivially destructible, so values that outlive
// thread-local storage (statics destroyed at exit) are still safe to drop.
thread_local std::vector<std::shared_ptr<const void>>* t_unlinked = nullptr;

template <class F>
void ReleaseIteratively(F unlink_children) {
  if (t_unlinked != nullptr) {
    unlink_children();
    return;
  }
  std::vector<std::shared_ptr<const void>> unlinked;
  t_unlinked = &unlinked;
  unlink_children();
  while (!unlinked.empty()) {
    std::shared_ptr<const void> body = std::move(unlinked.back());
    unlinked.pop_back();
    body.reset();  // may append that body's own children to `unlinked`
  }
  t_unlinked = nullptr;
}
}  // namespace

struct YAMLValue::ListBody {
  std::vector<YAMLValue> elements;
  explicit ListBody(std::vector<YAMLValue> e) : elements(std::move(e)) {}
  ~ListBody() {
    ReleaseIteratively([this] {
      for (YAMLValue& e : elements) Unlink(e);
    });
  }
};

struct YAMLValue::MapBody {
  std::vector<MappingItem> items;
  explicit MapBody(std::vector<MappingItem> i) : items(std::move(i)) {}
  ~MapBody() {
    ReleaseIteratively([this] {
      for (MappingItem& it : items) {
        Unlink(it.key);
        Unlink(it.value);
      }
    });
  }
};

void YAMLValue::Unlink(YAMLValue& v) {
  // Only a body this value owns alone is destroyed with it; a shared one
  // (an alias) is left to its other owners.
  if ((v.kind_ == Kind::List || v.kind_ == Kind::Map) && v.ref_.use_count() == 1) {
    t_unlinked->push_back(std::move(v.ref_));
  }
}

YAMLValue YAMLValue::String(std::string s) {
  YAMLValue v;
  v.kind_ = Kind::String;
  v.ref_ = std::make_shared<const std::string>(std::move(s));
  return v;
}
YAMLValue YAMLValue::Int(int64_t x) {
  YAMLValue v;
  v.kind_ = Kind::Int;
  v.i_ = x;
  return v;
}
YAMLValue YAMLValue::Uint(uint64_t x) {
  YAMLValue v;
  v.kind_ = Kind::Uint;
  v.u_ = x;
  return v;
}
YAMLValue YAMLValue::Float(double x) {
  YAMLValue v;
  v.kind_ = Kind::Float;
  v.f_ = x;
  return v;
}
YAMLValue YAMLValue::Bool(bool x) {
  YAMLValue v;
  v.kind_ = Kind::Bool;
  v.b_ = x;
  return v;
}
YAMLValue YAMLValue::List(std::vector<YAMLValue> elements) {
  YAMLValue v;
  v.kind_ = Kind::List;
  v.ref_ = std::make_shared<const ListBody>(std::move(elements));
  return v;
}
YAMLValue YAMLValue::Map(std::vector<MappingItem> items) {
  YAMLValue v;
  v.kind_ = Kind::Map;
  v.ref_ = std::make_shared<const MapBody>(std::move(items));
  return v;
}

const std::string& YAMLValue::Str() const {
  return kind_ == Kind::String ? *static_cast<const std::string*>(ref_.get()) : kEmptyString;
}
const std::vector<YAMLValue>& YAMLValue::Elements() const {
  return kind_ == Kind::List ? static_cast<const ListBody*>(ref_.get())->elements : kNoElements;
}
const std::vector<MappingItem>& YAMLValue::Items() const {
  return kind_ == Kind::Map ? static_cast<const MapBody*>(ref_.get())->items : kNoItems;
}

std::string_view YAMLValue::TypeName() const {
  switch (kind_) {
    case Kind::Null: return "<nil>";
    case Kind::String: return "string";
    case Kind::Int: return "int";
    case Kind::Uint: return "uint64";
    case Kind::Float: return "float64";
    case Kind::Bool: return "bool";
    case Kind::List: return "[]interface {}";
    case Kind::Map: return "map[interface {}]interface {}";
  }
  return "";
}

}  // namespace pivra::config
