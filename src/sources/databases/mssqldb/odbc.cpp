/*
 * Implements the database layer over the ODBC C API. NewDB builds the connection string and an
 * environment handle, Connect logs in on a new connection handle, and Query binds integer
 * parameters, executes, and hands the statement to a row set that fetches each row as text.
 * Connections share ownership of the environment, but a row set owns only its statement and must
 * be gone before its connection closes. A context that ends while a query runs or a row is fetched
 * cancels the statement through a callback, and its error then replaces the driver's.
 */
#include "sources/databases/mssqldb/odbc.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <utility>

#include "rt/context.h"
#include "x/gofmt.h"

namespace pivra::mssqldb::odbc {

namespace {

using databases::QueryArg;

bool ok(SQLRETURN r) { return r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO; }

// The diagnostic records of a handle, "message (SQLSTATE)" joined by "; ".
Error diag(SQLSMALLINT type, SQLHANDLE handle, std::string_view what) {
  std::string text;
  for (SQLSMALLINT i = 1;; i++) {
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR msg[1024] = {};
    SQLSMALLINT len = 0;
    // Records are numbered from 1, and the loop ends at the first number that has none. The next
    // ODBC call on a handle clears its records, so diag must directly follow the call that failed.
    if (!ok(SQLGetDiagRec(type, handle, i, state, &native, msg, sizeof msg, &len))) break;
    if (!text.empty()) text += "; ";
    // `len` is the message's full length even when the buffer cut it, so it is capped at the 1023
    // bytes that were stored.
    text += std::string(reinterpret_cast<const char*>(msg), std::min<size_t>(len, sizeof msg - 1));
    text += " (" + std::string(reinterpret_cast<const char*>(state)) + ")";
  }
  if (text.empty()) text = "unknown error";
  return Errorf("could not {}: {}", what, text);
}

// The handle type travels with the deleter, so one Handle type serves both connections and
// statements.
struct HandleFree {
  SQLSMALLINT type;
  void operator()(void* h) const {
    if (h != nullptr) SQLFreeHandle(type, h);
  }
};
using Handle = std::unique_ptr<void, HandleFree>;

// Returns an empty Handle on failure. ODBC then records the reason on `parent`, so callers pass
// the parent to diag.
Handle alloc(SQLSMALLINT type, SQLHANDLE parent) {
  SQLHANDLE h = SQL_NULL_HANDLE;
  if (!ok(SQLAllocHandle(type, parent, &h))) return Handle(nullptr, HandleFree{type});
  return Handle(h, HandleFree{type});
}

// An integer type, or an exact number with no fractional digits.
bool integerType(SQLSMALLINT type, SQLSMALLINT digits) {
  switch (type) {
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT:
      return true;
    case SQL_NUMERIC:
    case SQL_DECIMAL:
      // DECIMAL(18,0) has 0 fractional digits and counts as an integer; DECIMAL(10,2) has 2 and
      // does not.
      return digits == 0;
    default:
      return false;
  }
}

// Owns an executed statement. Init must succeed before the rows are used: it sizes the per-column
// vectors, which Value and IntegerColumn index without a bounds check.
class odbcRows final : public databases::Rows {
 public:
  odbcRows(const rt::Context& ctx, Handle stmt, std::vector<int64_t> params)
      : ctx_(ctx), stmt_(std::move(stmt)), params_(std::move(params)) {}
  ~odbcRows() override { SQLCloseCursor(stmt_.get()); }

  Error Init() {
    SQLSMALLINT n = 0;
    if (!ok(SQLNumResultCols(stmt_.get(), &n))) return diag(SQL_HANDLE_STMT, stmt_.get(), "read the result");
    // An UPDATE, for example, runs well but has zero columns, and is refused here.
    if (n <= 0) return Error::New("the statement returned no result set");
    for (SQLSMALLINT i = 1; i <= n; i++) {
      SQLCHAR name[512] = {};
      SQLSMALLINT len = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      if (!ok(SQLDescribeCol(stmt_.get(), i, name, sizeof name, &len, &type, &size, &digits, &nullable))) {
        return diag(SQL_HANDLE_STMT, stmt_.get(), "read the result");
      }
      columns_.emplace_back(reinterpret_cast<const char*>(name), std::min<size_t>(len, sizeof name - 1));
      integers_.push_back(integerType(type, digits));
    }
    values_.resize(columns_.size());
    return {};
  }

  const std::vector<std::string>& Columns() const override { return columns_; }
  bool IntegerColumn(size_t i) const override { return integers_[i]; }
  Error Err() const override { return err_; }
  std::optional<std::string_view> Value(size_t i) const override {
    if (!values_[i]) return std::nullopt;
    return std::string_view(*values_[i]);
  }

