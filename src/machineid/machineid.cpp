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

// A valid identifier from `text`, or a new one when the file is missing or
// invalid; `write` stores a new one.
std::pair<std::string, Error> Resolve(const std::expected<std::string, Error>& text,
                                      const std::function<Error(const std::string&)>& write) {
  if (text) {
    auto id = x::TrimSpace(*text);
    if (IsValid(id)) return {std::string(id), {}};
  } else if (ErrnoOf(text.error()) != ENOENT) {
    return {"", Wrap(text.error(), "could not read file")};
  }
  auto [id, genErr] = NewUUIDv4();
  if (genErr) return {"", Wrap(genErr, "could not generate uuid")};
  if (Error writeErr = write(id)) return {"", Wrap(writeErr, "could not write file")};
  return {id, {}};
}

// Far more than an identifier; a larger file is not one.
constexpr size_t kMaxFile = 4096;

}  // namespace

std::pair<std::string, Error> GetOrCreate(const std::string& dataDirectory, const MkdirFailureFunc& onMkdirFailure) {
  const std::string path = (std::filesystem::path(dataDirectory) / kFileName).string();
  return Resolve(ReadFile(path), [&](const std::string& id) {
    Error mkdirErr = MkdirAll(dataDirectory, 0700);
    Error writeErr = WriteFile(path, id, 0600);
    if (writeErr && mkdirErr && onMkdirFailure) onMkdirFailure(mkdirErr, dataDirectory);
    return writeErr;
  });
}

std::pair<std::string, Error> GetOrCreateAt(int dirfd, const std::string& dataDirectory) {
  const std::string path = (std::filesystem::path(dataDirectory) / kFileName).string();
  return Resolve(ReadFileAt(dirfd, kFileName, kMaxFile, O_NOFOLLOW, path), [&](const std::string& id) {
    return WriteFileAt(dirfd, kFileName, id, 0600, O_NOFOLLOW, path);
  });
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
