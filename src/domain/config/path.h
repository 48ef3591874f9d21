// Path: where a configuration value stands, as the mapping keys and decimal
// list positions from the top of the document, printed joined by "."
// ("sources.app.include.0"; the empty path prints as "").
//
// Every reader extends the path of its value once per key or element, so a
// path is a persistent list: Extend shares the parent's elements and costs
// one small allocation; the path it was called on never changes.
//
// Thread-safety: immutable values; copies may be used from any thread.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pivra::config {

class Path {
 public:
  // The empty path: the whole document.
  Path() = default;
  Path(std::initializer_list<std::string_view> elements);

  // A new path with one more element.
  Path Extend(std::string_view key) const;
  // A new path with a list position, written in decimal.
  Path Extend(size_t index) const;

  bool empty() const { return tail_ == nullptr; }
  size_t size() const { return tail_ ? tail_->depth : 0; }
  std::vector<std::string> Elements() const;
  // The elements joined by "."; neither quoted nor escaped.
  std::string String() const;

  friend bool operator==(const Path& a, const Path& b);

 private:
  struct Node {
    std::shared_ptr<const Node> parent;
    std::string element;
    size_t depth;  // number of elements up to and including this one
  };
  std::shared_ptr<const Node> tail_;
};

}  // namespace pivra::config

template <>
struct fmt::formatter<pivra::config::Path> : fmt::formatter<std::string_view> {
  auto format(const pivra::config::Path& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.String(), ctx);
  }
};
