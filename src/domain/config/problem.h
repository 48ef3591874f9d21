// Problems: what reading and checking a configuration found, each fault tied
// to the key path where it stands. Reading never stops at the first fault;
// every reader returns its problems and the caller decides at the end: any
// error (not informational) rejects the configuration, warnings never do.
//
//   Problem::String   "sinks.out.url: must begin with https:// (Error)"
//   Problems::String  one line per problem: "  - " + Problem::String + "\n"
//
// Lists only grow by appending; nothing sorts or merges them.
// Thread-safety: plain values.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/config/path.h"

namespace pivra::config {

struct Problem {
  Path path;
  std::string message;
  bool informational = false;  // a warning rather than an error

  // "<path>: <message> (Error)" or "(Informational)", control bytes
  // escaped (x::EscapeControls).
  std::string String() const;
};

class Problems {
 public:
  Problems() = default;

  // Appends an error.
  void Add(Path path, std::string message);
  template <class... Args>
  void Addf(Path path, fmt::format_string<Args...> f, Args&&... args) {
    Add(std::move(path), fmt::format(f, std::forward<Args>(args)...));
  }
  // Appends a warning.
  void Info(Path path, std::string message);
  // Appends other's problems after these, in their order.
  void Concat(Problems other);

  Problems NotInformational() const;
  Problems OnlyInformational() const;

  // One line per problem; the empty list gives "".
  std::string String() const;

  // The first problem whose path joined by "." equals `path` joined by ".";
  // nullptr when there is none. Only the joined texts are compared.
  const Problem* Find(std::initializer_list<std::string_view> path) const;
  const Problem* Find(const std::vector<std::string>& path) const;

  bool empty() const { return list_.empty(); }
  size_t size() const { return list_.size(); }
  const Problem& operator[](size_t i) const { return list_[i]; }
  std::vector<Problem>::const_iterator begin() const { return list_.begin(); }
  std::vector<Problem>::const_iterator end() const { return list_.end(); }

 private:
  const Problem* FindJoined(std::string_view joined) const;

  std::vector<Problem> list_;
};

}  // namespace pivra::config

template <>
struct fmt::formatter<pivra::config::Problem> : fmt::formatter<std::string_view> {
  auto format(const pivra::config::Problem& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.String(), ctx);
  }
};
template <>
struct fmt::formatter<pivra::config::Problems> : fmt::formatter<std::string_view> {
  auto format(const pivra::config::Problems& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.String(), ctx);
  }
};
