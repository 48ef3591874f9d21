// Key unmarshallers: the reader of one mapping key, bound to the record field
// it fills. A record reader makes one per field and hands them, in declared
// order, to UnmarshalMapState::Unmarshal; they live for that one call.
//
//   required  UnmarshalKey         absent: "missing key", field unchanged
//   optional  UnmarshalOptionalKey absent: field stays empty; present: defined
//                                  with what the reader returned, problems or not
//   default   UnmarshalDefaultKey  absent: the default; present (null too):
//                                  what the reader returned
//
// Readers and defaults passed as lvalues (the usual named readers and the
// defaults computed at start) are held by reference, temporaries by value,
// so building key unmarshallers copies nothing large.
//
// Thread-safety: short-lived values of one reading.
#pragma once

#include <string_view>
#include <utility>

#include "domain/config/path.h"
#include "domain/config/problem.h"
#include "domain/config/yaml/value.h"
#include "domain/optional/optional.h"

namespace pivra::config {

class KeyUnmarshaller {
 public:
  virtual ~KeyUnmarshaller() = default;
  virtual std::string_view Key() const = 0;
  // value is null when the key is absent; path is the mapping's path extended
  // by the key.
  virtual Problems Unmarshal(const YAMLValue& value, bool present, const Path& path) = 0;
};

template <class T, class R>
class keyUnmarshaller final : public KeyUnmarshaller {
 public:
  keyUnmarshaller(std::string_view key, T& receiver, R&& unmarshaller)
      : key_(key), receiver_(receiver), unmarshaller_(std::forward<R>(unmarshaller)) {}
  std::string_view Key() const override { return key_; }
  Problems Unmarshal(const YAMLValue& value, bool present, const Path& path) override {
    if (!present) {
      Problems p;
      p.Add(path, "missing key");
      return p;
    }
    auto r = unmarshaller_(value, path);
    receiver_ = std::move(r.value);
    return std::move(r.problems);
  }

 private:
  std::string_view key_;
  T& receiver_;
  R unmarshaller_;
};

template <class T, class R>
class optionalKeyUnmarshaller final : public KeyUnmarshaller {
 public:
  optionalKeyUnmarshaller(std::string_view key, optional::Optional<T>& receiver, R&& unmarshaller)
      : key_(key), receiver_(receiver), unmarshaller_(std::forward<R>(unmarshaller)) {}
  std::string_view Key() const override { return key_; }
  Problems Unmarshal(const YAMLValue& value, bool present, const Path& path) override {
    if (!present) return {};
    auto r = unmarshaller_(value, path);
    receiver_ = optional::Some<T>(T(std::move(r.value)));
    return std::move(r.problems);
  }

 private:
  std::string_view key_;
  optional::Optional<T>& receiver_;
  R unmarshaller_;
};

template <class T, class R, class D>
class defaultKeyUnmarshaller final : public KeyUnmarshaller {
 public:
  defaultKeyUnmarshaller(std::string_view key, T& receiver, R&& unmarshaller, D&& def)
      : key_(key), receiver_(receiver), unmarshaller_(std::forward<R>(unmarshaller)), def_(std::forward<D>(def)) {}
  std::string_view Key() const override { return key_; }
  Problems Unmarshal(const YAMLValue& value, bool present, const Path& path) override {
    if (!present) {
      receiver_ = def_;
      return {};
    }
    auto r = unmarshaller_(value, path);
    receiver_ = std::move(r.value);
    return std::move(r.problems);
  }

 private:
  std::string_view key_;
  T& receiver_;
  R unmarshaller_;
  D def_;
};

template <class T, class R>
keyUnmarshaller<T, R> UnmarshalKey(std::string_view key, T& receiver, R&& unmarshaller) {
  return {key, receiver, std::forward<R>(unmarshaller)};
}

template <class T, class R>
optionalKeyUnmarshaller<T, R> UnmarshalOptionalKey(std::string_view key, optional::Optional<T>& receiver,
                                                   R&& unmarshaller) {
  return {key, receiver, std::forward<R>(unmarshaller)};
}

template <class T, class R, class D>
defaultKeyUnmarshaller<T, R, D> UnmarshalDefaultKey(std::string_view key, T& receiver, R&& unmarshaller, D&& def) {
  return {key, receiver, std::forward<R>(unmarshaller), std::forward<D>(def)};
}

}  // namespace pivra::config
