// The names under which the Kubernetes fields are written, and which labels
// and annotations are written at all.
//
// With P the transform's `prefix` and F the `prefix` of its `fields` part,
// each of the eight fields is named P + F + its configured name, or left out
// when that name is empty; labels are written as P + the labels' prefix +
// key, annotations likewise with their own prefix (F does not apply). Each
// part's `include` and `exclude` expressions (found anywhere in the key
// unless anchored) decide which keys pass: include matches and exclude does
// not, or only the one that is set; every key without either.
//
// Thread-safety: a built mapper is immutable and may be read from any thread.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "domain/config/records.h"
#include "domain/fields.h"
#include "transforms/kubernetes/metadata.h"
#include "x/error.h"

namespace pivra::kubernetes {

// A predicate on a label or annotation key; empty: every key passes.
using FilterFunc = std::function<bool(std::string_view key)>;

struct LabelsAndAnnotations {
  std::string Prefix;
  FilterFunc Filter;
};

struct FieldsMapper {
  std::string Image;
  std::string ImageHash;
  std::string ContainerName;
  std::string ContainerID;
  std::string NodeName;
  std::string Namespace;
  std::string PodName;
  std::string PodID;
  LabelsAndAnnotations Labels;
  LabelsAndAnnotations Annotations;

  // The eight fields whose name is set (also with an empty value), then the
  // labels and annotations that pass their filters, as visible fields.
  void addToFieldsBuilder(const Metadata& md, domain::FieldsBuilder& b) const;
};

// Errors are the compiler's text of an invalid expression, unchanged.
std::expected<FieldsMapper, Error> NewFieldsMapper(const config::TransformKubernetes& record);
std::expected<FilterFunc, Error> NewFilter(const config::Optional<std::string>& include,
                                           const config::Optional<std::string>& exclude);

}  // namespace pivra::kubernetes
