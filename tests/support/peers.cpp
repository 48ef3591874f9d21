/*
 * Runs real nginx, haproxy and tinyproxy processes on free loopback ports, each in a temporary
 * directory of its own. Each program's Start fills a Launch with a path and two callbacks, one for
 * the configuration text and one for the arguments, and passes it to Peer::Start. That makes the
 * directory, picks ports, spawns the program and waits until the ports accept. The callbacks run
 * again on each attempt, so they must build everything from the current ports and directory. A
 * positive pid_ marks a child not yet reaped, which Stop must end before the directory goes.
 */
#include "support/peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/spawn.h"
#include "support/test_ca.h"
#include "x/syserr.h"

namespace pivra::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Counts per attempt, not for the whole of Peer::Start; an attempt that uses it up is not
// repeated.
constexpr auto kStartLimit = std::chrono::seconds(20);
constexpr auto kStopLimit = std::chrono::seconds(10);
// Several tries, because another process can take a port between FreePorts closing it and the
// program binding it.
constexpr int kStartAttempts = 3;
constexpr auto kPollPause = milliseconds(5);

// Checks `cond` until it holds or `limit` passes; one last check at the end
// so that a slow machine is not failed by the pause itself.
bool WaitUntil(const std::function<bool()>& cond, Clock::duration limit) {
  // With a limit of zero the loop is skipped and the condition is still checked once below.
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(kPollPause);
  }
  return cond();
}

// Port 0 lets the kernel choose a free port at bind, which is how FreePorts uses it.
sockaddr_in Loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// Distinct free ports: all are held open at once, so none repeats.
std::expected<std::vector<int>, Error> FreePorts(int n) {
  std::vector<int> fds, ports;
  Error err;
  for (int i = 0; i < n && !err; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      err = Errorf("could not pick a free port: socket: {}", ErrnoText(errno));
      break;
    }
    // Recorded before bind, so that the loop below also closes a socket whose bind or getsockname
    // failed.
    fds.push_back(fd);
    sockaddr_in sa = Loopback(0);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      err = Errorf("could not pick a free port: {}", ErrnoText(errno));
      break;
    }
    ports.push_back(ntohs(sa.sin_port));
  }
  // From here until the program binds them the ports are not reserved.
  for (int fd : fds) ::close(fd);
  if (err) return std::unexpected(err);
  return ports;
}

// Success means only that something listens: the kernel completes the handshake from the backlog,
// before the program accepts. Nothing is sent, so the peer sees a connection that opens and
// closes.
bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa = Loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// Keeps the last n bytes and marks a cut with "...", so a cut text is n + 3 bytes long: 2003 for a
// limit of 2000.
std::string Tail(const std::string& text, size_t n) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

// A path inside a configuration file, quoted against blanks and ';' in
// TMPDIR. None of the three programs takes escapes we would need.
std::string Q(const std::string& path) { return "\"" + path + "\""; }

// Takes the raw status from waitpid, not an exit code: a program that called exit(1) gives "exit
// status 1", one ended by SIGKILL gives "signal 9".
std::string ExitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return fmt::format("status {}", status);
}

}  // namespace

const Error& ErrPeerMissing() {
  static const Error err = Error::New("program not installed");
  return err;
}

