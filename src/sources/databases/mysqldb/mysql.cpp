#include "sources/databases/mysqldb/mysql.h"

#include <fmt/format.h>
#include <mysql.h>
#include <sys/socket.h>

#include <charconv>
#include <functional>
#include <mutex>
#include <utility>

#include "sources/databases/source.h"
#include "sources/databases/tls.h"
#include "sources/databases/wait.h"

namespace pivra::mysqldb {

namespace {

using databases::QueryArg;

// The driver's error as it gives it: number, SQL state and text.
Error driverError(unsigned number, const char* state, const char* text) {
  if (number == 0) return Error::New("the server or the driver failed without saying why");
  return Errorf("Error {} ({}): {}", number, state, text);
}
Error mysqlError(MYSQL* m) { return driverError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)); }
// A statement's calls leave some failures (a broken connection) on the
// connection alone.
Error stmtError(MYSQL_STMT* s) {
  if (mysql_stmt_errno(s) == 0 && s->mysql != nullptr) return mysqlError(s->mysql);
  return driverError(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
}

// Whether a result column holds integers alone: an integer type, or an
// exact number with no fractional digits.
bool integerField(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
      return true;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return f.decimals == 0;
    default:
      return false;
  }
}

// Drives one non-blocking call of the library to its end: `start` begins it
// and `cont` continues it with the events that came; both return the
// events still awaited (0 once the call is complete).
template <class Start, class Cont>
Error drive(const rt::Context& ctx, databases::SocketWaiter& waiter, MYSQL* m, Start&& start, Cont&& cont) {
  int status = start();
  while (status != 0) {
    int timeout = -1;
    if ((status & MYSQL_WAIT_TIMEOUT) != 0) timeout = static_cast<int>(mysql_get_timeout_value_ms(m));
    bool timedOut = false;
    if (Error err = waiter.Wait(ctx, static_cast<int>(mysql_get_socket(m)), (status & MYSQL_WAIT_READ) != 0,
                                (status & MYSQL_WAIT_WRITE) != 0, timeout, &timedOut)) {
      return err;
    }
    int events = status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT);
    if (timedOut) events = MYSQL_WAIT_TIMEOUT;
    status = cont(events);
  }
  return {};
}

class myConn;

class myRows final : public databases::Rows {
 public:
  myRows(myConn& conn, const rt::Context& ctx, MYSQL_STMT* stmt);
  ~myRows() override;

  Error Init();
  const std::vector<std::string>& Columns() const override { return columns_; }
  bool IntegerColumn(size_t i) const override { return integers_[i]; }
  bool Next() override;
  Error Err() const override { return err_; }
  std::optional<std::string_view> Value(size_t i) const override {
    if (nulls_[i] != 0) return std::nullopt;
    return std::string_view(buffers_[i].data(), lengths_[i]);
  }

 private:
  myConn& conn_;
  rt::Context ctx_;
  MYSQL_STMT* stmt_;
  std::vector<std::string> columns_;
  std::vector<bool> integers_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<std::string> buffers_;
  std::vector<unsigned long> lengths_;
  std::vector<my_bool> nulls_, errors_;
  Error err_;
  bool finished_ = false;
};

class myConn final : public databases::Conn {
 public:
  // Stops the statement of a connection (by its thread id) from another
  // connection.
  using KillFunc = std::function<void(unsigned long threadID)>;

  myConn(MYSQL* m, KillFunc kill) : m_(m), kill_(std::move(kill)) {}
  ~myConn() override { Close(); }

