#include "agent/named_files.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <set>

#include "domain/config/start_checks.h"
#include "x/gofmt.h"
#include "x/syserr.h"

namespace pivra::agent {
namespace {

std::string SHA256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1) n = 0;
  return std::string(reinterpret_cast<const char*>(md), n);
}

// Never asks for a pass phrase: the agent could not answer one either.
int NoPassphrase(char*, int, int, void*) { return 0; }

using BIOPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

BIOPtr MemoryBIO(const std::string& data) {
  return BIOPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), BIO_free);
}

// The first certificate of `pem` (the leaf of a chain), as the listeners
// and clients that load such files take it; null when it holds none.
X509Ptr FirstCertificate(const std::string& pem) {
  BIOPtr bio = MemoryBIO(pem);
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr), X509_free);
  ERR_clear_error();
  return cert;
}

// Why the certificate (the first of a chain) and the key in `keyFile` do not
// go together; nothing when they do.
std::optional<NamedFileProblem> Mismatch(const std::string& certFile, const std::string& certPEM,
                                         const std::string& keyFile, const std::string& keyPEM) {
  BIOPtr keyBIO = MemoryBIO(keyPEM);
  X509Ptr cert = FirstCertificate(certPEM);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(keyBIO.get(), nullptr, NoPassphrase, nullptr), EVP_PKEY_free);
  std::optional<NamedFileProblem> out;
  if (!cert) {
    out = NamedFileProblem{certFile, Error::New("no certificate found")};
  } else if (!key) {
    out = NamedFileProblem{keyFile, Error::New("no private key found")};
  } else if (X509_check_private_key(cert.get(), key.get()) != 1) {
    out = NamedFileProblem{certFile, Errorf("certificate and key {} do not match", x::Quote(keyFile))};
  }
  ERR_clear_error();
  return out;
}

}  // namespace

NamedFilesRead ReadNamedFiles(const config::PipelineConfig& config, std::stop_token stop) {
  NamedFilesRead out;
  std::map<std::string, std::string> contents;  // of the files read
  // A file named twice is read once.
  auto read = [&](const std::string& path) -> const std::string* {
    if (auto it = contents.find(path); it != contents.end()) return &it->second;
    if (out.digests.contains(path)) return nullptr;
    auto data = ReadFile(path, kMaxNamedFileBytes, stop);
    if (!data) {
      out.digests[path] = "error: " + data.error().Message();
      out.problems.push_back({path, data.error()});
      return nullptr;
    }
    out.digests[path] = SHA256(*data);
    return &contents.emplace(path, std::move(*data)).first->second;
  };
  std::set<std::string> judgedCAs;
  for (const config::NamedFile& f : config::NamedFiles(config)) {
    const std::string* data = read(f.path);
    // A CA file emptied or caught half written holds no certificate.
    if (data != nullptr && f.ca && judgedCAs.insert(f.path).second && !FirstCertificate(*data)) {
      out.problems.push_back({f.path, Error::New("no certificate found")});
    }
    if (data == nullptr || f.keyFile.empty()) continue;
    const std::string* key = read(f.keyFile);
    if (key == nullptr) continue;
    if (auto problem = Mismatch(f.path, *data, f.keyFile, *key)) out.problems.push_back(std::move(*problem));
  }
  return out;
}

void LogNamedFileProblems(const std::vector<NamedFileProblem>& problems, const pivralog::Logger& log) {
  for (const NamedFileProblem& p : problems) {
    log.Error()
        .Err(p.err)
        .Str("path", p.path)
        .Msg("A file named by the config cannot be used; the pipelines stay as they are");
  }
}

}  // namespace pivra::agent