// The process is stopped first, so that it does not write into the directory during the removal.
// dir_ is still empty when Start failed before mkdtemp succeeded.
Peer::~Peer() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// A file that does not exist reads as empty text, so WaitForText can poll for a log the program
// has yet to create.
std::string Peer::ReadFile(std::string_view name) const {
  std::ifstream in(dir_ + "/" + std::string(name), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool Peer::WaitForText(std::string_view name, std::string_view needle,
                       std::chrono::milliseconds limit) const {
  return WaitUntil([&] { return ReadFile(name).find(needle) != std::string::npos; }, limit);
}

// Checks for the program before creating anything, so a missing one leaves no directory behind.
// After a later failure the directory stays until the destructor removes it.
Error Peer::Start(const Launch& launch) {
  if (::access(launch.program.c_str(), X_OK) != 0) {
    return WrapWithMessage(
        ErrPeerMissing(),
        fmt::format("{} is not installed (no {}); scripts/install-deps.sh installs it",
                    launch.name, launch.program));
  }
  std::error_code ec;
  std::string tmpl =
      (std::filesystem::temp_directory_path(ec) / ("pivra-" + launch.name + "-XXXXXX")).string();
  if (ec) tmpl = "/tmp/pivra-" + launch.name + "-XXXXXX";
  // mkdtemp replaces the six X's in place, so from here tmpl holds the real name.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Wrap(NewPathError("mkdtemp", tmpl, errno), "could not start " + launch.name);
  }
  dir_ = tmpl;

  Error err;
  for (int attempt = 0; attempt < kStartAttempts; attempt++) {
    auto ports = FreePorts(launch.ports);
    if (!ports) return ports.error();
    ports_ = std::move(*ports);
    // A failure here is returned at once: writing the configuration or launching the program does
    // not depend on which ports were picked.
    if ((err = Spawn(launch))) return err;
    if (!(err = AwaitReady(launch))) return {};
    // Still running means it hangs rather than lost a port race: give up.
    if (pid_ > 0) return err;
  }
  return err;
}

Error Peer::Spawn(const Launch& launch) {
  std::string conf = dir_ + "/peer.conf";
  {
    // Truncated, so that a retry replaces the text naming the previous ports. The inner block
    // closes the file before the program reads it.
    std::ofstream out(conf, std::ios::trunc);
    out << launch.config(ports_);
    if (!out.flush()) return Errorf("could not start {}: could not write {}", launch.name, conf);
  }
  std::vector<std::string> args = launch.args(conf);
  args.insert(args.begin(), launch.program);
  // The child must lead its own process group, because Stop signals the group through the negated
  // pid.
  auto pid = SpawnLogged(std::move(args), dir_ + "/output.log", {.ownGroup = true});
  if (!pid) return Errorf("could not start {}: {}", launch.name, ErrnoText(pid.error()));
  pid_ = *pid;
  return {};
}

Error Peer::AwaitReady(const Launch& launch) {
  int status = 0;
  bool exited = false;
  bool ready = WaitUntil(
      [&] {
        // Checked before the ports, so that a child that dies ends the wait at once instead of
        // after the full limit. This call also reaps it.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          exited = true;
          return true;
        }
        return std::all_of(ports_.begin(), ports_.end(), Accepts);
      },
      kStartLimit);
  if (ready && !exited) return {};

  std::string why = exited ? "exited during start-up (" + ExitText(status) + ")"
                           : fmt::format("did not accept connections within {} s",
                                         std::chrono::seconds(kStartLimit).count());
  if (exited) {
    // The child is already reaped and its number may be used again, so Stop must not signal it. It
    // also tells Start that another attempt is worthwhile.
    pid_ = -1;
  }
  // Whatever the program said, from its output and its own logs.
  std::string said;
  std::error_code ec;
  std::vector<std::filesystem::path> logs;
  for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
    if (e.path().extension() == ".log") logs.push_back(e.path());
  }
  // Directory iteration has no fixed order; sorting keeps the error text stable.
  std::sort(logs.begin(), logs.end());
  for (const auto& p : logs) {
    std::string text = ReadFile(p.filename().string());
    if (!text.empty()) said += "\n" + p.filename().string() + ": " + Tail(text, 2000);
  }
  return Errorf("{} {}{}", launch.name, why, said);
}

void Peer::Stop() {
  // Makes a second call harmless. It also matters for the signals below: kill with a pid of -1
  // would reach every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  siginfo_t info{};
  WaitUntil(
      [&] {
        // With WNOHANG, waitid returns 0 even when the child is still running; only a si_pid that
        // has changed from 0 shows an exit.
        info.si_pid = 0;
        // WNOWAIT leaves the exited child as a zombie, which keeps its pid and group id from being
        // reused until waitpid below.
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) ==
                   0 &&
               info.si_pid == pid_;
      },
      kStopLimit);
  // The leader is not reaped yet, so its group id still names only its own
  // processes: workers left behind go too.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  // Can block without a limit because SIGKILL has been sent; only an interrupting signal makes it
  // try again.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

// ---- nginx ----

