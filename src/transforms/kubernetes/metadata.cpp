#include "transforms/kubernetes/metadata.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <utility>

namespace pivra::kubernetes {
namespace {

using json = nlohmann::json;

constexpr const char* kListKeys[2] = {"containerStatuses", "initContainerStatuses"};

// What a key or list element holds.
enum class kind { null, text, other, object, list };

// A text field. Every occurrence of its key replaces what an earlier one
// left, as the last of repeated keys is the one that counts.
struct text {
  std::string value;
  Error err;
  void take(kind k, std::string* s, std::string_view name) {
    value.clear();
    err = {};
    if (k == kind::text) {
      value = std::move(*s);
    } else if (k != kind::null) {
      err = Errorf("{} is not a string", name);
    }
  }
};

// Labels or annotations: a text per key (none: of the wrong kind), in key
// order; null removes the key.
struct texts {
  std::map<std::string, std::optional<std::string>> byKey;
  Error err;  // the value is not an object
};

struct containerStatus {
  text name, image, imageID, containerID;
  Error firstError() const {
    for (const text* t : {&name, &image, &imageID, &containerID}) {
      if (t->err) return t->err;
    }
    return {};
  }
};

// A status list, of which only the statuses that can be chosen are kept: the
// first with the file's container ID, and the first with its name.
struct statusList {
  std::optional<containerStatus> byID, byName;
  Error err;  // the list's, or that of its first element in error
};

// Reads the pod object event by event, keeping only the values of the keys
// it uses; anything else is skipped whatever it holds. Nesting deeper than
// kMaxPodDepth, or more than kMaxPodLabels labels or annotations, ends the
// reading at once.
class podReader {
 public:
  podReader(std::string_view containerName, std::string_view containerID)
      : containerName_(containerName), containerID_(containerID) {}

