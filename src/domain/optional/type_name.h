// Short names of C++ value types for messages that print a type: "string",
// "int64", "bool", "[]string", "map[string]bool", and for records their
// qualified name without the leading "pivra::" ("config::Settings").
//
// Specialise TypeNameOf<T> for a type whose demangled name is not wanted.
// Thread-safety: pure functions.
#pragma once

#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace pivra::optional {

inline constexpr std::string_view kOwnNamespace = "pivra::";

// The compiler's name of T without the leading "pivra::".
template <class T>
std::string DemangledName() {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status),
                                           std::free);
  std::string name = status == 0 && d ? d.get() : typeid(T).name();
  if (name.starts_with(kOwnNamespace)) name.erase(0, kOwnNamespace.size());
  return name;
}

template <class T>
struct TypeNameOf {
  static std::string Get() { return DemangledName<T>(); }
};

#define PIVRA_OPTIONAL_TYPE_NAME(type, text) \
  template <>                                \
  struct TypeNameOf<type> {                  \
    static std::string Get() { return text; } \
  }
PIVRA_OPTIONAL_TYPE_NAME(std::string, "string");
PIVRA_OPTIONAL_TYPE_NAME(bool, "bool");
PIVRA_OPTIONAL_TYPE_NAME(int8_t, "int8");
PIVRA_OPTIONAL_TYPE_NAME(int16_t, "int16");
PIVRA_OPTIONAL_TYPE_NAME(int32_t, "int32");
PIVRA_OPTIONAL_TYPE_NAME(int64_t, "int64");
PIVRA_OPTIONAL_TYPE_NAME(uint8_t, "uint8");
PIVRA_OPTIONAL_TYPE_NAME(uint16_t, "uint16");
PIVRA_OPTIONAL_TYPE_NAME(uint32_t, "uint32");
PIVRA_OPTIONAL_TYPE_NAME(uint64_t, "uint64");
PIVRA_OPTIONAL_TYPE_NAME(double, "float64");
#undef PIVRA_OPTIONAL_TYPE_NAME

template <class T>
struct TypeNameOf<std::vector<T>> {
  static std::string Get() { return "[]" + TypeNameOf<T>::Get(); }
};
template <class K, class V>
struct TypeNameOf<std::map<K, V>> {
  static std::string Get() { return "map[" + TypeNameOf<K>::Get() + "]" + TypeNameOf<V>::Get(); }
};
template <class K, class V>
struct TypeNameOf<std::unordered_map<K, V>> {
  static std::string Get() { return "map[" + TypeNameOf<K>::Get() + "]" + TypeNameOf<V>::Get(); }
};

template <class T>
std::string TypeName() {
  return TypeNameOf<T>::Get();
}

}  // namespace pivra::optional