std::expected<std::unique_ptr<Nginx>, Error> Nginx::Start(const NginxOptions& options) {
  std::unique_ptr<Nginx> n(new Nginx(options.tls != nullptr));
  Launch launch;
  launch.name = "nginx";
  launch.program = "/usr/sbin/nginx";
  // Called only inside Peer::Start, after the directory exists, so the captured references are
  // still alive and Dir() is filled in.
  launch.config = [&](const std::vector<int>& ports) {
    const std::string& d = n->Dir();
    std::error_code ec;
    std::filesystem::create_directories(d + "/www", ec);
    std::ofstream(d + "/www/index.txt") << "static\n";
    std::string c;
    // As root the workers would switch to "nobody", which cannot read our
    // private directory.
    if (::geteuid() == 0) c += "user root;\n";
    c += "worker_processes 1;\nevents { worker_connections 256; }\nhttp {\n";
    c += fmt::format("  access_log {};\n", Q(d + "/" + std::string(kAccessLog)));
    // The built-in temporary paths are the system's, not writable here.
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      c += fmt::format("  {}_temp_path {};\n", t, Q(d + "/" + t + "_temp"));
    }
    c += "  server {\n";
    std::string listen_flags;
    if (options.tls != nullptr) listen_flags += " ssl";
    if (options.tls != nullptr && options.http2) listen_flags += " http2";
    c += fmt::format("    listen 127.0.0.1:{}{};\n", ports[0], listen_flags);
    if (options.tls != nullptr) {
      c += fmt::format("    ssl_certificate {};\n", Q(options.tls->ServerCertPath()));
      c += fmt::format("    ssl_certificate_key {};\n", Q(options.tls->ServerKeyPath()));
      c += "    ssl_protocols TLSv1.2 TLSv1.3;\n";
    }
    c += fmt::format("    client_max_body_size {};\n", options.client_max_body_size);
    // try_files hands every path to the static handler, which refuses POST.
    c += fmt::format("    location {} {{ root {}; try_files /index.txt =404; }}\n", kStaticPrefix,
                     Q(d + "/www"));
    if (!options.upstream.empty()) {
      c += fmt::format(
          "    location / {{\n      proxy_pass http://{};\n      proxy_http_version 1.1;\n"
          "      proxy_set_header Connection \"\";\n    }}\n",
          options.upstream);
    }
    c += "  }\n}\n";
    return c;
  };
  launch.args = [&](const std::string& conf) {
    const std::string& d = n->Dir();
    // "daemon off" keeps nginx in the foreground, so the spawned pid stays that of the master
    // process which AwaitReady and Stop watch. "-e" sends early errors to a .log file that
    // AwaitReady can quote.
    return std::vector<std::string>{
        "-p", d + "/", "-e", d + "/error.log", "-c", conf,
        "-g", fmt::format("daemon off; pid {};", Q(d + "/nginx.pid"))};
  };
  // Qualified, because the static Start of this class hides the one in Peer.
  if (auto err = n->Peer::Start(launch)) return std::unexpected(err);
  return n;
}

std::string Nginx::URL() const {
  return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", Port());
}

// ---- haproxy ----

std::expected<std::unique_ptr<HAProxy>, Error> HAProxy::Start(const HAProxyOptions& options) {
  std::unique_ptr<HAProxy> h(new HAProxy);
  // One port for each status and one more for the pass-through: two statuses and an upstream take
  // 3.
  int nports = static_cast<int>(options.statuses.size()) + (options.upstream.empty() ? 0 : 1);
  Launch launch;
  launch.name = "haproxy";
  launch.program = "/usr/sbin/haproxy";
  launch.ports = nports;
  launch.config = [&](const std::vector<int>& ports) {
    // A retry runs this callback again with new ports; entries from the failed attempt must not
    // survive it.
    h->status_ports_.clear();
    h->pass_port_ = 0;
    // Waiting for the body before answering keeps a client that is still
    // sending from meeting a reset instead of the answer.
    std::string c =
        "global\n  maxconn 256\n"
        "defaults\n  mode http\n  timeout connect 10s\n  timeout client 60s\n"
        "  timeout server 60s\n  option http-buffer-request\n";
    size_t i = 0;
    for (int status : options.statuses) {
      int port = ports[i++];
      h->status_ports_[status] = port;
      // deny uses haproxy's own error page, which it has only for these.
      static constexpr int kPages[] = {200, 400, 401, 403, 404, 405, 407, 408, 410,
                                       413, 425, 429, 500, 501, 502, 503, 504};
      bool page = std::find(std::begin(kPages), std::end(kPages), status) != std::end(kPages);
      c += fmt::format("frontend status_{}\n  bind 127.0.0.1:{}\n", status, port);
      // For example, 429 has a page and becomes "deny deny_status 429", while 418 has none and
      // becomes "return status 418".
      c += page ? fmt::format("  http-request deny deny_status {}\n", status)
                : fmt::format("  http-request return status {}\n", status);
    }
    if (!options.upstream.empty()) {
      // The loop has left i just past the status ports, at the extra one counted in nports.
      h->pass_port_ = ports[i];
      c += fmt::format(
          "frontend pass\n  bind 127.0.0.1:{}\n  default_backend upstream\n"
          "backend upstream\n  server upstream {}\n",
          h->pass_port_, options.upstream);
    }
    return c;
  };
  launch.args = [](const std::string& conf) {
    // "-db" keeps haproxy in the foreground, so the spawned pid remains the one to watch and stop.
    return std::vector<std::string>{"-db", "-f", conf};
  };
  if (auto err = h->Peer::Start(launch)) return std::unexpected(err);
  return h;
}

