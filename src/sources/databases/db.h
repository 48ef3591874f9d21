// The database-access layer the SQL polling source reads through: a handle
// that makes connections, a connection that runs one query at a time, and
// the rows of a result, each value as the text the server sent (NULL apart).
// Each dialect implements it over its native client library.
//
// Thread-safety: a DB may be asked for connections from any thread; a Conn
// and its Rows belong to the task that runs the query. A query honours the
// context it is given: when the context ends, the query is cancelled and
// Query or Next fails.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rt/context.h"
#include "rt/judged_files.h"
#include "x/error.h"

namespace pivra::databases {

// One bound value: placeholders are numbered by position; dialects that bind
// by name use `name` ("CHECKPOINT", "LIMIT").
struct QueryArg {
  std::string name;
  int64_t value = 0;
  friend bool operator==(const QueryArg&, const QueryArg&) = default;
};

// Where and how to connect: host name, port as decimal text, log-in and the
// TLS material (CA texts and files, an optional client certificate).
// The files are taken as `judgedFiles` holds them, when it does.
struct ConnectionSettings {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string database;
  std::vector<std::string> caCert;
  std::vector<std::string> caFile;
  std::optional<std::string> clientCertFile;
  std::optional<std::string> clientKeyFile;
  std::shared_ptr<const rt::JudgedFiles> judgedFiles;
};

class Rows {
 public:
  virtual ~Rows() = default;
  // The result's column names, in result order.
  virtual const std::vector<std::string>& Columns() const = 0;
  // Whether column i holds integers alone, by its type (an integer type, or
  // an exact number with no fractional digits).
  virtual bool IntegerColumn(size_t i) const = 0;
  // Moves to the next row; false at the end of the result or on a failure
  // (then Err says which).
  virtual bool Next() = 0;
  virtual Error Err() const = 0;
  // Column i of the current row; nullopt for NULL. Valid until Next.
  virtual std::optional<std::string_view> Value(size_t i) const = 0;
};

class Conn {
 public:
  virtual ~Conn() = default;
  // Runs `query` with `args` bound to its placeholders. The connection runs
  // nothing else until the returned rows are gone.
  virtual std::expected<std::unique_ptr<Rows>, Error> Query(const rt::Context& ctx, const std::string& query,
                                                            std::span<const QueryArg> args) = 0;
  virtual Error Close() = 0;
};

class DB {
 public:
  virtual ~DB() = default;
  // A new connection: network, TLS and log-in happen here, bounded by ctx.
  virtual std::expected<std::unique_ptr<Conn>, Error> Connect(const rt::Context& ctx) = 0;
};

}  // namespace pivra::databases
