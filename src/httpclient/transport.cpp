// The transport on libcurl.
//
// A request borrows a handle from the client's pool: an easy handle with a
// multi handle of its own, driven on the calling thread. The multi handle
// keeps the connections its transfers used, so the next request on that
// handle reuses them; a handle serves one request at a time, so no connection
// cache is ever used by two threads at once (libcurl does not make a shared
// one safe). Concurrent requests take different handles; the pool grows to
// the most requests ever in flight at once and keeps the idle ones. Only DNS
// answers and TLS sessions are shared between the handles, under locks.
// Driving the multi handle ourselves lets a cancelled context wake the wait
// at once (curl_multi_wakeup) and lets the loop wake exactly at the TLS
// handshake and response header deadlines, which libcurl has no options for;
// its progress callback runs only about once a second on a quiet connection.
//
// libcurl's own reading of the proxy variables differs from ours, so every
// request names its proxy explicitly ("" for direct) and an empty NOPROXY
// list keeps NO_PROXY from the environment out of it.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "x/gofmt.h"
#include "x/syserr.h"
#include "httpclient/handshake.h"
#include "httpclient/options.h"
#include "httpclient/status.h"

namespace pivra::xhttp {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// How often the loop looks at the phase of a transfer when no deadline is
// nearer; a phase change it misses only delays the start of a time-out.
constexpr auto kPhaseCheck = std::chrono::milliseconds(200);
// What a streamed body is read and sent in at a time.
constexpr long kUploadStep = 1L << 20;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "Post", as errors name the method of the failed request.
std::string OpName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

Error CheckHeaders(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(c); })) {
      return Errorf("invalid header field name {}", x::Quote(name));
    }
    // A CR, LF or NUL would end the header line and let the value add others.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Errorf("invalid header field value for {}", x::Quote(name));
    }
  }
  return {};
}

long CeilSeconds(rt::Duration d) { return static_cast<long>(std::chrono::ceil<std::chrono::seconds>(d).count()); }

long Millis(rt::Duration d) { return static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(d).count()); }

std::string DefaultPort(const URL& url) {
  if (!url.Port().empty()) return url.Port();
  return url.Scheme() == "https" ? "443" : "80";
}

// Replaces every occurrence of `secret` in `text`.
void Scrub(std::string& text, const std::string& secret) {
  if (secret.empty()) return;
  for (size_t pos = 0; (pos = text.find(secret, pos)) != std::string::npos; pos += 5) {
    text.replace(pos, secret.size(), "xxxxx");
  }
}

// Waiting room for the connection limit per host.
class HostGate {
 public:
  explicit HostGate(int limit) : limit_(limit) {}

  // False when ctx ended before a slot was free.
  bool Acquire(const rt::Context& ctx, const std::string& key) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, ctx.StopToken(), [&] { return in_use_[key] < limit_; })) return false;
    ++in_use_[key];
    return true;
  }

  void Release(const std::string& key) {
    {
      std::lock_guard lock(mu_);
      if (--in_use_[key] <= 0) in_use_.erase(key);
    }
    cv_.notify_all();
  }

 private:
  const int limit_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::unordered_map<std::string, int> in_use_;
};

// What libcurl's callbacks fill in while one request runs.
struct Transfer {
  Response resp;
  size_t maxBody = 0;
  size_t maxDrain = 0;
  size_t dropped = 0;
  bool stoppedReading = false;
  // The final (not 1xx) response's header block has ended.
  bool headersDone = false;
  int lineStatus = 0;
  // Sockets opened for this transfer. libcurl notes the connect time only
  // once TLS is up too, so the loop asks the sockets when TCP is.
  std::vector<int> sockets;
  // The address of the last connection tried, "ip:port".
  std::string lastAddress;
  // A body read while it is sent: its bytes handed to libcurl so far, and
  // why it stopped, when it failed.
  BodySource* source = nullptr;
  uint64_t sourceSent = 0;
  Error sourceErr;

