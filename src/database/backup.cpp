#include "database/backup.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>

#include <fmt/format.h>

#include "x/syserr.h"

namespace pivra::database {

namespace {

constexpr const char* kJournalSuffixes[] = {"-wal", "-shm", "-journal"};
// Backups of one second before giving up; far more than start-up retries.
constexpr int kMaxBackupsPerSecond = 1000;

// rename that fails with EEXIST instead of replacing `to`.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without RENAME_NOREPLACE: check first. The window is
  // harmless at start-up, where nothing else makes backups.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

}  // namespace

std::expected<std::string, Error> BackupCorruptDatabase(const std::string& path, rt::Time now) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  time_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  struct tm tm {};
  gmtime_r(&secs, &tm);
  std::string stamp = fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);

  std::string backup;
  for (int n = 0;; ++n) {
    if (n == kMaxBackupsPerSecond) {
      return std::unexpected(Errorf("could not find a free backup name for {}", path));
    }
    backup = n == 0 ? fmt::format("{}database-{}.bak", dir, stamp) : fmt::format("{}database-{}-{}.bak", dir, stamp, n);
    if (RenameNoReplace(path, backup) == 0) break;
    if (errno != EEXIST) return std::unexpected(NewPathError("rename", path, errno));
  }
  // The journals follow the file: left behind, SQLite would replay an old
  // log into the new file created at path.
  for (const char* suffix : kJournalSuffixes) {
    std::string from = path + suffix;
    if (::rename(from.c_str(), (backup + suffix).c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(NewPathError("rename", from, errno));
    }
  }
  return backup;
}

}  // namespace pivra::database
