// An ordered list of handles (raw or shared pointers) kept sorted by a
// three-way comparison, used for the queue scheduler's list of pipelines
// waiting for a request.
//
// Elements are looked up by identity (operator== on the handle), never by the
// comparison: many elements may compare equal. Among equal elements the most
// recent insert comes first. A comparison must not change for an element while
// it is in the slice, or it can no longer be found.
//
// Thread-safety: none; the slice belongs to one thread (the scheduler's loop).
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <utility>
#include <vector>

namespace pivra::sorted {

template <class T>
class Slice {
 public:
  // Negative when a sorts before b, positive when after, 0 when equal.
  using Compare = std::function<int(const T& a, const T& b)>;

  explicit Slice(Compare cmp) : cmp_(std::move(cmp)) {}

  // Does nothing when `item` is already present.
  void Insert(T item) {
    auto [pos, found] = indexOf(item);
    if (found) return;
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(pos), std::move(item));
  }

  // Removes `item` (by identity) if present, keeping the others' order.
  void Delete(const T& item) {
    auto [pos, found] = indexOf(item);
    if (!found) return;
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(pos));
  }

  // Removes the first n elements (all of them when n exceeds the size).
  void DeleteFirstN(std::size_t n) {
    if (n >= items_.size()) {
      items_.clear();
      return;
    }
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(n));
  }

  void Clear() { items_.clear(); }

  // The elements in order; valid until the next change.
  std::span<const T> View() const { return items_; }

 private:
  // The position of `item` and true; or, when absent, the first position
  // whose element compares greater than or equal to it, and false.
  std::pair<std::size_t, bool> indexOf(const T& item) const {
    std::size_t lo = 0, hi = items_.size();
    while (lo < hi) {
      std::size_t mid = lo + (hi - lo) / 2;
      if (cmp_(items_[mid], item) < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    for (std::size_t i = lo; i < items_.size() && cmp_(items_[i], item) == 0; ++i) {
      if (items_[i] == item) return {i, true};
    }
    return {lo, false};
  }

  Compare cmp_;
  std::vector<T> items_;
};

// An empty slice ordered by `cmp`.
template <class T>
Slice<T> NewSlice(typename Slice<T>::Compare cmp) {
  return Slice<T>(std::move(cmp));
}

}  // namespace pivra::sorted
