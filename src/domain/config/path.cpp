/*
 * Builds paths as linked nodes that point at their parents: growing a path adds one node at the
 * tail, and printing, listing and comparing walk from the last element to the first.
 */
#include "domain/config/path.h"

#include <charconv>

namespace pivra::config {

Path::Path(std::initializer_list<std::string_view> elements) {
  for (std::string_view e : elements) *this = Extend(e);
}

Path Path::Extend(std::string_view key) const {
  Path p;
  p.tail_ = std::make_shared<const Node>(Node{tail_, std::string(key), size() + 1});
  return p;
}

Path Path::Extend(size_t index) const {
  char buf[24];
  // 24 characters hold the 20 digits of the largest 64-bit index, so the conversion cannot run out
  // of room.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, index);
  return Extend(std::string_view(buf, end - buf));
}

std::vector<std::string> Path::Elements() const {
  std::vector<std::string> out(size());
  size_t i = out.size();
  for (const Node* n = tail_.get(); n != nullptr; n = n->parent.get()) out[--i] = n->element;
  return out;
}

std::string Path::String() const {
  if (!tail_) return {};
  size_t len = tail_->depth - 1;  // the separators
  for (const Node* n = tail_.get(); n != nullptr; n = n->parent.get()) len += n->element.size();
  // Filled from the end, as the list runs from the last element up.
  std::string out(len, '.');
  // For "a" and "bc", len is 1 + 3 = 4: "bc" lands at 2, pos steps over the dot to 1, and "a"
  // lands at 0.
  size_t pos = len;
  for (const Node* n = tail_.get(); n != nullptr; n = n->parent.get()) {
    pos -= n->element.size();
    n->element.copy(out.data() + pos, n->element.size());
    if (pos > 0) pos--;
  }
  return out;
}

bool operator==(const Path& a, const Path& b) {
  if (a.size() != b.size()) return false;
  const Path::Node* x = a.tail_.get();
  const Path::Node* y = b.tail_.get();
  // Equal sizes keep y non-null while x is; at a shared node the remaining elements are the same,
  // so the walk stops.
  for (; x != nullptr && x != y; x = x->parent.get(), y = y->parent.get()) {
    if (x->element != y->element) return false;
  }
  return true;
}

}  // namespace pivra::config
