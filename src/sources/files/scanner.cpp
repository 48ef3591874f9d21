#include "sources/files/scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>

#include "domain/signals.h"
#include "x/json.h"
#include "x/syserr.h"

namespace pivra::files {

namespace {

constexpr uint8_t kVisitedBit = 1;
constexpr uint8_t kDuplicateShift = 1;
constexpr uint8_t kDuplicateMask = 3 << kDuplicateShift;

enum class duplicateState : uint8_t { None = 0, IsDuplicate = 1, HasDuplicate = 2 };

constexpr std::array<int64_t, 5> kPrefixSizes = {256, 512, 1024, 2048, 4096};

// The agent's files named in its warning; the others are counted.
constexpr size_t kAgentFilesNamed = 20;

// True when a file of `size` bytes, last identified at `before` bytes, has
// grown across a checksum size.
bool crossesChecksum(int64_t before, int64_t size) {
  return std::any_of(kPrefixSizes.begin(), kPrefixSizes.end(), [&](int64_t p) { return p > before && p <= size; });
}

// One transaction on the identities, committed when it goes out of scope.
class identitiesTransaction {
 public:
  explicit identitiesTransaction(Identities* ids) : ids_(ids) { ids_->Begin(); }
  ~identitiesTransaction() { ids_->End(); }
  identitiesTransaction(const identitiesTransaction&) = delete;
  identitiesTransaction& operator=(const identitiesTransaction&) = delete;

 private:
  Identities* ids_;
};

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == ".") return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

struct dirEntry {
  std::string name;
  bool isDir = false;
  bool isLink = false;
  uint64_t inode = 0;
};

// All entries of `path` sorted by name; none when it cannot be read.
std::vector<dirEntry> readDir(const std::string& path) {
  std::vector<dirEntry> out;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return out;
  const int fd = ::dirfd(d);
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    bool isLink = e->d_type == DT_LNK;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      const bool known = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      isDir = known && S_ISDIR(st.st_mode);
      isLink = known && S_ISLNK(st.st_mode);
    }
    out.push_back({std::string(n), isDir, isLink, static_cast<uint64_t>(e->d_ino)});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  return out;
}

// The creation time of an open file in Unix nanoseconds; 0 where the file
// system keeps none.
int64_t birthTime(const sourceutil::File& f) {
  struct statx st {};
  if (::statx(f.Fd(), "", AT_EMPTY_PATH, STATX_BTIME, &st) != 0 || (st.stx_mask & STATX_BTIME) == 0) return 0;
  return static_cast<int64_t>(st.stx_btime.tv_sec) * 1000000000 + st.stx_btime.tv_nsec;
}

// Reads from offset 0 until `buf` is full or the file ends.
std::expected<size_t, Error> readHead(sourceutil::File& f, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = f.ReadAt(buf.subspan(got), static_cast<int64_t>(got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// The compressed bytes of a file from offset 0: first those already read,
// then the rest in chunks.
class chunkReader {
 public:
  chunkReader(sourceutil::File& f, std::string_view head) : f_(f), head_(head) {}
  // The next bytes; empty at the end of the file, none on a read error.
  std::optional<std::span<const char>> Next() {
    if (!headDone_) {
      headDone_ = true;
      offset_ = static_cast<int64_t>(head_.size());
      if (!head_.empty()) return std::span<const char>(head_.data(), head_.size());
    }
    auto n = f_.ReadAt(buf_, offset_);
    if (!n) return std::nullopt;
    offset_ += static_cast<int64_t>(*n);
    return std::span<const char>(buf_.data(), *n);
  }

 private:
  sourceutil::File& f_;
  std::string_view head_;
  bool headDone_ = false;
  int64_t offset_ = 0;
  std::array<char, 16384> buf_;
};

// The first up to 4096 decompressed bytes of a gzip file (members one after
// another); none for a bad header or a broken or cut stream. Bytes after a
// complete member that are no member end the data.
std::optional<std::string> gzipHeader(sourceutil::File& f, std::string_view head) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  chunkReader r(f, head);
  std::string out(kLargestChecksumSize, '\0');
  size_t produced = 0;
  bool ok = true;
  bool atBoundary = false;  // a member has just ended
  while (produced < out.size()) {
    if (z.avail_in == 0) {
      auto in = r.Next();
      if (!in) {
        ok = false;
        break;
      }
      if (in->empty()) {
        ok = atBoundary;
        break;
      }
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in->data()));
      z.avail_in = static_cast<uInt>(in->size());
    }
    z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    z.avail_out = static_cast<uInt>(out.size() - produced);
    const int rc = inflate(&z, Z_NO_FLUSH);
    produced = out.size() - z.avail_out;
    if (rc == Z_STREAM_END) {
      atBoundary = true;
      if (inflateReset(&z) != Z_OK) ok = false;
      if (!ok) break;
      continue;
    }
    if (rc != Z_OK) {
      ok = atBoundary;
      break;
    }
    atBoundary = false;
  }
  inflateEnd(&z);
  if (!ok) return std::nullopt;
  out.resize(produced);
  return out;
}

