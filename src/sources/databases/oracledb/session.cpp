/*
 * Opens Oracle sessions and runs queries over them through the client library's function table.
 * OpenSession builds an ociConn, which owns the handles; its Query prepares a statement for an
 * ociRows, whose Start binds, executes and sets up a buffer per column, and whose Next fetches one
 * row into them. Log-in, execute and fetch go through ociConn::Call, so the end of the context
 * interrupts them. Rows borrow the connection's handles and must be destroyed before it is closed.
 */
#include "sources/databases/oracledb/session.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "x/gofmt.h"

namespace pivra::oracledb {

namespace {

using namespace oci;

constexpr ub4 kPrefetchRows = 25;
// Buffers of columns with a bounded length: the describe's size in bytes,
// times the widest growth a conversion to UTF-8 makes, within these bounds.
constexpr size_t kMinBuffer = 256;
constexpr size_t kMaxBuffer = 65535;  // the largest length the library reports for them
// Pieces of LOB and LONG values: the first one, then each twice the last.
constexpr size_t kFirstPiece = 64 << 10;
constexpr size_t kLargestPiece = 16 << 20;
constexpr sb4 kUnboundedSize = 0x7fffffff;

// The library's text for the last error on `handle`, without its line end.
std::string errorText(const Library& f, void* handle, ub4 type, sword status) {
  if (status == kInvalidHandle) return "invalid handle";
  text buf[2048] = {};
  sb4 code = 0;
  if (handle != nullptr && f.ErrorGet(handle, 1, nullptr, &code, buf, sizeof buf, type) == kSuccess) {
    std::string s(reinterpret_cast<const char*>(buf), ::strnlen(reinterpret_cast<const char*>(buf), sizeof buf));
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    if (!s.empty()) return s;
  }
  return fmt::format("status {}", status);
}

bool ok(sword status) { return status == kSuccess || status == kSuccessWithInfo; }

// One result column and where its value of the current row is.
struct column {
  std::string name;
  bool integer = false;  // by its type
  Define* define = nullptr;
  sb2 ind = 0;
  // A bounded column: the buffer and the value's length.
  std::string buffer;
  ub2 len = 0;
  ub2 rcode = 0;
  // A column fetched in pieces: the value so far, the piece the library is
  // writing (from pieceStart, pieceLen bytes once written) and the size.
  bool pieces = false;
  bool started = false;
  size_t pieceStart = 0;
  size_t pieceSize = 0;
  ub4 pieceLen = 0;
  ub2 pieceRcode = 0;
  size_t size = 0;
};

// Called by the library during a fetch when it needs room for more of a LOB or LONG value. The
// value grows in one buffer: the first call offers 65536 bytes at offset 0; if they are filled,
// the second keeps those 65536 and offers 131072 more after them. The last piece is not trimmed
// here, as no call follows it; Next works out the total.
sb4 nextPiece(void* ctx, Define* /*define*/, ub4 /*iter*/, void** buf, ub4** len, ub1* /*piece*/, void** ind,
              ub2** rcode) {
  auto* c = static_cast<column*>(ctx);
  if (c->started) {
    c->buffer.resize(c->pieceStart + c->pieceLen);  // what the last piece held
    c->pieceSize = std::min(c->pieceSize * 2, kLargestPiece);
  } else {
    c->buffer.clear();
    c->pieceSize = kFirstPiece;
    c->started = true;
  }
  c->pieceStart = c->buffer.size();
  c->buffer.resize(c->pieceStart + c->pieceSize);
  c->pieceLen = static_cast<ub4>(c->pieceSize);
  *buf = c->buffer.data() + c->pieceStart;
  *len = &c->pieceLen;
  *ind = &c->ind;
  *rcode = &c->pieceRcode;
  return kContinue;
}

class ociConn;

class ociRows final : public databases::Rows {
 public:
  ociRows(ociConn& conn, const rt::Context& ctx, Stmt* stmt);
  ~ociRows() override;

  Error Start(std::span<const databases::QueryArg> args);
  const std::vector<std::string>& Columns() const override { return names_; }
  bool IntegerColumn(size_t i) const override { return cols_[i].integer; }
  bool Next() override;
  Error Err() const override { return err_; }
  // The view points into the column's buffer and holds only until the next call of Next, which
  // overwrites it. An indicator of -1 is the library's mark for NULL.
  std::optional<std::string_view> Value(size_t i) const override {
    const column& c = cols_[i];
    if (c.ind == -1) return std::nullopt;
    if (c.pieces) return std::string_view(c.buffer.data(), c.size);
    return std::string_view(c.buffer.data(), c.len);
  }

 private:
  Error define(ub4 position, column& c);
  bool fail(Error err) {
    err_ = std::move(err);
    done_ = true;
    return false;
  }

