#include "domain/config/yaml/value.h"

namespace pivra::config {

namespace {
const std::string kEmptyString;
const std::vector<YAMLValue> kNoElements;
const std::vector<MappingItem> kNoItems;
}  // namespace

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
  v.ref_ = std::make_shared<const std::vector<YAMLValue>>(std::move(elements));
  return v;
}
YAMLValue YAMLValue::Map(std::vector<MappingItem> items) {
  YAMLValue v;
  v.kind_ = Kind::Map;
  v.ref_ = std::make_shared<const std::vector<MappingItem>>(std::move(items));
  return v;
}

const std::string& YAMLValue::Str() const {
  return kind_ == Kind::String ? *static_cast<const std::string*>(ref_.get()) : kEmptyString;
}
const std::vector<YAMLValue>& YAMLValue::Elements() const {
  return kind_ == Kind::List ? *static_cast<const std::vector<YAMLValue>*>(ref_.get()) : kNoElements;
}
const std::vector<MappingItem>& YAMLValue::Items() const {
  return kind_ == Kind::Map ? *static_cast<const std::vector<MappingItem>*>(ref_.get()) : kNoItems;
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
