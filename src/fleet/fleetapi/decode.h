// Lenient reading of the small JSON texts held whole (the enrollment blob,
// the token file), for this component's .cpp files only: a missing key or
// null leaves the field as it is, a value of the wrong kind is an error that
// names the key but never quotes the value. Answers of the service are read
// by answer.h, which keeps to the same rules.
#pragma once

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

}  // namespace pivra::fleetapi::detail