  ociConn& conn_;
  const Library& f_;
  rt::Context ctx_;
  // Owned from construction on, so the destructor releases it even when Start fails.
  Stmt* stmt_;
  // Bound by address, so the values must stay here, unmoved, until the statement has run.
  std::vector<int64_t> values_;
  std::vector<std::string> names_;
  std::vector<column> cols_;  // sized once: the library holds pointers into it
  Error err_;
  bool done_ = false;
};

class ociConn final : public databases::Conn {
 public:
  explicit ociConn(std::shared_ptr<const Loaded> lib) : lib_(std::move(lib)), f_(lib_->fn()) {}
  ~ociConn() override { Close(); }

  Error Open(const rt::Context& ctx, const std::string& descriptor, const Login& login) {
    const sword status =
        f_.EnvNlsCreate(&env_, kThreaded, nullptr, nullptr, nullptr, nullptr, 0, nullptr, kCharsetUTF8, kCharsetUTF8);
    if (!ok(status) || env_ == nullptr) {
      return Errorf("could not create the environment: {}", errorText(f_, env_, kHTypeEnv, status));
    }
    if (Error err = alloc(err_, kHTypeError)) return err;
    if (Error err = alloc(breakErr_, kHTypeError)) return err;
    if (Error err = alloc(srv_, kHTypeServer)) return err;
    if (Error err = alloc(svc_, kHTypeSvcCtx)) return err;
    if (Error err = alloc(sess_, kHTypeSession)) return err;
    if (ctx.Done()) return ctx.Err();
    sword s = f_.ServerAttach(srv_, err_, reinterpret_cast<const text*>(descriptor.data()),
                              static_cast<sb4>(descriptor.size()), kDefault);
    if (!ok(s)) return Fail(s, "attach to the server");
    attached_ = true;
    // The service context needs its server before SessionBegin, and the session once that has
    // succeeded; statements run on svc_ with both.
    s = f_.AttrSet(svc_, kHTypeSvcCtx, srv_, 0, kAttrServer, err_);
    if (!ok(s)) return Fail(s, "set up the service context");
    if (!login.external) {
      std::string user = login.user, password = login.password;
      s = f_.AttrSet(sess_, kHTypeSession, user.data(), static_cast<ub4>(user.size()), kAttrUsername, err_);
      if (ok(s)) {
        s = f_.AttrSet(sess_, kHTypeSession, password.data(), static_cast<ub4>(password.size()), kAttrPassword,
                       err_);
      }
      if (!ok(s)) return Fail(s, "set up the session");
    }
    bool cancelled = false;
    s = Call(
        ctx, [&] { return f_.SessionBegin(svc_, err_, sess_, login.external ? kCredExternal : kCredRDBMS, kDefault); },
        cancelled);
    // Noted even when the context has ended, so that Close logs out of a session that did begin.
    if (ok(s)) begun_ = true;
    if (cancelled) return ctx.Err();
    if (!ok(s)) return Fail(s, "log in");
    s = f_.AttrSet(svc_, kHTypeSvcCtx, sess_, 0, kAttrSession, err_);
    if (!ok(s)) return Fail(s, "set up the service context");
    return {};
  }

  std::expected<std::unique_ptr<databases::Rows>, Error> Query(const rt::Context& ctx, const std::string& query,
                                                               std::span<const databases::QueryArg> args) override {
    if (env_ == nullptr) return std::unexpected(Error::New("connection is closed"));
    if (ctx.Done()) return std::unexpected(ctx.Err());
    Stmt* stmt = nullptr;
    const sword s = f_.StmtPrepare2(svc_, &stmt, err_, reinterpret_cast<const text*>(query.data()),
                                    static_cast<ub4>(query.size()), nullptr, 0, kNativeSyntax, kDefault);
    if (!ok(s)) {
      // The text is read first, since StmtRelease reports through the same err_ handle.
      Error err = Fail(s, "prepare the query");
      if (stmt != nullptr) f_.StmtRelease(stmt, err_, nullptr, 0, kDefault);
      return std::unexpected(err);
    }
    auto rows = std::make_unique<ociRows>(*this, ctx, stmt);
    if (Error err = rows->Start(args)) return std::unexpected(err);
    return rows;
  }

  // Undoes Open in reverse: log out, detach, then the handles, with the environment they were
  // allocated from last. Each step depends on how far Open got, so a half-opened connection closes
  // as well and a second call finds nothing to do. A failed step does not stop the later ones; the
  // first error is returned.
  Error Close() override {
    Error first;
    auto note = [&](sword s, std::string_view step) {
      if (!ok(s) && !first) first = Fail(s, step);
    };
    if (begun_) note(f_.SessionEnd(svc_, err_, sess_, kDefault), "log out");
    if (attached_) note(f_.ServerDetach(srv_, err_, kDefault), "detach from the server");
    begun_ = attached_ = false;
    free(sess_, kHTypeSession);
    free(svc_, kHTypeSvcCtx);
    free(srv_, kHTypeServer);
    free(breakErr_, kHTypeError);
    free(err_, kHTypeError);
    free(env_, kHTypeEnv);
    return first;
  }

