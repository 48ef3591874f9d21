// The agent's machine identifier, kept in ".machine-id" in the data directory.
//
// Init runs once per process (concurrent first calls wait for it); Get only
// reads what Init stored, so it may be called from any thread after Init.
#pragma once

#include <string>

#include "x/error.h"

namespace pivra::machineid {

// Initialises the identifier from `dataDirectory` ("" is the working
// directory); later calls return the first call's error and change nothing.
Error Init(const std::string& dataDirectory);
// The identifier; "" before Init and after a failed Init.
const std::string& Get();

}  // namespace pivra::machineid
