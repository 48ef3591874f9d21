/*
 * Starts throwaway PostgreSQL and MariaDB servers for tests. StartPostgres and StartMariaDB run an
 * Init that calls Prepare for the directory and certificates, creates the data directory, starts
 * the server and then creates the accounts over its Unix socket. The shared base owns the
 * directory, port and process id, while the subclasses supply the arguments, the readiness probe
 * and the SQL client calls. Programs are launched through spawn, which handles the change of user,
 * and a failure at any step destroys the object, which stops the process and removes the
 * directory.
 */
#include "servers.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/loopback_socket.h"

namespace pivra::databases::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPostgresBin = "/usr/lib/postgresql/15/bin";
constexpr const char* kMariaDBServer = "/usr/sbin/mariadbd";
constexpr const char* kMariaDBInstall = "/usr/bin/mariadb-install-db";

// The user the servers run as when the tests run as root.
struct serverUser {
  uid_t uid = 0;
  gid_t gid = 0;
  // uid and gid are to be used only when this is true; otherwise they keep their default 0 and the
  // child runs as the caller.
  bool drop = false;
};

serverUser userForServers() {
  serverUser u;
  if (::geteuid() != 0) return u;
  if (const passwd* pw = ::getpwnam("nobody")) {
    u = {pw->pw_uid, pw->pw_gid, true};
  }
  return u;
}

// A file that cannot be opened reads as an empty string. StartServer relies on this when it
// appends error.log, which only MariaDB is told to write.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps the end of a log, where the cause of a failure usually stands: 2500 bytes with n = 2000
// become substr(500).
std::string tail(const std::string& s, size_t n = 2000) { return s.size() <= n ? s : s.substr(s.size() - n); }

Error writeText(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a write that fails late, as on a full disk, shows in the stream
  // state tested next.
  out.close();
  if (!out) return Errorf("could not write {}", path);
  ::chmod(path.c_str(), mode);
  return {};
}


// Returns the child's pid, or -1 if the fork failed. The child does not return from here: it
// becomes the program, or exits with 126 when a setup step fails and 127 when the exec fails,
// which the callers see as an ordinary exit.
pid_t spawn(const std::vector<std::string>& argv, const std::string& dir, const std::string& log) {
  // The account lookup and the argument array come before the fork, because in the child a lock
  // held by another thread of the test would never be released.
  const serverUser user = userForServers();
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // An exec keeps the signal mask, so a stop signal blocked in the test process would stay blocked
  // in the program. The process group of its own keeps a terminal's Ctrl-C from reaching the
  // server directly.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::setpgid(0, 0);
  // Opened before the user changes, so the descriptor stays usable afterwards. Appending keeps the
  // output of earlier start attempts and of the time before a restart.
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
  }
  const int devnull = ::open("/dev/null", O_RDONLY);
  if (devnull >= 0) ::dup2(devnull, 0);
  if (user.drop) {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) ::_exit(126);
  }
  // A server must not outlive a test binary that was killed.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal covers only a parent that dies after prctl, so one that died earlier is
  // caught by comparing pids. The prctl call must follow setuid, since a change of credentials
  // clears the setting. Linux ties the signal to the thread that forked, so that thread has to
  // live as long as the server.
  if (::getppid() != parent) ::_exit(126);
  if (::chdir(dir.c_str()) != 0) ::_exit(126);
  ::setenv("LC_ALL", "C", 1);
  ::execv(args[0], args.data());
  ::_exit(127);
}

