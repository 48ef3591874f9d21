/*
 * Finds journal files, groups them by the identity in their headers, and converts reading
 * positions to and from text. Scan runs scanOne over the directory and then its subdirectories;
 * both passes fill the same result and the same set of seen paths. That set then prunes known_ and
 * bad_, which carry headers and failures from one scan to the next, so a file already known is not
 * opened again. The final sort takes its ranges from known_, so it has to follow the passes.
 */
#include "sources/journald/writers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "x/syserr.h"

namespace pivra::journald {

namespace {

constexpr size_t kSeqnumIDOffset = 72;
constexpr size_t kTailEntrySeqnumOffset = 160;
constexpr size_t kHeadEntrySeqnumOffset = 168;
// 168 + 8 = 176 bytes, so a single read covers the signature, the identity and both numbers.
constexpr size_t kHeaderPrefix = kHeadEntrySeqnumOffset + 8;

bool isHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A 128-bit identifier as the library accepts for a subdirectory: 32
// hexadecimal digits, or the same as a UUID with dashes.
bool isID128(std::string_view name) {
  if (name.size() == 32) return isHex(name);
  if (name.size() != 36) return false;
  for (size_t i = 0; i < name.size(); i++) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (name[i] == '-')) return false;
    if (!dash && !isHex(name.substr(i, 1))) return false;
  }
  return true;
}

bool isJournalFile(std::string_view name) { return name.ends_with(".journal") || name.ends_with(".journal~"); }

// A file a writer has done with: renamed by a rotation ("name@....journal")
// or put aside as damaged ("....journal~"). Its entries are a closed range.
bool isArchived(std::string_view name) { return name.ends_with('~') || name.find('@') != std::string_view::npos; }

// Starts from the highest byte, so the result does not depend on the host's byte order or on
// alignment: bytes 01 02 followed by zeros give 0x0201 = 513.
uint64_t le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

// The writer identity in the header of an open journal file, "" when the
// header is not (yet) a journal header, and the numbers of its first and
// last entries.
std::string readHeader(int fd, uint64_t& head, uint64_t& tail) {
  std::array<unsigned char, kHeaderPrefix> h{};
  // A file shorter than the prefix gives a short read and counts as having no header.
  if (::pread(fd, h.data(), h.size(), 0) != static_cast<ssize_t>(h.size())) return "";
  if (std::memcmp(h.data(), "LPKSHHRH", 8) != 0) return "";
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  bool zero = true;
  for (size_t i = kSeqnumIDOffset; i < kSeqnumIDOffset + 16; i++) {
    id.push_back(kDigits[h[i] >> 4]);
    id.push_back(kDigits[h[i] & 0xf]);
    zero = zero && h[i] == 0;
  }
  head = le64(&h[kHeadEntrySeqnumOffset]);
  tail = le64(&h[kTailEntrySeqnumOffset]);
  // An identity of zeros only counts as none. The numbers are set by then, but scanOne drops them
  // along with the file.
  return zero ? "" : id;
}

}  // namespace

int Directory::Scan(WriterFiles& out, std::vector<std::string>& subdirs) {
  out.clear();
  std::set<std::string> seen;
  DIR* d = ::opendir(path_.c_str());
  // Returning here leaves known_ and bad_ as they were, so a passing failure does not cost the
  // headers already read.
  if (d == nullptr) return errno;
  std::vector<std::string> dirs;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (isID128(name)) dirs.push_back(path_ + "/" + std::string(name));
  }
  ::closedir(d);
  scanOne(path_, out, seen);
  for (const std::string& sub : dirs) {
    struct stat st {};
    if (::stat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (std::find(subdirs.begin(), subdirs.end(), sub) == subdirs.end()) subdirs.push_back(sub);
    scanOne(sub, out, seen);
  }
  // Every path in out is also in seen and in known_, so this keeps what the sort below looks up
  // with at().
  std::erase_if(known_, [&](const auto& kv) { return !seen.contains(kv.first); });
  std::erase_if(bad_, [&](const auto& kv) { return !seen.contains(kv.first); });
  for (auto& [writer, files] : out) {
    std::sort(files.begin(), files.end(), [&](const std::string& a, const std::string& b) {
      const FileRange& ra = known_.at(a).range;
      const FileRange& rb = known_.at(b).range;
      // Archived files come first, by first number, with the path settling ties. Heads of files
      // still being written are not compared, since their ranges overlap.
      if (ra.archived != rb.archived) return ra.archived;
      if (ra.archived && ra.head != rb.head) return ra.head < rb.head;
      return a < b;
    });
  }
  return 0;
}