  // Copies the whole row into values_, so Value needs no driver call. The end of the result or a
  // failure sets finished_, after which further calls return false without touching the statement.
  bool Next() override {
    if (finished_) return false;
    auto fail = [&](Error err) {
      err_ = ctx_.Done() ? ctx_.Err() : std::move(err);
      finished_ = true;
      return false;
    };
    // The callback stays active through the column reads below, because those can wait for the
    // server too.
    auto cancel = rt::AfterDone(ctx_, [h = stmt_.get()] { SQLCancel(h); });
    SQLRETURN r = SQLFetch(stmt_.get());
    if (r == SQL_NO_DATA) {
      cancel.Stop();
      finished_ = true;
      return false;
    }
    if (!ok(r)) {
      cancel.Stop();
      return fail(diag(SQL_HANDLE_STMT, stmt_.get(), "fetch a row"));
    }
    // ODBC numbers columns from 1, the vectors from 0. The order must stay ascending: drivers may
    // refuse SQLGetData for a column before the last one read.
    for (size_t i = 0; i < values_.size(); i++) {
      if (Error err = read(static_cast<SQLUSMALLINT>(i + 1), values_[i])) {
        cancel.Stop();
        return fail(err);
      }
    }
    cancel.Stop();
    // A cancel can arrive too late to make any call fail, so this check keeps a complete row from
    // being returned once the context has ended.
    if (ctx_.Done()) return fail(ctx_.Err());
    return true;
  }

 private:
  // Reads column `col` as text, in pieces when it is long.
  Error read(SQLUSMALLINT col, std::optional<std::string>& out) {
    std::string value;
    char buf[4096];
    for (;;) {
      SQLLEN ind = 0;
      // Each call continues where the last one stopped, and `ind` is the length that was left
      // before it. For a value of 10000 bytes it gives 10000, 5905 and 1810, so the pieces are
      // 4095, 4095 and 1810 bytes, the last with SQL_SUCCESS. An empty string gives 0 and stays
      // distinct from NULL.
      SQLRETURN r = SQLGetData(stmt_.get(), col, SQL_C_CHAR, buf, sizeof buf, &ind);
      if (r == SQL_NO_DATA) break;
      if (!ok(r)) return diag(SQL_HANDLE_STMT, stmt_.get(), "read a column");
      if (ind == SQL_NULL_DATA) {
        out.reset();
        return {};
      }
      // A piece that did not fit fills the buffer but for its terminator.
      const size_t piece = (ind == SQL_NO_TOTAL || ind >= static_cast<SQLLEN>(sizeof buf)) ? sizeof buf - 1
                                                                                            : static_cast<size_t>(ind);
      value.append(buf, piece);
      if (r == SQL_SUCCESS) break;
    }
    out = std::move(value);
    return {};
  }

  rt::Context ctx_;
  Handle stmt_;
  std::vector<int64_t> params_;  // bound to the statement: kept while it lives
  std::vector<std::string> columns_;
  std::vector<bool> integers_;
  std::vector<std::optional<std::string>> values_;
  Error err_;
  bool finished_ = false;
};

class odbcConn final : public databases::Conn {
 public:
  odbcConn(std::shared_ptr<void> env, Handle dbc, StatementFunc statement)
      : env_(std::move(env)), dbc_(std::move(dbc)), statement_(std::move(statement)) {}
  ~odbcConn() override { Close(); }

  std::expected<std::unique_ptr<databases::Rows>, Error> Query(const rt::Context& ctx, const std::string& query,
                                                               std::span<const QueryArg> args) override {
    if (!dbc_) return std::unexpected(Error::New("connection is closed"));
    // Binding below goes by position alone and ignores names, so a statement function must return
    // its arguments in placeholder order.
    databases::Query q =
        statement_ ? statement_(query, args) : databases::Query{query, std::vector<QueryArg>(args.begin(), args.end())};
    Handle stmt = alloc(SQL_HANDLE_STMT, dbc_.get());
    if (!stmt) return std::unexpected(diag(SQL_HANDLE_DBC, dbc_.get(), "allocate a statement"));
    std::vector<int64_t> params;
    params.reserve(q.args.size());
    for (const auto& a : q.args) params.push_back(a.value);
    // ODBC stores the address of each parameter, not its value. The vector is therefore filled
    // before the first bind, and moving it into the rows later keeps the same heap buffer.
    for (size_t i = 0; i < params.size(); i++) {
      if (!ok(SQLBindParameter(stmt.get(), static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_SBIGINT,
                               SQL_BIGINT, 0, 0, &params[i], 0, nullptr))) {
        return std::unexpected(diag(SQL_HANDLE_STMT, stmt.get(), "bind a parameter"));
      }
    }
    auto cancel = rt::AfterDone(ctx, [h = stmt.get()] { SQLCancel(h); });
    SQLRETURN r = SQLExecDirect(stmt.get(), reinterpret_cast<SQLCHAR*>(const_cast<char*>(q.text.c_str())), SQL_NTS);
    cancel.Stop();
    if (ctx.Done()) return std::unexpected(ctx.Err());
    // SQL_NO_DATA means the statement affected no rows, which is no failure in itself; Init
    // decides whether there is a result to read.
    if (!ok(r) && r != SQL_NO_DATA) return std::unexpected(diag(SQL_HANDLE_STMT, stmt.get(), "run the query"));
    auto rows = std::make_unique<odbcRows>(ctx, std::move(stmt), std::move(params));
    if (Error err = rows->Init()) return std::unexpected(err);
    return rows;
  }