  std::expected<std::unique_ptr<databases::Rows>, Error> Query(const rt::Context& ctx, const std::string& query,
                                                               std::span<const QueryArg> args) override {
    if (m_ == nullptr) return std::unexpected(Error::New("connection is closed"));
    MYSQL_STMT* stmt = mysql_stmt_init(m_);
    if (stmt == nullptr) return std::unexpected(mysqlError(m_));
    auto fail = [&](Error err) -> std::expected<std::unique_ptr<databases::Rows>, Error> {
      CloseStmt(ctx, stmt);
      return std::unexpected(std::move(err));
    };
    int ret = 0;
    if (Error err = Drive(
            ctx, [&] { return mysql_stmt_prepare_start(&ret, stmt, query.data(), query.size()); },
            [&](int ev) { return mysql_stmt_prepare_cont(&ret, stmt, ev); })) {
      return fail(err);
    }
    if (ret != 0) return fail(stmtError(stmt));
    if (mysql_stmt_param_count(stmt) != args.size()) {
      return fail(Errorf("the statement has {} parameters, {} given", mysql_stmt_param_count(stmt), args.size()));
    }
    std::vector<long long> values;
    for (const auto& a : args) values.push_back(a.value);
    std::vector<MYSQL_BIND> params(args.size());
    for (size_t i = 0; i < args.size(); i++) {
      params[i] = MYSQL_BIND{};
      params[i].buffer_type = MYSQL_TYPE_LONGLONG;
      params[i].buffer = &values[i];
    }
    if (!args.empty() && mysql_stmt_bind_param(stmt, params.data()) != 0) return fail(stmtError(stmt));
    if (Error err = Drive(
            ctx, [&] { return mysql_stmt_execute_start(&ret, stmt); },
            [&](int ev) { return mysql_stmt_execute_cont(&ret, stmt, ev); })) {
      return fail(err);
    }
    if (ret != 0) return fail(stmtError(stmt));
    auto rows = std::make_unique<myRows>(*this, ctx, stmt);
    if (Error err = rows->Init()) return std::unexpected(err);
    return rows;
  }

  Error Close() override {
    if (m_ != nullptr) mysql_close(m_);
    m_ = nullptr;
    return {};
  }

  template <class Start, class Cont>
  Error Drive(const rt::Context& ctx, Start&& start, Cont&& cont) {
    if (m_ == nullptr) return Error::New("connection is closed");
    // The library reads TLS records from a blocking socket even in its
    // non-blocking mode, so the end of the context also shuts the socket.
    {
      std::lock_guard lock(guard_->mu);
      guard_->fd = static_cast<int>(mysql_get_socket(m_));
    }
    auto onDone = rt::AfterDone(ctx, [g = guard_] {
      std::lock_guard lock(g->mu);
      if (g->fd >= 0) ::shutdown(g->fd, SHUT_RDWR);
    });
    Error err = drive(ctx, waiter_, m_, std::forward<Start>(start), [&](int events) {
      {
        std::lock_guard lock(guard_->mu);  // a connection's socket comes with its first step
        guard_->fd = static_cast<int>(mysql_get_socket(m_));
      }
      return cont(events);
    });
    {
      std::lock_guard lock(guard_->mu);
      guard_->fd = -1;
    }
    onDone.Stop();
    if (!err && ctx.Done()) err = ctx.Err();  // the call may have ended on the shut socket
    if (!err) return err;
    // A call left half-way leaves the protocol in an unknown state; a
    // statement the server still runs is stopped.
    const unsigned long threadID = mysql_thread_id(m_);
    // The library's pending call would otherwise be finished by mysql_close.
    ::shutdown(static_cast<int>(mysql_get_socket(m_)), SHUT_RDWR);
    Close();
    if (kill_ && threadID != 0) kill_(threadID);
    return err;
  }

  // Runs a statement that returns no rows.
  Error Exec(const rt::Context& ctx, const std::string& sql) {
    int ret = 0;
    if (Error err = Drive(
            ctx, [&] { return mysql_real_query_start(&ret, m_, sql.data(), sql.size()); },
            [&](int ev) { return mysql_real_query_cont(&ret, m_, ev); })) {
      return err;
    }
    return ret != 0 ? mysqlError(m_) : Error();
  }

  // Reads what is left of the statement's result and frees it.
  void CloseStmt(const rt::Context& ctx, MYSQL_STMT* stmt) {
    my_bool ret = 0;
    if (m_ != nullptr) {
      Drive(
          ctx, [&] { return mysql_stmt_close_start(&ret, stmt); },
          [&](int ev) { return mysql_stmt_close_cont(&ret, stmt, ev); });
      return;
    }
    mysql_stmt_close(stmt);
  }

 private:
  // The socket the end of a context shuts while a call runs; -1 between calls.
  struct socketGuard {
    std::mutex mu;
    int fd = -1;
  };

  MYSQL* m_;
  KillFunc kill_;
  databases::SocketWaiter waiter_;
  std::shared_ptr<socketGuard> guard_ = std::make_shared<socketGuard>();
};

myRows::myRows(myConn& conn, const rt::Context& ctx, MYSQL_STMT* stmt) : conn_(conn), ctx_(ctx), stmt_(stmt) {}

