/*
 * Defines the one shared instance of each store error. The header must stay included: its extern
 * declarations give these constants external linkage, which const objects at namespace scope
 * otherwise lack.
 */
#include "database/kv_errors.h"

namespace pivra::database::kv {

const Error ErrTimeout = Error::New("timeout");
const Error ErrInvalid = Error::New("invalid database");
const Error ErrVersionMismatch = Error::New("version mismatch");
const Error ErrChecksum = Error::New("checksum error");
const Error ErrDatabaseNotOpen = Error::New("database not open");
const Error ErrDatabaseReadOnly = Error::New("database is in read-only mode");
const Error ErrTxNotWritable = Error::New("tx not writable");
const Error ErrTxClosed = Error::New("tx closed");
const Error ErrBucketNotFound = Error::New("bucket not found");
const Error ErrBucketExists = Error::New("bucket already exists");

}  // namespace pivra::database::kv
