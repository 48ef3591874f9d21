// The fake client library (see fake_oci.h): the functions the oracle dialect
// resolves, over plain structures and a script.
#include "fake_oci.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "sources/databases/oracledb/oci.h"

using namespace pivra::oci;
using pivra::fakeoci::State;

namespace {

// Shared by the entry points below and by the test, which reaches it through pivra_fakeoci_state.
// The entry points lock g.mu before using it; the helpers in this namespace lock nothing and rely
// on their caller holding it.
State g;

constexpr uint32_t kMagic = 0x0c1f4e;
constexpr ub4 kTypeStmtHandle = 1000;  // statements are made by prepare, not HandleAlloc

struct Handle;

// Keeps the caller's pointer, not the value: OCIStmtExecute reads through it, so the bound
// variable must outlive the bind call.
struct BindSlot {
  void* value;
  sb4 size;
  ub2 type;
};

struct DefineSlot {
  void* value;
  sb4 size;
  ub2 type;
  sb2* ind;
  ub2* len;
  ub2* rcode;
  // Chooses the path in put: true means ctx and callback deliver the value and the fixed buffer is
  // not used.
  bool dynamic;
  void* ctx = nullptr;
  DefineCallback callback = nullptr;
};

struct Handle {
  uint32_t magic = kMagic;
  ub4 type;
  std::string error;
  // A session.
  std::string user, password;
  // A statement.
  std::vector<BindSlot> binds;
  // Held by pointer because OCIDefineByPos hands out each slot's address, which must survive the
  // vector growing.
  std::vector<std::unique_ptr<DefineSlot>> defines;
  // Index of the next script row to fetch; it equals rows.size() once all are served.
  size_t row = 0;
  bool executed = false;
  // A column's describe.
  size_t column = 0;
};

// Null or a wrong magic is counted as misuse and gives null, so a test can see a bad handle even
// when the calling code ignores the returned status.
Handle* live(const void* p) {
  auto* h = static_cast<Handle*>(const_cast<void*>(p));
  if (h == nullptr || h->magic != kMagic) {
    g.record.misuse++;
    return nullptr;
  }
  return h;
}

// Raises the count of open handles, which destroy lowers again, so a count above zero after
// cleanup means something was not freed.
Handle* make(ub4 type) {
  g.record.handles++;
  auto* h = new Handle();
  h->type = type;
  return h;
}

void destroy(void* p, ub4 type) {
  Handle* h = live(p);
  if (h == nullptr) return;
  // A wrong type is counted but the handle is still freed, so one mistake does not also show up as
  // a leak.
  if (h->type != type) g.record.misuse++;
  h->magic = 0;
  g.record.handles--;
  delete h;
}

// Stores the text where OCIErrorGet later finds it. The result is kError even if errh is not live;
// live then counts the misuse and the text is dropped.
sword fail(void* errh, const std::string& text) {
  if (Handle* e = live(errh)) e->error = text;
  return kError;
}

// The wallet directory named in the descriptor, without quotes.
std::string walletDir(const std::string& d) {
  const std::string key = "MY_WALLET_DIRECTORY=";
  const size_t at = d.find(key);
  if (at == std::string::npos) return "";
  // For MY_WALLET_DIRECTORY="/tmp/w") this takes the text up to the bracket, "/tmp/w" with its
  // quotes, which the next step strips. With no closing bracket the length is huge and substr
  // stops at the end of the descriptor.
  std::string v = d.substr(at + key.size(), d.find(')', at) - at - key.size());
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

// Copies the directory's permissions and its files' contents during the attach, so a test can
// still check them if the caller deletes the wallet afterwards.
void readWallet(const std::string& dir) {
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0) return;
  // The mask drops the file type bits and keeps the permission bits plus setuid, setgid and
  // sticky.
  g.record.walletDirMode = st.st_mode & 07777;
  std::error_code ec;
  // With ec given, a directory that cannot be opened yields an empty loop instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    ::stat(e.path().c_str(), &st);
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    g.record.wallet[e.path().filename().string()] = {st.st_mode & 07777, ss.str()};
  }
}