  static size_t OnRead(char* dst, size_t size, size_t nitems, void* p) {
    auto* t = static_cast<Transfer*>(p);
    const uint64_t left = t->source->Size() - t->sourceSent;
    if (left == 0) return 0;
    auto n = t->source->Read(dst, static_cast<size_t>(std::min<uint64_t>(left, size * nitems)));
    if (!n) {
      t->sourceErr = n.error();
      return CURL_READFUNC_ABORT;
    }
    if (*n == 0) {
      t->sourceErr = Error::New(fmt::format("request body ended after {} of {} bytes", t->sourceSent,
                                            t->source->Size()));
      return CURL_READFUNC_ABORT;
    }
    t->sourceSent += *n;
    return *n;
  }

  // libcurl rewinds a body it must send again (on a new connection, when a
  // reused one turned out closed); only a start from the beginning is known.
  static int OnSeek(void* p, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(p);
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    if (Error err = t->source->Rewind()) {
      t->sourceErr = err;
      return CURL_SEEKFUNC_FAIL;
    }
    t->sourceSent = 0;
    return CURL_SEEKFUNC_OK;
  }

  static curl_socket_t OnOpenSocket(void* p, curlsocktype purpose, curl_sockaddr* addr) {
    // Close-on-exec, as every descriptor of the agent: children inherit none.
    const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    if (purpose == CURLSOCKTYPE_IPCXN) {
      auto* t = static_cast<Transfer*>(p);
      t->sockets.push_back(fd);
      t->lastAddress = AddressText(addr->addr);
    }
    return fd;
  }

  static std::string AddressText(const sockaddr& sa) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (sa.sa_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
      inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf);
      return fmt::format("{}:{}", buf, ntohs(in.sin_port));
    }
    if (sa.sa_family == AF_INET6) {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
      inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf);
      return fmt::format("[{}]:{}", buf, ntohs(in6.sin6_port));
    }
    return {};
  }

  bool TCPConnected() const {
    for (int fd : sockets) {
      sockaddr_storage peer;
      socklen_t len = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
    }
    return false;
  }

  static size_t OnHeader(char* data, size_t, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim 1xx answer came before, or this is
      // the first; only the final response's headers are kept.
      t->resp.headers.clear();
      t->headersDone = false;
      const size_t sp = line.find(' ');
      std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
      t->lineStatus = 0;
      for (size_t i = 0; i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i) {
        t->lineStatus = t->lineStatus * 10 + (rest[i] - '0');
      }
      t->resp.statusLine.assign(rest);
      if (rest.size() == 3) {
        // HTTP/2 carries no reason phrase.
        t->resp.statusLine += ' ';
        t->resp.statusLine += StatusText(t->lineStatus);
      }
      return n;
    }
    if (line.empty()) {
      if (t->lineStatus >= 200) t->headersDone = true;
      return n;
    }
    if (t->headersDone) return n;  // trailers
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return n;
  }

  static size_t OnBody(char* data, size_t, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    const size_t keep = std::min(n, t->maxBody - std::min(t->maxBody, t->resp.body.size()));
    t->resp.body.append(data, keep);
    if (keep < n) {
      t->resp.bodyTruncated = true;
      t->dropped += n - keep;
      if (t->dropped > t->maxDrain) {
        t->stoppedReading = true;
        return 0;  // ends the transfer; the response so far is still returned
      }
    }
    return n;
  }
};

struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ShareFree {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// An easy handle and the multi handle that drives it and keeps the
// connections of its transfers. One request at a time uses it.
struct Handle {
  std::unique_ptr<CURLM, MultiFree> multi;
  std::unique_ptr<CURL, EasyFree> easy;
};

// The idle handles of one client. A request takes the one returned last,
// whose connections are the most likely to be still open; with none idle it
// gets a new one. A returned handle beyond `maxIdle` is closed with its
// connections.
class HandlePool {
 public:
  // maxIdle 0: no limit.
  HandlePool(size_t maxIdle, long connsPerHandle) : maxIdle_(maxIdle), connsPerHandle_(connsPerHandle) {}

  // Null when libcurl could not allocate a handle.
  std::unique_ptr<Handle> Get() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<Handle> h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    h->multi.reset(curl_multi_init());
    h->easy.reset(curl_easy_init());
    if (!h->multi || !h->easy) return nullptr;
    curl_multi_setopt(h->multi.get(), CURLMOPT_MAXCONNECTS, connsPerHandle_);
    return h;
  }

  // `h` must not be in its multi handle any more. Its options are cleared, so
  // nothing of the last request (buffers, callbacks' data) stays referenced.
  void Put(std::unique_ptr<Handle> h) {
    curl_easy_reset(h->easy.get());
    {
      std::lock_guard lock(mu_);
      if (maxIdle_ == 0 || idle_.size() < maxIdle_) {
        idle_.push_back(std::move(h));
        return;
      }
    }
    // Beyond the limit: closed here, with its connections, outside the lock.
  }

 private:
  const size_t maxIdle_;
  const long connsPerHandle_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;
};

long SSLVersion(const TLSSettings& tls) {
  long v = tls.minVersion == TLSVersion::TLS13 ? CURL_SSLVERSION_TLSv1_3 : CURL_SSLVERSION_TLSv1_2;
  v |= tls.maxVersion == TLSVersion::Unset   ? CURL_SSLVERSION_MAX_DEFAULT
       : tls.maxVersion == TLSVersion::TLS12 ? CURL_SSLVERSION_MAX_TLSv1_2
                                             : CURL_SSLVERSION_MAX_TLSv1_3;
  return v;
}

class CurlTransport : public HTTPClient {
 public:
  CurlTransport(ClientSettings settings, TLSSettings tls)
      : settings_(std::move(settings)),
        tls_(std::move(tls)),
        share_(curl_share_init()),
        gate_(settings_.maxConnsPerHost),
        pool_(IdleHandles(settings_), ConnsPerHandle(settings_)) {
    GlobalInit();
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) system_ca_file_ = f;
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) system_ca_dir_ = d;
    if (!tls_.curves.empty()) {
      for (const std::string& c : tls_.curves) curves_ += (curves_.empty() ? "" : ":") + c;
    }
    CURLSH* sh = share_.get();
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &CurlTransport::Lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &CurlTransport::Unlock);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
    // Never CURL_LOCK_DATA_CONNECT: each handle keeps its own connections.
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // Any host, any port: to the one address.
    if (!settings_.connectTo.empty()) {
      connect_to_.reset(curl_slist_append(nullptr, ("::" + settings_.connectTo).c_str()));
    }
  }

  std::expected<Response, Error> Do(const rt::Context& ctx, const Request& req) override;

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<CurlTransport*>(p)->locks_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* p) {
    static_cast<CurlTransport*>(p)->locks_[static_cast<size_t>(data) % kLocks].unlock();
  }

  Error Configure(CURL* e, const Request& req, const std::optional<URL>& proxy, Transfer& t, curl_slist** headers,
                  char* errbuf, std::shared_ptr<detail::HandshakeWatch>* watch) const;
  // The error of a transfer that libcurl ended with `code`.
  static Error TransferError(CURL* e, CURLcode code, std::string text, const Transfer& t, bool proxied,
                             const detail::HandshakeWatch* watch);
  void ConfigureTLS(CURL* e) const;

  // Why the loop gave up on a transfer, when it did.
  enum class Outcome { Finished, Canceled, Failed };
  Outcome Run(CURLM* multi, CURL* easy, const Request& req, bool usesTLS, const Transfer& t,
              const std::atomic<bool>& canceled, Error* why) const;

  // A handle keeps this many idle connections: it serves one request at a
  // time, mostly to one host.
  static long ConnsPerHandle(const ClientSettings& s) { return std::max(1, s.maxIdleConnsPerHost); }
  // Idle handles kept, so that all of them hold at most maxIdleConns idle
  // connections together (0: no limit).
  static size_t IdleHandles(const ClientSettings& s) {
    if (s.maxIdleConns <= 0) return 0;
    return static_cast<size_t>(std::max(1L, s.maxIdleConns / ConnsPerHandle(s)));
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;

  const ClientSettings settings_;
  const TLSSettings tls_;
  std::string system_ca_file_;
  std::string system_ca_dir_;
  std::string curves_;
  std::unique_ptr<curl_slist, SlistFree> connect_to_;
  // Destroyed in reverse order: the pool's handles before the share they
  // use, the share before the locks its clean-up may take.
  std::array<std::mutex, kLocks> locks_;
  std::unique_ptr<CURLSH, ShareFree> share_;
  HostGate gate_;
  HandlePool pool_;
};

