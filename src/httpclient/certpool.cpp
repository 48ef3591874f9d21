#include "httpclient/certpool.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

namespace pivra::xhttp {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

}  // namespace

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!in || !out) return false;
  size_t added = 0;
  for (;;) {
    char* raw_name = nullptr;
    char* raw_header = nullptr;
    unsigned char* raw_data = nullptr;
    long len = 0;
    // Reads the next block of any type; it stops at the end of the text or
    // at a block it cannot decode, after which nothing more is trusted.
    if (PEM_read_bio(in.get(), &raw_name, &raw_header, &raw_data, &len) != 1) break;
    std::unique_ptr<char, OpenSSLFree> name(raw_name);
    std::unique_ptr<char, OpenSSLFree> header(raw_header);
    std::unique_ptr<unsigned char, OpenSSLFree> data(raw_data);
    // Encrypted or otherwise annotated blocks are not plain certificates.
    if (std::strcmp(name.get(), "CERTIFICATE") != 0 || header.get()[0] != '\0') continue;
    const unsigned char* p = data.get();
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, len));
    if (!cert || p != data.get() + len) continue;
    if (PEM_write_bio_X509(out.get(), cert.get()) != 1) continue;
    ++added;
  }
  ERR_clear_error();
  char* text = nullptr;
  long n = BIO_get_mem_data(out.get(), &text);
  pem_.append(text, static_cast<size_t>(n));
  count_ += added;
  return added > 0;
}

Error AppendCACert(CertPool& pool, std::string_view pem) {
  if (!pool.AppendCertsFromPEM(pem)) return Error::New("no valid certificates found");
  return {};
}

}  // namespace pivra::xhttp
