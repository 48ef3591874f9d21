// Readers of a source's `transforms` list: the transform union and its
// regex filter, static fields and Kubernetes variants with their sub-records.
//
// No reader here expands environment references or compiles patterns; both
// happen when a transform is set up. `fields` of a Kubernetes transform is
// the one record whose keys are written with underscores ("pod_name").
//
// Thread-safety: pure functions over read-only built-in defaults
// (defaults.h); any number may run at once after InitDefaults.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "domain/config/records.h"
#include "domain/config/unmarshal.h"

namespace pivra::config {

Result<std::vector<Transform>> UnmarshalTransforms(const YAMLValue& v, const Path& path);
Result<Transform> UnmarshalTransform(const YAMLValue& v, const Path& path);

Result<std::string> UnmarshalRegexFilterField(const YAMLValue& v, const Path& path);
Result<std::string> UnmarshalRegexFilterPattern(const YAMLValue& v, const Path& path);
Result<RegexFilterMode> UnmarshalRegexFilterMode(const YAMLValue& v, const Path& path);

Result<std::map<std::string, std::string>> UnmarshalStaticFieldsFields(const YAMLValue& v, const Path& path);
Result<std::string> UnmarshalStaticFieldsFieldsKey(const YAMLValue& v, const Path& path);
Result<std::string> UnmarshalStaticFieldsFieldsValue(const YAMLValue& v, const Path& path);

Result<KubernetesLabels> UnmarshalKubernetesLabels(const YAMLValue& v, const Path& path);
Result<KubernetesAnnotations> UnmarshalKubernetesAnnotations(const YAMLValue& v, const Path& path);
Result<std::string> UnmarshalTransformKubernetesKVFilterInclude(const YAMLValue& v, const Path& path);
Result<std::string> UnmarshalTransformKubernetesKVFilterExclude(const YAMLValue& v, const Path& path);
Result<std::string> UnmarshalKubernetesLabelsPrefix(const YAMLValue& v, const Path& path);
Result<std::string> UnmarshalKubernetesAnnotationsPrefix(const YAMLValue& v, const Path& path);

Result<KubernetesFields> UnmarshalKubernetesFields(const YAMLValue& v, const Path& path);
// Also the transform's own `prefix`.
Result<std::string> UnmarshalKubernetesFieldsPrefix(const YAMLValue& v, const Path& path);
Result<std::string> UnmarshalKubernetesFieldsImage(const YAMLValue& v, const Path& path);
Result<std::string> UnmarshalKubernetesFieldsImageHash(const YAMLValue& v, const Path& path);
Result<std::string> UnmarshalKubernetesFieldsContainerName(const YAMLValue& v, const Path& path);
Result<std::string> UnmarshalKubernetesFieldsContainerID(const YAMLValue& v, const Path& path);
Result<std::string> UnmarshalKubernetesFieldsNodeName(const YAMLValue& v, const Path& path);
Result<std::string> UnmarshalKubernetesFieldsNamespace(const YAMLValue& v, const Path& path);
Result<std::string> UnmarshalKubernetesFieldsPodName(const YAMLValue& v, const Path& path);
Result<std::string> UnmarshalKubernetesFieldsPodID(const YAMLValue& v, const Path& path);

}  // namespace pivra::config
