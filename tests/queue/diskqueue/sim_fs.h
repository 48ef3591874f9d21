// A simulated disk under the storage file: files live in memory, every
// write is kept apart until a sync makes it durable, and a "power cut" at a
// chosen operation fails that operation and every later one. PowerCut then
// gives the disk as it would come back: the durable bytes plus a random
// subset of the unsynced writes, each torn into 512-byte sectors of which a
// random subset landed.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "queue/diskqueue/file.h"
#include "x/syserr.h"

namespace pivra::diskqueue::testing {

class SimFS : public FileSystem, public std::enable_shared_from_this<SimFS> {
 public:
  struct write {
    int64_t off;
    std::vector<uint8_t> bytes;
  };
  // File contents as sparse 4 KiB pages (absent pages read as zero), so a
  // preallocated file costs only the pages written.
  struct pages {
    int64_t size = 0;
    std::map<int64_t, std::vector<uint8_t>> p;

    void put(int64_t off, std::span<const uint8_t> b) {
      size = std::max(size, off + static_cast<int64_t>(b.size()));
      while (!b.empty()) {
        auto& page = p[off / kPage];
        if (page.empty()) page.resize(kPage);
        const size_t at = static_cast<size_t>(off % kPage);
        const size_t n = std::min(b.size(), static_cast<size_t>(kPage) - at);
        std::copy(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n), page.begin() + static_cast<std::ptrdiff_t>(at));
        b = b.subspan(n);
        off += static_cast<int64_t>(n);
      }
    }
    void get(int64_t off, std::span<uint8_t> b) const {
      while (!b.empty()) {
        const size_t at = static_cast<size_t>(off % kPage);
        const size_t n = std::min(b.size(), static_cast<size_t>(kPage) - at);
        auto it = p.find(off / kPage);
        if (it == p.end()) {
          std::fill(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n), 0);
        } else {
          std::copy(it->second.begin() + static_cast<std::ptrdiff_t>(at),
                    it->second.begin() + static_cast<std::ptrdiff_t>(at + n), b.begin());
        }
        b = b.subspan(n);
        off += static_cast<int64_t>(n);
      }
    }
  };
  struct image {
    pages current, durable;
    std::vector<write> unsynced;
  };

  // Fails operation number n (counted over writes and syncs) and all later
  // ones; 0 never.
  void CutAt(int64_t n) { cutAt_ = n; }
  bool Cut() const { return cut_; }
  int64_t Ops() const { return ops_; }

  // The disk after the cut: a fresh file system holding what survived.
  std::shared_ptr<SimFS> PowerCut(std::mt19937_64& rng) const {
    auto fs = std::make_shared<SimFS>();
    for (const auto& [path, img] : files_) {
      image out;
      out.durable = img.durable;
      for (const write& w : img.unsynced) {
        if (rng() % 4 == 0) continue;  // this write never reached the disk
        for (int64_t s = w.off / kSector * kSector; s < w.off + static_cast<int64_t>(w.bytes.size()); s += kSector) {
          if (rng() % 3 == 0) continue;  // torn: this sector did not land
          const int64_t from = std::max(s, w.off);
          const int64_t to = std::min(s + kSector, w.off + static_cast<int64_t>(w.bytes.size()));
          out.durable.put(from, std::span(w.bytes).subspan(static_cast<size_t>(from - w.off),
                                                            static_cast<size_t>(to - from)));
        }
      }
      out.current = out.durable;
      fs->files_[path] = std::move(out);
    }
    return fs;
  }

  std::expected<std::unique_ptr<File>, Error> OpenLocked(const std::string& path, bool exclusive) override;
  Error Remove(const std::string& path) override {
    if (files_.erase(path) == 0) return NewPathError("remove", path, ENOENT);
    return {};
  }
  Error Rename(const std::string& from, const std::string& to) override {
    auto it = files_.find(from);
    if (it == files_.end()) return NewPathError("rename", from, ENOENT);
    files_[to] = std::move(it->second);
    files_.erase(from);
    return {};
  }
  Error SyncDir(const std::string&) override { return op("syncdir"); }
  bool Exists(const std::string& path) override { return files_.contains(path); }

  std::map<std::string, image> files_;
  std::set<std::string> locked_;

  Error op(const char* what) {
    if (cut_) return NewPathError(what, "sim", EIO);
    if (++ops_ == cutAt_) {
      cut_ = true;
      return NewPathError(what, "sim", EIO);
    }
    return {};
  }

 private:
  static constexpr int64_t kSector = 512;
  static constexpr int64_t kPage = 4096;
  int64_t cutAt_ = 0;
  int64_t ops_ = 0;
  bool cut_ = false;
};

class simFile : public File {
 public:
  simFile(std::shared_ptr<SimFS> fs, std::string path) : fs_(std::move(fs)), path_(std::move(path)) {}
  ~simFile() override { Close(); }

  SimFS::image& img() { return fs_->files_[path_]; }

  Error ReadAt(std::span<uint8_t> p, int64_t off) override {
    const auto& cur = img().current;
    if (off + static_cast<int64_t>(p.size()) > cur.size) return ErrEOF;
    cur.get(off, p);
    return {};
  }
  Error WriteAt(std::span<const uint8_t> p, int64_t off) override {
    if (Error err = fs_->op("write")) return err;
    img().current.put(off, p);
    img().unsynced.push_back(SimFS::write{off, std::vector<uint8_t>(p.begin(), p.end())});
    return {};
  }
  Error DataSync() override { return sync(); }
  Error Sync() override { return sync(); }
  std::expected<int64_t, Error> Size() override { return img().current.size; }
  Error Allocate(int64_t size) override {
    if (Error err = fs_->op("fallocate")) return err;
    img().current.size = std::max(img().current.size, size);
    return {};
  }
  Error Close() override {
    if (!path_.empty()) fs_->locked_.erase(path_);
    path_.clear();
    return {};
  }

 private:
  Error sync() {
    if (Error err = fs_->op("sync")) return err;
    SimFS::image& i = img();
    i.durable.size = i.current.size;
    for (const SimFS::write& w : i.unsynced) i.durable.put(w.off, w.bytes);
    i.unsynced.clear();
    return {};
  }

  std::shared_ptr<SimFS> fs_;
  std::string path_;
};

inline std::expected<std::unique_ptr<File>, Error> SimFS::OpenLocked(const std::string& path, bool exclusive) {
  if (exclusive && files_.contains(path)) return std::unexpected(NewPathError("open", path, EEXIST));
  if (locked_.contains(path)) return std::unexpected(NewPathError("lock", path, EWOULDBLOCK));
  files_[path];
  locked_.insert(path);
  return std::make_unique<simFile>(shared_from_this(), path);
}

}  // namespace pivra::diskqueue::testing