// The first up to 4096 decompressed bytes of a bzip2 file (streams one after
// another); none on any error.
std::optional<std::string> bzip2Header(sourceutil::File& f, std::string_view head) {
  bz_stream z{};
  if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) return std::nullopt;
  chunkReader r(f, head);
  std::string out(kLargestChecksumSize, '\0');
  size_t produced = 0;
  bool ok = true;
  bool atBoundary = false;
  while (ok && produced < out.size()) {
    if (z.avail_in == 0) {
      auto in = r.Next();
      if (!in || in->empty()) {
        ok = in && atBoundary;
        break;
      }
      z.next_in = const_cast<char*>(in->data());
      z.avail_in = static_cast<unsigned>(in->size());
    }
    z.next_out = out.data() + produced;
    z.avail_out = static_cast<unsigned>(out.size() - produced);
    const int rc = BZ2_bzDecompress(&z);
    produced = out.size() - z.avail_out;
    if (rc == BZ_STREAM_END) {
      // The next stream starts where this one ended.
      char* next = z.next_in;
      const unsigned avail = z.avail_in;
      BZ2_bzDecompressEnd(&z);
      z = bz_stream{};
      ok = BZ2_bzDecompressInit(&z, 0, 0) == BZ_OK;
      z.next_in = next;
      z.avail_in = avail;
      atBoundary = true;
      continue;
    }
    ok = rc == BZ_OK;
    atBoundary = false;
  }
  BZ2_bzDecompressEnd(&z);
  if (!ok) return std::nullopt;
  out.resize(produced);
  return out;
}

// The decompressed first bytes of a gzip or bzip2 file, recognised by its
// first bytes, so that a compressed copy of a log finds the log's identity.
std::optional<std::string> getInnerHeader(sourceutil::File& f, std::string_view head) {
  if (head.size() < 4) return std::nullopt;
  const auto b = [&](size_t i) { return static_cast<uint8_t>(head[i]); };
  if (b(0) == 0x1F && b(1) == 0x8B && b(2) == 0x08) return gzipHeader(f, head);
  if (b(0) == 0x42 && b(1) == 0x5A && b(2) == 0x68 && b(3) >= 0x31 && b(3) <= 0x39) return bzip2Header(f, head);
  return std::nullopt;
}

}  // namespace

// The file's path as the opener reads it: the discovery task renames it while
// a tailer may be opening it.
// The opener also checks the file's first bytes: a file truncated and
// written again before its tailer opened it keeps its node but is not the
// file that was identified.
struct sharedPath {
  std::mutex mu;
  std::string path;
  fileHead head;
  // A copy took the identity over when the file left the set: what the
  // file held is read on from the copy.
  bool takenOver = false;

