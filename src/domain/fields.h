// Field chains: the named string fields of events.
//
// A chain is a list of immutable nodes, newest first. The fields many events
// have in common (host, source, per-read fields) live once in shared nodes;
// an event that needs one more field gets one new node in front of the
// shared chain. A look-up walks from the front and stops at the first match,
// so a newer node shadows older ones, and within one node the field added
// first wins. Shadowed fields stay: iteration, Size and Count see them.
//
// Visible fields are the event's data and count towards its size; internal
// fields ("parser") annotate events for the agent's own components and never
// count towards any size.
//
// Every node caches the size and count of the chain it heads, so sizes cost
// nothing on the hot path. Nodes are shared by std::shared_ptr; a chain of a
// null pointer is the empty field set, and every function below accepts it.
// Events carry a raw node pointer; Hold turns one back into an owner for
// whoever must keep a chain beyond the batch it came from.
//
// Thread-safety: nodes are immutable once built and may be read from any
// thread. A FieldsBuilder belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/clock.h"

namespace pivra::domain {

struct fieldKVP {
  bool isInternal = false;
  std::string key;
  std::string value;
};

class Fields;
using FieldsPtr = std::shared_ptr<const Fields>;
using FieldList = std::vector<fieldKVP>;

class Fields : public std::enable_shared_from_this<Fields> {
 public:
  // A node holding `kvps` (shared, so one flattened list can head many
  // nodes) in front of `next`.
  Fields(std::shared_ptr<const FieldList> kvps, FieldsPtr next);

  const FieldList& kvps() const { return *kvps_; }
  const std::shared_ptr<const FieldList>& sharedKVPs() const { return kvps_; }
  const FieldsPtr& next() const { return next_; }

  // Bytes (key length plus value length) of every visible field of the chain
  // this node heads, shadowed ones included.
  int64_t chainSize() const { return size_; }
  // Visible fields of the chain this node heads, shadowed ones included.
  int64_t chainCount() const { return count_; }

 private:
  std::shared_ptr<const FieldList> kvps_;
  FieldsPtr next_;
  int64_t size_ = 0;
  int64_t count_ = 0;
};

// The value of the first visible field named `key`, in look-up order.
std::pair<std::string_view, bool> Get(const Fields* chain, std::string_view key);
inline std::pair<std::string_view, bool> Get(const FieldsPtr& chain, std::string_view key) {
  return Get(chain.get(), key);
}
// The same over internal fields only.
std::pair<std::string_view, bool> GetInternal(const Fields* chain, std::string_view key);
inline std::pair<std::string_view, bool> GetInternal(const FieldsPtr& chain, std::string_view key) {
  return GetInternal(chain.get(), key);
}
// An owning pointer to `chain` (null for null). A node that no shared_ptr
// owns (one made on the stack) comes back without an owner.
FieldsPtr Hold(const Fields* chain);

inline int64_t Size(const Fields* chain) { return chain ? chain->chainSize() : 0; }
inline int64_t Size(const FieldsPtr& chain) { return Size(chain.get()); }
inline int64_t Count(const Fields* chain) { return chain ? chain->chainCount() : 0; }
inline int64_t Count(const FieldsPtr& chain) { return Count(chain.get()); }

// Calls fn(key, value) for the fields of one kind, front node first, each
// node's fields in order, shadowed ones included; fn returns false to stop.
template <class Fn>
void iter(const Fields* chain, bool internal, Fn&& fn) {
  for (const Fields* n = chain; n != nullptr; n = n->next().get()) {
    for (const fieldKVP& kv : n->kvps()) {
      if (kv.isInternal != internal) continue;
      if (!fn(std::string_view(kv.key), std::string_view(kv.value))) return;
    }
  }
}
// Every visible field (see iter).
template <class Fn>
void All(const Fields* chain, Fn&& fn) {
  iter(chain, false, std::forward<Fn>(fn));
}
// Every internal field (see iter).
template <class Fn>
void Internal(const Fields* chain, Fn&& fn) {
  iter(chain, true, std::forward<Fn>(fn));
}

// Builds one new node. Result may be called more than once; a node already
// returned never changes.
class FieldsBuilder {
 public:
  FieldsBuilder() = default;

  FieldsBuilder& Base(FieldsPtr base);
  FieldsBuilder& Add(std::string key, std::string value);
  FieldsBuilder& AddInternal(std::string key, std::string value);
  // "@collect.timestamp" = t in Unix milliseconds (rounded down), decimal.
  FieldsBuilder& AddTimestamp(rt::Time t);
  // A new node with the fields added so far, in front of the base.
  FieldsPtr Result();

 private:
  void append(bool internal, std::string key, std::string value);

  std::shared_ptr<FieldList> kvps_;  // handed to the node by Result
  bool shared_ = false;              // kvps_ belongs to a returned node
  FieldsPtr base_;
};

inline FieldsBuilder NewFieldsBuilder() { return FieldsBuilder(); }
// A builder whose base is `chain`.
inline FieldsBuilder Extend(FieldsPtr chain) {
  FieldsBuilder b;
  b.Base(std::move(chain));
  return b;
}

// The decimal Unix-millisecond text of t, rounded down ("-" before 1970).
std::string UnixMilliText(rt::Time t);

}  // namespace pivra::domain