class postgresServer final : public SQLServer {
 public:
  Error Init(const pivra::testing::TestCA& ca) {
    name_ = "PostgreSQL";
    stopSignal_ = SIGINT;  // the fast shutdown: clients are not waited for
    const std::string bin = kPostgresBin;
    if (!fs::exists(bin + "/initdb") || !fs::exists(bin + "/postgres")) {
      return Errorf("PostgreSQL 15 is not installed ({}/initdb and postgres are missing): run scripts/install-deps.sh",
                    bin);
    }
    if (Error err = Prepare(ca, "pivra-pg")) return err;
    // initdb refuses to run as root, which the user change in spawn takes care of. Syncing is
    // skipped because the data is thrown away.
    if (Error err = RunToEnd({bin + "/initdb", "-D", dir_ + "/data", "-U", "postgres", "-A", "trust", "-E", "UTF8",
                              "--locale=C", "--no-sync", "--no-instructions"},
                             dir_ + "/initdb.log")) {
      return err;
    }
    // The first matching line decides, so the certuser line must precede the general ones: over
    // TCP, certuser needs a certificate while agent falls through to scram. With no plain "host"
    // line, TCP without TLS matches nothing and is refused. The "local" line is what lets the
    // admin connections in without a password.
    if (Error err = writeText(dir_ + "/data/pg_hba.conf",
                              "local all all trust\n"
                              "hostssl all certuser 127.0.0.1/32 cert\n"
                              "hostssl all all 127.0.0.1/32 scram-sha-256\n"
                              "hostssl all all ::1/128 scram-sha-256\n",
                              0644)) {
      return err;
    }
    if (Error err = StartServer()) return err;
    if (Error err = exec("postgres", "postgres",
                         fmt::format("CREATE ROLE {} LOGIN PASSWORD '{}'", kAgentUser, kAgentPassword))) {
      return err;
    }
    // No password is set: the cert rule compares the certificate's CN with the role name, so
    // Prepare must issue the certificate for this same name.
    if (Error err = exec("postgres", "postgres", fmt::format("CREATE ROLE {} LOGIN", kCertUser))) return err;
    // Sent by itself because CREATE DATABASE cannot run in a transaction block. The owner role
    // must already exist.
    return exec("postgres", "postgres", fmt::format("CREATE DATABASE {} OWNER {}", kDatabase, kAgentUser));
  }

  // Runs as the agent role, not as postgres, so tables created here belong to the user the tests
  // log in with.
  Error Exec(const std::string& sql) override { return exec(kAgentUser, kDatabase, sql); }

  std::expected<std::string, Error> QueryValue(const std::string& sql) override {
    PGconn* c = connect(kAgentUser, kDatabase);
    PGresult* r = PQexec(c, sql.c_str());
    // Starts as the failure and is replaced only when a row arrives. A failed connection needs no
    // separate check, as PQexec on it does not yield PGRES_TUPLES_OK. A NULL value comes back as
    // an empty string.
    std::expected<std::string, Error> out = std::unexpected(Error::New(PQerrorMessage(c)));
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) out = std::string(PQgetvalue(r, 0, 0));
    PQclear(r);
    PQfinish(c);
    return out;
  }

  std::string QuoteName(const std::string& name) const override {
    std::string out = "\"";
    // A quote inside the name is doubled: a"b becomes "a""b".
    for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
  }

 protected:
  // Built anew for each start, so it picks up the current port_. The port is also part of the
  // socket's file name under dir_, which is why the local connections pass it too.
  std::vector<std::string> ServerArgs() const override {
    return {std::string(kPostgresBin) + "/postgres", "-D", dir_ + "/data", "-p", std::to_string(port_), "-k", dir_,
            "-c", "listen_addresses=127.0.0.1", "-c", "ssl=on", "-c", "ssl_cert_file=" + dir_ + "/server.crt",
            "-c", "ssl_key_file=" + dir_ + "/server.key", "-c", "ssl_ca_file=" + dir_ + "/trust.crt",
            "-c", "fsync=off", "-c", "max_connections=20"};
  }

  // Probes once and returns; StartServer does the repeating. An empty Error means ready.
  Error AwaitReady() override {
    const std::string port = std::to_string(port_);
    const char* keys[] = {"host", "port", "dbname", "user", nullptr};
    const char* values[] = {dir_.c_str(), port.c_str(), "postgres", "postgres", nullptr};
    return PQpingParams(keys, values, 0) == PQPING_OK ? Error() : Error::New("not ready");
  }

 private:
  // A host that begins with a slash is taken as a socket directory. The handle must go to PQfinish
  // even when the connection failed.
  PGconn* connect(const char* user, const char* db) const {
    const std::string port = std::to_string(port_);
    const char* keys[] = {"host", "port", "dbname", "user", nullptr};
    const char* values[] = {dir_.c_str(), port.c_str(), db, user, nullptr};
    return PQconnectdbParams(keys, values, 0);
  }

  Error exec(const char* user, const char* db, const std::string& sql) const {
    PGconn* c = connect(user, db);
    Error err;
    if (PQstatus(c) != CONNECTION_OK) {
      err = Errorf("admin connection: {}", PQerrorMessage(c));
    } else {
      PGresult* r = PQexec(c, sql.c_str());
      if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
        err = Errorf("{}: {}", sql, PQresultErrorMessage(r));
      }
      PQclear(r);
    }
    PQfinish(c);
    return err;
  }
};