  std::string Get() {
    std::lock_guard lock(mu);
    return path;
  }
  void Set(std::string p) {
    std::lock_guard lock(mu);
    path = std::move(p);
  }
  fileHead Head() {
    std::lock_guard lock(mu);
    return head;
  }
  void SetHead(fileHead h) {
    std::lock_guard lock(mu);
    head = h;
  }
  // The opener found the file at `now`: taken unless the discovery has
  // named another place since the open began.
  void Found(const std::string& was, std::string now) {
    std::lock_guard lock(mu);
    if (path == was) path = std::move(now);
  }
  bool TakenOver() {
    std::lock_guard lock(mu);
    return takenOver;
  }
  void SetTakenOver() {
    std::lock_guard lock(mu);
    takenOver = true;
  }
};

// The directories of the set as the openers search them: the discovery task
// replaces them while a tailer may be opening its file.
struct Scanner::searchDirectories {
  std::mutex mu;
  std::vector<std::pair<std::string, AgentFiles::Scope>> dirs;

  std::vector<std::pair<std::string, AgentFiles::Scope>> Get() {
    std::lock_guard lock(mu);
    return dirs;
  }
  void Set(std::vector<std::pair<std::string, AgentFiles::Scope>> d) {
    std::lock_guard lock(mu);
    dirs = std::move(d);
  }
};

namespace {

// What an open at one path found: the file the discovery identified, a
// failure to open, or another file (or none) there, with the debug line
// that says which.
struct openAttempt {
  std::optional<sourceutil::File> file;
  Error err;
  const char* miss = nullptr;
};

openAttempt openIdentified(const std::string& path, fileNode node, fileHead want) {
  auto opened = sourceutil::OpenFile(path);
  if (!opened) {
    if (ErrnoOf(opened.error()) != ENOENT) return {.err = opened.error()};
    return {.miss = "File gone before opening"};
  }
  auto st = opened->Stat();
  if (!st || getFileNode(*st) != node) {
    (void)opened->Close();
    return {.miss = "File node changed before opening"};
  }
  std::array<char, kLargestChecksumSize> head;
  auto n = readHead(*opened, std::span<char>(head.data(), static_cast<size_t>(want.length)));
  if (!n || static_cast<int64_t>(*n) < want.length ||
      Crc64({reinterpret_cast<const uint8_t*>(head.data()), *n}) != want.sum) {
    (void)opened->Close();
    return {.miss = "File content changed before opening"};
  }
  return {.file = std::move(*opened)};
}

// Where the file of `node` is in `dirs`, other than at `skip`, as a pass
// would find it (the agent's files left out), whatever the patterns say of
// its name.
std::optional<std::string> findNode(const std::vector<std::pair<std::string, AgentFiles::Scope>>& dirs,
                                    fileNode node, const std::string& skip) {
  for (const auto& [dir, scope] : dirs) {
    for (const auto& e : readDir(dir)) {
      if (e.isDir || (!e.isLink && e.inode != node.inode) || AgentFiles::Holds(scope, e.name)) continue;
      std::string path = joinPath(dir, e.name);
      struct stat st {};
      if (path == skip || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || getFileNode(st) != node) {
        continue;
      }
      return path;
    }
  }
  return std::nullopt;
}

}  // namespace

struct Scanner::file {
  std::string id;
  std::string directory;  // the scan directory it was last seen in
  std::string name;
  int64_t size = 0;
  fileNode node;
  fileHead head;  // its first bytes when last looked at
  bool replaced = false;  // the size check found other first bytes
  int64_t mtime = 0;      // modification time (ns) when last looked at
  uint8_t flags = 0;
  std::shared_ptr<sharedPath> shared = std::make_shared<sharedPath>();

