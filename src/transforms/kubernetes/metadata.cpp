#include "transforms/kubernetes/metadata.h"

#include <nlohmann/json.hpp>

#include <spanstream>

namespace pivra::kubernetes {
namespace {

using json = nlohmann::json;

// `key` of `obj` as an object; null when absent or null.
std::expected<const json*, Error> object(const json& obj, std::string_view key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object()) return std::unexpected(Errorf("{}.{} is not an object", where, key));
  return &*it;
}

Error text(const json& obj, std::string_view key, std::string_view where, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Errorf("{}.{} is not a string", where, key);
  out = it->get<std::string>();
  return {};
}

Error texts(const json& obj, std::string_view key, std::string_view where, KeyValues& out) {
  auto m = object(obj, key, where);
  if (!m) return m.error();
  if (*m == nullptr) return {};
  for (const auto& [k, v] : (*m)->items()) {
    if (v.is_null()) continue;
    if (!v.is_string()) return Errorf("{}.{}[{}] is not a string", where, key, k);
    out.emplace_back(k, v.get<std::string>());
  }
  return {};
}

struct containerStatus {
  std::string name, image, imageID, containerID;
};

Error statuses(const json& obj, std::string_view key, std::vector<containerStatus>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return Errorf("status.{} is not a list", key);
  for (const json& s : *it) {
    if (s.is_null()) continue;
    if (!s.is_object()) return Errorf("status.{} holds a value that is not an object", key);
    containerStatus c;
    for (auto [k, dst] : {std::pair{"name", &c.name}, std::pair{"image", &c.image}, std::pair{"imageID", &c.imageID},
                          std::pair{"containerID", &c.containerID}}) {
      if (Error err = text(s, k, key, *dst)) return err;
    }
    out.push_back(std::move(c));
  }
  return {};
}

const containerStatus* findContainerStatusByIDThenName(const std::vector<containerStatus>& all,
                                                       std::string_view name, std::string_view id) {
  for (const auto& s : all) {
    const size_t p = s.containerID.find("://");
    if (p != std::string::npos && std::string_view(s.containerID).substr(p + 3) == id) return &s;
  }
  for (const auto& s : all) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

}  // namespace

std::expected<Metadata, Error> parsePodMetadataResponse(std::string_view body, std::string_view containerName,
                                                        std::string_view containerID) {
  json pod;
  {
    // A stream read takes one value and leaves what follows it.
    std::ispanstream in(std::span<const char>(body.data(), body.size()));
    try {
      in >> pod;
    } catch (const json::exception& e) {
      return std::unexpected(Error::New(e.what()));
    }
  }
  if (!pod.is_object()) return std::unexpected(Error::New("the answer is not a JSON object"));

  Metadata md;
  auto meta = object(pod, "metadata", "pod");
  if (!meta) return std::unexpected(meta.error());
  if (*meta != nullptr) {
    const json& m = **meta;
    for (auto [k, dst] : {std::pair{"name", &md.PodName}, std::pair{"namespace", &md.Namespace},
                          std::pair{"uid", &md.PodID}}) {
      if (Error err = text(m, k, "metadata", *dst)) return std::unexpected(err);
    }
    if (Error err = texts(m, "labels", "metadata", md.Labels)) return std::unexpected(err);
    if (Error err = texts(m, "annotations", "metadata", md.Annotations)) return std::unexpected(err);
  }
  auto spec = object(pod, "spec", "pod");
  if (!spec) return std::unexpected(spec.error());
  if (*spec != nullptr) {
    if (Error err = text(**spec, "nodeName", "spec", md.NodeName)) return std::unexpected(err);
  }
  auto status = object(pod, "status", "pod");
  if (!status) return std::unexpected(status.error());
  std::vector<containerStatus> all;
  if (*status != nullptr) {
    for (const char* key : {"containerStatuses", "initContainerStatuses"}) {
      if (Error err = statuses(**status, key, all)) return std::unexpected(err);
    }
  }
  if (const containerStatus* c = findContainerStatusByIDThenName(all, containerName, containerID)) {
    md.ContainerName = c->name;
    md.Image = c->image;
    md.ImageHash = c->imageID;
    md.ContainerID = c->containerID;
  }
  return md;
}

}  // namespace pivra::kubernetes
