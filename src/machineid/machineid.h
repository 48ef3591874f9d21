// The agent's machine identifier, kept in ".machine-id" in the data directory.
//
// The identifier is a lower-case version-4 UUID made from the kernel's random
// source on the first start with a data directory and read back on every later
// start; an invalid file is replaced, which gives the agent a new identity.
//
// Init runs once per process (concurrent first calls wait for it); Get only
// reads what Init stored, so it may be called from any thread after Init.
#pragma once

#include <functional>
#include <string>

#include "x/error.h"

namespace pivra::machineid {

inline constexpr const char* kFileName = ".machine-id";

// Told when the identifier could not be written and creating the data
// directory had failed as well (the start-up logs it as "could not create
// parent directory" with the error and the directory).
using MkdirFailureFunc = std::function<void(const Error& err, const std::string& dataDirectory)>;

// Initialises the identifier from `dataDirectory` ("" is the working
// directory); later calls return the first call's error and change nothing.
Error Init(const std::string& dataDirectory, const MkdirFailureFunc& onMkdirFailure = nullptr);
// The identifier; "" before Init and after a failed Init.
const std::string& Get();

// The steps behind Init, without the once-per-process guard. Only a regular
// file is read (never through a symlink, never waiting on a FIFO, at most
// 4096 bytes); anything else at the name is an error naming the path. A new
// file is created afresh (an invalid one is removed first), never through a
// symlink.
std::pair<std::string, Error> GetOrCreate(const std::string& dataDirectory,
                                          const MkdirFailureFunc& onMkdirFailure = nullptr);
// The same in the open data directory `dirfd` (named `dataDirectory` in
// errors), which must exist.
std::pair<std::string, Error> GetOrCreateAt(int dirfd, const std::string& dataDirectory);
// Whether a text has the shape of an identifier (any lower-case UUID).
bool IsValid(std::string_view text);
// A new random version-4 UUID in lower case.
std::pair<std::string, Error> NewUUIDv4();

}  // namespace pivra::machineid
