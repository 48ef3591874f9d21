// The vendor's CA certificates, built into the program.
//
// Pinned clients (pinning.h) trust only these for the vendor's domains. They
// are the public roots that the vendor's endpoints chain to, kept as PEM
// files in the folder vendor_ca/ next to this header and copied into the
// binary at build time; a build may point the CMake cache variable
// PIVRA_VENDOR_CA_DIR at another folder. Every file of the folder must hold
// at least one PEM certificate.
//
// Thread-safety: read-only data.
#pragma once

#include <span>
#include <string_view>

namespace pivra::xhttp {

struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};

// The files of the folder, in name order.
std::span<const EmbeddedFile> VendorCAFiles();

}  // namespace pivra::xhttp
