/*
 * Streams query results from PostgreSQL one row at a time over a libpq connection whose progress
 * is driven by socket waits bound to a context. The free Connect prepares the TLS files and a
 * pgDB, whose own Connect drives the handshake and yields a pgConn. Query there sends the text and
 * returns a pgRows, which pulls further results back through the same connection. Rows must
 * therefore be read to the end or destroyed before the next Query, and while the pgConn still
 * exists. A wait that fails during a query cancels it and closes the connection, so later calls
 * report it as closed.
 */
#include "sources/databases/postgresdb/postgres.h"

#include <libpq-fe.h>

#include <utility>

#include "sources/databases/source.h"
#include "sources/databases/tls.h"
#include "sources/databases/wait.h"

namespace pivra::postgresdb {

namespace {

using databases::QueryArg;

// Built-in types have fixed OIDs in the server's catalog, so no lookup is needed; libpq-fe.h does
// not define them.
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kNumericOid = 1700;

// A numeric column declared with a scale of 0; an unconstrained one (-1)
// may hold fractions.
bool integerColumn(const PGresult* res, int i) {
  const Oid type = PQftype(res, i);
  if (type == kInt8Oid || type == kInt2Oid || type == kInt4Oid) return true;
  const int mod = PQfmod(res, i);
  // The modifier packs precision and scale as ((precision << 16) | scale) + 4. For numeric(10,0)
  // it is 655364, and (655364 - 4) & 0xffff gives 0, an integer; numeric(10,2) gives 2 and is
  // refused.
  return type == kNumericOid && mod >= 4 && ((mod - 4) & 0xffff) == 0;
}

std::string connError(PGconn* conn) {
  std::string s = PQerrorMessage(conn);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string resultError(const PGresult* res) {
  std::string s = PQresultErrorMessage(res);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

struct resultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using resultPtr = std::unique_ptr<PGresult, resultFree>;

class pgConn;

class pgRows final : public databases::Rows {
 public:
  pgRows(pgConn& conn, const rt::Context& ctx, resultPtr first);
  ~pgRows() override;

  const std::vector<std::string>& Columns() const override { return columns_; }
  bool IntegerColumn(size_t i) const override { return integers_[i]; }
  bool Next() override;
  Error Err() const override { return err_; }
  std::optional<std::string_view> Value(size_t i) const override {
    const int col = static_cast<int>(i);
    // PQgetvalue gives an empty string for NULL too, so NULL has to be told apart first. The view
    // returned below points into row_ and is valid only until the next call of Next.
    if (PQgetisnull(row_.get(), 0, col)) return std::nullopt;
    return std::string_view(PQgetvalue(row_.get(), 0, col), static_cast<size_t>(PQgetlength(row_.get(), 0, col)));
  }

 private:
  // Held by reference: the destructor may still drain through it, so the connection object must
  // outlive its rows.
  pgConn& conn_;
  rt::Context ctx_;
  resultPtr pending_;  // the first result, read to learn the columns
  resultPtr row_;
  std::vector<std::string> columns_;
  std::vector<bool> integers_;
  Error err_;
  // Set once the result is drained or has failed; it keeps Next from reading on and the destructor
  // from draining again.
  bool finished_ = false;
};

class pgConn final : public databases::Conn {
 public:
  explicit pgConn(PGconn* conn) : conn_(conn) {}
  ~pgConn() override { Close(); }

  std::expected<std::unique_ptr<databases::Rows>, Error> Query(const rt::Context& ctx, const std::string& query,
                                                               std::span<const QueryArg> args) override {
    if (conn_ == nullptr) return std::unexpected(Error::New("connection is closed"));
    std::vector<std::string> texts;
    texts.reserve(args.size());
    // The strings are complete before their pointers are taken below; growing this vector
    // afterwards could move short strings and leave the pointers dangling.
    for (const auto& a : args) texts.push_back(std::to_string(a.value));
    std::vector<const char*> values;
    std::vector<Oid> types(args.size(), kInt8Oid);
    for (const auto& t : texts) values.push_back(t.c_str());
    if (PQsendQueryParams(conn_, query.c_str(), static_cast<int>(args.size()), types.data(), values.data(), nullptr,
                          nullptr, 0) != 1) {
      return std::unexpected(Error::New(connError(conn_)));
    }
    // Takes effect only between sending the query and fetching its first result. Without it libpq
    // would collect the whole result in memory before handing it over.
    PQsetSingleRowMode(conn_);
    if (Error err = flush(ctx)) return std::unexpected(err);
    auto first = NextResult(ctx);
    if (!first) return std::unexpected(first.error());
    if (*first == nullptr) return std::unexpected(Error::New("the server returned no result"));
    const ExecStatusType st = PQresultStatus(first->get());
    // A result with rows starts with PGRES_SINGLE_TUPLE; one without rows is a lone
    // PGRES_TUPLES_OK that still describes the columns. Anything else is an error or a statement
    // that returns no rows, and is drained so that the connection can take another query.
    if (st != PGRES_SINGLE_TUPLE && st != PGRES_TUPLES_OK) {
      Error err = Error::New(resultError(first->get()));
      Drain(ctx);
      return std::unexpected(err);
    }
    return std::make_unique<pgRows>(*this, ctx, std::move(*first));
  }

  Error Close() override {
    if (conn_ != nullptr) PQfinish(conn_);
    // Nulling the pointer makes a second Close, such as the destructor's, do nothing, and is what
    // Open and the checks for a closed connection test.
    conn_ = nullptr;
    return {};
  }

  // The next result of the query under way; null once there is none.
  std::expected<resultPtr, Error> NextResult(const rt::Context& ctx) {
    if (conn_ == nullptr) return std::unexpected(Error::New("connection is closed"));
    // PQgetResult blocks while a result is incomplete, so input is consumed until PQisBusy says
    // otherwise; the wait in between is where the context can end the query.
    while (PQisBusy(conn_)) {
      if (Error err = waiter_.Wait(ctx, PQsocket(conn_), true, false)) {
        cancel();
        return std::unexpected(err);
      }
      if (PQconsumeInput(conn_) != 1) return std::unexpected(Error::New(connError(conn_)));
    }
    return resultPtr(PQgetResult(conn_));
  }

  // Reads what is left of the query under way and drops it; the connection
  // is closed when that fails.
  void Drain(const rt::Context& ctx) {
    for (;;) {
      auto r = NextResult(ctx);
      if (!r) {
        Close();
        return;
      }
      // A null result marks the end of the command; libpq accepts no new query on the connection
      // before it has been returned.
      if (*r == nullptr) return;
    }
  }

  bool Open() const { return conn_ != nullptr; }

 private:
  Error flush(const rt::Context& ctx) {
    for (;;) {
      const int r = PQflush(conn_);
      if (r == 0) return {};
      if (r < 0) return Error::New(connError(conn_));
      // Waits for reading as well as writing: a server blocked on sending to us may stop reading,
      // and both sides would then wait for each other unless its output is consumed here.
      if (Error err = waiter_.Wait(ctx, PQsocket(conn_), true, true)) {
        cancel();
        return err;
      }
      if (PQconsumeInput(conn_) != 1) return Error::New(connError(conn_));
    }
  }

  // Asks the server to stop the query under way, then drops the connection:
  // its protocol state is unknown from here on.
  void cancel() {
    if (PGcancel* c = PQgetCancel(conn_)) {
      char buf[256];
      // The request travels over a connection of its own. Its outcome is not needed, because the
      // session is closed below either way.
      PQcancel(c, buf, sizeof buf);
      PQfreeCancel(c);
    }
    Close();
  }

  PGconn* conn_;
  databases::SocketWaiter waiter_;
};

pgRows::pgRows(pgConn& conn, const rt::Context& ctx, resultPtr first)
    : conn_(conn), ctx_(ctx), pending_(std::move(first)) {
  const int n = PQnfields(pending_.get());
  columns_.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    columns_.emplace_back(PQfname(pending_.get(), i));
    integers_.push_back(integerColumn(pending_.get(), i));
  }
}

pgRows::~pgRows() {
  // Rows abandoned halfway leave results queued on the connection; they are read off here so that
  // the next query can be sent. If the context ends meanwhile, the drain closes the connection
  // instead.
  if (!finished_ && conn_.Open()) conn_.Drain(ctx_);
}

bool pgRows::Next() {
  if (finished_) return false;
  resultPtr r;
  // The constructor's result is also the first row, so it is delivered before anything more is
  // read. With two rows, the calls see the pending row, the second row, then PGRES_TUPLES_OK, and
  // return true, true, false.
  if (pending_) {
    r = std::move(pending_);
  } else {
    auto next = conn_.NextResult(ctx_);
    if (!next) {
      err_ = next.error();
      finished_ = true;
      return false;
    }
    r = std::move(*next);
  }
  if (r != nullptr && PQresultStatus(r.get()) == PGRES_SINGLE_TUPLE) {
    row_ = std::move(r);
    return true;
  }
  row_.reset();
  // An error can still arrive after rows were delivered, so a false return is a normal end only
  // when Err is empty.
  if (r != nullptr && PQresultStatus(r.get()) != PGRES_TUPLES_OK) err_ = Error::New(resultError(r.get()));
  conn_.Drain(ctx_);
  finished_ = true;
  return false;
}

class pgDB final : public databases::DB {
 public:
  pgDB(ConnectionSettings settings, std::unique_ptr<databases::TLSFiles> files)
      : s_(std::move(settings)), files_(std::move(files)) {}

  std::expected<std::unique_ptr<databases::Conn>, Error> Connect(const rt::Context& ctx) override {
    // The array below points into these strings, so the list must stay unchanged until
    // PQconnectStartParams returns. In "options" the backslash keeps the space inside the
    // datestyle value, since the server splits that text at white space.
    std::vector<std::pair<const char*, std::string>> kv = {
        {"host", s_.host},
        {"port", s_.port},
        {"user", s_.user},
        {"password", s_.password},
        {"dbname", s_.database},
        {"sslmode", "verify-full"},
        {"sslrootcert", files_->RootsFile()},
        // Without a client certificate, paths that do not exist: libpq
        // would otherwise present the user's default one.
        {"sslcert", files_->CertFile().empty() ? files_->Dir() + "/no-client-cert" : files_->CertFile()},
        {"sslkey", files_->KeyFile().empty() ? files_->Dir() + "/no-client-key" : files_->KeyFile()},
        {"ssl_min_protocol_version", "TLSv1.2"},
        {"gssencmode", "disable"},
        {"client_encoding", "UTF8"},
        // The rows of a key are read from one result kept open while the
        // pipeline waits; a statement time limit set for the role, the
        // database or the server would end it, and the key would be read
        // again from its start, and fail again.
        {"options", "-c datestyle=ISO,\\ MDY -c statement_timeout=0"},
    };
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : kv) {
      keys.push_back(k);
      values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);

    // The last argument, 0, keeps libpq from expanding a database name that looks like a
    // connection string, which could otherwise override the other settings.
    PGconn* raw = PQconnectStartParams(keys.data(), values.data(), 0);
    if (raw == nullptr) return std::unexpected(Error::New("could not allocate a connection"));
    // Owns the handle from here on, so each early return below also closes it; the error text is
    // copied out before that happens.
    auto conn = std::make_unique<pgConn>(raw);
    if (PQstatus(raw) == CONNECTION_BAD) return std::unexpected(Error::New(connError(raw)));
    databases::SocketWaiter waiter;
    // libpq requires the first step to be treated as if PQconnectPoll had asked for writing. The
    // socket is asked for again on each round because it may change during the handshake.
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) return std::unexpected(Error::New(connError(raw)));
      if (Error err = waiter.Wait(ctx, PQsocket(raw), st == PGRES_POLLING_READING, st == PGRES_POLLING_WRITING)) {
        return std::unexpected(err);
      }
      st = PQconnectPoll(raw);
    }
    // libpq ignores sslmode on Unix-domain sockets, so a host given as a socket path would get
    // this far without TLS.
    if (PQsslInUse(raw) != 1) return std::unexpected(Error::New("the connection is not encrypted"));
    if (PQsetnonblocking(raw, 1) != 0) return std::unexpected(Error::New(connError(raw)));
    // Servers from 17 on also limit a transaction's time, a lone
    // statement's included; older ones refuse the name.
    if (PQserverVersion(raw) >= 170000) {
      // The final false makes the setting last for the session rather than the transaction. The
      // version is major * 10000 + minor: 17.2 reads 170002 and gets here, 16.4 reads 160004 and
      // does not.
      auto rows = conn->Query(ctx, "SELECT set_config('transaction_timeout', '0', false)", {});
      if (!rows) return std::unexpected(Errorf("could not set up the session: {}", rows.error()));
      while ((*rows)->Next()) {
      }
      if (Error err = (*rows)->Err()) return std::unexpected(Errorf("could not set up the session: {}", err));
    }
    return conn;
  }