void CurlTransport::ConfigureTLS(CURL* e) const {
  const long verify = tls_.insecureSkipVerify ? 0L : 1L;
  const long host = tls_.insecureSkipVerify ? 0L : 2L;
  // An https proxy is reached with the same TLS settings as the endpoint.
  curl_easy_setopt(e, CURLOPT_SSLVERSION, SSLVersion(tls_));
  curl_easy_setopt(e, CURLOPT_PROXY_SSLVERSION, SSLVersion(tls_));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, verify);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, host);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, host);
  if (tls_.rootCAs) {
    // The pool replaces the system's roots: no file and no directory besides.
    curl_blob blob{const_cast<char*>(tls_.rootCAs->PEM().data()), tls_.rootCAs->PEM().size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  } else {
    if (!system_ca_file_.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, system_ca_file_.c_str());
      curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, system_ca_file_.c_str());
    }
    if (!system_ca_dir_.empty()) {
      curl_easy_setopt(e, CURLOPT_CAPATH, system_ca_dir_.c_str());
      curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, system_ca_dir_.c_str());
    }
  }
  if (!curves_.empty()) curl_easy_setopt(e, CURLOPT_SSL_EC_CURVES, curves_.c_str());
}

CURLcode OnSSLContext(CURL*, void* sslctx, void* watch) {
  detail::HandshakeWatch::OnSSLContext(sslctx, watch);
  return CURLE_OK;
}

Error CurlTransport::Configure(CURL* e, const Request& req, const std::optional<URL>& proxy, Transfer& t,
                               curl_slist** headers, char* errbuf,
                               std::shared_ptr<detail::HandshakeWatch>* watch) const {
  const ClientSettings& s = settings_;
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_URL, req.url.String().c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, share_.get());
  curl_easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->String().c_str() : "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (s.timeout > rt::Duration::zero()) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, Millis(s.timeout));
  // libcurl's connect phase takes in the TLS handshake, which the loop
  // limits on its own.
  if (s.dialTimeout > rt::Duration::zero()) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, Millis(s.dialTimeout + s.tlsHandshakeTimeout));
  }
  if (s.keepAlive > rt::Duration::zero()) {
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, CeilSeconds(s.keepAlive));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, CeilSeconds(s.keepAlive));
  }
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                   s.idleConnTimeout > rt::Duration::zero() ? CeilSeconds(s.idleConnTimeout) : 1L << 30);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, s.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, Millis(s.expectContinueTimeout));
  ConfigureTLS(e);
  if (connect_to_) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to_.get());
  // The hook would see an https proxy's handshake as well as the endpoint's.
  if (tls_.inspect && req.url.Scheme() == "https" && !(proxy && proxy->Scheme() == "https")) {
    *watch = std::make_shared<detail::HandshakeWatch>(tls_.inspect, req.url.Hostname(), !tls_.insecureSkipVerify);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &OnSSLContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, watch);
  }

  if (Error err = CheckHeaders(req.headers)) return err;
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
  };
  for (const auto& [name, value] : req.headers) add(value.empty() ? name + ";" : name + ": " + value);
  // libcurl adds these on its own; the caller's request says exactly what
  // is sent. No Expect unless the caller asks for one: the body follows the
  // headers without waiting.
  for (const char* own : {"Expect", "Accept", "Content-Type"}) {
    if (!FindHeader(req.headers, own)) add(std::string(own) + ":");
  }
  *headers = list;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  const std::string& m = req.method;
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.bodySource != nullptr) {
    t.source = req.bodySource;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.bodySource->Size()));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::OnRead);
    // A streamed body is tens of MiB: in libcurl's default 64 KiB steps it
    // costs a read and a send for each, and on loopback the sends were most
    // of a sink worker's system time.
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadStep);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::OnSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (!req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.empty() ? "" : req.body.data());
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  t.maxBody = req.maxResponseBody;
  t.maxDrain = req.maxDrain;
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  return {};
}

