// Self-signed certificates made with the openssl tool, for the tests of a
// reload that need CA files holding certificates of different content
// (the certificate library of the shared fakes is not built under TSan).
// Call before the test starts threads: the tool runs as a child process.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace pivra::testing {

// The PEM text of a new certificate for /CN=`name`, written to
// `dir`/`name`.pem on the way; "" when the tool failed.
inline std::string SelfSignedPEM(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name + ".pem";
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null "
                          "-days 2 -subj /CN=" + name + " -out " + path + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return "";
  std::string pem;
  std::getline(std::ifstream(path), pem, '\0');
  return pem;
}

}  // namespace pivra::testing