myRows::~myRows() { conn_.CloseStmt(ctx_, stmt_); }

Error myRows::Init() {
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_);
  if (meta == nullptr) return Error::New("the statement returned no result set");
  const unsigned n = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  for (unsigned i = 0; i < n; i++) {
    columns_.emplace_back(fields[i].name, fields[i].name_length);
    integers_.push_back(integerField(fields[i]));
  }
  mysql_free_result(meta);
  binds_.resize(n);
  buffers_.assign(n, std::string(64, '\0'));
  lengths_.assign(n, 0);
  nulls_.assign(n, 0);
  errors_.assign(n, 0);
  for (unsigned i = 0; i < n; i++) {
    binds_[i] = MYSQL_BIND{};
    binds_[i].buffer_type = MYSQL_TYPE_STRING;
    binds_[i].buffer = buffers_[i].data();
    binds_[i].buffer_length = buffers_[i].size();
    binds_[i].length = &lengths_[i];
    binds_[i].is_null = &nulls_[i];
    binds_[i].error = &errors_[i];
  }
  if (n > 0 && mysql_stmt_bind_result(stmt_, binds_.data()) != 0) return stmtError(stmt_);
  return {};
}

bool myRows::Next() {
  if (finished_) return false;
  int ret = 0;
  if (Error err = conn_.Drive(
          ctx_, [&] { return mysql_stmt_fetch_start(&ret, stmt_); },
          [&](int ev) { return mysql_stmt_fetch_cont(&ret, stmt_, ev); })) {
    err_ = err;
    finished_ = true;
    return false;
  }
  if (ret == MYSQL_NO_DATA) {
    finished_ = true;
    return false;
  }
  if (ret == MYSQL_DATA_TRUNCATED) {
    // Columns longer than their buffers: grow those and read them again.
    for (size_t i = 0; i < binds_.size(); i++) {
      if (errors_[i] == 0) continue;
      buffers_[i].resize(lengths_[i]);
      binds_[i].buffer = buffers_[i].data();
      binds_[i].buffer_length = buffers_[i].size();
      if (mysql_stmt_fetch_column(stmt_, &binds_[i], static_cast<unsigned>(i), 0) != 0) {
        err_ = stmtError(stmt_);
        finished_ = true;
        return false;
      }
    }
    mysql_stmt_bind_result(stmt_, binds_.data());
  } else if (ret != 0) {
    err_ = stmtError(stmt_);
    finished_ = true;
    return false;
  }
  return true;
}

class myDB final : public databases::DB, public std::enable_shared_from_this<myDB> {
 public:
  myDB(ConnectionSettings settings, unsigned port, std::unique_ptr<databases::TLSFiles> files)
      : s_(std::move(settings)), port_(port), files_(std::move(files)) {}

  std::expected<std::unique_ptr<databases::Conn>, Error> Connect(const rt::Context& ctx) override {
    return connect(ctx, true);
  }