  // Runs a call that may wait on the server. When ctx ends meanwhile, the
  // call is interrupted from the cancelling thread and the connection reset
  // once it has returned; `cancelled` then says the call's result stands
  // for nothing.
  template <class F>
  sword Call(const rt::Context& ctx, F&& call, bool& cancelled) {
    cancelled = ctx.Done();
    if (cancelled) return kError;
    auto onDone = rt::AfterDone(ctx, [this] { f_.Break(svc_, breakErr_); });
    const sword s = call();
    // A false from Stop is taken to mean that the callback got going, so a break may still be
    // pending on the connection; the Reset clears it before the next call.
    const bool broke = !onDone.Stop();
    if (broke) f_.Reset(srv_, err_);
    // Checked again, because the context can end while the call still succeeds; its result is
    // dropped then too.
    cancelled = ctx.Done();
    return s;
  }

  // Reads the text from err_, so it must come right after the failed call, before another one
  // overwrites it.
  Error Fail(sword status, std::string_view step) const {
    return Errorf("could not {}: {}", step, errorText(f_, err_, kHTypeError, status));
  }

  const Library& fn() const { return f_; }
  SvcCtx* svc() const { return svc_; }
  ErrorH* err() const { return err_; }

 private:
  template <class H>
  Error alloc(H*& out, ub4 type) {
    void* h = nullptr;
    const sword s = f_.HandleAlloc(env_, &h, type, 0, nullptr);
    // Read from the environment, as err_ itself is one of the handles made here.
    if (s != kSuccess) return Errorf("could not allocate a handle: {}", errorText(f_, env_, kHTypeEnv, s));
    out = static_cast<H*>(h);
    return {};
  }
  template <class H>
  void free(H*& h, ub4 type) {
    if (h != nullptr) f_.HandleFree(h, type);
    h = nullptr;
  }