 private:
  ConnectionSettings s_;
  // Kept as long as the handle, because each Connect passes these paths to libpq anew.
  std::unique_ptr<databases::TLSFiles> files_;
};

}  // namespace

std::expected<std::shared_ptr<databases::DB>, Error> Connect(const ConnectionSettings& settings) {
  auto tls = databases::CreateTLSConfig(settings.host, settings.caCert, settings.caFile, settings.clientCertFile,
                                        settings.clientKeyFile, settings.judgedFiles.get());
  if (!tls) return std::unexpected(tls.error());
  auto files = databases::TLSFiles::Write(*tls);
  if (!files) return std::unexpected(files.error());
  return std::make_shared<pgDB>(settings, std::move(*files));
}

// The marker function ignores both values, as numbering depends on order alone; a new one per
// query restarts at $1.
databases::Dialect PostgreSQLDialect() {
  return {.openQuote = '"',
          .closeQuote = '"',
          .limitClause = " LIMIT {{LIMIT}}",
          .placeholders = [](int64_t, int64_t) { return databases::NumberedPlaceholders("$"); }};
}

std::expected<std::shared_ptr<interfaces::LogSource>, Error> New(
    const std::string& sourceName, int64_t maxBatchSize, int64_t maxEventSize,
    std::shared_ptr<interfaces::Checkpointer> checkpointer, domain::FieldsPtr fields, config::SourcePostgres record,
    pivralog::Logger logger, std::shared_ptr<const rt::JudgedFiles> judgedFiles,
    std::shared_ptr<databases::KeyRunAccount> keyRuns) {
  return databases::NewFromRecord("postgres", PostgreSQLDialect(), Connect, sourceName, maxBatchSize, maxEventSize,
                                  std::move(checkpointer), std::move(fields), record, std::move(logger),
                                  std::move(judgedFiles), std::move(keyRuns));
}

}  // namespace pivra::postgresdb
