/*
 * Holds the constructor functions of sinks and transforms in two separate tables, so one type
 * string may have a row in each. The free functions forward to a shared table template through
 * accessors that create each table on first use.
 */
#include "controller/factories.h"

#include <map>
#include <mutex>
#include <utility>

namespace pivra::controller {

namespace {

template <class F>
class factoryTable {
 public:
  void Register(std::string type, F f) {
    std::lock_guard lk(mu_);
    // Assigning through the index replaces an existing row, so the latest registration of a type
    // wins.
    rows_[std::move(type)] = std::move(f);
  }
  void Unregister(std::string_view type) {
    std::lock_guard lk(mu_);
    if (auto it = rows_.find(type); it != rows_.end()) rows_.erase(it);
  }
  F Lookup(std::string_view type) const {
    std::lock_guard lk(mu_);
    auto it = rows_.find(type);
    // For an unknown type this is an empty std::function, which throws std::bad_function_call when
    // called, so callers must test it first.
    return it == rows_.end() ? F() : it->second;
  }

 private:
  mutable std::mutex mu_;
  // The transparent comparator lets find take a string_view without building a std::string.
  std::map<std::string, F, std::less<>> rows_;  // guarded by mu_
};

// Function-local, so that components may register from their own static
// initialisers whatever the order in which those run.
factoryTable<SinkFactoryFunc>& sinkFactories() {
  static factoryTable<SinkFactoryFunc> t;
  return t;
}
factoryTable<TransformFactoryFunc>& transformFactories() {
  static factoryTable<TransformFactoryFunc> t;
  return t;
}

}  // namespace

void RegisterSinkFactory(std::string type, SinkFactoryFunc factory) {
  sinkFactories().Register(std::move(type), std::move(factory));
}
void RegisterTransformFactory(std::string type, TransformFactoryFunc factory) {
  transformFactories().Register(std::move(type), std::move(factory));
}
void UnregisterSinkFactory(std::string_view type) { sinkFactories().Unregister(type); }
void UnregisterTransformFactory(std::string_view type) { transformFactories().Unregister(type); }
SinkFactoryFunc LookupSinkFactory(std::string_view type) { return sinkFactories().Lookup(type); }
TransformFactoryFunc LookupTransformFactory(std::string_view type) { return transformFactories().Lookup(type); }

}  // namespace pivra::controller
