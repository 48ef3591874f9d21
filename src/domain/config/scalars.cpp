/*
 * Turns one decoded leaf value into text, a boolean or a checked name. A value of the wrong kind
 * goes through KindProblem, which tests null first so that a missing value is not reported as a
 * wrong type. NameUnmarshaller joins the text reader's problems with those of NameRule.
 */
#include "domain/config/scalars.h"

namespace pivra::config {

Problems KindProblem(const YAMLValue& v, const Path& path, std::string_view wanted) {
  Problems p;
  if (v.IsNull()) {
    p.Add(path, std::string(kMissingValue));
  } else {
    p.Addf(path, "invalid type {}, wanted {}", v.TypeName(), wanted);
  }
  return p;
}

Result<std::string> StringUnmarshaller(const YAMLValue& v, const Path& path) {
  return StringTypeUnmarshaller<std::string>(v, path);
}

Result<bool> BoolUnmarshaller(const YAMLValue& v, const Path& path) {
  if (v.kind() != YAMLValue::Kind::Bool) return {false, KindProblem(v, path, "bool")};
  return {v.BoolValue(), {}};
}

namespace {
bool IsNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}
}  // namespace

Problems NameRule(std::string_view name, const Path& path) {
  Problems p;
  if (name.empty()) p.Add(path, "value must be at least 1 characters");
  if (name.size() > 255) p.Add(path, "value cannot be more than 255 characters");
  for (char c : name) {
    if (!IsNameByte(c)) {
      // One report covers the whole name: "a b/c" fails at the space and the slash is not looked
      // at.
      p.Add(path, "value must match the pattern ^[a-zA-Z0-9._-]*$");
      break;
    }
  }
  return p;
}

Result<std::string> NameUnmarshaller(const YAMLValue& v, const Path& path) {
  Result<std::string> r = StringUnmarshaller(v, path);
  r.problems.Concat(NameRule(r.value, path));
  return r;
}

}  // namespace pivra::config
