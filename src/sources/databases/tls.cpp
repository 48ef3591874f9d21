/*
 * Turns certificate and key settings, given as text or file paths, into uniform PEM text, then
 * lays that text out as files in a private directory that lives as long as its TLSFiles object.
 * CreateTLSConfig collects the roots and the optional client pair, splitting each input into PEM
 * blocks and writing the blocks out afresh; TLSFiles::Write takes the finished config and puts it
 * on disk. Empty rootsPEM is the signal between the two: it makes Write point at the system's root
 * file. OpenSSL's error queue is shared state, so the helpers clear what they leave in it.
 */
#include "sources/databases/tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "x/gofmt.h"

namespace pivra::databases {

namespace {

struct bioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using bioPtr = std::unique_ptr<BIO, bioFree>;

// The BIO reads the caller's bytes in place without copying them, so the text behind `s` must
// outlive it.
bioPtr memBIO(std::string_view s) { return bioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

std::string bioText(BIO* b) {
  char* data = nullptr;
  // `data` points into the BIO's own buffer, hence the copy: callers free the BIO soon after.
  const long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

// Takes the earliest queued error and drops the rest, so that a later failure does not report a
// leftover of this one.
std::string opensslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// One PEM block: its type and decoded contents.
struct pemBlock {
  std::string type;
  std::string data;
};

// The PEM blocks of `text`, in order; text outside blocks is ignored.
std::vector<pemBlock> pemBlocks(std::string_view text, size_t max = SIZE_MAX) {
  std::vector<pemBlock> out;
  auto bio = memBIO(text);
  while (out.size() < max) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The end of the text and a malformed block both end the loop here; the blocks read before it
    // are kept.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    out.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Running out of blocks queues an error too; left there, opensslError would report it as the
  // cause of some later failure.
  ERR_clear_error();
  return out;
}

// The certificates of `pem`, each re-encoded as a PEM block; blocks of other
// types and those that do not decode are skipped.
std::string certificatesOf(std::string_view pem) {
  std::string out;
  for (const auto& b : pemBlocks(pem)) {
    if (b.type != "CERTIFICATE") continue;
    // d2i_X509 moves the pointer it is given past what it read, so it gets a local one.
    const auto* p = reinterpret_cast<const unsigned char*>(b.data.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(b.data.size()));
    if (cert == nullptr) continue;
    bioPtr mem(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(mem.get(), cert);
    X509_free(cert);
    out += bioText(mem.get());
  }
  // Blocks skipped because they did not decode have left errors in the queue.
  ERR_clear_error();
  return out;
}

std::expected<std::string, int> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(errno);
  std::stringstream ss;
  // An empty file sets the fail bit on `ss` alone, which is not checked, so it gives an empty
  // string and the caller's decoding step refuses it.
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(EIO);
  return ss.str();
}

// As the reload's check read it, when it did: a file rewritten since waits
// for the next reload.
std::expected<std::string, int> readFile(const rt::JudgedFiles* judged, const std::string& path) {
  if (judged != nullptr) {
    if (auto it = judged->find(path); it != judged->end()) return it->second;
  }
  return readFile(path);
}

Error writePrivate(const std::string& path, std::string_view data) {
  // O_EXCL refuses a path that already exists, a symbolic link included, and mode 0600 keeps the
  // private key readable by its owner only.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("could not create {}: {}", path, std::strerror(errno));
  size_t off = 0;
  // A write may take only part of the data: of 3000 bytes with 1000 taken, the next round starts
  // at offset 1000 with 2000 left.
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the cause is saved first.
      const int err = errno;
      ::close(fd);
      return Errorf("could not write {}: {}", path, std::strerror(err));
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return {};
}

}  // namespace

std::expected<TLSConfig, Error> CreateTLSConfig(std::string serverName, const std::vector<std::string>& caCerts,
                                                const std::vector<std::string>& caFiles,
                                                const std::optional<std::string>& clientCertFile,
                                                const std::optional<std::string>& clientKeyFile,
                                                const rt::JudgedFiles* judged) {
  TLSConfig config{.serverName = std::move(serverName), .rootsPEM = {}, .client = std::nullopt};
  for (size_t i = 0; i < caCerts.size(); i++) {
    std::string certs = certificatesOf(caCerts[i]);
    // An entry that gives no certificate is an error rather than skipped: otherwise rootsPEM could
    // stay empty and Write would choose the system roots in place of the configured ones.
    if (certs.empty()) return std::unexpected(Errorf("invalid certificate in caCert[{}]", i));
    config.rootsPEM += certs;
  }
  for (const auto& path : caFiles) {
    auto text = readFile(judged, path);
    if (!text) return std::unexpected(Errorf("could not read {}", path));
    std::string certs = certificatesOf(*text);
    if (certs.empty()) return std::unexpected(Errorf("invalid certificate in {}", path));
    config.rootsPEM += certs;
  }
  // Both or neither: the block below dereferences the key path after testing only the certificate
  // path.
  if (clientCertFile.has_value() != clientKeyFile.has_value()) {
    return std::unexpected(Error::New("client certificate file and client key file must be provided together"));
  }
  if (clientCertFile) {
    auto client = readClientCertFiles(*clientCertFile, *clientKeyFile, judged);
    if (!client) return std::unexpected(client.error());
    config.client = std::move(*client);
  }
  return config;
}

// Reads both files before decoding either, so an unreadable key file is reported ahead of a
// malformed certificate.
std::expected<ClientCertificate, Error> readClientCertFiles(const std::string& certFile, const std::string& keyFile,
                                                            const rt::JudgedFiles* judged) {
  auto certText = readFile(judged, certFile);
  if (!certText) {
    return std::unexpected(Errorf("could not read client certificate file: open {}: {}", certFile,
                                  std::strerror(certText.error())));
  }
  auto keyText = readFile(judged, keyFile);
  if (!keyText) {
    return std::unexpected(
        Errorf("could not read client key file: open {}: {}", keyFile, std::strerror(keyText.error())));
  }

  ClientCertificate out;
  auto chain = decodeClientChain(*certText);
  if (!chain) return std::unexpected(chain.error());
  out.chainPEM = std::move(*chain);
  auto key = decodeClientKey(*keyText);
  if (!key) return std::unexpected(key.error());
  out.keyPEM = std::move(*key);
  return out;
}

// Stricter than certificatesOf: a block of another type is an error, not skipped. The blocks keep
// the file's order, and their bytes are passed on without being parsed as X.509.
std::expected<std::string, Error> decodeClientChain(std::string_view certText) {
  std::string chainPEM;
  const auto certBlocks = pemBlocks(certText);
  if (certBlocks.empty()) return std::unexpected(Error::New("could not decode client certificate file: not PEM encoded"));
  for (const auto& b : certBlocks) {
    if (b.type != "CERTIFICATE") {
      return std::unexpected(Errorf("could not decode client certificate file: unexpected type {}", x::Quote(b.type)));
    }
    bioPtr mem(BIO_new(BIO_s_mem()));
    PEM_write_bio(mem.get(), "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(b.data.data()),
                  static_cast<long>(b.data.size()));
    chainPEM += bioText(mem.get());
  }
  return chainPEM;
}

std::expected<std::string, Error> decodeClientKey(std::string_view keyText) {
  // Only the first block counts: a file with a certificate ahead of its key is refused for its
  // type.
  const auto keyBlocks = pemBlocks(keyText, 1);
  if (keyBlocks.empty()) return std::unexpected(Error::New("could not decode client key file: not PEM encoded"));
  const pemBlock& key = keyBlocks.front();
  const auto* p = reinterpret_cast<const unsigned char*>(key.data.data());
  const long n = static_cast<long>(key.data.size());
  EVP_PKEY* pkey = nullptr;
  // PKCS#8 names the key's algorithm inside its data; in the two older forms only the block's type
  // tells it, so each passes its own constant.
  if (key.type == "PRIVATE KEY") {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, n);
    if (info != nullptr) {
      pkey = EVP_PKCS82PKEY(info);
      PKCS8_PRIV_KEY_INFO_free(info);
    }
  } else if (key.type == "EC PRIVATE KEY") {
    pkey = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, n);
  } else if (key.type == "RSA PRIVATE KEY") {
    pkey = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, n);
  } else {
    return std::unexpected(Errorf("could not decode client key file: unsupported type {}", x::Quote(key.type)));
  }
  // Also covers PKCS#8 data that did not decode, since pkey then stays null.
  if (pkey == nullptr) return std::unexpected(Errorf("could not parse private key: {}", opensslError()));
  bioPtr mem(BIO_new(BIO_s_mem()));
  // Whichever form came in, the key goes out as PKCS#8; with no cipher given it is unencrypted.
  PEM_write_bio_PrivateKey(mem.get(), pkey, nullptr, nullptr, 0, nullptr, nullptr);
  EVP_PKEY_free(pkey);
  return bioText(mem.get());
}