CurlTransport::Outcome CurlTransport::Run(CURLM* multi, CURL* easy, const Request& req, bool usesTLS, const Transfer& t,
                                          const std::atomic<bool>& canceled, Error* why) const {
  std::optional<SteadyTime> connected_at;
  std::optional<SteadyTime> written;
  for (;;) {
    if (canceled.load()) return Outcome::Canceled;
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      *why = Error::New(curl_multi_strerror(mc));
      return Outcome::Failed;
    }
    if (running == 0) return Outcome::Finished;

    const SteadyTime now = std::chrono::steady_clock::now();
    SteadyTime wake = now + kPhaseCheck;
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    // Connected but not yet sending: the TLS handshake is under way (behind
    // a proxy, the tunnel's set-up counts too).
    if (usesTLS && settings_.tlsHandshakeTimeout > rt::Duration::zero() && pretransfer == 0 && !connected_at &&
        t.TCPConnected()) {
      connected_at = now;
    }
    if (connected_at && pretransfer == 0) {
      const SteadyTime due = *connected_at + settings_.tlsHandshakeTimeout;
      if (now >= due) {
        *why = Error::New("TLS handshake timeout");
        return Outcome::Failed;
      }
      wake = std::min(wake, due);
    }
    if (settings_.responseHeaderTimeout > rt::Duration::zero() && pretransfer > 0 && !t.headersDone) {
      curl_off_t uploaded = 0;
      curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
      const uint64_t size = req.bodySource != nullptr ? req.bodySource->Size() : req.body.size();
      if (uploaded >= static_cast<curl_off_t>(size)) {
        if (!written) written = now;
        const SteadyTime due = *written + settings_.responseHeaderTimeout;
        if (now >= due) {
          *why = Error::New("timeout awaiting response headers");
          return Outcome::Failed;
        }
        wake = std::min(wake, due);
      }
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<int64_t>(ms, 1)), nullptr);
  }
}

std::expected<Response, Error> CurlTransport::Do(const rt::Context& ctx, const Request& req) {
  std::optional<URL> proxy;
  auto fail = [&](const Error& cause) -> std::expected<Response, Error> {
    std::string text = fmt::format("{} {}: {}", OpName(req.method), x::Quote(req.url.Redacted()), cause.Message());
    Scrub(text, req.url.Password());
    if (proxy) Scrub(text, proxy->Password());
    return std::unexpected(WrapWithMessage(cause, std::move(text)));
  };
  // Before the request's first byte left.
  if (Error err = ctx.Err()) return fail(WrapNotSent(err));
  if (settings_.proxy) {
    auto p = settings_.proxy(req.url);
    if (!p) return fail(p.error());
    proxy = std::move(*p);
  }

  std::string gate_key;
  if (settings_.maxConnsPerHost > 0) {
    gate_key = fmt::format("{}://{}:{}", req.url.Scheme(), req.url.Hostname(), DefaultPort(req.url));
    if (!gate_.Acquire(ctx, gate_key)) return fail(WrapNotSent(ctx.Err()));
  }
  struct GateRelease {
    HostGate* gate;
    const std::string& key;
    ~GateRelease() {
      if (!key.empty()) gate->Release(key);
    }
  } release{&gate_, gate_key};

  std::unique_ptr<Handle> handle = pool_.Get();
  if (!handle) return fail(Error::New("could not allocate a transfer"));
  CURL* easy = handle->easy.get();
  CURLM* m = handle->multi.get();
  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* raw_headers = nullptr;
  std::shared_ptr<detail::HandshakeWatch> watch;
  Error cfg = Configure(easy, req, proxy, t, &raw_headers, errbuf, &watch);
  std::unique_ptr<curl_slist, SlistFree> headers(raw_headers);
  if (cfg) {
    pool_.Put(std::move(handle));
    return fail(cfg);
  }
  curl_multi_add_handle(m, easy);

  std::atomic<bool> canceled{false};
  rt::AfterDoneHandle on_cancel = rt::AfterDone(ctx, [&canceled, m] {
    canceled.store(true);
    curl_multi_wakeup(m);
  });
  const bool usesTLS = req.url.Scheme() == "https" || (proxy && proxy->Scheme() == "https");
  Error why;
  const Outcome outcome = Run(m, easy, req, usesTLS, t, canceled, &why);
  // Waits for a wake-up under way: the handle may serve another request next.
  on_cancel.Stop();

  CURLcode code = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) code = msg->data.result;
  }
  // Removing an unfinished transfer closes its connection.
  curl_multi_remove_handle(m, easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t uploaded = 0;
  curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  // The bytes of request heads written so far in this transfer: none when
  // it ended before its connection, tunnel or handshake was made.
  long requestBytes = 0;
  curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &requestBytes);
  auto failed = [&](const Error& cause) { return fail(requestBytes == 0 ? WrapNotSent(cause) : cause); };
  Error transferErr;
  if (code != CURLE_OK) {
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    transferErr = TransferError(easy, code, std::move(text), t, proxy.has_value(), watch.get());
  }
  pool_.Put(std::move(handle));

  if (outcome == Outcome::Canceled) return failed(ctx.Err());
  if (outcome == Outcome::Failed) return failed(why);
  if (t.sourceErr) return fail(Wrap(t.sourceErr, "reading the request body"));
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.stoppedReading)) return failed(transferErr);
  t.resp.status = static_cast<int>(status);
  t.resp.requestBodySent = static_cast<uint64_t>(uploaded);
  return std::move(t.resp);
}

