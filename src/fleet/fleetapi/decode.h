// Lenient reading of the service's JSON answers, for this component's .cpp
// files only: a missing key or null leaves the field as it is, a value of the
// wrong kind is an error that names the key but never quotes the value.
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "x/error.h"

namespace pivra::fleetapi::detail {

// The JSON value of `text`, discarded when it is not valid JSON (a NUL byte,
// which the parser would take for the end, included).
inline nlohmann::json Parse(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// The value of `key` when `obj` is an object holding it not as null.
inline const nlohmann::json* Find(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

inline Error WrongKind(std::string_view key, std::string_view kind) {
  return Errorf("\"{}\" is not {}", key, kind);
}

inline Error GetString(const nlohmann::json& obj, std::string_view key, std::string& out) {
  const nlohmann::json* v = Find(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return WrongKind(key, "a string");
  out = v->get<std::string>();
  return {};
}

inline Error GetBool(const nlohmann::json& obj, std::string_view key, bool& out) {
  const nlohmann::json* v = Find(obj, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return WrongKind(key, "a boolean");
  out = v->get<bool>();
  return {};
}

// Integers only: 1.5 and 1e3 are refused, as is a value beyond int64.
inline Error GetInt(const nlohmann::json& obj, std::string_view key, int64_t& out) {
  const nlohmann::json* v = Find(obj, key);
  if (v == nullptr) return {};
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return WrongKind(key, "a 64-bit integer");
    }
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  if (!v->is_number_integer()) return WrongKind(key, "an integer");
  out = v->get<int64_t>();
  return {};
}

// `out` stays null when the key is missing or null.
inline Error GetArray(const nlohmann::json& obj, std::string_view key, const nlohmann::json*& out) {
  const nlohmann::json* v = Find(obj, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return WrongKind(key, "a list");
  out = v;
  return {};
}

}  // namespace pivra::fleetapi::detail