  std::string Path() const { return joinPath(directory, name); }
  duplicateState Dup() const { return static_cast<duplicateState>((flags & kDuplicateMask) >> kDuplicateShift); }
  void SetDup(duplicateState s) {
    flags = static_cast<uint8_t>((flags & ~kDuplicateMask) | (static_cast<uint8_t>(s) << kDuplicateShift));
  }
  bool Visited(uint8_t marker) const { return (flags & kVisitedBit) == marker; }
  void MarkVisited(uint8_t marker) { flags = static_cast<uint8_t>((flags & ~kVisitedBit) | marker); }
  void SetHead(fileHead h) {
    head = h;
    shared->SetHead(h);
  }
  void Relocate(const std::string& dir, const std::string& n) {
    directory = dir;
    name = n;
    shared->Set(Path());
  }
};

fileNode getFileNode(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Scanner::Scanner(Identities* identities, std::vector<std::string> excludeExtensions, pivralog::Logger logger,
                 AgentFiles agent)
    : identities_(identities),
      excludeExtensions_(std::move(excludeExtensions)),
      throttler_(sourceutil::NewNoThrottler()),
      logger_(std::move(logger)),
      agent_(std::move(agent)),
      searchDirectories_(std::make_shared<searchDirectories>()) {}

Scanner::~Scanner() = default;

std::unique_ptr<Scanner> newScanner(Identities* identities, std::vector<std::string> excludeExtensions,
                                    pivralog::Logger logger, AgentFiles agent) {
  return std::make_unique<Scanner>(identities, std::move(excludeExtensions), std::move(logger), std::move(agent));
}

void Scanner::SetDirectories(std::vector<FileDirectory> dirs) {
  scanDirectories_.clear();
  scanDirectories_.reserve(dirs.size());
  for (auto& d : dirs) {
    logger_.Info()
        .Str("path", d.Path)
        .Str("regex", d.Pattern.Expr())
        .Str("excludeRegex", d.Exclude ? d.Exclude->Expr() : std::string_view())
        .Msg("");
    // Worked out here, once per directory set, so a pass only compares.
    const AgentFiles::Scope agent = agent_.Of(d.Path);
    scanDirectories_.push_back({std::move(d.Path), std::move(d.Pattern), std::move(d.Exclude), agent});
  }
  std::sort(scanDirectories_.begin(), scanDirectories_.end(),
            [](const scanDirectory& a, const scanDirectory& b) { return a.path < b.path; });
  std::vector<std::pair<std::string, AgentFiles::Scope>> search;
  for (const auto& d : scanDirectories_) search.emplace_back(d.path, d.agent);
  searchDirectories_->Set(std::move(search));
}

bool Scanner::isExcludedExtension(std::string_view name) const {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const auto ext = name.substr(dot + 1);
  return std::find(excludeExtensions_.begin(), excludeExtensions_.end(), ext) != excludeExtensions_.end();
}

std::vector<FileChange> Scanner::Scan() {
  if (throttler_->ShouldThrottle()) return {};
  identitiesTransaction tx(identities_);

  lastVisitedMarker_ ^= kVisitedBit;
  throttler_->Begin();
  std::vector<FileChange> changes;
  std::vector<std::pair<std::shared_ptr<file>, std::string>> leftOut;  // tracked files under names left out
  // The agent's files the patterns match, for the warning until it is given.
  std::vector<std::string> agentFiles;
  size_t agentCount = 0;
  const auto leaveOutAgents = [&](const std::string& path) {
    if (agentFilesWarned_) return;
    if (agentFiles.size() < kAgentFilesNamed) agentFiles.push_back(path);
    agentCount++;
  };
  for (const auto& dir : scanDirectories_) {
    std::optional<uint64_t> dev;  // of the directory, once needed
    for (const auto& e : readDir(dir.path)) {
      if (e.isDir) continue;
      if (!dir.pattern.Match(e.name) || (dir.excluded && dir.excluded->Match(e.name)) ||
          isExcludedExtension(e.name)) {
        if (auto f = trackedAt(dir.path, e.inode, dev)) leftOut.emplace_back(std::move(f), joinPath(dir.path, e.name));
        continue;
      }
      const std::string path = joinPath(dir.path, e.name);
      if (AgentFiles::Holds(dir.agent, e.name)) {
        leaveOutAgents(path);
        continue;
      }
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) continue;
      // A link into the agent's directories is caught where it leads; one
      // whose file is tracked already was looked at when it was found.
      if (e.isLink && !filesByNode_.contains(getFileNode(st)) && agent_.Owns(path)) {
        leaveOutAgents(path);
        continue;
      }
      const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      visit(dir.path, e.name, path, getFileNode(st), st.st_size, mtime, changes);
    }
  }
  // Renamed to a name the patterns leave out, in a directory of the set: it
  // is reported gone all the same, but its opener finds it at its new place,
  // so that a tailer that had closed it for want of descriptors opens it
  // again and reads it to its end, as an open one would.
  for (auto& [f, path] : leftOut) {
    if (!f->Visited(lastVisitedMarker_)) f->shared->Set(std::move(path));
  }
  cleanupUnvisited(changes);
  if (agentCount > 0) warnAgentFiles(agentFiles, agentCount);
  throttler_->End();
  return changes;
}