// Writes one value into a define: bounded, or in pieces through the
// callback (each piece as large as the buffer it hands over).
sword put(DefineSlot& d, const std::optional<std::string>& v) {
  if (!d.dynamic) {
    // For a null only the indicator is written; the buffer, length and return code keep their old
    // contents.
    if (!v) {
      *d.ind = -1;
      return kSuccess;
    }
    const size_t room = static_cast<size_t>(d.size);
    const size_t n = std::min(room, v->size());
    std::memcpy(d.value, v->data(), n);
    *d.len = static_cast<ub2>(n);
    // Truncation reports the full length through the indicator: 25 bytes into a buffer of 10 give
    // a length of 10, an indicator of 25 and code 1406. A full length above 32767 does not fit
    // sb2, so the indicator is -2 instead.
    if (v->size() > room) {
      *d.ind = v->size() > 32767 ? -2 : static_cast<sb2>(v->size());
      *d.rcode = 1406;
      return kSuccessWithInfo;
    }
    *d.ind = 0;
    *d.rcode = 0;
    return kSuccess;
  }
  size_t off = 0;
  ub1 piece = kFirstPiece;
  // The body runs at least once, so a null or empty value still reaches the callback and gets its
  // indicator and zero length. A value of 25 bytes with buffers of 10 arrives as 10, 10 and 5.
  do {
    void* buf = nullptr;
    ub4* len = nullptr;
    void* ind = nullptr;
    ub2* rcode = nullptr;
    // The callback supplies the buffer and, in len, its capacity; len is then overwritten with the
    // bytes delivered. It runs with g.mu held by OCIStmtFetch2.
    if (d.callback(d.ctx, reinterpret_cast<Define*>(&d), 0, &buf, &len, &piece, &ind, &rcode) != kContinue) {
      return kError;
    }
    if (!v) {
      *static_cast<sb2*>(ind) = -1;
      *len = 0;
      return kSuccess;
    }
    const size_t n = std::min<size_t>(*len, v->size() - off);
    std::memcpy(buf, v->data() + off, n);
    *len = static_cast<ub4>(n);
    *static_cast<sb2*>(ind) = 0;
    off += n;
    piece = kNextPiece;
  } while (off < v->size());
  return kSuccess;
}

}  // namespace