std::string HAProxy::URL(int status) const {
  // A status that was not asked for in the options gives an empty string, not an error.
  auto it = status_ports_.find(status);
  if (it == status_ports_.end()) return "";
  return fmt::format("http://127.0.0.1:{}", it->second);
}

std::string HAProxy::PassURL() const {
  if (pass_port_ == 0) return "";
  return fmt::format("http://127.0.0.1:{}", pass_port_);
}

// ---- tinyproxy ----

std::expected<std::unique_ptr<TinyProxy>, Error> TinyProxy::Start(
    const TinyProxyOptions& options) {
  std::unique_ptr<TinyProxy> t(new TinyProxy);
  Launch launch;
  launch.name = "tinyproxy";
  launch.program = "/usr/bin/tinyproxy";
  launch.config = [&](const std::vector<int>& ports) {
    const std::string& d = t->Dir();
    // No ConnectPort line: CONNECT may reach any port, as tests use
    // arbitrary ones. Info level logs every request line.
    std::string c = fmt::format(
        "Port {}\nListen 127.0.0.1\nTimeout 60\nMaxClients 64\nAllow 127.0.0.1\n"
        "LogFile {}\nLogLevel Info\nPidFile {}\n",
        ports[0], Q(d + "/" + std::string(kLog)), Q(d + "/tinyproxy.pid"));
    // A password without a user is ignored, and the proxy then asks for no credentials.
    if (!options.user.empty()) c += fmt::format("BasicAuth {} {}\n", options.user, options.password);
    return c;
  };
  launch.args = [](const std::string& conf) {
    // "-d" keeps tinyproxy in the foreground, under the pid that was spawned.
    return std::vector<std::string>{"-d", "-c", conf};
  };
  if (auto err = t->Peer::Start(launch)) return std::unexpected(err);
  return t;
}

std::string TinyProxy::URL() const { return fmt::format("http://127.0.0.1:{}", Port()); }

std::vector<std::string> TinyProxy::Requests() const {
  // "CONNECT   Dec 14 17:48:47.757 [29737]: Request (file descriptor 5): GET http://..."
  static constexpr std::string_view kMark = "]: Request (file descriptor ";
  std::vector<std::string> out;
  std::istringstream in(ReadFile(kLog));
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find(kMark);
    if (at == std::string::npos) continue;
    // Searching from behind the mark finds the parenthesis that closes the descriptor number; the
    // 3 added below skips "): ".
    size_t colon = line.find("): ", at + kMark.size());
    if (colon == std::string::npos) continue;
    out.push_back(line.substr(colon + 3));
  }
  return out;
}

// The needle must lie within a single request line; text elsewhere in the log does not count,
// unlike with WaitForText.
bool TinyProxy::WaitForRequest(std::string_view needle, std::chrono::milliseconds limit) const {
  return WaitUntil(
      [&] {
        auto lines = Requests();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
          return l.find(needle) != std::string::npos;
        });
      },
      limit);
}

}  // namespace pivra::testing