void Scanner::warnAgentFiles(const std::vector<std::string>& named, size_t count) {
  agentFilesWarned_ = true;
  std::string paths;
  x::JSONWriter w(paths);
  w.BeginArray();
  for (const std::string& p : named) w.String(p);
  w.EndArray();
  logger_.Warn()
      .RawJSON("paths", paths)
      .Int("count", static_cast<int64_t>(count))
      .Msg("The patterns match the agent's own files, which are not read");
}

std::shared_ptr<Scanner::file> Scanner::trackedAt(const std::string& dir, uint64_t inode,
                                                  std::optional<uint64_t>& dev) const {
  if (filesByNode_.empty()) return nullptr;
  if (!dev) {
    struct stat st {};
    dev = ::stat(dir.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_dev) : 0;
  }
  auto it = filesByNode_.find(fileNode{*dev, inode});
  return it == filesByNode_.end() ? nullptr : it->second;
}

void Scanner::visit(const std::string& dir, const std::string& name, const std::string& path, fileNode node,
                    int64_t size, int64_t mtime, std::vector<FileChange>& changes) {
  if (auto it = filesByNode_.find(node); it != filesByNode_.end()) {
    // A second sighting in one pass (a hard link, or a symbolic link to a
    // file that is itself in the set) would otherwise flip the recorded name
    // back and forth on every pass.
    if (it->second->Visited(lastVisitedMarker_)) return;
    existingNode(it->second, dir, name, path, size, mtime, changes);
    return;
  }
  auto id = identifyCatchError(path, node, std::nullopt);
  if (!id) return;
  unidentifiable_.erase(path);
  // Emptied since it was listed, or truncated while it was being read (its
  // first bytes and its size do not belong together): the next pass looks
  // again.
  if (id->size == 0 || id->size < id->head.length) return;
  auto f = std::make_shared<file>();
  f->id = std::move(id->id);
  f->SetHead(id->head);
  f->mtime = mtime;
  // The size taken with the first bytes, not the one listed before them: a
  // file truncated in between would otherwise be read up to its old size.
  f->size = id->size;
  f->node = node;
  f->MarkVisited(lastVisitedMarker_);
  f->Relocate(dir, name);
  filesByNode_.emplace(node, f);
  newNode(f, changes);
}