class mariadbServer final : public SQLServer {
 public:
  Error Init(const pivra::testing::TestCA& ca) {
    name_ = "MariaDB";
    if (!fs::exists(kMariaDBServer) || !fs::exists(kMariaDBInstall)) {
      return Errorf("MariaDB is not installed ({} and {} are missing): run scripts/install-deps.sh", kMariaDBServer,
                    kMariaDBInstall);
    }
    if (Error err = Prepare(ca, "pivra-maria")) return err;
    // The "normal" method gives root an empty password instead of tying it to the operating
    // system's root user, so connect works whoever runs the tests.
    if (Error err = RunToEnd({kMariaDBInstall, "--no-defaults", "--datadir=" + dir_ + "/data",
                              "--auth-root-authentication-method=normal", "--skip-test-db"},
                             dir_ + "/install.log")) {
      return err;
    }
    if (Error err = StartServer()) return err;
    // Each statement goes alone, as the connection does not enable several per call. The users
    // must exist before their grants, and the SUBJECT must equal the one Prepare gives the client
    // certificate.
    for (const std::string& sql :
         {fmt::format("CREATE DATABASE {}", kDatabase),
          fmt::format("CREATE USER '{}'@'%' IDENTIFIED BY '{}' REQUIRE SSL", kAgentUser, kAgentPassword),
          fmt::format("GRANT ALL ON {}.* TO '{}'@'%'", kDatabase, kAgentUser),
          fmt::format("CREATE USER '{}'@'%' REQUIRE SUBJECT '/CN={}'", kCertUser, kCertUser),
          fmt::format("GRANT SELECT ON {}.* TO '{}'@'%'", kDatabase, kCertUser)}) {
      if (Error err = exec(nullptr, sql)) return err;
    }
    return {};
  }

  Error Exec(const std::string& sql) override { return exec(kDatabase, sql); }

  std::expected<std::string, Error> QueryValue(const std::string& sql) override {
    MYSQL* m = nullptr;
    if (Error err = connect(kDatabase, &m)) return std::unexpected(err);
    // This error remains for an empty result, for a statement without a result set and for a NULL
    // first column, which the PostgreSQL class returns as an empty string.
    std::expected<std::string, Error> out = std::unexpected(Error::New("no rows"));
    if (mysql_query(m, sql.c_str()) != 0) {
      out = std::unexpected(Error::New(mysql_error(m)));
    } else if (MYSQL_RES* res = mysql_store_result(m)) {
      if (MYSQL_ROW row = mysql_fetch_row(res); row != nullptr && row[0] != nullptr) out = std::string(row[0]);
      mysql_free_result(res);
    }
    mysql_close(m);
    return out;
  }

  std::string QuoteName(const std::string& name) const override {
    std::string out = "`";
    for (char c : name) out += c == '`' ? std::string("``") : std::string(1, c);
    return out + "`";
  }

 protected:
  // --no-defaults has to come first to keep the machine's option files out. Requiring secure
  // transport refuses plain TCP, but socket connections count as secure, so the admin logins still
  // work.
  std::vector<std::string> ServerArgs() const override {
    return {kMariaDBServer,
            "--no-defaults",
            "--datadir=" + dir_ + "/data",
            "--socket=" + socket(),
            "--port=" + std::to_string(port_),
            "--bind-address=127.0.0.1",
            "--pid-file=" + dir_ + "/mariadb.pid",
            "--log-error=" + dir_ + "/error.log",
            "--tmpdir=" + dir_,
            "--ssl-cert=" + dir_ + "/server.crt",
            "--ssl-key=" + dir_ + "/server.key",
            "--ssl-ca=" + dir_ + "/trust.crt",
            "--require-secure-transport=ON",
            "--skip-name-resolve",
            "--skip-log-bin",
            "--innodb-buffer-pool-size=16M",
            "--innodb-flush-log-at-trx-commit=0"};
  }

  Error AwaitReady() override {
    MYSQL* m = nullptr;
    Error err = connect(nullptr, &m);
    if (!err) mysql_close(m);
    return err;
  }

 private:
  std::string socket() const { return dir_ + "/mariadb.sock"; }

  Error connect(const char* db, MYSQL** out) const {
    MYSQL* m = mysql_init(nullptr);
    // The name "localhost" makes the client library use the socket rather than TCP. On failure the
    // handle is closed here and *out is left alone; on success the caller closes it.
    if (mysql_real_connect(m, "localhost", "root", "", db, 0, socket().c_str(), 0) == nullptr) {
      Error err = Error::New(mysql_error(m));
      mysql_close(m);
      return err;
    }
    *out = m;
    return {};
  }

  Error exec(const char* db, const std::string& sql) const {
    MYSQL* m = nullptr;
    if (Error err = connect(db, &m)) return Errorf("admin connection: {}", err);
    Error err;
    if (mysql_query(m, sql.c_str()) != 0) err = Errorf("{}: {}", sql, mysql_error(m));
    mysql_close(m);
    return err;
  }
};

}  // namespace

