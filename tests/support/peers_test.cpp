/*
 * Runs each real server on loopback and checks from both ends what it does: what a libcurl client
 * gets back, and what an in-process origin behind the server received. Most tests start the origin
 * first, start the peer with the origin's address or send requests through it, then compare the
 * reply with the requests the origin recorded on its own thread. The recorded requests are shared
 * under a mutex, and one is stored before its answer goes out, so a client holding an answer can
 * rely on the count. The certificate tests work without a server, checking the test CA's files and
 * chain directly with OpenSSL. Tests that need a program which is not installed are skipped.
 */
#include "support/peers.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_ca.h"
#include "support/peer_skip.h"

namespace pivra::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A file that cannot be opened reads as "", so a missing file shows up as a text mismatch in the
// caller's comparison.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A plain HTTP/1.1 origin, one connection at a time, that records every
// request (head and body) it receives and answers 200 "origin".
class Origin {
 public:
  // The port in the zeroed address is 0, so the kernel picks a free one and getsockname() reads it
  // back. If a step fails, the test is marked failed, no thread starts and port_ stays 0.
  Origin() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "origin: " << strerror(errno);
      return;
    }
    port_ = ntohs(sa.sin_port);
    // Started last, because Serve() uses fd_ as soon as it runs.
    thread_ = std::thread([this] { Serve(); });
  }
  ~Origin() {
    // Wakes the blocked accept().
    ::shutdown(fd_, SHUT_RDWR);
    // The descriptor is closed only after the join; closed earlier, its number could be reused
    // while Serve() still calls accept4() on it. A connection being read is not woken by the
    // shutdown, so the join may have to wait for its receive timeout.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The first `n` requests, or fewer once the limit passed.
  std::vector<std::string> WaitForRequests(size_t n) {
    // The predicate is checked before sleeping, so requests that came earlier count at once. The
    // copy holds everything recorded by then, which may be more than `n`; tests that assert an
    // exact size rely on this to notice extra requests.
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(20), [&] { return requests_.size() >= n; });
    return requests_;
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return requests_.size();
  }

 private:
  void Serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR) continue;
        // Any error but EINTR ends the thread, which is how the destructor's shutdown() stops the
        // loop.
        return;
      }
      // Connections are served one by one on this thread, so a client that goes silent would
      // otherwise block the later ones and the destructor for good.
      timeval tv{20, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string req;
      // A request cut short by a close, an error or the timeout is neither recorded nor answered;
      // its connection is just closed.
      if (ReadRequest(c, req)) {
        {
          // Recorded before the answer is sent: once Fetch() has returned the origin's reply,
          // Count() already includes that request.
          std::lock_guard lk(mu_);
          requests_.push_back(req);
        }
        cv_.notify_all();
        static constexpr std::string_view kAnswer =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n"
            "Connection: close\r\n\r\norigin";
        (void)!::send(c, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }
  // Head up to the blank line, then Content-Length bytes of body.
  static bool ReadRequest(int c, std::string& req) {
    char buf[8192];
    // While head_end is npos the head is still incomplete. `want` stays 0 without a
    // Content-Length, so such a request is complete at its blank line.
    size_t head_end = std::string::npos, want = 0;
    for (;;) {
      if (head_end == std::string::npos) {
        head_end = req.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          // Moves past the four bytes of the blank line, so head_end is the offset of the first
          // body byte.
          head_end += 4;
          std::istringstream lines(req.substr(0, head_end));
          for (std::string l; std::getline(lines, l);) {
            // 15 is the length of "content-length:", compared without regard to case. stoul skips
            // the space before the number and stops at the "\r" that getline leaves on the line.
            if (strncasecmp(l.c_str(), "content-length:", 15) == 0) want = std::stoul(l.substr(15));
          }
        }
      }
      // With a head of 120 bytes and Content-Length 1000, this holds once 1120 bytes have arrived,
      // however recv() split them.
      if (head_end != std::string::npos && req.size() >= head_end + want) return true;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      req.append(buf, static_cast<size_t>(n));
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Guards requests_, which the serving thread appends to while the test thread reads it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> requests_;
};

// The tests fill this with designated initializers, which must follow the order of declaration, so
// moving a field can break their calls.
struct Request {
  std::string method = "GET";
  std::string body;
  std::string ca_file;
  std::string resolve;  // "host:port:address"
  std::string proxy;    // "" = direct, whatever the environment says
  std::string proxy_credentials;
  bool tunnel = false;
};

struct Reply {
  CURLcode code = CURLE_OK;
  std::string error;
  long status = 0;
  long http_version = 0;
  std::string body;
};

// libcurl takes any return value other than the number of bytes it passed as a write error and
// aborts the transfer.
size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Makes one request on a handle of its own, so no connection or setting carries over between
// calls. Transport failures land in `code` and `error`; an HTTP error such as 413 is still
// CURLE_OK, with the number in `status`. Any method but "POST" is sent as a GET.
Reply Fetch(const std::string& url, const Request& r = {}) {
  Reply reply;
  CURL* h = curl_easy_init();
  char err[CURL_ERROR_SIZE] = "";
  // A header name with no value removes the header, so libcurl does not announce a large body with
  // "Expect: 100-continue" and wait for the go-ahead.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  curl_slist* resolve = r.resolve.empty() ? nullptr : curl_slist_append(nullptr, r.resolve.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, r.proxy.c_str());
  // Offers HTTP/2 through ALPN on https URLs only and speaks HTTP/1.1 on plain ones, so the
  // reported version shows what the server agreed to.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  if (r.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    // libcurl keeps this pointer without copying, so r.body must live until the transfer ends. The
    // explicit size keeps it from using strlen.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
  }
  if (!r.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, r.ca_file.c_str());
  if (resolve != nullptr) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
  if (!r.proxy_credentials.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXYUSERPWD, r.proxy_credentials.c_str());
  }
  if (r.tunnel) curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
  reply.code = curl_easy_perform(h);
  reply.error = err;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &reply.http_version);
  // The lists are not copied by the handle, so they are freed only after the transfer.
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  curl_easy_cleanup(h);
  return reply;
}