void Scanner::existingNode(const std::shared_ptr<file>& f, const std::string& dir, const std::string& name,
                           const std::string& path, int64_t size, int64_t mtime, std::vector<FileChange>& changes) {
  // Smaller than before: left unvisited, so the pass reports it removed and
  // the next one identifies it afresh. The same for a file truncated and
  // written past its old size between two looks (copytruncate under a busy
  // writer): its first bytes give it away.
  if (size < f->size || f->replaced) return;
  // Written to without growing (or grown): the same check.
  if ((size > f->size || mtime != f->mtime) && !sameHead(*f, path)) return;
  f->mtime = mtime;
  if (crossesChecksum(f->size, size) && !storeChecksum(*f, path)) return;

  if (f->Dup() == duplicateState::IsDuplicate) {
    // Nothing is reported for a suppressed copy, but it is kept current so
    // that it takes over with its real size and path.
    f->size = size;
    if (f->directory != dir || f->name != name) f->Relocate(dir, name);
  } else {
    FileChange c = fileChanged(*f, dir, name, size);
    if (c.Changes != 0) changes.push_back(std::move(c));
  }
  f->MarkVisited(lastVisitedMarker_);
}

FileChange Scanner::fileChanged(file& f, const std::string& dir, std::string_view name, int64_t size) {
  FileChange c;
  c.ID = f.id;
  if (size != f.size) {
    f.size = size;
    c.Changes |= FileChangeSize;
    c.NewSize = size;
  }
  // A node seen in another directory of the set has moved there: the
  // consumers need its current path.
  if (name != f.name || dir != f.directory) {
    f.Relocate(dir, std::string(name));
    c.Changes |= FileChangeMoved;
    c.NewPath = f.Path();
  }
  return c;
}

void Scanner::newNode(const std::shared_ptr<file>& f, std::vector<FileChange>& changes) {
  auto it = filesByID_.find(f->id);
  if (it == filesByID_.end()) {
    changes.push_back(fileAppeared(f));
    filesByID_.emplace(f->id, f);
    return;
  }
  std::shared_ptr<file> e = it->second;
  if (f->name < e->name) {
    changes.push_back(fileDisappeared(f->id));
    changes.push_back(fileAppeared(f));
    changes.back().Copy = true;
    e->SetDup(duplicateState::IsDuplicate);
    f->SetDup(duplicateState::HasDuplicate);
    it->second = f;
    logger_.Info()
        .Str("path", e->Path())
        .Str("duplicateOf", f->Path())
        .Str("id", f->id)
        .Msg("File is a duplicate of another file.");
    return;
  }
  logger_.Info()
      .Str("path", f->Path())
      .Str("duplicateOf", e->Path())
      .Str("id", f->id)
      .Msg("File is a duplicate of another file.");
  f->SetDup(duplicateState::IsDuplicate);
  e->SetDup(duplicateState::HasDuplicate);
}

void Scanner::cleanupUnvisited(std::vector<FileChange>& changes) {
  std::vector<std::shared_ptr<file>> gone;
  for (auto it = filesByNode_.begin(); it != filesByNode_.end();) {
    if (it->second->Visited(lastVisitedMarker_)) {
      ++it;
      continue;
    }
    gone.push_back(std::move(it->second));
    it = filesByNode_.erase(it);
  }
  // All of them leave before any replacement is chosen, so a copy that went
  // in the same pass never takes over. Path order keeps the records stable.
  std::sort(gone.begin(), gone.end(),
            [](const std::shared_ptr<file>& a, const std::shared_ptr<file>& b) { return a->Path() < b->Path(); });
  for (const auto& f : gone) {
    const auto dup = f->Dup();
    if (dup == duplicateState::IsDuplicate) continue;
    changes.push_back(fileDisappeared(f->id));
    if (auto it = filesByID_.find(f->id); it != filesByID_.end() && it->second == f) filesByID_.erase(it);
    if (dup != duplicateState::HasDuplicate) continue;
    auto candidates = findCandidateReplacementForID(f->id);
    if (candidates.empty()) continue;
    f->shared->SetTakenOver();
    const auto& r = candidates.front();
    r->SetDup(candidates.size() == 1 ? duplicateState::None : duplicateState::HasDuplicate);
    filesByID_[r->id] = r;
    changes.push_back(fileAppeared(r));
    changes.back().Copy = true;
  }
}