// The server is stopped first so that it no longer writes into the directory being removed. The
// error code overload keeps a failed removal from throwing out of the destructor.
SQLServer::~SQLServer() {
  StopServer();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

Error SQLServer::Prepare(const pivra::testing::TestCA& ca, const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return Errorf("mkdtemp {}", tmpl);
  // Set only once the directory exists, so the destructor has nothing to remove after a failed
  // mkdtemp.
  dir_ = tmpl;
  if (Error err = writeText(dir_ + "/ca.crt", ca.CACertPEM(), 0644)) return err;
  if (Error err = writeText(dir_ + "/server.crt", ca.ServerCertPEM(), 0644)) return err;
  if (Error err = writeText(dir_ + "/server.key", ca.ServerKeyPEM(), 0600)) return err;
  const serverUser user = userForServers();
  // mkdtemp creates the directory with mode 0700 and the server key is 0600, so the server's user
  // must own them. This has to precede openssl, which runs as that user and writes here.
  if (user.drop) {
    for (const auto& p : {dir_, dir_ + "/ca.crt", dir_ + "/server.crt", dir_ + "/server.key"}) {
      if (::chown(p.c_str(), user.uid, user.gid) != 0) return Errorf("chown {}", p);
    }
  }
  if (Error err = RunToEnd({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-keyout", ClientKeyFile(), "-out", ClientCertFile(),
                            "-days", "2", "-subj", std::string("/CN=") + kCertUser},
                           dir_ + "/openssl.log")) {
    return err;
  }
  ::chmod(ClientKeyFile().c_str(), 0644);
  // The client certificate is self-signed, so it is its own issuer and has to be listed beside the
  // test CA for the servers to accept it.
  if (Error err = writeText(dir_ + "/trust.crt", ca.CACertPEM() + readText(ClientCertFile()), 0644)) return err;
  return {};
}

Error SQLServer::RunToEnd(const std::vector<std::string>& argv, const std::string& log) const {
  const pid_t pid = spawn(argv, dir_, log);
  if (pid < 0) return Errorf("could not start {}", argv[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // The number is the raw wait status, not the exit code: exit code 1 shows as 256.
    return Errorf("{} failed (status {}): {}", argv[0], status, tail(readText(log)));
  }
  return {};
}

// A server that exits during start-up is tried up to three times, but one that hangs for 60 s
// fails at once. On a first start each attempt takes another port, since a free one may be taken
// before the server binds it; a restart keeps its port.
Error SQLServer::StartServer() {
  const bool keepPort = port_ != 0;
  for (int attempt = 0; attempt < 3; attempt++) {
    if (!keepPort) port_ = pivra::testing::FreePort();
    const std::string log = dir_ + "/server.log";
    pid_ = spawn(ServerArgs(), dir_, log);
    if (pid_ < 0) return Errorf("could not start {}", name_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // The exit check comes before the probe. Once reaped, the pid may be reused, so pid_ is
      // reset to keep StopServer from signalling a stranger.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited = true;
        pid_ = -1;
        break;
      }
      if (!AwaitReady()) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!exited) {
      StopServer();
      return Errorf("{} did not become ready within 60 s: {}", name_, tail(readText(log) + readText(dir_ + "/error.log")));
    }
    if (keepPort && attempt == 2) break;
  }
  return Errorf("{} exited during start-up: {}", name_, tail(readText(dir_ + "/server.log") + readText(dir_ + "/error.log")));
}

void SQLServer::StopServer() {
  // The guard also matters for kill itself, where 0 means the caller's own group and -1 every
  // process it may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, stopSignal_);
  // 400 waits of 50 ms give the server about 20 s to shut down before it is killed.
  for (int i = 0; i < 400; i++) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

Error SQLServer::Restart() {
  // Returns only after the old process is reaped, so the port and the data directory are free for
  // the new one.
  StopServer();
  return StartServer();
}

std::expected<std::unique_ptr<SQLServer>, Error> StartPostgres(const pivra::testing::TestCA& ca) {
  auto s = std::make_unique<postgresServer>();
  // On failure s is destroyed here, which stops a server already started and removes its
  // directory.
  if (Error err = s->Init(ca)) return std::unexpected(err);
  return s;
}

std::expected<std::unique_ptr<SQLServer>, Error> StartMariaDB(const pivra::testing::TestCA& ca) {
  auto s = std::make_unique<mariadbServer>();
  if (Error err = s->Init(ca)) return std::unexpected(err);
  return s;
}

}  // namespace pivra::databases::testing
