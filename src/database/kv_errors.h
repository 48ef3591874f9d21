// The bucket store's errors. Callers compare them by identity (Error::Is);
// the texts name what went wrong with the store file or the call.
//
// Thread-safety: immutable values.
#pragma once

#include "x/error.h"

namespace pivra::database::kv {

// The exclusive lock on the file was not obtained within the lock time-out.
extern const Error ErrTimeout;  // "timeout"
// The file is not a database of ours (or not a database at all).
extern const Error ErrInvalid;  // "invalid database"
// The file was written by a format version this program does not read.
extern const Error ErrVersionMismatch;  // "version mismatch"
// The file's pages are damaged.
extern const Error ErrChecksum;  // "checksum error"

extern const Error ErrDatabaseNotOpen;   // "database not open"
extern const Error ErrDatabaseReadOnly;  // "database is in read-only mode"
extern const Error ErrTxNotWritable;     // "tx not writable"
// SQLite rolled the transaction back after a failed statement (a full
// disk, an I/O error); nothing more is written in it.
extern const Error ErrTxClosed;  // "tx closed"
extern const Error ErrBucketNotFound;    // "bucket not found"
extern const Error ErrBucketExists;      // "bucket already exists"

}  // namespace pivra::database::kv
