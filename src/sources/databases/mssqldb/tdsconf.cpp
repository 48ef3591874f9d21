/*
 * Keeps the FreeTDS configuration in memory and gives each distinct server entry a named section
 * in it. The file is made during static initialization; RegisterServer later checks the host,
 * finds or stores the trusted roots, and appends a section unless an equal one exists. One lock
 * covers the lookups, the writes and the recorded file size.
 */
#include "sources/databases/mssqldb/tdsconf.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "sources/databases/tls.h"
#include "x/gofmt.h"

namespace pivra::mssqldb {

namespace {

// The path resolves only while the descriptor stays open in this process.
std::string fdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Made before main: setenv is only safe while no other thread runs.
const int kConfFd = [] {
  const int fd = memfd_create("freetds.conf", MFD_CLOEXEC);
  if (fd >= 0) setenv("FREETDSCONF", fdPath(fd).c_str(), 1);
  return fd;
}();

// Writes at an explicit offset and goes on after short writes or EINTR; a failure may leave part
// of the text behind.
Error writeAll(int fd, std::string_view text, off_t offset) {
  while (!text.empty()) {
    const ssize_t n = ::pwrite(fd, text.data(), text.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("could not write the driver configuration: {}", strerror(errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return {};
}

struct registry {
  std::mutex mu;
  // End of the last complete section, where the next one is written.
  off_t size = 0;
  std::map<std::string, std::string> sections;  // section text -> name
  std::map<std::string, std::string> roots;     // PEM -> file path
};

registry& reg() {
  static registry r;
  return r;
}

// Held under the registry's lock.
std::expected<std::string, Error> rootsFile(registry& r, const std::string& pem) {
  if (pem.empty()) return databases::SystemRootsFile();
  if (auto it = r.roots.find(pem); it != r.roots.end()) return it->second;
  const int fd = memfd_create("roots.pem", MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(Errorf("could not store the trusted roots: {}", strerror(errno)));
  if (Error err = writeAll(fd, pem, 0)) {
    ::close(fd);
    return std::unexpected(err);
  }
  // The descriptor stays open on purpose, since the returned path depends on it.
  return r.roots[pem] = fdPath(fd);
}

}  // namespace

std::expected<std::string, Error> RegisterServer(const ServerEntry& entry) {
  const std::string& h = entry.host;
  // The emptiness test must come first, as front() and back() need a character. A line break
  // (0x0a, below 0x20) would let a host add settings of its own.
  const bool bad = h.empty() || h.front() == ' ' || h.back() == ' ' ||
                   std::any_of(h.begin(), h.end(), [](unsigned char c) {
                     return c < 0x20 || c == 0x7f || c == ';' || c == '#' || c == '[' || c == ']' || c == '=';
                   });
  if (bad) return std::unexpected(Errorf("invalid host name {}", x::Quote(h)));
  if (kConfFd < 0) return std::unexpected(Error::New("the driver configuration file could not be made"));
  registry& r = reg();
  std::lock_guard lock(r.mu);
  auto ca = rootsFile(r, entry.rootsPEM);
  if (!ca) return std::unexpected(ca.error());
  const std::string body = "\thost = " + h + "\n\tport = " + std::to_string(entry.port) +
                           "\n\ttds version = 7.4\n\tencryption = require\n\tca file = " + *ca +
                           "\n\tcheck certificate hostname = yes\n\tenable tls v1 = no\n\tclient charset = UTF-8\n";
  // The body leaves out the section name, so equal settings compare equal.
  if (auto it = r.sections.find(body); it != r.sections.end()) return it->second;
  // Sections are never removed, so the count gives unused names: after two sections comes
  // "pivra-3".
  const std::string name = "pivra-" + std::to_string(r.sections.size() + 1);
  const std::string text = "[" + name + "]\n" + body;
  if (Error err = writeAll(kConfFd, text, r.size)) return std::unexpected(err);
  // Size and map change only after a full write, so a failed section is never handed out and the
  // next write starts at the same offset.
  r.size += static_cast<off_t>(text.size());
  r.sections.emplace(body, name);
  return name;
}

}  // namespace pivra::mssqldb
