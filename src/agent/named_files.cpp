#include "agent/named_files.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <type_traits>
#include <variant>

#include "domain/config/start_checks.h"
#include "sources/databases/tls.h"
#include "sources/syslogtls/source.h"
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

// Whether a line of `rest`, the text after the last whole PEM block, begins
// a block, or its last line is cut within such a beginning: what a copy
// under way leaves of the block it was writing.
bool BeginsABlock(std::string_view rest) {
  constexpr std::string_view kBegin = "-----BEGIN";
  for (size_t at = 0; at < rest.size();) {
    const size_t end = rest.find('\n', at);
    const std::string_view line = rest.substr(at, end == std::string_view::npos ? end : end - at);
    if (line.starts_with(kBegin)) return true;
    if (end == std::string_view::npos) return kBegin.starts_with(line);
    at = end + 1;
  }
  return false;
}

// Why `pem`, the content of `path`, is not whole: a PEM block cut off or
// damaged, or a certificate that does not parse. The loaders of certificate
// chains and CA bundles stop quietly at such a block, or fail on it, so a
// file caught half copied is refused here rather than served in part.
Error CutOrDamaged(const std::string& path, const std::string& pem) {
  BIOPtr bio = MemoryBIO(pem);
  for (int n = 1;; n++) {
    char* rest = nullptr;
    const long restSize = BIO_get_mem_data(bio.get(), &rest);
    const std::string_view tail(rest, static_cast<size_t>(restSize));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      const unsigned long e = ERR_peek_last_error();
      ERR_clear_error();
      const bool end = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
      if (end && !BeginsABlock(tail)) return {};
      return Errorf("PEM block {} of {} is cut off or damaged", n, x::Quote(path));
    }
    const std::string_view type(name);
    bool parses = true;
    if (type == PEM_STRING_X509 || type == PEM_STRING_X509_OLD || type == PEM_STRING_X509_TRUSTED) {
      const unsigned char* p = data;
      X509Ptr cert(type == PEM_STRING_X509_TRUSTED ? d2i_X509_AUX(nullptr, &p, len) : d2i_X509(nullptr, &p, len),
                   X509_free);
      parses = cert && p == data + len;
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    ERR_clear_error();
    if (!parses) return Errorf("the certificate in PEM block {} of {} does not parse", n, x::Quote(path));
  }
}

}  // namespace

NamedFilesRead ReadNamedFiles(const config::PipelineConfig& config, std::stop_token stop,
                              const rt::JudgedFiles* judged) {
  NamedFilesRead out;
  std::map<std::string, std::string> contents;  // of the files read
  // A file named twice is read once.
  auto read = [&](const std::string& path) -> const std::string* {
    if (auto it = contents.find(path); it != contents.end()) return &it->second;
    if (out.digests.contains(path)) return nullptr;
    if (judged != nullptr) {
      if (auto it = judged->find(path); it != judged->end()) {
        out.digests[path] = SHA256(it->second);
        return &contents.emplace(path, it->second).first->second;
      }
    }
    auto data = ReadFile(path, kMaxNamedFileBytes, stop);
    if (!data) {
      out.digests[path] = "error: " + data.error().Message();
      out.problems.push_back({path, data.error()});
      return nullptr;
    }
    out.digests[path] = SHA256(*data);
    return &contents.emplace(path, std::move(*data)).first->second;
  };
  // One problem a file at most: the first found.
  std::set<std::string> refused;
  auto refuse = [&](NamedFileProblem problem) {
    if (refused.insert(problem.path).second) out.problems.push_back(std::move(problem));
  };
  std::set<std::string> whole;
  auto judgeWhole = [&](const std::string& path, const std::string& data) {
    if (!whole.insert(path).second) return;
    if (Error err = CutOrDamaged(path, data)) refuse({path, err});
  };
  for (const config::NamedFile& f : config::NamedFiles(config)) {
    const std::string* data = read(f.path);
    if (data == nullptr) continue;
    // A CA file emptied or caught half written holds no certificate.
    if (f.ca && !FirstCertificate(*data)) refuse({f.path, Error::New("no certificate found")});
    const std::string* key = f.keyFile.empty() ? nullptr : read(f.keyFile);
    if (key != nullptr) {
      if (auto problem = Mismatch(f.path, *data, f.keyFile, *key)) refuse(std::move(*problem));
    }
    judgeWhole(f.path, *data);
  }
  // Certificates and keys that are whole and match are then loaded by their
  // sources' own code, so that what a set-up refuses (a chain that does not
  // load, a key too weak for the protocol versions, a block of another kind
  // in a database's client certificate) is refused here too.
  auto usable = [&](const std::string& path) { return contents.contains(path) && !refused.contains(path); };
  for (const auto& [name, source] : config.sources) {
    std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, config::SourceSyslogTLS>) {
            if (!usable(s.certificateFile) || !usable(s.keyFile)) return;
            const Error err =
                syslogtls::CheckServerCertificate(s, contents.at(s.certificateFile), contents.at(s.keyFile));
            if (err) refuse({s.certificateFile, err});
          } else if constexpr (requires { s.sourceDatabaseAuthentication; }) {
            const auto& auth = s.sourceDatabaseAuthentication;
            const std::string cert = auth.clientCertFile.OrZero(), key = auth.clientKeyFile.OrZero();
            if (usable(cert)) {
              if (auto chain = databases::decodeClientChain(contents.at(cert)); !chain) refuse({cert, chain.error()});
            }
            if (usable(key)) {
              if (auto decoded = databases::decodeClientKey(contents.at(key)); !decoded) refuse({key, decoded.error()});
            }
          }
        },
        source.member);
  }
  std::erase_if(contents, [&](const auto& file) { return refused.contains(file.first); });
  out.contents = std::make_shared<const rt::JudgedFiles>(std::move(contents));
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