// The kernel completes the connection from the listen backlog, so true means that some process
// holds a listening socket, not that it has accepted.
bool PortAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// ---- TestCA ----

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;

// Returns null when the text holds no readable certificate; callers check before use.
CertPtr ParseCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  CertPtr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

// Verifies `leaf` against `root` alone, strictly, for a host name or an IP.
int Verify(X509* leaf, X509* root, const std::string& host, const std::string& ip) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // No intermediate certificates are passed, so the leaf must be issued by `root` directly to
  // verify.
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_X509_STRICT);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // An empty host or ip leaves that check off, so each case tests one kind of name.
  if (!host.empty()) X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  if (!ip.empty()) X509_VERIFY_PARAM_set1_ip_asc(param, ip.c_str());
  // The error belongs to the context and must be read before it is freed.
  int result = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return result;
}

TEST(TestCA, ServerCertificateChainsToItsOwnCAForLocalNamesOnly) {
  auto ca = TestCA::Create();
  auto other = TestCA::Create();
  ASSERT_TRUE(ca) << ca.error().Message();
  ASSERT_TRUE(other) << other.error().Message();

  // The files hold exactly the texts, the key readable by its owner only.
  EXPECT_EQ(Slurp((*ca)->CACertPath()), (*ca)->CACertPEM());
  EXPECT_EQ(Slurp((*ca)->ServerCertPath()), (*ca)->ServerCertPEM());
  EXPECT_EQ(Slurp((*ca)->ServerKeyPath()), (*ca)->ServerKeyPEM());
  struct stat st {};
  ASSERT_EQ(::stat((*ca)->ServerKeyPath().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  CertPtr root = ParseCert((*ca)->CACertPEM());
  CertPtr leaf = ParseCert((*ca)->ServerCertPEM());
  CertPtr foreign = ParseCert((*other)->CACertPEM());
  ASSERT_TRUE(root && leaf && foreign);

  BIO* bio = BIO_new_mem_buf((*ca)->ServerKeyPEM().data(), -1);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(X509_check_private_key(leaf.get(), key), 1) << "key does not match certificate";
  EVP_PKEY_free(key);

  struct Case {
    X509* root;
    std::string host, ip;
    int want;
  } cases[] = {
      {root.get(), "localhost", "", X509_V_OK},
      {root.get(), "", "127.0.0.1", X509_V_OK},
      {root.get(), "", "::1", X509_V_OK},
      {root.get(), "example.com", "", X509_V_ERR_HOSTNAME_MISMATCH},
      {root.get(), "", "127.0.0.2", X509_V_ERR_IP_ADDRESS_MISMATCH},
      {foreign.get(), "localhost", "", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Verify(leaf.get(), c.root, c.host, c.ip), c.want)
        << "host=" << c.host << " ip=" << c.ip << ": "
        << X509_verify_cert_error_string(Verify(leaf.get(), c.root, c.host, c.ip));
  }

  // Copied out, since the path is needed after the CA is gone.
  std::string dir = (*ca)->Dir();
  ca->reset();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// ---- nginx ----

TEST(Nginx, PassesToTheUpstreamAndAnswers413And405Itself) {
  Origin origin;
  NginxOptions opts;
  opts.upstream = origin.Address();
  // 1k is 1024 bytes: the 1000-byte body below passes, and the 1025-byte one is a single byte too
  // large.
  opts.client_max_body_size = "1k";
  START_PEER_OR_SKIP(nginx, Nginx::Start(opts));
  std::string url = (*nginx)->URL();
  EXPECT_THAT(url, HasSubstr("http://127.0.0.1:"));

  Reply ok = Fetch(url + "/ingest?x=1", {.method = "POST", .body = std::string(1000, 'a')});
  ASSERT_EQ(ok.code, CURLE_OK) << ok.error;
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "origin");
  auto seen = origin.WaitForRequests(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_THAT(seen[0], HasSubstr("POST /ingest?x=1 HTTP/1.1\r\n"));
  EXPECT_THAT(seen[0], HasSubstr("\r\n\r\n" + std::string(1000, 'a')));

  Reply big = Fetch(url + "/ingest", {.method = "POST", .body = std::string(1025, 'b')});
  ASSERT_EQ(big.code, CURLE_OK) << big.error;
  EXPECT_EQ(big.status, 413);
  EXPECT_THAT(big.body, HasSubstr("nginx"));

  Reply post = Fetch(url + std::string(Nginx::kStaticPrefix) + "any/path",
                     {.method = "POST", .body = "x"});
  ASSERT_EQ(post.code, CURLE_OK) << post.error;
  EXPECT_EQ(post.status, 405);
  EXPECT_THAT(post.body, HasSubstr("405 Not Allowed"));
  Reply get = Fetch(url + std::string(Nginx::kStaticPrefix) + "any/path");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "static\n");

  // The 413 was nginx's own: the body never reached the upstream.
  EXPECT_TRUE((*nginx)->WaitForText(Nginx::kAccessLog, "\"POST /ingest HTTP/1.1\" 413"));
  // Still the one request from the first POST; the 413 and both static answers added none.
  EXPECT_EQ(origin.Count(), 1u);
}

// Runs the same checks with HTTP/2 off and on. Each round sends one POST through to the shared
// origin; the static request is answered by nginx itself, and the foreign CA fails the handshake
// before any request is sent.
TEST(Nginx, ServesTLSThatOnlyTheTestCAVerifies) {
  auto ca = TestCA::Create();
  auto other = TestCA::Create();
  ASSERT_TRUE(ca && other);
  Origin origin;
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "http2" : "http/1.1");
    NginxOptions opts;
    opts.upstream = origin.Address();
    opts.tls = ca->get();
    opts.http2 = http2;
    START_PEER_OR_SKIP(nginx, Nginx::Start(opts));
    std::string url = (*nginx)->URL();
    ASSERT_THAT(url, HasSubstr("https://127.0.0.1:"));

    Reply by_ip = Fetch(url + "/ingest", {.method = "POST", .body = "hello", .ca_file = (*ca)->CACertPath()});
    ASSERT_EQ(by_ip.code, CURLE_OK) << by_ip.error;
    EXPECT_EQ(by_ip.status, 200);
    EXPECT_EQ(by_ip.body, "origin");
    EXPECT_EQ(by_ip.http_version, http2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);

    int port = (*nginx)->Port();
    Reply by_name = Fetch(fmt::format("https://localhost:{}/static/", port),
                          {.ca_file = (*ca)->CACertPath(),
                           .resolve = fmt::format("localhost:{}:127.0.0.1", port)});
    ASSERT_EQ(by_name.code, CURLE_OK) << by_name.error;
    EXPECT_EQ(by_name.status, 200);

    Reply foreign = Fetch(url + "/static/", {.ca_file = (*other)->CACertPath()});
    EXPECT_EQ(foreign.code, CURLE_PEER_FAILED_VERIFICATION) << foreign.error;
  }
  // One POST from each of the two rounds.
  auto seen = origin.WaitForRequests(2);
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) EXPECT_THAT(r, HasSubstr("\r\n\r\nhello"));
}