  // nlohmann's SAX interface.
  bool null() { return scalar(kind::null, nullptr); }
  bool boolean(bool) { return scalar(kind::other, nullptr); }
  bool number_integer(json::number_integer_t) { return scalar(kind::other, nullptr); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(kind::other, nullptr); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(kind::other, nullptr); }
  bool string(json::string_t& s) { return scalar(kind::text, &s); }
  bool binary(json::binary_t&) { return scalar(kind::other, nullptr); }  // not in JSON text
  bool start_object(std::size_t) { return start(kind::object); }
  bool start_array(std::size_t) { return start(kind::list); }
  bool key(json::string_t& k);
  bool end_object() { return end(); }
  bool end_array() { return end(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    fatal_ = Error::New(e.what());
    return false;
  }

  const Error& Fatal() const { return fatal_; }
  // Moves the values out.
  std::expected<Metadata, Error> Result();

 private:
  enum class frame { top, metadata, labels, annotations, spec, status, statuses, statusItem };
  // Where the value after the last key, or the next list element, goes.
  enum class slot {
    none, metadata, spec, status, podName, podNamespace, podUID, labels, annotations, nodeName, statuses,
    initStatuses, entry, item, itemName, itemImage, itemImageID, itemContainerID,
  };

  slot next() {
    if (stack_.back() == frame::statuses) return slot::item;
    return std::exchange(next_, slot::none);
  }
  bool scalar(kind k, std::string* s) {
    if (skip_ > 0) return true;
    if (stack_.empty()) {
      notObject_ = true;
      return false;
    }
    put(next(), k, s);
    return !fatal_;
  }
  bool start(kind k);
  bool end();
  // Takes a value into `sl`; the frame to read an object or list in, or
  // none to skip it.
  std::optional<frame> put(slot sl, kind k, std::string* s);
  std::optional<frame> putEntry(kind k, std::string* s);
  void itemEnded();
  std::string itemName(const char* key) const { return fmt::format("{}.{}", kListKeys[list_], key); }

  const std::string_view containerName_;
  const std::string_view containerID_;
  std::vector<frame> stack_;  // the objects and lists read, outermost first
  size_t skip_ = 0;           // the depth within a skipped value
  slot next_ = slot::none;
  std::string entryKey_;  // the labels or annotations key whose value comes next
  size_t list_ = 0;       // the status list open
  containerStatus item_;  // the status being read
  Error fatal_;
  bool notObject_ = false;

  // The answer's values, each section's as its last occurrence left them.
  Error metadataErr_, specErr_, statusErr_;
  text podName_, podNamespace_, podUID_, nodeName_;
  texts labels_, annotations_;
  statusList lists_[2];
};

bool podReader::key(json::string_t& k) {
  if (skip_ > 0) return true;
  switch (stack_.back()) {
    case frame::top:
      next_ = k == "metadata" ? slot::metadata : k == "spec" ? slot::spec : k == "status" ? slot::status : slot::none;
      break;
    case frame::metadata:
      next_ = k == "name"          ? slot::podName
              : k == "namespace"   ? slot::podNamespace
              : k == "uid"         ? slot::podUID
              : k == "labels"      ? slot::labels
              : k == "annotations" ? slot::annotations
                                   : slot::none;
      break;
    case frame::labels:
    case frame::annotations:
      next_ = slot::entry;
      entryKey_ = std::move(k);
      break;
    case frame::spec: next_ = k == "nodeName" ? slot::nodeName : slot::none; break;
    case frame::status:
      next_ = k == kListKeys[0] ? slot::statuses : k == kListKeys[1] ? slot::initStatuses : slot::none;
      break;
    case frame::statusItem:
      next_ = k == "name"          ? slot::itemName
              : k == "image"       ? slot::itemImage
              : k == "imageID"     ? slot::itemImageID
              : k == "containerID" ? slot::itemContainerID
                                   : slot::none;
      break;
    case frame::statuses: break;
  }
  return true;
}

bool podReader::start(kind k) {
  if (stack_.size() + skip_ >= kMaxPodDepth) {
    fatal_ = Errorf("the answer nests deeper than {} levels", kMaxPodDepth);
    return false;
  }
  if (skip_ > 0) {
    ++skip_;
    return true;
  }
  if (stack_.empty()) {
    if (k == kind::list) {
      notObject_ = true;
      return false;
    }
    stack_.push_back(frame::top);
    return true;
  }
  std::optional<frame> f = put(next(), k, nullptr);
  if (fatal_) return false;
  if (f) {
    stack_.push_back(*f);
  } else {
    skip_ = 1;
  }
  return true;
}

bool podReader::end() {
  if (skip_ > 0) {
    --skip_;
    return true;
  }
  const frame f = stack_.back();
  stack_.pop_back();
  if (f == frame::statusItem) itemEnded();
  return true;
}

std::optional<podReader::frame> podReader::put(slot sl, kind k, std::string* s) {
  // A section met again starts afresh, whatever it holds now.
  auto section = [k](Error& err, const char* name, frame f) -> std::optional<frame> {
    err = k == kind::object || k == kind::null ? Error() : Errorf("pod.{} is not an object", name);
    return k == kind::object ? std::optional(f) : std::nullopt;
  };
  auto map = [k](texts& m, const char* name, frame f) -> std::optional<frame> {
    m.byKey.clear();
    m.err = k == kind::object || k == kind::null ? Error() : Errorf("metadata.{} is not an object", name);
    return k == kind::object ? std::optional(f) : std::nullopt;
  };
  auto list = [this, k](size_t i) -> std::optional<frame> {
    lists_[i] = {};
    if (k == kind::list) {
      list_ = i;
      return frame::statuses;
    }
    if (k != kind::null) lists_[i].err = Errorf("status.{} is not a list", kListKeys[i]);
    return std::nullopt;
  };
  switch (sl) {
    case slot::none: break;
    case slot::metadata:
      for (text* t : {&podName_, &podNamespace_, &podUID_}) t->take(kind::null, nullptr, "");
      labels_ = {};
      annotations_ = {};
      return section(metadataErr_, "metadata", frame::metadata);
    case slot::spec:
      nodeName_.take(kind::null, nullptr, "");
      return section(specErr_, "spec", frame::spec);
    case slot::status:
      lists_[0] = {};
      lists_[1] = {};
      return section(statusErr_, "status", frame::status);
    case slot::podName: podName_.take(k, s, "metadata.name"); break;
    case slot::podNamespace: podNamespace_.take(k, s, "metadata.namespace"); break;
    case slot::podUID: podUID_.take(k, s, "metadata.uid"); break;
    case slot::nodeName: nodeName_.take(k, s, "spec.nodeName"); break;
    case slot::labels: return map(labels_, "labels", frame::labels);
    case slot::annotations: return map(annotations_, "annotations", frame::annotations);
    case slot::statuses: return list(0);
    case slot::initStatuses: return list(1);
    case slot::entry: return putEntry(k, s);
    case slot::item:
      if (k == kind::object) {
        item_ = {};
        return frame::statusItem;
      }
      if (k != kind::null && !lists_[list_].err) {
        lists_[list_].err = Errorf("status.{} holds a value that is not an object", kListKeys[list_]);
      }
      break;
    case slot::itemName: item_.name.take(k, s, itemName("name")); break;
    case slot::itemImage: item_.image.take(k, s, itemName("image")); break;
    case slot::itemImageID: item_.imageID.take(k, s, itemName("imageID")); break;
    case slot::itemContainerID: item_.containerID.take(k, s, itemName("containerID")); break;
  }
  return std::nullopt;
}

std::optional<podReader::frame> podReader::putEntry(kind k, std::string* s) {
  const bool labels = stack_.back() == frame::labels;
  texts& m = labels ? labels_ : annotations_;
  if (k == kind::null) {
    m.byKey.erase(entryKey_);
    return std::nullopt;
  }
  if (m.byKey.size() >= kMaxPodLabels && !m.byKey.contains(entryKey_)) {
    fatal_ = Errorf("metadata.{} holds more than {} entries", labels ? "labels" : "annotations", kMaxPodLabels);
    return std::nullopt;
  }
  std::optional<std::string>& v = m.byKey[std::move(entryKey_)];
  v.reset();
  if (k == kind::text) v = std::move(*s);
  return std::nullopt;
}

void podReader::itemEnded() {
  statusList& l = lists_[list_];
  if (l.err) return;
  if (Error err = item_.firstError()) {
    l.err = std::move(err);
    return;
  }
  const std::string_view id = item_.containerID.value;
  const size_t p = id.find("://");
  if (!l.byID && p != std::string_view::npos && id.substr(p + 3) == containerID_) l.byID = item_;
  if (!l.byName && item_.name.value == containerName_) l.byName = std::move(item_);
}

std::expected<Metadata, Error> podReader::Result() {
  if (notObject_) return std::unexpected(Error::New("the answer is not a JSON object"));
  auto pairs = [](texts& m, const char* name, KeyValues& out) -> Error {
    if (m.err) return m.err;
    for (const auto& [k, v] : m.byKey) {
      if (!v) return Errorf("metadata.{}[{}] is not a string", name, k);
    }
    out.reserve(m.byKey.size());
    while (!m.byKey.empty()) {
      auto node = m.byKey.extract(m.byKey.begin());
      out.emplace_back(std::move(node.key()), std::move(*node.mapped()));
    }
    return {};
  };
  Metadata md;
  for (const Error* err : {&metadataErr_, &podName_.err, &podNamespace_.err, &podUID_.err}) {
    if (*err) return std::unexpected(*err);
  }
  if (Error err = pairs(labels_, "labels", md.Labels)) return std::unexpected(err);
  if (Error err = pairs(annotations_, "annotations", md.Annotations)) return std::unexpected(err);
  for (const Error* err : {&specErr_, &nodeName_.err, &statusErr_, &lists_[0].err, &lists_[1].err}) {
    if (*err) return std::unexpected(*err);
  }
  md.PodName = std::move(podName_.value);
  md.Namespace = std::move(podNamespace_.value);
  md.PodID = std::move(podUID_.value);
  md.NodeName = std::move(nodeName_.value);
  // By ID in either list before by name in either.
  containerStatus* c = lists_[0].byID     ? &*lists_[0].byID
                             : lists_[1].byID   ? &*lists_[1].byID
                             : lists_[0].byName ? &*lists_[0].byName
                             : lists_[1].byName ? &*lists_[1].byName
                                                : nullptr;
  if (c != nullptr) {
    md.ContainerName = std::move(c->name.value);
    md.Image = std::move(c->image.value);
    md.ImageHash = std::move(c->imageID.value);
    md.ContainerID = std::move(c->containerID.value);
  }
  return md;
}

}  // namespace

std::expected<Metadata, Error> parsePodMetadataResponse(std::string_view body, std::string_view containerName,
                                                        std::string_view containerID) {
  podReader reader(containerName, containerID);
  // Not strict: what follows the first value is not read.
  if (!json::sax_parse(body.begin(), body.end(), &reader, json::input_format_t::json, /*strict=*/false)) {
    if (reader.Fatal()) return std::unexpected(reader.Fatal());
  }
  return reader.Result();
}

}  // namespace pivra::kubernetes
