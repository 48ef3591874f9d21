// The part of the Oracle Call Interface this agent uses, declared here from
// the interface's published C calling conventions (no vendor header is
// needed to build), and a loader that opens the client library at run time
// and resolves those functions into one table.
//
// Handles are opaque pointers; every function returns a status code
// (kSuccess, kError, ...). The environment is created in threaded mode, so
// one connection's calls may be interrupted by Break from another thread.
//
// Thread-safety: a loaded Library is immutable and may be shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "x/error.h"

namespace pivra::oci {

using sword = int32_t;
using sb1 = int8_t;
using sb2 = int16_t;
using sb4 = int32_t;
using ub1 = uint8_t;
using ub2 = uint16_t;
using ub4 = uint32_t;
using text = unsigned char;

struct Env;
struct ErrorH;
struct Server;
struct SvcCtx;
struct Session;
struct Stmt;
struct Bind;
struct Define;
struct Param;

// Status codes.
inline constexpr sword kSuccess = 0;
inline constexpr sword kSuccessWithInfo = 1;
inline constexpr sword kNoData = 100;
inline constexpr sword kError = -1;
inline constexpr sword kInvalidHandle = -2;
// Returned by a dynamic define callback to go on.
inline constexpr sb4 kContinue = -24200;

// Modes.
inline constexpr ub4 kDefault = 0;
inline constexpr ub4 kThreaded = 0x1;
inline constexpr ub4 kNativeSyntax = 1;
inline constexpr ub2 kFetchNext = 0x2;
inline constexpr ub4 kDynamicFetch = 0x2;
inline constexpr ub4 kCredRDBMS = 1;
inline constexpr ub4 kCredExternal = 2;

// Handle and descriptor types.
inline constexpr ub4 kHTypeEnv = 1;
inline constexpr ub4 kHTypeError = 2;
inline constexpr ub4 kHTypeSvcCtx = 3;
inline constexpr ub4 kHTypeStmt = 4;
inline constexpr ub4 kHTypeServer = 8;
inline constexpr ub4 kHTypeSession = 9;
inline constexpr ub4 kDTypeParam = 53;

// Attributes.
inline constexpr ub4 kAttrDataSize = 1;
inline constexpr ub4 kAttrDataType = 2;
inline constexpr ub4 kAttrName = 4;
inline constexpr ub4 kAttrScale = 6;  // sb1, of a result column
inline constexpr ub4 kAttrServer = 6;
inline constexpr ub4 kAttrSession = 7;
inline constexpr ub4 kAttrPrefetchRows = 11;
inline constexpr ub4 kAttrParamCount = 18;
inline constexpr ub4 kAttrUsername = 22;
inline constexpr ub4 kAttrPassword = 23;

// Pieces of a value fetched through a dynamic define.
inline constexpr ub1 kOnePiece = 0;
inline constexpr ub1 kFirstPiece = 1;
inline constexpr ub1 kNextPiece = 2;

// External data types, and the column types the describe reports.
inline constexpr ub2 kTypeChar = 1;  // SQLT_CHR
inline constexpr ub2 kTypeNumber = 2;  // SQLT_NUM
inline constexpr ub2 kTypeInt = 3;   // SQLT_INT
inline constexpr ub2 kTypeLong = 8;
inline constexpr ub2 kTypeBin = 23;
inline constexpr ub2 kTypeLongRaw = 24;
inline constexpr ub2 kTypeCLOB = 112;
inline constexpr ub2 kTypeBLOB = 113;

// The AL32UTF8 character set.
inline constexpr ub2 kCharsetUTF8 = 873;

// The callback of a dynamic define: hands the library the buffer for the
// next piece of column value `iter`.
using DefineCallback = sb4 (*)(void* ctx, Define* define, ub4 iter, void** buf, ub4** len, ub1* piece, void** ind,
                               ub2** rcode);

// The functions, resolved by their names in the library.
struct Library {
  sword (*EnvNlsCreate)(Env** env, ub4 mode, void* ctx, void* (*malloc)(void*, size_t),
                        void* (*realloc)(void*, void*, size_t), void (*free)(void*, void*), size_t extra,
                        void** extraMem, ub2 charset, ub2 ncharset);
  sword (*HandleAlloc)(const void* parent, void** handle, ub4 type, size_t extra, void** extraMem);
  sword (*HandleFree)(void* handle, ub4 type);
  sword (*DescriptorFree)(void* descriptor, ub4 type);
  sword (*ErrorGet)(void* handle, ub4 record, text* sqlstate, sb4* code, text* buf, ub4 size, ub4 type);
  sword (*AttrSet)(void* target, ub4 targetType, void* value, ub4 size, ub4 attr, ErrorH* err);
  sword (*AttrGet)(const void* target, ub4 targetType, void* value, ub4* size, ub4 attr, ErrorH* err);
  sword (*ServerAttach)(Server* srv, ErrorH* err, const text* dblink, sb4 len, ub4 mode);
  sword (*ServerDetach)(Server* srv, ErrorH* err, ub4 mode);
  sword (*SessionBegin)(SvcCtx* svc, ErrorH* err, Session* session, ub4 credentials, ub4 mode);
  sword (*SessionEnd)(SvcCtx* svc, ErrorH* err, Session* session, ub4 mode);
  sword (*StmtPrepare2)(SvcCtx* svc, Stmt** stmt, ErrorH* err, const text* sql, ub4 len, const text* key,
                        ub4 keyLen, ub4 language, ub4 mode);
  sword (*StmtRelease)(Stmt* stmt, ErrorH* err, const text* key, ub4 keyLen, ub4 mode);
  sword (*BindByPos)(Stmt* stmt, Bind** bind, ErrorH* err, ub4 position, void* value, sb4 size, ub2 type,
                     void* ind, ub2* len, ub2* rcode, ub4 maxElements, ub4* elements, ub4 mode);
  sword (*StmtExecute)(SvcCtx* svc, Stmt* stmt, ErrorH* err, ub4 iters, ub4 rowOffset, const void* snapIn,
                       void* snapOut, ub4 mode);
  sword (*ParamGet)(const void* handle, ub4 type, ErrorH* err, void** param, ub4 position);
  sword (*DefineByPos)(Stmt* stmt, Define** define, ErrorH* err, ub4 position, void* value, sb4 size, ub2 type,
                       void* ind, ub2* len, ub2* rcode, ub4 mode);
  sword (*DefineDynamic)(Define* define, ErrorH* err, void* ctx, DefineCallback callback);
  sword (*StmtFetch2)(Stmt* stmt, ErrorH* err, ub4 rows, ub2 orientation, sb4 offset, ub4 mode);
  sword (*Break)(void* handle, ErrorH* err);
  sword (*Reset)(void* handle, ErrorH* err);
};

// A loaded client library: the function table, and the library kept open
// as long as the table is used.
class Loaded {
 public:
  ~Loaded();
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;
  const Library& fn() const { return fn_; }

 private:
  friend std::expected<std::shared_ptr<const Loaded>, Error> Load(const std::string& path);
  Loaded() = default;
  void* handle_ = nullptr;
  Library fn_{};
};

// Opens the library `path` (as the dynamic loader searches for it) and
// resolves every function; fails with "could not load the Oracle client
// library %q: ..." when the library or a function is missing.
std::expected<std::shared_ptr<const Loaded>, Error> Load(const std::string& path);

}  // namespace pivra::oci