// The port is shown to accept before the reset, so the refusal afterwards is due to the stop. Port
// and directory are copied first because the object is gone by then.
TEST(Nginx, StopsWithItsWorkersAndRemovesItsDirectory) {
  START_PEER_OR_SKIP(nginx, Nginx::Start({}));
  int port = (*nginx)->Port();
  std::string dir = (*nginx)->Dir();
  ASSERT_TRUE(PortAccepts(port));
  // Without an upstream there is no "/" location.
  EXPECT_EQ(Fetch((*nginx)->URL() + "/ingest").status, 404);
  nginx->reset();
  // The workers hold the listening socket too: refused means all are gone.
  EXPECT_FALSE(PortAccepts(port));
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(Nginx, ReportsAConfigurationItRefuses) {
  NginxOptions opts;
  opts.client_max_body_size = "lots";
  auto nginx = Nginx::Start(opts);
  // Start() is expected to fail here, so a missing program has to be told apart from a refused
  // configuration before the assertion.
  if (!nginx && nginx.error().Is(ErrPeerMissing())) GTEST_SKIP() << nginx.error().Message();
  ASSERT_FALSE(nginx);
  EXPECT_THAT(nginx.error().Message(), HasSubstr("nginx exited during start-up (exit status 1)"));
  EXPECT_THAT(nginx.error().Message(), HasSubstr("client_max_body_size"));
}

// ---- haproxy ----

TEST(HAProxy, AnswersEachConfiguredStatusAndPassesToTheUpstream) {
  Origin origin;
  HAProxyOptions opts;
  opts.statuses = {408, 413, 415, 429, 503};
  opts.upstream = origin.Address();
  START_PEER_OR_SKIP(haproxy, HAProxy::Start(opts));

  // Bodies larger than haproxy's buffer, as a sink's would be.
  std::string body(256 * 1024, 'z');
  // The empty text for 415 matches any body, so that row checks the status alone.
  struct Case {
    int status;
    std::string body_part;
  } cases[] = {
      {408, "Request Time-out"},
      {413, "Payload Too Large"},
      {415, ""},
      {429, "Too Many Requests"},
      {503, "No server is available"},
  };
  for (const auto& c : cases) {
    std::string url = (*haproxy)->URL(c.status);
    ASSERT_FALSE(url.empty()) << c.status;
    Reply r = Fetch(url + "/ingest", {.method = "POST", .body = body});
    ASSERT_EQ(r.code, CURLE_OK) << c.status << ": " << r.error;
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.body, HasSubstr(c.body_part)) << c.status;
  }
  // 404 is not among the configured statuses, so it has no frontend.
  EXPECT_EQ((*haproxy)->URL(404), "");
  // Checked before the pass-through request, to show that the status frontends answered by
  // themselves.
  EXPECT_EQ(origin.Count(), 0u);

  Reply pass = Fetch((*haproxy)->PassURL() + "/ingest", {.method = "POST", .body = body});
  ASSERT_EQ(pass.code, CURLE_OK) << pass.error;
  EXPECT_EQ(pass.status, 200);
  EXPECT_EQ(pass.body, "origin");
  auto seen = origin.WaitForRequests(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_THAT(seen[0], HasSubstr("POST /ingest HTTP/1.1\r\n"));
  EXPECT_THAT(seen[0], HasSubstr("\r\n\r\n" + body));
}

// ---- tinyproxy ----

TEST(TinyProxy, ForwardsAndTunnelsToTheOriginAndLogsEachRequest) {
  Origin origin;
  START_PEER_OR_SKIP(proxy, TinyProxy::Start({}));
  std::string target = fmt::format("http://{}/through", origin.Address());

  Reply forwarded = Fetch(target, {.proxy = (*proxy)->URL()});
  ASSERT_EQ(forwarded.code, CURLE_OK) << forwarded.error;
  EXPECT_EQ(forwarded.body, "origin");
  // The proxy sees only the CONNECT line with host and port; the GET for /tunneled travels inside
  // the tunnel.
  Reply tunneled = Fetch(fmt::format("http://{}/tunneled", origin.Address()),
                         {.proxy = (*proxy)->URL(), .tunnel = true});
  ASSERT_EQ(tunneled.code, CURLE_OK) << tunneled.error;
  EXPECT_EQ(tunneled.body, "origin");
  // The control: it reaches the origin without the proxy and so must be missing from the proxy's
  // log.
  Reply direct = Fetch(fmt::format("http://{}/direct", origin.Address()));
  ASSERT_EQ(direct.code, CURLE_OK) << direct.error;

  auto seen = origin.WaitForRequests(3);
  ASSERT_EQ(seen.size(), 3u);
  // Each Fetch() finishes before the next starts, so the first record is the forwarded request.
  EXPECT_THAT(seen[0], HasSubstr("tinyproxy"));  // its Via header

  EXPECT_TRUE((*proxy)->WaitForRequest("GET " + target + " HTTP/1.1"));
  EXPECT_TRUE((*proxy)->WaitForRequest("CONNECT " + origin.Address() + " HTTP/1.1"));
  for (const auto& line : (*proxy)->Requests()) EXPECT_THAT(line, Not(HasSubstr("/direct")));
  // Both lines were waited for above, so the count is not taken too early; it shows that the
  // tunneled GET was not logged separately.
  EXPECT_EQ((*proxy)->Requests().size(), 2u);
}

// Tries no, wrong and right credentials in turn; with empty ones Fetch() leaves the option unset
// and sends none.
TEST(TinyProxy, DemandsTheConfiguredCredentials) {
  Origin origin;
  START_PEER_OR_SKIP(proxy, TinyProxy::Start({.user = "agent", .password = "s3cret"}));
  std::string target = fmt::format("http://{}/", origin.Address());
  struct Case {
    std::string credentials;
    long status;
  } cases[] = {
      {"", 407},
      {"agent:wrong", 401},  // tinyproxy's own answer to bad credentials
      {"agent:s3cret", 200},
  };
  for (const auto& c : cases) {
    Reply r = Fetch(target, {.proxy = (*proxy)->URL(), .proxy_credentials = c.credentials});
    ASSERT_EQ(r.code, CURLE_OK) << c.credentials << ": " << r.error;
    EXPECT_EQ(r.status, c.status) << c.credentials;
  }
  // The full list is returned, so a size of 1 also shows that neither refused request reached the
  // origin.
  EXPECT_EQ(origin.WaitForRequests(1).size(), 1u);
}

}  // namespace
}  // namespace pivra::testing
