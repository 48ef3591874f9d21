// Internal to pivralog (included by .cpp files only, since it pulls in
// nlohmann): writes a decoded JSON value back with our own JSON writer, so
// re-encoded values escape and format exactly as the logger does.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "x/json.h"

namespace pivra::pivralog::detail {

inline void AppendJSONValue(std::string& out, const nlohmann::ordered_json& v) {
  using T = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case T::boolean: x::AppendJSONBool(out, v.get<bool>()); break;
    case T::number_integer: x::AppendJSONInt(out, v.get<int64_t>()); break;
    case T::number_unsigned: x::AppendJSONUint(out, v.get<uint64_t>()); break;
    case T::number_float: x::AppendJSONFloat(out, v.get<double>()); break;
    case T::string: x::AppendJSONString(out, v.get_ref<const std::string&>()); break;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSONValue(out, e);
      }
      out.push_back(']');
      break;
    }
    case T::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        x::AppendJSONString(out, k);
        out.push_back(':');
        AppendJSONValue(out, e);
      }
      out.push_back('}');
      break;
    }
    default: out.append("null"); break;
  }
}

}  // namespace pivra::pivralog::detail