extern "C" {

// Default visibility keeps the symbol exported even in a build that hides symbols. The pointer
// comes without the lock, so a test that shares the state with a running call must take the mutex
// itself.
__attribute__((visibility("default"))) State* pivra_fakeoci_state() { return &g; }

#define FAKE_OCI __attribute__((visibility("default")))

FAKE_OCI sword OCIEnvNlsCreate(Env** env, ub4 mode, void*, void* (*)(void*, size_t), void* (*)(void*, void*, size_t),
                               void (*)(void*, void*), size_t, void**, ub2 charset, ub2 ncharset) {
  std::lock_guard lk(g.mu);
  g.record.envMode = mode;
  g.record.charset = charset;
  g.record.ncharset = ncharset;
  *env = reinterpret_cast<Env*>(make(kHTypeEnv));
  return kSuccess;
}

FAKE_OCI sword OCIHandleAlloc(const void* parent, void** handle, ub4 type, size_t, void**) {
  std::lock_guard lk(g.mu);
  // A live parent is required, so the environment from OCIEnvNlsCreate has to exist first.
  if (live(parent) == nullptr) return kInvalidHandle;
  *handle = make(type);
  return kSuccess;
}

FAKE_OCI sword OCIHandleFree(void* handle, ub4 type) {
  std::lock_guard lk(g.mu);
  destroy(handle, type);
  return kSuccess;
}

FAKE_OCI sword OCIDescriptorFree(void* descriptor, ub4 type) {
  std::lock_guard lk(g.mu);
  destroy(descriptor, type);
  return kSuccess;
}

FAKE_OCI sword OCIErrorGet(void* handle, ub4 record, text*, sb4* code, text* buf, ub4 size, ub4) {
  std::lock_guard lk(g.mu);
  Handle* h = live(handle);
  if (h == nullptr) return kInvalidHandle;
  // There is one record per handle, so asking for record 2 ends a caller's loop. The text stays
  // until the next failure replaces it; success does not clear it.
  if (record != 1 || h->error.empty()) return kNoData;
  *code = std::atoi(h->error.c_str() + 4);
  // The code above is parsed after the four characters "ORA-", so "ORA-01406: ..." gives 1406;
  // script errors need the same form. snprintf cuts the text to size, terminator included.
  std::snprintf(reinterpret_cast<char*>(buf), size, "%s\n", h->error.c_str());
  return kSuccess;
}

// An attribute that matches none of the cases is accepted and ignored, so a successful result does
// not show that it was recorded.
FAKE_OCI sword OCIAttrSet(void* target, ub4, void* value, ub4 size, ub4 attr, ErrorH* err) {
  std::lock_guard lk(g.mu);
  Handle* h = live(target);
  if (h == nullptr || live(err) == nullptr) return kInvalidHandle;
  if (h->type == kHTypeSession && attr == kAttrUsername) h->user.assign(static_cast<char*>(value), size);
  if (h->type == kHTypeSession && attr == kAttrPassword) h->password.assign(static_cast<char*>(value), size);
  if (h->type == kTypeStmtHandle && attr == kAttrPrefetchRows) g.record.prefetch = *static_cast<ub4*>(value);
  return kSuccess;
}

FAKE_OCI sword OCIAttrGet(const void* target, ub4, void* value, ub4* size, ub4 attr, ErrorH* err) {
  std::lock_guard lk(g.mu);
  Handle* h = live(target);
  if (h == nullptr || live(err) == nullptr) return kInvalidHandle;
  if (h->type == kTypeStmtHandle && attr == kAttrParamCount) {
    *static_cast<ub4*>(value) = static_cast<ub4>(g.script.columns.size());
    return kSuccess;
  }
  if (h->type == kDTypeParam) {
    const auto& c = g.script.columns.at(h->column);
    // The name is returned as a pointer into the script, not a copy, so the script's columns must
    // not change while the caller uses it.
    switch (attr) {
      case kAttrName:
        *static_cast<const text**>(value) = reinterpret_cast<const text*>(c.name.data());
        *size = static_cast<ub4>(c.name.size());
        return kSuccess;
      case kAttrDataType:
        *static_cast<ub2*>(value) = c.type;
        return kSuccess;
      case kAttrDataSize:
        *static_cast<ub2*>(value) = c.size;
        return kSuccess;
      case kAttrScale:
        // Scale is answered only for number columns; for others the break leads to the illegal
        // attribute error below.
        if (c.type != kTypeNumber) break;
        *static_cast<sb1*>(value) = c.scale;
        return kSuccess;
    }
  }
  return fail(err, "ORA-24315: illegal attribute type");
}

FAKE_OCI sword OCIServerAttach(Server* srv, ErrorH* err, const text* dblink, sb4 len, ub4) {
  std::lock_guard lk(g.mu);
  if (live(srv) == nullptr || live(err) == nullptr) return kInvalidHandle;
  g.record.descriptor.assign(reinterpret_cast<const char*>(dblink), static_cast<size_t>(len));
  // Descriptor and wallet are recorded before the scripted error is checked, so a test can inspect
  // them after a failed attach too.
  readWallet(walletDir(g.record.descriptor));
  if (!g.script.attachError.empty()) return fail(err, g.script.attachError);
  g.record.attached++;
  return kSuccess;
}

FAKE_OCI sword OCIServerDetach(Server*, ErrorH*, ub4) {
  std::lock_guard lk(g.mu);
  g.record.attached--;
  return kSuccess;
}

FAKE_OCI sword OCISessionBegin(SvcCtx*, ErrorH* err, Session* session, ub4 credentials, ub4) {
  std::lock_guard lk(g.mu);
  Handle* s = live(session);
  if (s == nullptr || live(err) == nullptr) return kInvalidHandle;
  // The credentials were put on the session handle by OCIAttrSet; they are recorded before the
  // scripted login error so a refused login shows them as well.
  g.record.user = s->user;
  g.record.password = s->password;
  g.record.credentials = credentials;
  if (!g.script.loginError.empty()) return fail(err, g.script.loginError);
  g.record.sessions++;
  return kSuccess;
}

FAKE_OCI sword OCISessionEnd(SvcCtx*, ErrorH*, Session*, ub4) {
  std::lock_guard lk(g.mu);
  g.record.sessions--;
  return kSuccess;
}

FAKE_OCI sword OCIStmtPrepare2(SvcCtx*, Stmt** stmt, ErrorH* err, const text* sql, ub4 len, const text*, ub4, ub4,
                               ub4) {
  std::lock_guard lk(g.mu);
  if (live(err) == nullptr) return kInvalidHandle;
  g.record.statements.emplace_back(reinterpret_cast<const char*>(sql), len);
  // On this error no statement handle is made, so the caller has nothing to release.
  if (!g.script.prepareError.empty()) return fail(err, g.script.prepareError);
  *stmt = reinterpret_cast<Stmt*>(make(kTypeStmtHandle));
  return kSuccess;
}

FAKE_OCI sword OCIStmtRelease(Stmt* stmt, ErrorH*, const text*, ub4, ub4) {
  std::lock_guard lk(g.mu);
  destroy(stmt, kTypeStmtHandle);
  return kSuccess;
}

FAKE_OCI sword OCIBindByPos(Stmt* stmt, Bind** bind, ErrorH* err, ub4 position, void* value, sb4 size, ub2 type,
                            void*, ub2*, ub2*, ub4, ub4*, ub4) {
  std::lock_guard lk(g.mu);
  Handle* s = live(stmt);
  if (s == nullptr) return kInvalidHandle;
  // Binds must come in the order 1, 2, 3; a gap or a repeated position is refused.
  if (position != s->binds.size() + 1) return fail(err, "ORA-01036: illegal variable name/number");
  s->binds.push_back({value, size, type});
  *bind = reinterpret_cast<Bind*>(&s->binds.back());
  return kSuccess;
}

FAKE_OCI sword OCIStmtExecute(SvcCtx*, Stmt* stmt, ErrorH* err, ub4 iters, ub4, const void*, void*, ub4) {
  // A unique_lock, because the wait below has to release g.mu for OCIBreak to get in.
  std::unique_lock lk(g.mu);
  Handle* s = live(stmt);
  if (s == nullptr) return kInvalidHandle;
  std::vector<int64_t> values;
  for (const auto& b : s->binds) {
    if (b.type != kTypeInt || b.size != 8) return fail(err, "ORA-01722: invalid number");
    values.push_back(*static_cast<int64_t*>(b.value));
  }
  g.record.binds.push_back(values);
  // Execution must ask for zero rows; rows are delivered only by OCIStmtFetch2. The binds are
  // already recorded at this point.
  if (iters != 0) return fail(err, "ORA-24333: zero iteration count");
  if (g.script.blockExecute) {
    // Tells a test that the call has reached its blocking point and can now be interrupted.
    g.executing = true;
    g.cv.notify_all();
    // Not for ever: a test whose interruption never comes fails, not hangs.
    const bool interrupted = g.cv.wait_for(lk, std::chrono::seconds(10), [] { return g.interrupted; });
    g.executing = false;
    if (!interrupted) return fail(err, "ORA-03113: end-of-file on communication channel");
    return fail(err, "ORA-01013: user requested cancel of current operation");
  }
  if (!g.script.executeError.empty()) return fail(err, g.script.executeError);
  s->executed = true;
  return kSuccess;
}

FAKE_OCI sword OCIParamGet(const void* handle, ub4, ErrorH* err, void** param, ub4 position) {
  std::lock_guard lk(g.mu);
  Handle* s = live(handle);
  if (s == nullptr) return kInvalidHandle;
  // Columns can be described only after a successful execute. Positions count from 1, while the
  // stored column index counts from 0.
  if (!s->executed || position < 1 || position > g.script.columns.size()) {
    return fail(err, "ORA-24334: no descriptor for this position");
  }
  // Counted like any other handle, so the caller must free each one with OCIDescriptorFree.
  Handle* p = make(kDTypeParam);
  p->column = position - 1;
  *param = p;
  return kSuccess;
}

FAKE_OCI sword OCIDefineByPos(Stmt* stmt, Define** define, ErrorH* err, ub4 position, void* value, sb4 size, ub2 type,
                              void* ind, ub2* len, ub2* rcode, ub4 mode) {
  std::lock_guard lk(g.mu);
  Handle* s = live(stmt);
  if (s == nullptr) return kInvalidHandle;
  if (position != s->defines.size() + 1) return fail(err, "ORA-01007: variable not in select list");
  s->defines.push_back(std::make_unique<DefineSlot>(
      DefineSlot{value, size, type, static_cast<sb2*>(ind), len, rcode, mode == kDynamicFetch}));
  *define = reinterpret_cast<Define*>(s->defines.back().get());
  return kSuccess;
}

// Must follow OCIDefineByPos and precede the fetch, since put calls the callback for a dynamic
// define without testing it for null.
FAKE_OCI sword OCIDefineDynamic(Define* define, ErrorH*, void* ctx, DefineCallback callback) {
  std::lock_guard lk(g.mu);
  auto* d = reinterpret_cast<DefineSlot*>(define);
  d->ctx = ctx;
  d->callback = callback;
  return kSuccess;
}

FAKE_OCI sword OCIStmtFetch2(Stmt* stmt, ErrorH* err, ub4 rows, ub2 orientation, sb4, ub4) {
  std::lock_guard lk(g.mu);
  Handle* s = live(stmt);
  if (s == nullptr) return kInvalidHandle;
  if (rows != 1 || orientation != kFetchNext) return fail(err, "ORA-24391: invalid fetch operation");
  // The scripted fetch error comes only after all scripted rows are served, which imitates a query
  // failing midway.
  if (s->row >= g.script.rows.size()) {
    if (!g.script.fetchError.empty()) return fail(err, g.script.fetchError);
    return kNoData;
  }
  const auto& row = g.script.rows[s->row++];
  if (s->defines.size() != row.size()) return fail(err, "ORA-01007: variable not in select list");
  sword out = kSuccess;
  for (size_t i = 0; i < row.size(); i++) {
    const sword r = put(*s->defines[i], row[i]);
    if (r == kError) return fail(err, "ORA-24343: user defined callback error");
    // Truncation is a warning: the remaining columns are still written and the row counts as
    // fetched, with the status kept for the end.
    if (r == kSuccessWithInfo) {
      out = r;
      if (Handle* e = live(err)) e->error = "ORA-01406: fetched column value was truncated";
    }
  }
  return out;
}

FAKE_OCI sword OCIBreak(void*, ErrorH* err) {
  std::lock_guard lk(g.mu);
  if (live(err) == nullptr) return kInvalidHandle;
  g.record.breaks++;
  // The flag stays set until OCIReset, so without a reset the next blocking execute would be
  // cancelled at once.
  g.interrupted = true;  // also when the call has not reached the wait yet
  g.cv.notify_all();
  return kSuccess;
}

FAKE_OCI sword OCIReset(void*, ErrorH* err) {
  std::lock_guard lk(g.mu);
  if (live(err) == nullptr) return kInvalidHandle;
  g.record.resets++;
  g.interrupted = false;
  return kSuccess;
}

}  // extern "C"