 private:
  std::expected<std::unique_ptr<databases::Conn>, Error> connect(const rt::Context& ctx, bool killable) {
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
    MYSQL* m = mysql_init(nullptr);
    if (m == nullptr) return std::unexpected(Error::New("could not allocate a connection"));
    myConn::KillFunc kill;
    if (killable) {
      kill = [self = weak_from_this(), ctx](unsigned long threadID) {
        // Only for a query the context ended: a failed connection has no
        // statement left on the server.
        if (!ctx.Done()) return;
        if (auto db = self.lock()) db->kill(threadID);
      };
    }
    auto conn = std::make_unique<myConn>(m, std::move(kill));
    const my_bool yes = 1;
    const unsigned tcp = MYSQL_PROTOCOL_TCP;
    const unsigned no = 0;
    const unsigned connectTimeout = kConnectTimeout.count();
    mysql_optionsv(m, MYSQL_OPT_NONBLOCK, 0);
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &tcp);
    mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &no);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &yes);
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
    mysql_optionsv(m, MARIADB_OPT_TLS_VERSION, "TLSv1.2,TLSv1.3");
    mysql_optionsv(m, MYSQL_OPT_SSL_CA, files_->RootsFile().c_str());
    if (!files_->CertFile().empty()) {
      mysql_optionsv(m, MYSQL_OPT_SSL_CERT, files_->CertFile().c_str());
      mysql_optionsv(m, MYSQL_OPT_SSL_KEY, files_->KeyFile().c_str());
    }
    MYSQL* ret = nullptr;
    const char* db = s_.database.empty() ? nullptr : s_.database.c_str();
    if (Error err = conn->Drive(
            ctx,
            [&] {
              return mysql_real_connect_start(&ret, m, s_.host.c_str(), s_.user.c_str(), s_.password.c_str(), db,
                                              port_, nullptr, 0);
            },
            [&](int ev) { return mysql_real_connect_cont(&ret, m, ev); })) {
      return std::unexpected(err);
    }
    if (ret == nullptr) return std::unexpected(mysqlError(m));
    if (mysql_get_ssl_cipher(m) == nullptr) return std::unexpected(Error::New("the connection is not encrypted"));
    if (killable) {
      // The rows of a key are read from one result kept open while the
      // pipeline waits (a full queue, a receiver that is down); the server
      // would break off a result it cannot write on for net_write_timeout
      // (60 s by default), or one that runs longer than a statement time
      // limit set for the user or the server, and the key would be read
      // again from its start, and fail again. The two servers name that
      // limit apart.
      const char* statementLimit = mariadb_connection(m) ? "max_statement_time" : "max_execution_time";
      if (Error err = conn->Exec(ctx, fmt::format("SET SESSION net_write_timeout = {}, {} = 0",
                                                  kWriteTimeout.count(), statementLimit))) {
        return std::unexpected(Errorf("could not set up the session: {}", err));
      }
    }
    return conn;
  }

  // Ends the session itself, not only its statement: a statement told to
  // stop goes on blocked writing to a client that reads no more (with
  // net_write_timeout a year), holding its locks, until the kernel gives
  // the connection up, minutes later; ending the session shuts its socket
  // on the server. One short-lived connection, bounded in time.
  void kill(unsigned long threadID) {
    auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), kKillTimeout);
    if (auto conn = connect(ctx, false)) {
      auto& c = static_cast<myConn&>(**conn);
      (void)c.Exec(ctx, "KILL CONNECTION " + std::to_string(threadID));
    }
    cancel();
  }

  static constexpr std::chrono::seconds kKillTimeout{5};
  static constexpr std::chrono::seconds kConnectTimeout{60};
  // The largest value the servers take: a year.
  static constexpr std::chrono::seconds kWriteTimeout{31536000};

  ConnectionSettings s_;
  unsigned port_;
  std::unique_ptr<databases::TLSFiles> files_;
};

}  // namespace

std::expected<std::shared_ptr<databases::DB>, Error> Connect(const ConnectionSettings& settings) {
  unsigned port = 0;
  const auto [end, ec] =
      std::from_chars(settings.port.data(), settings.port.data() + settings.port.size(), port);
  if (ec != std::errc() || end != settings.port.data() + settings.port.size() || port > 65535) {
    return std::unexpected(Errorf("invalid port: {}", settings.port));
  }
  auto tls = databases::CreateTLSConfig(settings.host, settings.caCert, settings.caFile, settings.clientCertFile,
                                        settings.clientKeyFile, settings.judgedFiles.get());
  if (!tls) return std::unexpected(tls.error());
  auto files = databases::TLSFiles::Write(*tls);
  if (!files) return std::unexpected(files.error());
  return std::make_shared<myDB>(settings, port, std::move(*files));
}

databases::Dialect MySQLDialect() {
  return {.openQuote = '`',
          .closeQuote = '`',
          .limitClause = " LIMIT {{LIMIT}}",
          .placeholders = [](int64_t, int64_t) { return databases::QuestionMarkPlaceholders(); }};
}

std::expected<std::shared_ptr<interfaces::LogSource>, Error> New(
    const std::string& sourceName, int64_t maxBatchSize, int64_t maxEventSize,
    std::shared_ptr<interfaces::Checkpointer> checkpointer, domain::FieldsPtr fields, config::SourceMySQL record,
    pivralog::Logger logger, std::shared_ptr<const rt::JudgedFiles> judgedFiles,
    std::shared_ptr<databases::KeyRunAccount> keyRuns) {
  return databases::NewFromRecord("mysql", MySQLDialect(), Connect, sourceName, maxBatchSize, maxEventSize,
                                  std::move(checkpointer), std::move(fields), record, std::move(logger),
                                  std::move(judgedFiles), std::move(keyRuns));
}

}  // namespace pivra::mysqldb
