// The status API's listening socket, made from the configuration's
// `api.listener`:
//
//   unix   a stream socket at `path` (relative paths lie in the data
//          directory), mode `perm`
//   tcp    a TCP socket on `bind` (host:port)
//   auto   "api.socket" in the data directory, mode 0660; when it cannot be
//          made the error is logged ("Could not create automatic api
//          listener.") and there is no listener, which is no error
//
// A socket file left at the path by an earlier run is removed first; only a
// socket is ever removed, so a regular file, a directory or a symlink there
// makes the listener fail ("PATH exists and is not a socket"). The mode is
// set between bind() and listen(): a client cannot connect before it is
// right. Closing a Unix listener removes its socket file, if the path still
// holds that very socket.
//
// Thread-safety: a Listener belongs to one thread; its descriptor may be
// polled from others while it lives.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "domain/config/records.h"
#include "x/unique_fd.h"
#include "pivralog/logger.h"
#include "x/error.h"

namespace pivra::localapi {

// The file name of the automatic socket in the data directory.
inline constexpr const char* kAutoSocketName = "api.socket";
inline constexpr uint32_t kAutoSocketPerm = 0660;

// The host and port of "host:port" ("[::1]:80" gives "::1"); nullopt
// without a colon.
std::optional<std::pair<std::string, std::string>> SplitHostPort(const std::string& address);

// `path` unchanged when absolute, else inside dir ("" is the working
// directory).
std::string JoinDataPath(const std::string& dir, const std::string& path);

class Listener {
 public:
  Listener(Listener&&) = default;
  Listener& operator=(Listener&&) = default;
  // Closes the socket; a Unix listener's file goes with it.
  ~Listener();

  // The listening socket (non-blocking, close-on-exec).
  int fd() const { return fd_.get(); }
  // The socket file of a Unix listener; "" for TCP.
  const std::string& Path() const { return path_; }
  // The bound address of a TCP listener ("127.0.0.1:40123"); "" for Unix.
  std::string Address() const;

 private:
  friend std::expected<Listener, Error> ListenUnix(const std::string&, uint32_t);
  friend std::expected<Listener, Error> ListenTCP(const std::string&);
  Listener(x::UniqueFd fd, std::string path, dev_t dev, ino_t ino)
      : fd_(std::move(fd)), path_(std::move(path)), dev_(dev), ino_(ino) {}

  x::UniqueFd fd_;
  std::string path_;
  dev_t dev_ = 0;  // of the socket file, to recognise it at close
  ino_t ino_ = 0;
};

// A Unix listener at path with mode perm & 0777. Errors: "could not create
// unix listener: PATH exists and is not a socket", "could not create unix
// listener: listen unix PATH: bind: no such file or directory" (and the
// like), "could not change permissions of unix listener: chmod PATH: ...".
std::expected<Listener, Error> ListenUnix(const std::string& path, uint32_t perm);
// A TCP listener on host:port; "could not create tcp listener: listen tcp
// ADDR: ..." on failure.
std::expected<Listener, Error> ListenTCP(const std::string& bind);

// The listener of the setting; nullopt (and no error) when the automatic
// socket could not be made.
std::expected<std::optional<Listener>, Error> NewListener(const config::LocalAPIListener& setting,
                                                         const std::string& dataDirectory,
                                                         const pivralog::Logger& log);

}  // namespace pivra::localapi