  // A repeated call does nothing, so the destructor may follow an explicit Close. Disconnecting
  // comes first because ODBC does not free a handle that is still connected.
  Error Close() override {
    if (dbc_) SQLDisconnect(dbc_.get());
    dbc_.reset();
    return {};
  }

 private:
  std::shared_ptr<void> env_;  // outlives the connection
  Handle dbc_;
  StatementFunc statement_;
};

class odbcDB final : public databases::DB {
 public:
  odbcDB(std::shared_ptr<void> env, std::string conn, Options o)
      : env_(std::move(env)), conn_(std::move(conn)), o_(std::move(o)) {}

  std::expected<std::unique_ptr<databases::Conn>, Error> Connect(const rt::Context& ctx) override {
    if (ctx.Done()) return std::unexpected(ctx.Err());
    Handle dbc = alloc(SQL_HANDLE_DBC, env_.get());
    if (!dbc) return std::unexpected(diag(SQL_HANDLE_ENV, env_.get(), "allocate a connection"));
    auto timeout = o_.loginTimeout;
    if (auto deadline = ctx.Deadline()) {
      // Rounds the time left up to whole seconds and keeps it between 1 and the login timeout.
      // With a login timeout of 15 s, 2.3 s left gives 3, 0.2 s gives 1 and 60 s gives 15. The
      // floor matters because ODBC takes 0 as no timeout.
      auto left = std::chrono::ceil<std::chrono::seconds>(*deadline - ctx.GetClock().Now());
      timeout = std::clamp(left, std::chrono::seconds(1), timeout);
    }
    const auto seconds = static_cast<SQLULEN>(timeout.count());
    SQLSetConnectAttr(dbc.get(), SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(seconds), 0);
    SQLSetConnectAttr(dbc.get(), SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(seconds), 0);
    SQLRETURN r = SQLDriverConnect(dbc.get(), nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(conn_.c_str())),
                                   SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    if (!ok(r)) return std::unexpected(diag(SQL_HANDLE_DBC, dbc.get(), "connect"));
    // Wrapped before the context is checked, so that the early return below disconnects through
    // the destructor.
    auto conn = std::make_unique<odbcConn>(env_, std::move(dbc), o_.statement);
    if (ctx.Done()) return std::unexpected(ctx.Err());
    return conn;
  }

 private:
  std::shared_ptr<void> env_;
  std::string conn_;
  Options o_;
};

}  // namespace

// Attributes keep their order, each ended by a semicolon: Server with db1 and PWD with a;b give
// "Server=db1;PWD={a;b};".
std::expected<std::string, Error> ConnectionString(const std::vector<Attribute>& attributes) {
  std::string out;
  for (const auto& a : attributes) {
    // The explicit length 5 makes the NUL one of the refused characters.
    if (a.key.empty() || a.key.find_first_of(std::string_view("=;{}\0", 5)) != std::string::npos) {
      return std::unexpected(Errorf("invalid connection attribute name {}", x::Quote(a.key)));
    }
    // The string is later passed as NUL-terminated, so a NUL here would silently drop everything
    // after it.
    if (a.value.find('\0') != std::string::npos) {
      return std::unexpected(Errorf("invalid value of connection attribute {}: it holds a NUL byte", a.key));
    }
    // Neither the driver manager nor the driver has an escape for "}"
    // inside a braced value: each ends the value at a different "}".
    if (a.value.find('}') != std::string::npos) {
      return std::unexpected(Errorf("invalid value of connection attribute {}: it holds \"}}\"", a.key));
    }
    out += a.key;
    out += '=';
    // Braces only where the value needs them: some drivers keep the braces
    // of a plain value as part of it.
    const bool braced = a.value.find_first_of(";{}=") != std::string::npos ||
                        (!a.value.empty() && (a.value.front() == ' ' || a.value.back() == ' '));
    if (!braced) {
      out += a.value;
    } else {
      out += '{';
      out += a.value;
      out += '}';
    }
    out += ';';
  }
  return out;
}

std::expected<std::shared_ptr<databases::DB>, Error> NewDB(Options options) {
  auto conn = ConnectionString(options.attributes);
  if (!conn) return std::unexpected(conn.error());
  SQLHANDLE env = SQL_NULL_HANDLE;
  if (!ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
    return std::unexpected(Error::New("could not allocate the ODBC environment"));
  }
  // Takes ownership at once, so a failure below frees the environment; afterwards it lives until
  // the handle and its last connection are gone.
  std::shared_ptr<void> shared(env, [](void* h) { SQLFreeHandle(SQL_HANDLE_ENV, h); });
  // ODBC requires the version to be set before a connection can be allocated on the environment.
  if (!ok(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
    return std::unexpected(diag(SQL_HANDLE_ENV, env, "set the ODBC version"));
  }
  return std::make_shared<odbcDB>(std::move(shared), std::move(*conn), std::move(options));
}

}  // namespace pivra::mssqldb::odbc