  // Declared before f_, which refers into it; it also keeps the library loaded while the
  // destructor's Close still calls it.
  std::shared_ptr<const Loaded> lib_;
  const Library& f_;
  Env* env_ = nullptr;
  ErrorH* err_ = nullptr;
  ErrorH* breakErr_ = nullptr;  // used by Break, from the cancelling thread
  oci::Server* srv_ = nullptr;
  SvcCtx* svc_ = nullptr;
  Session* sess_ = nullptr;
  bool attached_ = false;
  bool begun_ = false;
};

ociRows::ociRows(ociConn& conn, const rt::Context& ctx, Stmt* stmt)
    : conn_(conn), f_(conn.fn()), ctx_(ctx), stmt_(stmt) {}

ociRows::~ociRows() { f_.StmtRelease(stmt_, conn_.err(), nullptr, 0, kDefault); }

Error ociRows::Start(std::span<const databases::QueryArg> args) {
  ub4 prefetch = kPrefetchRows;
  sword s = f_.AttrSet(stmt_, kHTypeStmt, &prefetch, 0, kAttrPrefetchRows, conn_.err());
  if (!ok(s)) return conn_.Fail(s, "set up the query");
  values_.reserve(args.size());
  for (const auto& a : args) values_.push_back(a.value);
  for (size_t i = 0; i < values_.size(); i++) {
    Bind* bind = nullptr;
    // Positions count from 1, so values_[0] fills the first marker. The size of 8 bytes makes
    // kTypeInt a 64-bit integer.
    s = f_.BindByPos(stmt_, &bind, conn_.err(), static_cast<ub4>(i + 1), &values_[i], sizeof(int64_t), kTypeInt,
                     nullptr, nullptr, nullptr, 0, nullptr, kDefault);
    if (!ok(s)) return conn_.Fail(s, "bind the query's parameters");
  }
  bool cancelled = false;
  // Zero iterations run the query without fetching; Next brings the rows.
  s = conn_.Call(
      ctx_, [&] { return f_.StmtExecute(conn_.svc(), stmt_, conn_.err(), 0, 0, nullptr, nullptr, kDefault); },
      cancelled);
  if (cancelled) return ctx_.Err();
  if (!ok(s)) return conn_.Fail(s, "run the query");
  ub4 count = 0;
  s = f_.AttrGet(stmt_, kHTypeStmt, &count, nullptr, kAttrParamCount, conn_.err());
  if (!ok(s)) return conn_.Fail(s, "describe the result");
  cols_.resize(count);
  for (ub4 i = 0; i < count; i++) {
    if (Error err = define(i + 1, cols_[i])) return err;
    names_.push_back(cols_[i].name);
  }
  return {};
}

Error ociRows::define(ub4 position, column& c) {
  ErrorH* err = conn_.err();
  void* param = nullptr;
  sword s = f_.ParamGet(stmt_, kHTypeStmt, err, &param, position);
  if (!ok(s)) return conn_.Fail(s, "describe the result");
  text* name = nullptr;
  ub4 nameLen = 0;
  ub2 type = 0, size = 0;
  s = f_.AttrGet(param, kDTypeParam, &name, &nameLen, kAttrName, err);
  if (ok(s)) s = f_.AttrGet(param, kDTypeParam, &type, nullptr, kAttrDataType, err);
  if (ok(s)) s = f_.AttrGet(param, kDTypeParam, &size, nullptr, kAttrDataSize, err);
  // A NUMBER holds integers alone with a scale of 0; one with no scale
  // (-127) is a floating number.
  sb1 scale = -127;
  if (ok(s) && type == kTypeNumber) s = f_.AttrGet(param, kDTypeParam, &scale, nullptr, kAttrScale, err);
  // NUMBER(10,0) counts as integer; NUMBER(10,2) and a NUMBER with no scale do not.
  c.integer = type == kTypeInt || (type == kTypeNumber && scale == 0);
  // The name points into the library's memory, so it is copied before the descriptor is freed. The
  // free comes ahead of the status check so that it also happens when the describe failed.
  if (ok(s) && name != nullptr) c.name.assign(reinterpret_cast<const char*>(name), nameLen);
  f_.DescriptorFree(param, kDTypeParam);
  if (!ok(s)) return conn_.Fail(s, "describe the result");

  const bool binary = type == kTypeLongRaw || type == kTypeBLOB;
  c.pieces = binary || type == kTypeLong || type == kTypeCLOB;
  if (c.pieces) {
    // No buffer is given here; kDynamicFetch makes the library ask nextPiece for one during the
    // fetch. Binary columns keep their raw bytes, the others arrive as text.
    s = f_.DefineByPos(stmt_, &c.define, err, position, nullptr, kUnboundedSize, binary ? kTypeBin : kTypeChar,
                       &c.ind, nullptr, nullptr, kDynamicFetch);
    if (ok(s)) s = f_.DefineDynamic(c.define, err, &c, nextPiece);
  } else {
    // A described size of 10 gives 40 and is raised to 256; 4000 gives 16000; 32767 gives 131068
    // and is lowered to 65535.
    c.buffer.resize(std::clamp<size_t>(size_t{size} * 4, kMinBuffer, kMaxBuffer));
    s = f_.DefineByPos(stmt_, &c.define, err, position, c.buffer.data(), static_cast<sb4>(c.buffer.size()),
                       kTypeChar, &c.ind, &c.len, &c.rcode, kDefault);
  }
  if (!ok(s)) return conn_.Fail(s, "define the result's columns");
  return {};
}

// Fetches one row into the buffers, over the last one. It returns false both at the end and on an
// error, which Err tells apart; after either, done_ keeps it from fetching again.
bool ociRows::Next() {
  if (done_) return false;
  for (auto& c : cols_) {
    c.ind = 0;
    c.started = false;
    c.size = 0;
  }
  bool cancelled = false;
  const sword s = conn_.Call(
      ctx_, [&] { return f_.StmtFetch2(stmt_, conn_.err(), 1, kFetchNext, 0, kDefault); }, cancelled);
  // Looked at before the status, since an interrupted call returns an error of its own that would
  // hide the context's.
  if (cancelled) return fail(ctx_.Err());
  if (s == kNoData) {
    done_ = true;
    return false;
  }
  if (!ok(s)) return fail(conn_.Fail(s, "fetch a row"));
  for (auto& c : cols_) {
    if (c.pieces) {
      // A full first piece and 10000 bytes in the second give 65536 + 10000 = 75536. A value for
      // which no piece was asked has size 0.
      c.size = c.started ? c.pieceStart + c.pieceLen : 0;
    } else if (c.ind == -2 || c.ind > 0) {
      // Not expected with buffers sized from the describe; never cut silently.
      return fail(Errorf("could not fetch a row: the value of column {} is longer than {} bytes", x::Quote(c.name),
                         c.buffer.size()));
    }
  }
  return true;
}

}  // namespace

std::expected<std::unique_ptr<databases::Conn>, Error> OpenSession(const rt::Context& ctx,
                                                                   std::shared_ptr<const oci::Loaded> lib,
                                                                   const std::string& descriptor, const Login& login) {
  auto conn = std::make_unique<ociConn>(std::move(lib));
  // If Open fails part way, destroying conn closes whatever it had opened.
  if (Error err = conn->Open(ctx, descriptor, login)) return std::unexpected(err);
  return conn;
}

}  // namespace pivra::oracledb
