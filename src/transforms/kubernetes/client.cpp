/*
 * Fetches one pod's metadata from the Kubernetes API server. GetPodMetadata builds the URL, asks
 * the two ValueSources for token and CA certificate, takes the matching HTTP client from
 * cachedHTTPClient, sends the GET and gives a 200 answer to parsePodMetadataResponse; a step that
 * fails ends the call with an error. NewClient turns host and port into the address once, so a
 * later change of either needs a new Client.
 */
#include "transforms/kubernetes/client.h"

#include <chrono>

#include "x/gofmt.h"

namespace pivra::kubernetes {
namespace {

using namespace std::chrono_literals;

constexpr char kTokenFile[] = "/var/run/secrets/kubernetes.io/serviceaccount/token";
constexpr char kCACertFile[] = "/var/run/secrets/kubernetes.io/serviceaccount/ca.crt";

}  // namespace

std::expected<std::shared_ptr<xhttp::HTTPClient>, Error> cachedHTTPClient::Get(std::string_view caCert) {
  // Held while building too, so callers that bring the same new certificate at once build one
  // client, not several.
  std::lock_guard lk(mu_);
  // The null test matters: before the first build the stored content is empty, and an empty
  // certificate would match it.
  if (httpClient_ && caCert == cachedCACertContent_) return httpClient_;
  std::vector<xhttp::HTTPClientOption> options{xhttp::WithCACertificate(std::string(caCert))};
  options.insert(options.end(), options_.begin(), options_.end());
  auto client = xhttp::NewHTTPClient(hostname_, options);
  if (!client) return std::unexpected(client.error());
  httpClient_ = std::move(*client);
  cachedCACertContent_.assign(caCert);
  return httpClient_;
}

Client::Client(std::shared_ptr<const ValueSource> token, std::shared_ptr<const ValueSource> caCert,
               std::string address, std::string hostname)
    : token_(std::move(token)),
      caCert_(std::move(caCert)),
      address_(std::move(address)),
      http_(std::move(hostname), {xhttp::WithResponseHeaderTimeout(1s), xhttp::WithTLSHandshakeTimeout(1s)}) {}

std::expected<Metadata, Error> Client::GetPodMetadata(const rt::Context& ctx, std::string_view ns,
                                                      std::string_view podName, std::string_view containerName,
                                                      std::string_view containerID) {
  // ns and podName go into the path as they are, so the caller checks them first, as the transform
  // does with IsDNS1123Label and IsDNS1123Subdomain.
  auto url = xhttp::URL::Parse(fmt::format("{}/api/v1/namespaces/{}/pods/{}", address_, ns, podName));
  if (!url) return std::unexpected(Wrap(url.error(), "could not create kubernetes pod metadata request"));

  auto token = token_->Value();
  if (!token) return std::unexpected(Wrap(token.error(), "could not retrieve kubernetes token"));
  // The length 3 is needed: a string_view made from the bare literal would stop at the NUL and
  // leave it out of the search.
  if (token->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return std::unexpected(
        Wrap(Error::New("token contains a line break or NUL byte"), "could not retrieve kubernetes token"));
  }
  auto caCert = caCert_->Value();
  if (!caCert) return std::unexpected(Wrap(caCert.error(), "could not retrieve kubernetes CA certificate"));
  auto http = http_.Get(*caCert);
  if (!http) return std::unexpected(Wrap(http.error(), "could not create HTTP client for kubernetes"));

  xhttp::Request req;
  req.method = "GET";
  req.url = std::move(*url);
  req.headers.emplace_back("Authorization", "Bearer " + *token);
  // One byte more tells an answer of exactly the limit from a longer one.
  req.maxResponseBody = kMaxPodBody + 1;
  // Nothing is read beyond that: a longer answer closes the connection.
  req.maxDrain = 0;
  // http holds its own reference, so a call that replaces the cached client meanwhile does not end
  // this one's.
  auto resp = (*http)->Do(ctx, req);
  if (!resp) return std::unexpected(Wrap(resp.error(), "could not send pod metadata request to kubernetes"));

  // Tested before the size, so a long error page is still reported by its status; substr also
  // takes a body shorter than the limit.
  if (resp->status != 200) {
    std::string_view body = resp->body;
    return std::unexpected(Errorf("http status {}: {}", resp->statusLine, body.substr(0, kMaxQuotedBody)));
  }
  // 4 << 20 is 4194304: a body of that size is parsed, while one of 4194305 may have been cut off
  // and is refused.
  if (resp->body.size() > kMaxPodBody) {
    return std::unexpected(Wrap(Errorf("the answer is larger than {} bytes", kMaxPodBody),
                                "could not parse JSON response from kubernetes"));
  }
  auto md = parsePodMetadataResponse(resp->body, containerName, containerID);
  if (!md) return std::unexpected(Wrap(md.error(), "could not parse JSON response from kubernetes"));
  return md;
}

std::expected<std::shared_ptr<Client>, Error> NewClient(std::shared_ptr<const ValueSource> token,
                                                        std::shared_ptr<const ValueSource> caCert,
                                                        std::shared_ptr<const ValueSource> host,
                                                        std::shared_ptr<const ValueSource> port) {
  auto h = host->Value();
  if (!h) return std::unexpected(Wrap(h.error(), "could not retrieve kubernetes host value"));
  auto p = port->Value();
  if (!p) return std::unexpected(Wrap(p.error(), "could not retrieve kubernetes port value"));
  // An IPv6 host goes in brackets, or its colons would read as the port's.
  std::string address = h->find(':') != std::string::npos ? fmt::format("https://[{}]:{}", *h, *p)
                                                           : fmt::format("https://{}:{}", *h, *p);
  // The brackets belong to the URL only; the HTTP client gets the host as it was read, moved out
  // after its last use above.
  return std::make_shared<Client>(std::move(token), std::move(caCert), std::move(address), std::move(*h));
}

// Only host and port are asked for their values here; token and certificate are first asked in
// GetPodMetadata.
std::expected<std::shared_ptr<Client>, Error> DefaultClient() {
  return NewClient(ValueFromFile(kTokenFile), ValueFromFile(kCACertFile), ValueFromEnv("KUBERNETES_SERVICE_HOST"),
                   ValueFromEnv("KUBERNETES_SERVICE_PORT_HTTPS"));
}

}  // namespace pivra::kubernetes