Error CurlTransport::TransferError(CURL* e, CURLcode code, std::string text, const Transfer& t, bool proxied,
                                   const detail::HandshakeWatch* watch) {
  TransportError::Details d;
  d.curlCode = static_cast<int>(code);
  long osErrno = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErrno);
  long connectCode = 0;
  curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  const std::string cause = osErrno != 0 ? "connect: " + ErrnoText(static_cast<int>(osErrno)) : text;
  const bool tunnelRefused = connectCode != 0 && (connectCode < 200 || connectCode > 299);
  if (proxied && (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_PROXY || tunnelRefused)) {
    d.failure = TransportFailure::kProxyConnect;
    d.cause = tunnelRefused ? text : cause;
  } else if (code == CURLE_COULDNT_CONNECT) {
    d.failure = TransportFailure::kConnect;
    d.remoteAddress = t.lastAddress;
    d.cause = cause;
  } else if (code == CURLE_PEER_FAILED_VERIFICATION) {
    d.failure = TransportFailure::kCertificate;
    std::optional<TLSHandshake> seen = watch != nullptr ? watch->Failure() : std::nullopt;
    if (seen) {
      d.verifyCode = seen->verifyCode;
      d.verifyText = seen->verifyText;
      d.presentedChain = seen->presentedChain;
      d.failedCertificate = seen->failedCertificate;
    } else {
      long result = X509_V_OK;
      curl_easy_getinfo(e, CURLINFO_SSL_VERIFYRESULT, &result);
      // A chain that verified but still failed is libcurl's own check of
      // the host name, which it records as "unspecified".
      const bool hostCheck = result == X509_V_OK || result == X509_V_ERR_UNSPECIFIED;
      d.verifyCode = hostCheck ? X509_V_ERR_HOSTNAME_MISMATCH : static_cast<int>(result);
      d.verifyText = X509_verify_cert_error_string(d.verifyCode);
    }
  } else if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR) {
    d.failure = TransportFailure::kNetwork;
  }
  return Error(std::make_shared<TransportError>(std::move(text), std::move(d)));
}

}  // namespace

std::unique_ptr<HTTPClient> NewTransport(ClientSettings settings, TLSSettings tls) {
  return std::make_unique<CurlTransport>(std::move(settings), std::move(tls));
}

}  // namespace pivra::xhttp