std::vector<std::shared_ptr<Scanner::file>> Scanner::findCandidateReplacementForID(const std::string& id) const {
  std::vector<std::shared_ptr<file>> out;
  for (const auto& [node, f] : filesByNode_) {
    if (f->id == id) out.push_back(f);
  }
  std::sort(out.begin(), out.end(),
            [](const std::shared_ptr<file>& a, const std::shared_ptr<file>& b) { return a->name < b->name; });
  return out;
}

FileChange Scanner::fileDisappeared(const std::string& id) {
  FileChange c;
  c.ID = id;
  c.Changes = FileChangeRemoved;
  return c;
}

FileChange Scanner::fileAppeared(const std::shared_ptr<file>& f) const {
  FileChange c;
  c.ID = f->id;
  c.Changes = FileChangeNew;
  c.NewSize = f->size;
  c.NewPath = f->Path();
  c.FileOpener = [shared = f->shared, dirs = searchDirectories_, node = f->node, id = f->id,
                  logger = logger_]() -> std::expected<sourceutil::File, Error> {
    const std::string path = shared->Get();
    const fileHead want = shared->Head();
    auto at = openIdentified(path, node, want);
    if (at.file) return std::move(*at.file);
    if (at.err) return std::unexpected(at.err);
    logger.Debug().Str("path", path).Str("id", id).Msg(at.miss);
    // Renamed since the pass that last saw it (a rotation renames the log,
    // perhaps out of the patterns, then creates it again): looked for as a
    // pass would, by its node and first bytes, and read on there.
    if (auto found = findNode(dirs->Get(), node, path)) {
      auto there = openIdentified(*found, node, want);
      if (there.file) {
        logger.Debug().Str("path", *found).Str("id", id).Msg("File found under another name");
        shared->Found(path, std::move(*found));
        return std::move(*there.file);
      }
      if (there.err) return std::unexpected(there.err);
    }
    // Nowhere in the set. A copy that took its identity over holds what it
    // held; otherwise it is gone (renamed out of the directories, deleted or
    // written again), which the tailer tells by the missing file.
    if (shared->TakenOver()) return std::unexpected(domain::signalWrongHandle);
    return std::unexpected(NewPathError("open", path, ENOENT));
  };
  return c;
}

bool Scanner::storeChecksum(file& f, const std::string& path) {
  auto id = identifyCatchError(path, f.node, f.id);
  if (!id) return true;
  if (id->id != f.id) {
    logger_.Warn().Msgf("File now matches existing file. {} -> {}", f.id, id->id);
    return false;
  }
  f.SetHead(id->head);
  return true;
}

bool Scanner::sameHead(file& f, const std::string& path) {
  auto opened = sourceutil::OpenFile(path);
  if (!opened) return true;
  auto st = opened->Stat();
  if (!st || getFileNode(*st) != f.node) return true;
  std::array<char, kLargestChecksumSize> head;
  auto n = readHead(*opened, head);
  if (!n) return true;
  const auto* bytes = reinterpret_cast<const uint8_t*>(head.data());
  if (static_cast<int64_t>(*n) < f.head.length) return false;
  const uint64_t sum = Crc64({bytes, static_cast<size_t>(f.head.length)});
  if (sum != f.head.sum) return false;
  const bool grew = static_cast<int64_t>(*n) > f.head.length;
  f.SetHead({Crc64({bytes + f.head.length, *n - static_cast<size_t>(f.head.length)}, sum), static_cast<int64_t>(*n)});
  // A short file's stored mark follows what it holds, so that it is found
  // again only with all of that at its start.
  if (grew && *n < kSmallestChecksumSize) {
    const FileNodeHead place{f.node.dev, f.node.inode, birthTime(*opened), std::string_view(head.data(), *n)};
    identities_->Set(Checksums{}, f.id, &place);
  }
  return true;
}