std::string SystemRootsFile() {
  // A variable set to empty text counts as unset.
  if (const char* env = ::getenv(X509_get_default_cert_file_env()); env != nullptr && *env != '\0') return env;
  return X509_get_default_cert_file();
}

std::expected<std::unique_ptr<TLSFiles>, Error> TLSFiles::Write(const TLSConfig& config) {
  // Created before anything touches the disk: once dir_ is set, an early return destroys this
  // object, which removes the directory and what was written so far.
  std::unique_ptr<TLSFiles> files(new TLSFiles());
  const char* tmp = ::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pivra-db-tls-XXXXXX";
  // mkdtemp replaces the X's in `tmpl` itself and creates the directory with access for its owner
  // only.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return std::unexpected(Errorf("could not create a private directory: {}", std::strerror(errno)));
  }
  files->dir_ = tmpl;
  if (config.rootsPEM.empty()) {
    // This path lies outside dir_, so the destructor leaves the system's file alone.
    files->roots_ = SystemRootsFile();
  } else {
    files->roots_ = files->dir_ + "/ca.pem";
    if (Error err = writePrivate(files->roots_, config.rootsPEM)) return std::unexpected(err);
  }
  if (config.client) {
    files->cert_ = files->dir_ + "/client.pem";
    files->key_ = files->dir_ + "/client.key";
    if (Error err = writePrivate(files->cert_, config.client->chainPEM)) return std::unexpected(err);
    if (Error err = writePrivate(files->key_, config.client->keyPEM)) return std::unexpected(err);
  }
  return files;
}

// The paths are valid only while this object lives, so its owner must keep it as long as anything
// may still open them.
TLSFiles::~TLSFiles() {
  if (dir_.empty()) return;
  std::error_code ec;
  // The error_code overload reports a failed removal through `ec`, not by an exception, which must
  // not leave a destructor.
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace pivra::databases
