// The client of the cluster's API server: one GET of a pod object per call,
// with the service account's bearer token and CA certificate.
//
// Token and CA certificate are read anew for every request (the kubelet
// rotates them). The HTTP client is built by the project's factory and kept
// as long as the CA certificate's content stays the same byte for byte; a
// new content builds a new client that trusts only that certificate.
//
// Outside input is bounded: a token with CR, LF or NUL is refused (it would
// end the header it goes into), a 200 answer over kMaxPodBody bytes fails,
// and the text of another status is quoted up to kMaxQuotedBody bytes.
//
// Thread-safety: GetPodMetadata may be called from any number of threads at
// once; the cached HTTP client is swapped under a mutex, and a client once
// handed out stays usable by whoever holds it.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "httpclient/client.h"
#include "httpclient/options.h"
#include "rt/context.h"
#include "transforms/kubernetes/metadata.h"
#include "transforms/kubernetes/values.h"
#include "x/error.h"

namespace pivra::kubernetes {

inline constexpr size_t kMaxPodBody = 4 << 20;
inline constexpr size_t kMaxQuotedBody = 1024;

// What the transform needs of a client.
class transformClient {
 public:
  virtual ~transformClient() = default;
  virtual std::expected<Metadata, Error> GetPodMetadata(const rt::Context& ctx, std::string_view ns,
                                                        std::string_view podName, std::string_view containerName,
                                                        std::string_view containerID) = 0;
};

// The HTTP client for the latest CA certificate content.
class cachedHTTPClient {
 public:
  cachedHTTPClient(std::string hostname, std::vector<xhttp::HTTPClientOption> options)
      : hostname_(std::move(hostname)), options_(std::move(options)) {}

  // The cached client when `caCert` equals the content it was built for;
  // otherwise a new one, which replaces it on success (a failure keeps the
  // cache as it was).
  std::expected<std::shared_ptr<xhttp::HTTPClient>, Error> Get(std::string_view caCert);

 private:
  const std::string hostname_;
  const std::vector<xhttp::HTTPClientOption> options_;

  std::mutex mu_;
  std::string cachedCACertContent_;              // guarded by mu_
  std::shared_ptr<xhttp::HTTPClient> httpClient_;  // guarded by mu_
};

class Client final : public transformClient {
 public:
  Client(std::shared_ptr<const ValueSource> token, std::shared_ptr<const ValueSource> caCert, std::string address,
         std::string hostname);

  // GET <address>/api/v1/namespaces/<ns>/pods/<podName>; the container
  // name and ID choose the container status (metadata.h).
  std::expected<Metadata, Error> GetPodMetadata(const rt::Context& ctx, std::string_view ns,
                                                std::string_view podName, std::string_view containerName,
                                                std::string_view containerID) override;

  // "https://<host>:<port>", an IPv6 host in brackets.
  const std::string& Address() const { return address_; }

 private:
  const std::shared_ptr<const ValueSource> token_;
  const std::shared_ptr<const ValueSource> caCert_;
  const std::string address_;
  cachedHTTPClient http_;
};

// Reads host and then port once; errors "could not retrieve kubernetes host
// value: %w" and "could not retrieve kubernetes port value: %w".
std::expected<std::shared_ptr<Client>, Error> NewClient(std::shared_ptr<const ValueSource> token,
                                                        std::shared_ptr<const ValueSource> caCert,
                                                        std::shared_ptr<const ValueSource> host,
                                                        std::shared_ptr<const ValueSource> port);

// NewClient with the pod's service account files and the service's host
// and port variables.
std::expected<std::shared_ptr<Client>, Error> DefaultClient();

}  // namespace pivra::kubernetes
