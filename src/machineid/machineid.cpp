#include "machineid/machineid.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "x/gofmt.h"
#include "x/syserr.h"

namespace pivra::machineid {

namespace {

std::once_flag g_once;
std::string g_id;
Error g_err;

}  // namespace

bool IsValid(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); i++) {
    char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::pair<std::string, Error> NewUUIDv4() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {"", Error::New(ErrnoText(errno))};
    }
    got += static_cast<size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[b[i] >> 4]);
    s.push_back(hex[b[i] & 0xf]);
  }
  return {s, {}};
}

namespace {

// Far more than an identifier; a larger file is not one.
constexpr size_t kMaxFile = 4096;

// The identifier in the file `name` under `dirfd`, named `path` in errors, or
// a new one written there when the file is missing or invalid; `beforeCreate`
// (if any) runs just before that write. Whatever sits at the name is only
// trusted as a regular file: it is opened without following a symlink and
// without waiting on a FIFO or a device, and read up to kMaxFile bytes. An
// invalid file is removed and a new one created in its place, never through
// a symlink, so nothing the name might lead to elsewhere is written.
std::pair<std::string, Error> GetOrCreateIn(int dirfd, const std::string& name, const std::string& path,
                                            const std::function<void()>& beforeCreate) {
  auto text = ReadRegularFileAt(dirfd, name, kMaxFile, path);
  if (text) {
    auto id = x::TrimSpace(*text);
    if (IsValid(id)) return {std::string(id), {}};
  } else if (ErrnoOf(text.error()) == EINVAL) {
    return {"", Errorf("could not read file: {} is not a regular file", path)};
  } else if (ErrnoOf(text.error()) != ENOENT) {
    return {"", Wrap(text.error(), "could not read file")};
  }
  auto [id, genErr] = NewUUIDv4();
  if (genErr) return {"", Wrap(genErr, "could not generate uuid")};
  if (beforeCreate) beforeCreate();
  if (text && ::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
    return {"", Wrap(NewPathError("remove", path, errno), "could not write file")};
  }
  if (Error err = WriteFileAt(dirfd, name, id, 0600, O_EXCL | O_NOFOLLOW, path)) {
    return {"", Wrap(err, "could not write file")};
  }
  return {id, {}};
}

}  // namespace

std::pair<std::string, Error> GetOrCreate(const std::string& dataDirectory, const MkdirFailureFunc& onMkdirFailure) {
  const std::string path = (std::filesystem::path(dataDirectory) / kFileName).string();
  Error mkdirErr;
  auto got = GetOrCreateIn(AT_FDCWD, path, path, [&] { mkdirErr = MkdirAll(dataDirectory, 0700); });
  // mkdirErr is set only once a write was due, so a failure here is the write's.
  if (got.second && mkdirErr && onMkdirFailure) onMkdirFailure(mkdirErr, dataDirectory);
  return got;
}

std::pair<std::string, Error> GetOrCreateAt(int dirfd, const std::string& dataDirectory) {
  const std::string path = (std::filesystem::path(dataDirectory) / kFileName).string();
  return GetOrCreateIn(dirfd, kFileName, path, nullptr);
}

Error Init(const std::string& dataDirectory, const MkdirFailureFunc& onMkdirFailure) {
  std::call_once(g_once, [&] {
    auto [id, err] = GetOrCreate(dataDirectory, onMkdirFailure);
    g_id = err ? "" : id;
    g_err = err;
  });
  return g_err;
}

const std::string& Get() { return g_id; }

}  // namespace pivra::machineid
