/*
 * Collects faults in the order found and renders them as text. Errors and warnings share one list,
 * told apart by a flag, and the filters copy out matching entries in that order. Lookups turn the
 * wanted path into its printed form and scan from the front.
 */
#include "domain/config/problem.h"

#include "x/gofmt.h"

namespace pivra::config {

// Keys and texts come from the file as written, and the line goes to a
// terminal: their control bytes are spelt out.
std::string Problem::String() const {
  return x::EscapeControls(
      fmt::format("{}: {} ({})", path.String(), message, informational ? "Informational" : "Error"));
}

void Problems::Add(Path path, std::string message) {
  list_.push_back(Problem{std::move(path), std::move(message), false});
}

void Problems::Info(Path path, std::string message) {
  list_.push_back(Problem{std::move(path), std::move(message), true});
}

void Problems::Concat(Problems other) {
  // An empty list takes over the other's storage instead of moving problem by problem.
  if (list_.empty()) {
    list_ = std::move(other.list_);
    return;
  }
  list_.insert(list_.end(), std::make_move_iterator(other.list_.begin()),
               std::make_move_iterator(other.list_.end()));
}

Problems Problems::NotInformational() const {
  Problems out;
  for (const Problem& p : list_) {
    if (!p.informational) out.list_.push_back(p);
  }
  return out;
}

Problems Problems::OnlyInformational() const {
  Problems out;
  for (const Problem& p : list_) {
    if (p.informational) out.list_.push_back(p);
  }
  return out;
}

std::string Problems::String() const {
  std::string out;
  for (const Problem& p : list_) {
    out += "  - ";
    out += p.String();
    out += '\n';
  }
  return out;
}

// Joining loses element boundaries: {"a.b"} also finds a problem at {"a", "b"}.
const Problem* Problems::Find(std::initializer_list<std::string_view> path) const {
  return FindJoined(fmt::format("{}", fmt::join(path, ".")));
}

const Problem* Problems::Find(const std::vector<std::string>& path) const {
  return FindJoined(fmt::format("{}", fmt::join(path, ".")));
}

const Problem* Problems::FindJoined(std::string_view joined) const {
  for (const Problem& p : list_) {
    // The pointer goes into list_, so a later append may leave it dangling.
    if (p.path.String() == joined) return &p;
  }
  return nullptr;
}

}  // namespace pivra::config
