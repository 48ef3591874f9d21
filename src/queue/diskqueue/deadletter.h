// Dead-letter files: the bytes of a stored record that could not be decoded,
// kept gzip compressed in the queue's "deadletter" directory until someone
// removes them.
//
// Thread-safety: both functions from any thread; names are taken with
// exclusive creation, so concurrent writers never share a file.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "rt/clock.h"
#include "x/error.h"

namespace pivra::diskqueue {

// Writes data to dir/"deadletter-<UTC time>-<i as %04x>.gz" (mode 0600,
// gzip level 9), taking the first free i; the file's path.
std::expected<std::string, Error> WriteDeadLetter(const std::string& dir, rt::Time now, std::span<const uint8_t> data);

// The number of "deadletter-*.gz" files in dir (0 when it cannot be read).
int64_t CountDeadLetters(const std::string& dir);

}  // namespace pivra::diskqueue