std::expected<Scanner::identified, Error> Scanner::identify(const std::string& path, fileNode expected,
                                                           const std::optional<std::string>& fallback) {
  auto opened = sourceutil::OpenFile(path);
  if (!opened) return std::unexpected(opened.error());
  auto st = opened->Stat();
  if (!st) return std::unexpected(st.error());
  if (getFileNode(*st) != expected) {
    return std::unexpected(Error::New("file node of opened file differered from Readdir file node"));
  }
  std::array<char, kLargestChecksumSize> head;
  auto n = readHead(*opened, head);
  if (!n) return std::unexpected(n.error());
  auto after = opened->Stat();
  if (!after) return std::unexpected(after.error());
  const int64_t size = after->st_size;
  const std::string_view data(head.data(), *n);
  const fileHead fh{Crc64({reinterpret_cast<const uint8_t*>(data.data()), data.size()}), static_cast<int64_t>(*n)};
  const Checksums outer = NewChecksums(data);
  const FileNodeHead place{expected.dev, expected.inode, birthTime(*opened), data};
  if (auto id = identities_->GetWithUpgrade(outer, &place)) return identified{std::move(*id), fh, size};

  if (auto inner = getInnerHeader(*opened, data)) {
    // The decompressed bytes live nowhere: only their checksums name them.
    const Checksums innerSums = NewChecksums(*inner);
    std::string id;
    if (auto found = identities_->GetWithUpgrade(innerSums)) {
      id = std::move(*found);
    } else {
      auto created = identities_->Create(innerSums);
      if (!created) return std::unexpected(created.error());
      id = std::move(*created);
    }
    identities_->Set(outer, id, &place);
    return identified{std::move(id), fh, size};
  }

  if (fallback) {
    identities_->Set(outer, *fallback, &place);
    return identified{*fallback, fh, size};
  }
  auto created = identities_->Create(outer, &place);
  if (!created) return std::unexpected(created.error());
  return identified{std::move(*created), fh, size};
}

std::optional<Scanner::identified> Scanner::identifyCatchError(const std::string& path, fileNode expected,
                                                       const std::optional<std::string>& fallback) {
  auto id = identify(path, expected, fallback);
  if (id) return std::move(*id);
  if (unidentifiable_.insert(path).second) {
    logger_.Error().Str("path", path).Err(id.error()).Msg("Could not identify file.");
  }
  return std::nullopt;
}

Scanner::SizeCheck Scanner::CheckSize(fileNode node, std::string_view name, int64_t size, FileChange& out) {
  auto it = filesByNode_.find(node);
  if (it == filesByNode_.end()) return SizeCheck::NotTracked;
  file& f = *it->second;
  if (size < f.size) return SizeCheck::Shrunk;
  // A short file's identity changes as it grows (its mark, or its key once
  // it has a checksum).
  std::optional<identitiesTransaction> tx;
  if (f.head.length < kSmallestChecksumSize) tx.emplace(identities_);
  // A modification that leaves the size as it was is a rewrite as much as
  // one that grows the file.
  if (!sameHead(f, joinPath(f.directory, std::string(name)))) {
    f.replaced = true;
    return SizeCheck::Shrunk;
  }
  // Grown across a checksum size: the checksum is stored now, not at the
  // next full pass. A file first seen too short for a checksum is known by
  // its ID alone until then, and a copy of it made in between (copytruncate
  // rotates by copying) would look like a new file and be read again from
  // its start.
  if (crossesChecksum(f.size, size)) {
    if (!tx) tx.emplace(identities_);
    if (!storeChecksum(f, joinPath(f.directory, std::string(name)))) return SizeCheck::Shrunk;
  }
  if (f.Dup() == duplicateState::IsDuplicate) {
    f.size = size;
    return SizeCheck::Suppressed;
  }
  out = fileChanged(f, f.directory, name, size);
  return SizeCheck::Changed;
}

}  // namespace pivra::files
