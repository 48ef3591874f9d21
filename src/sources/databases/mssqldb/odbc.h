// The database-access layer over unixODBC: a handle that opens connections
// with a set of connection attributes, runs one statement at a time with
// integer parameters bound to its "?" markers, and reads every column back
// as text.
//
// Attribute values that hold the string's syntax go in between braces, and
// values the driver could not read back whole are refused, so no value is
// read as another attribute; the string is never logged nor put into an
// error. The end of a query's context cancels
// the statement (SQLCancel); log-in is bounded by the handle's time-out and
// by the context's deadline.
//
// Thread-safety: a DB may be asked for connections from any thread; a Conn
// and its Rows belong to one task.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sources/databases/db.h"
#include "sources/databases/query.h"
#include "x/error.h"

namespace pivra::mssqldb::odbc {

struct Attribute {
  std::string key;
  std::string value;
};

// "KEY=value;..." with a value holding ";{}=" (or spaces at its ends)
// braced; refuses keys that are empty or hold "=;{}", values holding "}"
// (which drivers read in braced values without an escape) and any NUL.
std::expected<std::string, Error> ConnectionString(const std::vector<Attribute>& attributes);

// Turns the text and arguments a Conn is given into the statement it runs,
// whose "?" markers take the returned arguments in order.
using StatementFunc =
    std::function<databases::Query(const std::string& text, std::span<const databases::QueryArg> args)>;

struct Options {
  std::vector<Attribute> attributes;
  std::chrono::seconds loginTimeout{60};
  StatementFunc statement;  // unset: the text and arguments as given
};

std::expected<std::shared_ptr<databases::DB>, Error> NewDB(Options options);

}  // namespace pivra::mssqldb::odbc