FileRange Directory::Range(const std::string& path) const {
  auto it = known_.find(path);
  return it == known_.end() ? FileRange{} : it->second.range;
}

void Directory::scanOne(const std::string& dir, WriterFiles& out, std::set<std::string>& seen) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!isJournalFile(name)) continue;
    const std::string path = dir + "/" + std::string(name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Noted before the open, so a file that fails keeps its bad_ record and is not warned about
    // again at each scan.
    seen.insert(path);
    auto it = known_.find(path);
    // A file that grew in place matches and keeps the range first read. A renamed one has a new
    // path, so its header is read afresh.
    if (it != known_.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino) {
      out[it->second.writer].push_back(path);
      continue;
    }
    // O_NONBLOCK keeps the open from hanging should the path have become a FIFO since the stat.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      // Out of descriptors is no fault of the file: the next scan tries it.
      if (errno != EMFILE && errno != ENFILE) leftOut(path, st, ErrnoText(errno), true);
      continue;
    }
    FileRange range{.archived = isArchived(name)};
    std::string writer = readHeader(fd, range.head, range.tail);
    ::close(fd);
    if (writer.empty()) {
      leftOut(path, st, st.st_size == 0 ? "empty file" : "no journal file header", false);
      continue;
    }
    bad_.erase(path);
    known_.insert_or_assign(path, known{st.st_dev, st.st_ino, writer, range});
    out[writer].push_back(path);
  }
  ::closedir(d);
}

// An uncertain failure takes two scans to be logged: the first records it with warned false and
// returns, the second finds the same device and inode and warns. A different file under the same
// path starts over.
void Directory::leftOut(const std::string& path, const struct ::stat& st, const std::string& error, bool certain) {
  auto it = bad_.find(path);
  if (it == bad_.end() || it->second.dev != st.st_dev || it->second.ino != st.st_ino) {
    it = bad_.insert_or_assign(path, bad{st.st_dev, st.st_ino, false}).first;
    if (!certain) return;
  }
  if (it->second.warned) return;
  it->second.warned = true;
  logger_.Warn().Str("path", path).Str("error", error).Msg("Journal file cannot be read, skipped");
}

std::string CursorWriter(const std::string& cursor) {
  if (!cursor.starts_with("s=")) return "";
  const size_t end = cursor.find(';');
  // For "s=ab;i=1f" the semicolon is at 4, so 4 - 2 = 2 characters are taken: "ab".
  return cursor.substr(2, end == std::string::npos ? std::string::npos : end - 2);
}

uint64_t CursorSeqnum(const std::string& cursor) {
  for (size_t start = 0; start < cursor.size();) {
    size_t end = cursor.find(';', start);
    if (end == std::string::npos) end = cursor.size();
    const std::string_view part(cursor.data() + start, end - start);
    if (part.starts_with("i=")) {
      uint64_t n = 0;
      const std::string_view digits = part.substr(2);
      // Sixteen hexadecimal digits fill 64 bits; a longer number would lose its top digits in the
      // shift, so it reads as 0, like a missing one. "i=1f" gives 1 * 16 + 15 = 31.
      if (digits.empty() || digits.size() > 16) return 0;
      for (char c : digits) {
        const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) return 0;
        n = n << 4 | static_cast<uint64_t>(v);
      }
      return n;
    }
    start = end + 1;
  }
  return 0;
}

// The map's order makes equal positions give equal text. A cursor must not contain a newline,
// because decoding would split it there.
std::string EncodeWriterCursors(const WriterCursors& cursors) {
  std::string out;
  for (const auto& [writer, cursor] : cursors) {
    if (!out.empty()) out.push_back('\n');
    out += writer;
    out.push_back(' ');
    out += cursor;
  }
  return out;
}

WriterCursors DecodeWriterCursors(const std::string& text) {
  WriterCursors out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    const size_t space = line.find(' ');
    // Requiring the first space at 32 also rejects a line without one, as npos differs from 32.
    // Later spaces stay in the cursor, an empty cursor is dropped, and the last line wins for a
    // repeated identity.
    if (space == 32 && isHex(line.substr(0, 32)) && space + 1 < line.size()) {
      out.insert_or_assign(std::string(line.substr(0, 32)), std::string(line.substr(space + 1)));
    }
    start = end + 1;
  }
  return out;
}

}  // namespace pivra::journald
