/*
 * Saves a block of bytes as a new gzip file with a UTC-stamped name, and counts such files by
 * matching their names. The two functions share nothing but that name form, so the format string
 * and the match pattern must change together.
 */
#include "queue/diskqueue/deadletter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <fnmatch.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>

#include "x/syserr.h"

namespace pivra::diskqueue {

namespace {

std::string utcStamp(rt::Time now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  // gmtime_r fills this local instead of a static buffer, so concurrent callers do not disturb
  // each other.
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y%m%dT%H%M%SZ", &tm);
  return b;
}

Error join(Error a, const Error& b) {
  if (!a) return b;
  if (!b) return a;
  return Error::New(a.Message() + "\n" + b.Message());
}

}  // namespace

std::expected<std::string, Error> WriteDeadLetter(const std::string& dir, rt::Time now,
                                                  std::span<const uint8_t> data) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(NewPathError("mkdir", dir, ec.value()));
  ::chmod(dir.c_str(), 0750);
  const std::string stamp = utcStamp(now);
  std::string path;
  int fd = -1;
  // Only a taken name moves on to the next i: a second file within the same second ends in -0001
  // instead of -0000. Other errors return, or the loop would not end.
  for (unsigned i = 0;; i++) {
    path = dir + "/" + fmt::format("deadletter-{}-{:04x}.gz", stamp, i);
    fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    if (errno != EEXIST) return std::unexpected(NewPathError("open", path, errno));
  }
  gzFile gz = gzdopen(fd, "wb9");
  if (gz == nullptr) {
    // Built before close, which may change errno.
    Error err = NewPathError("open", path, errno);
    ::close(fd);
    return std::unexpected(err);
  }
  // Kept instead of returned at once, so that gzclose still runs after a failed write and both
  // errors are reported.
  Error err;
  size_t off = 0;
  while (off < data.size()) {
    // gzwrite returns an int, so pieces stay at 1 GiB: 2.5 GiB goes out as 1, 1 and 0.5.
    const unsigned n = static_cast<unsigned>(std::min<size_t>(data.size() - off, 1u << 30));
    if (gzwrite(gz, data.data() + off, n) != static_cast<int>(n)) {
      int zerr = 0;
      err = Errorf("write {}: {}", path, gzerror(gz, &zerr));
      break;
    }
    off += n;
  }
  // gzclose finishes the stream and closes the descriptor.
  if (int rc = gzclose(gz); rc != Z_OK) err = join(err, Errorf("close {}: gzip error {}", path, rc));
  if (err) return std::unexpected(err);
  return path;
}

int64_t CountDeadLetters(const std::string& dir) {
  int64_t n = 0;
  std::error_code ec;
  // The ec overloads do not throw; an error midway ends the loop with the count so far.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (::fnmatch("deadletter-*.gz", it->path().filename().c_str(), 0) == 0) n++;
  }
  return n;
}

}  // namespace pivra::diskqueue
