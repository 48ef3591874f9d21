/*
 * Turns the configured names, prefixes and expressions into a FieldsMapper once, then applies it
 * to each pod's metadata. NewFieldsMapper joins the prefixes and compiles the filters up front, so
 * a bad expression fails there and addToFieldsBuilder has no error to report.
 */
#include "transforms/kubernetes/mapper.h"

#include <re2/re2.h>

#include <memory>

#include "x/re2match.h"

namespace pivra::kubernetes {
namespace {

using compiled = std::shared_ptr<const re2::RE2>;

std::expected<compiled, Error> compile(const config::Optional<std::string>& expr) {
  // A null pointer is a success here and means that no expression is set; callers must tell it
  // from an error.
  if (!expr.IsDefined()) return nullptr;
  re2::RE2::Options opts;
  // The error is returned to the caller, so RE2 need not also log it.
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(expr.OrZero(), opts);
  if (!re->ok()) return std::unexpected(Error::New(re->error()));
  return re;
}

void addPairs(const KeyValues& kvs, const LabelsAndAnnotations& how, domain::FieldsBuilder& b) {
  for (const auto& [k, v] : kvs) {
    // An empty Filter is tested first because calling one throws. The filter sees the bare key, so
    // "^app" matches the key "app" whatever the prefix.
    if (!how.Filter || how.Filter(k)) b.Add(how.Prefix + k, v);
  }
}

}  // namespace

// With include "^app" and exclude "version", "app.name" passes, while "app.version" and "team" do
// not.
std::expected<FilterFunc, Error> NewFilter(const config::Optional<std::string>& include,
                                           const config::Optional<std::string>& exclude) {
  auto in = compile(include);
  if (!in) return std::unexpected(in.error());
  auto ex = compile(exclude);
  if (!ex) return std::unexpected(ex.error());
  if (!*in && !*ex) return FilterFunc();
  // The shared pointers keep the expressions alive and let copies of the filter share them, as an
  // RE2 cannot be copied.
  return [in = *in, ex = *ex](std::string_view key) {
    return (!in || x::PartialMatch(key, *in)) && (!ex || !x::PartialMatch(key, *ex));
  };
}

std::expected<FieldsMapper, Error> NewFieldsMapper(const config::TransformKubernetes& record) {
  const config::KubernetesFields& f = record.fields;
  const std::string base = record.prefix + f.prefix;
  // An empty name stays empty instead of becoming the bare prefix, since addToFieldsBuilder takes
  // emptiness as the sign to leave the field out.
  auto name = [&](const std::string& n) { return n.empty() ? std::string() : base + n; };
  FieldsMapper m{
      .Image = name(f.image),
      .ImageHash = name(f.imageHash),
      .ContainerName = name(f.containerName),
      .ContainerID = name(f.containerID),
      .NodeName = name(f.nodeName),
      .Namespace = name(f.namespace_),
      .PodName = name(f.podName),
      .PodID = name(f.podID),
      .Labels = {.Prefix = record.prefix + record.labels.prefix},
      .Annotations = {.Prefix = record.prefix + record.annotations.prefix},
  };
  auto labels = NewFilter(record.labels.kubernetesKVFilter.include, record.labels.kubernetesKVFilter.exclude);
  if (!labels) return std::unexpected(labels.error());
  m.Labels.Filter = std::move(*labels);
  auto annotations =
      NewFilter(record.annotations.kubernetesKVFilter.include, record.annotations.kubernetesKVFilter.exclude);
  if (!annotations) return std::unexpected(annotations.error());
  m.Annotations.Filter = std::move(*annotations);
  return m;
}

void FieldsMapper::addToFieldsBuilder(const Metadata& md, domain::FieldsBuilder& b) const {
  const std::pair<const std::string*, const std::string*> fields[] = {
      {&Image, &md.Image},         {&ImageHash, &md.ImageHash}, {&ContainerName, &md.ContainerName},
      {&ContainerID, &md.ContainerID}, {&NodeName, &md.NodeName}, {&Namespace, &md.Namespace},
      {&PodName, &md.PodName},     {&PodID, &md.PodID},
  };
  for (const auto& [name, value] : fields) {
    if (!name->empty()) b.Add(*name, *value);
  }
  addPairs(md.Labels, Labels, b);
  addPairs(md.Annotations, Annotations, b);
}

}  // namespace pivra::kubernetes
