// The stored access token, replaced atomically: a crash at any point leaves
// either the old file or the new one, never a torn or empty one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <openssl/rand.h>

#include "fleet/fleetapi/client.h"
#include "fleet/fleetapi/decode.h"
#include "x/json.h"
#include "x/syserr.h"
#include "x/unique_fd.h"

namespace pivra::fleetapi {

namespace {

// A token file is a few hundred bytes; anything this large is not one.
constexpr size_t kMaxTokenFile = 1 << 20;

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string RandomSuffix() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) {
    for (unsigned char& c : b) c = static_cast<unsigned char>(::random());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 15]);
  }
  return s;
}

Error WriteAll(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewPathError("write", path, errno);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error SyncDir(const std::string& dir) {
  x::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return NewPathError("open", dir, errno);
  if (::fsync(fd.get()) != 0) return NewPathError("sync", dir, errno);
  return {};
}

}  // namespace

std::string TokenFilePath(std::string_view fleetDirectory) {
  std::string p(fleetDirectory);
  if (p.empty() || p.back() != '/') p.push_back('/');
  return p + "token.json";
}

std::expected<AccessToken, Error> ReadTokenFile(const std::string& path) {
  auto text = ReadFile(path, kMaxTokenFile);
  if (!text) return std::unexpected(text.error());
  const nlohmann::json j = detail::Parse(*text);
  if (j.is_discarded()) return std::unexpected(Errorf("could not decode {}: invalid JSON", path));
  if (!j.is_null() && !j.is_object()) return std::unexpected(Errorf("could not decode {}: not a JSON object", path));
  AccessToken token;
  if (Error err = detail::GetString(j, "accessToken", token)) {
    return std::unexpected(Wrap(err, fmt::format("could not decode {}", path)));
  }
  return token;
}

Error WriteTokenFile(const std::string& path, const AccessToken& token) {
  std::string text;
  x::JSONWriter(text).BeginObject().Key("accessToken").String(token).EndObject();

  // A fresh name that nobody can have planted: O_EXCL with O_NOFOLLOW
  // refuses any existing entry, a symlink included.
  std::string tmp;
  x::UniqueFd fd;
  for (int attempt = 0; attempt < 8 && !fd.valid(); ++attempt) {
    tmp = path + ".tmp-" + RandomSuffix();
    fd = x::UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() && errno != EEXIST) return NewPathError("open", tmp, errno);
  }
  if (!fd.valid()) return NewPathError("open", tmp, EEXIST);
  auto fail = [&](Error err) {
    fd.reset();
    ::unlink(tmp.c_str());
    return err;
  };
  // The umask may only take bits away; the file is the owner's alone.
  if (::fchmod(fd.get(), 0600) != 0) return fail(NewPathError("chmod", tmp, errno));
  if (Error err = WriteAll(fd.get(), text, tmp)) return fail(err);
  if (::fsync(fd.get()) != 0) return fail(NewPathError("sync", tmp, errno));
  if (::close(fd.release()) != 0) return fail(NewPathError("close", tmp, errno));
  // rename replaces a symlink at `path` itself, never its target.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(NewPathError("rename", tmp, errno));
  return SyncDir(DirOf(path));
}

}  // namespace pivra::fleetapi
