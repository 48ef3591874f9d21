/*
 * Turns the YAML of a source's transforms into typed Transform records. UnmarshalTransforms
 * applies UnmarshalTransform to the list; that reads the `type` key, then passes the same map
 * state on to the reader of the chosen variant, which takes the remaining keys and closes the
 * state. Record readers share one shape: open a state over the mapping's items, fill a local
 * record key by key, and return the record together with what Finalize gives, so value and
 * problems travel side by side. Leaf readers are plain string readers under a name per key.
 */
#include "domain/config/transform_readers.h"

#include "domain/config/defaults.h"
#include "domain/config/settings_readers.h"

namespace pivra::config {

// ---- Regex filter

Result<std::string> UnmarshalRegexFilterField(const YAMLValue& v, const Path& path) {
  return StringUnmarshaller(v, path);
}
Result<std::string> UnmarshalRegexFilterPattern(const YAMLValue& v, const Path& path) {
  return StringUnmarshaller(v, path);
}
Result<RegexFilterMode> UnmarshalRegexFilterMode(const YAMLValue& v, const Path& path) {
  // Built on the first call and kept; the language has concurrent first calls wait for that one
  // construction. Later calls only apply it.
  static const auto modes = unmarshalTextEnumeration<RegexFilterMode>({"include", "exclude"});
  return modes(v, path);
}

// ---- Static fields

Result<std::string> UnmarshalStaticFieldsFieldsKey(const YAMLValue& v, const Path& path) {
  return StringUnmarshaller(v, path);
}
Result<std::string> UnmarshalStaticFieldsFieldsValue(const YAMLValue& v, const Path& path) {
  return StringUnmarshaller(v, path);
}
Result<std::map<std::string, std::string>> UnmarshalStaticFieldsFields(const YAMLValue& v, const Path& path) {
  // Keys and values get a reader each, so one side can be made stricter without touching the
  // other. The combined reader is built once and kept.
  static const auto reader = MapUnmarshaller(UnmarshalStaticFieldsFieldsKey, UnmarshalStaticFieldsFieldsValue);
  return reader(v, path);
}

// ---- Kubernetes

Result<std::string> UnmarshalTransformKubernetesKVFilterInclude(const YAMLValue& v, const Path& path) {
  return StringUnmarshaller(v, path);
}
Result<std::string> UnmarshalTransformKubernetesKVFilterExclude(const YAMLValue& v, const Path& path) {
  return StringUnmarshaller(v, path);
}
Result<std::string> UnmarshalKubernetesLabelsPrefix(const YAMLValue& v, const Path& path) {
  return StringUnmarshaller(v, path);
}
Result<std::string> UnmarshalKubernetesAnnotationsPrefix(const YAMLValue& v, const Path& path) {
  return StringUnmarshaller(v, path);
}

namespace {

// Labels and annotations: the include/exclude filter, then the prefix.
template <class R, class PrefixReader>
Result<R> unmarshalKubernetesKV(const YAMLValue& v, const Path& path, PrefixReader prefix_reader,
                                const std::string& default_prefix) {
  // Capturing by reference holds only because the reader is applied in this same expression, while
  // prefix_reader and default_prefix still live. Kept in a static, as the map reader above is, it
  // would refer to arguments of a finished call. The inner `path` hides the outer one, so keys are
  // placed by the path UnmarshalStruct hands in.
  return UnmarshalStruct([&](const std::vector<MappingItem>& items, const Path& path) {
    R r;
    UnmarshalMapState state = UnmarshalMap(items, path);
    // The filter is nested in the record but flat in the YAML: `include: a` beside `prefix: b`
    // fills r.kubernetesKVFilter.include and r.prefix. Only the prefix has a default to fall back
    // on.
    state.Unmarshal(
        UnmarshalOptionalKey("include", r.kubernetesKVFilter.include, UnmarshalTransformKubernetesKVFilterInclude),
        UnmarshalOptionalKey("exclude", r.kubernetesKVFilter.exclude, UnmarshalTransformKubernetesKVFilterExclude),
        UnmarshalDefaultKey("prefix", r.prefix, prefix_reader, default_prefix));
    // The type is spelled out because this lambda declares no return type, and one cannot be
    // deduced from a bare braced list.
    return Result<R>{std::move(r), state.Finalize()};
  })(v, path);
}

}  // namespace

// Labels and annotations differ in record type, prefix reader and default prefix only; a change to
// their keys belongs in the shared template and reaches both.
Result<KubernetesLabels> UnmarshalKubernetesLabels(const YAMLValue& v, const Path& path) {
  return unmarshalKubernetesKV<KubernetesLabels>(v, path, UnmarshalKubernetesLabelsPrefix,
                                                 DefaultKubernetesLabelsPrefix());
}
Result<KubernetesAnnotations> UnmarshalKubernetesAnnotations(const YAMLValue& v, const Path& path) {
  return unmarshalKubernetesKV<KubernetesAnnotations>(v, path, UnmarshalKubernetesAnnotationsPrefix,
                                                      DefaultKubernetesAnnotationsPrefix());
}

// Each use defines an ordinary function that the header declares, so a new field name needs a line
// here, a declaration there and a key in UnmarshalKubernetesFields. The name is undefined again
// after the last use.
#define PIVRA_TEXT_READER(Name) \
  Result<std::string> Name(const YAMLValue& v, const Path& path) { return StringUnmarshaller(v, path); }
PIVRA_TEXT_READER(UnmarshalKubernetesFieldsPrefix)
PIVRA_TEXT_READER(UnmarshalKubernetesFieldsImage)
PIVRA_TEXT_READER(UnmarshalKubernetesFieldsImageHash)
PIVRA_TEXT_READER(UnmarshalKubernetesFieldsContainerName)
PIVRA_TEXT_READER(UnmarshalKubernetesFieldsContainerID)
PIVRA_TEXT_READER(UnmarshalKubernetesFieldsNodeName)
PIVRA_TEXT_READER(UnmarshalKubernetesFieldsNamespace)
PIVRA_TEXT_READER(UnmarshalKubernetesFieldsPodName)
PIVRA_TEXT_READER(UnmarshalKubernetesFieldsPodID)
#undef PIVRA_TEXT_READER

Result<KubernetesFields> UnmarshalKubernetesFields(const YAMLValue& v, const Path& path) {
  return UnmarshalStruct([](const std::vector<MappingItem>& items, const Path& path) {
    // Defaults are taken key by key: with `fields` holding only `pod_name: p`, podName is "p" and
    // the other names come from d. When `fields` itself is left out, this reader is not the source
    // of the value; unmarshalTransformKubernetes supplies a whole default record.
    const KubernetesFields& d = DefaultKubernetesFieldNames();
    KubernetesFields r;
    UnmarshalMapState state = UnmarshalMap(items, path);
    // The quoted keys are the spelling users write; the members follow C++ naming, with namespace_
    // ending in an underscore because the bare word is a keyword.
    state.Unmarshal(
        UnmarshalDefaultKey("prefix", r.prefix, UnmarshalKubernetesFieldsPrefix, d.prefix),
        UnmarshalDefaultKey("image", r.image, UnmarshalKubernetesFieldsImage, d.image),
        UnmarshalDefaultKey("image_hash", r.imageHash, UnmarshalKubernetesFieldsImageHash, d.imageHash),
        UnmarshalDefaultKey("container_name", r.containerName, UnmarshalKubernetesFieldsContainerName, d.containerName),
        UnmarshalDefaultKey("container_id", r.containerID, UnmarshalKubernetesFieldsContainerID, d.containerID),
        UnmarshalDefaultKey("node_name", r.nodeName, UnmarshalKubernetesFieldsNodeName, d.nodeName),
        UnmarshalDefaultKey("namespace", r.namespace_, UnmarshalKubernetesFieldsNamespace, d.namespace_),
        UnmarshalDefaultKey("pod_name", r.podName, UnmarshalKubernetesFieldsPodName, d.podName),
        UnmarshalDefaultKey("pod_id", r.podID, UnmarshalKubernetesFieldsPodID, d.podID));
    return Result<KubernetesFields>{std::move(r), state.Finalize()};
  })(v, path);
}

// ---- The union

namespace {

// The variant readers receive a state from which `type` has already been read, so they must
// neither read it again nor open a second state over the items. The path goes unnamed because the
// state was created with it.
Result<Transform> unmarshalTransformRegexFilter(UnmarshalMapState& state, const Path&) {
  TransformRegexFilter r;
  // Only `field` may be left out without a problem; `pattern` and `mode` are read as required
  // keys.
  state.Unmarshal(UnmarshalOptionalKey("field", r.field, UnmarshalRegexFilterField),
                  UnmarshalKey("pattern", r.pattern, UnmarshalRegexFilterPattern),
                  UnmarshalKey("mode", r.mode, UnmarshalRegexFilterMode));
  return {std::move(r), state.Finalize()};
}

// `fields` is required here, unlike the key of the same name in the Kubernetes variant, and its
// value is a free mapping of names to texts.
Result<Transform> unmarshalTransformStaticFields(UnmarshalMapState& state, const Path&) {
  TransformStaticFields r;
  state.Unmarshal(UnmarshalKey("fields", r.fields, UnmarshalStaticFieldsFields));
  return {std::move(r), state.Finalize()};
}

Result<Transform> unmarshalTransformKubernetes(UnmarshalMapState& state, const Path&) {
  TransformKubernetes r;
  // Defaults work on two levels. Without `labels` the whole default record is used; with `labels:
  // {include: x}` the label reader runs and fills in just the missing prefix. The two levels draw
  // on separate functions of defaults.h, so a changed default may have to be changed for both.
  state.Unmarshal(
      UnmarshalDefaultKey("prefix", r.prefix, UnmarshalKubernetesFieldsPrefix, DefaultKubernetesPrefix()),
      UnmarshalDefaultKey("labels", r.labels, UnmarshalKubernetesLabels, DefaultKubernetesLabels()),
      UnmarshalDefaultKey("annotations", r.annotations, UnmarshalKubernetesAnnotations, DefaultKubernetesAnnotations()),
      UnmarshalDefaultKey("fields", r.fields, UnmarshalKubernetesFields, DefaultKubernetesFields()));
  return {std::move(r), state.Finalize()};
}

}  // namespace

Result<Transform> UnmarshalTransform(const YAMLValue& v, const Path& path) {
  // The return type is declared because the last return is a braced list, which the compiler could
  // not deduce a type from.
  return UnmarshalStruct([](const std::vector<MappingItem>& items, const Path& path) -> Result<Transform> {
    UnmarshalMapState state = UnmarshalMap(items, path);
    std::string type;
    // Read before anything else, since its value decides which other keys belong to the record.
    state.Unmarshal(UnmarshalKey("type", type, StringUnmarshaller));
    // The comparison is exact, so "Kubernetes" with a capital matches no branch. A new variant
    // needs its branch here, before the fallback.
    if (type == "regex_filter") return unmarshalTransformRegexFilter(state, path);
    if (type == "static_fields") return unmarshalTransformStaticFields(state, path);
    if (type == "kubernetes") return unmarshalTransformKubernetes(state, path);
    // Any other text ends here. The state goes to UnsupportedVariant instead of being finalized by
    // a variant reader, and the default Transform merely fills the value's place beside the
    // problem.
    return {Transform{}, UnsupportedVariant(state, "type", type)};
  })(v, path);
}

// The array reader wraps UnmarshalTransform, so an element of the list is read by the same rules
// as a single transform read directly.
Result<std::vector<Transform>> UnmarshalTransforms(const YAMLValue& v, const Path& path) {
  static const auto reader = UnmarshalArray(UnmarshalTransform);
  return reader(v, path);
}

}  // namespace pivra::config
