// A stand-in for the Oracle client library, built as a shared object the
// oracle dialect loads in place of the real one. A test scripts it (the
// result columns and rows, errors as "ORA-nnnnn: text", an execution that
// waits until interrupted) and reads back what the dialect did: the
// environment's mode and character set, the connect descriptor, the log-in,
// the wallet directory's files as they were at attach time, each statement
// and its bound values, interruptions and resets, and how many handles are
// still allocated.
//
// The test reaches the state through FakeOCI, which opens the same shared
// object (the dynamic loader shares one copy with the dialect's loading).
//
// Thread-safety: State is guarded by its mutex; the fake's functions take it.
#pragma once

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pivra::fakeoci {

struct Column {
  std::string name;
  uint16_t type = 1;    // as the describe reports it: 1 VARCHAR2, 2 NUMBER, 112 CLOB, ...
  uint16_t size = 100;  // the describe's size in bytes
  int8_t scale = 0;     // a NUMBER's; -127 for one declared without
};

using Row = std::vector<std::optional<std::string>>;

struct Script {
  // Errors, "ORA-nnnnn: text", of the step they name; empty: it succeeds.
  std::string attachError, loginError, prepareError, executeError, fetchError;
  std::vector<Column> columns;
  std::vector<Row> rows;
  // The execution waits until interrupted, then fails with ORA-01013.
  bool blockExecute = false;
};

struct WalletFile {
  unsigned mode = 0;
  std::string contents;
};

struct Record {
  uint32_t envMode = 0;
  uint16_t charset = 0, ncharset = 0;
  std::string descriptor;
  unsigned walletDirMode = 0;
  std::map<std::string, WalletFile> wallet;  // by file name, read at attach
  std::string user, password;
  uint32_t credentials = 0;
  uint32_t prefetch = 0;
  std::vector<std::string> statements;
  std::vector<std::vector<int64_t>> binds;  // per execution
  int breaks = 0, resets = 0;
  int handles = 0;      // environments, handles, statements and descriptors alive
  int attached = 0;     // servers attached and not detached
  int sessions = 0;     // sessions begun and not ended
  int misuse = 0;       // frees with the wrong type, calls on freed handles
};

struct State {
  std::mutex mu;
  std::condition_variable cv;
  Script script;
  Record record;
  bool executing = false;  // a blocked execution is waiting
  bool interrupted = false;
};

}  // namespace pivra::fakeoci

extern "C" pivra::fakeoci::State* pivra_fakeoci_state();

namespace pivra::fakeoci {

// The test's side: the fake opened once more, its state reset.
class FakeOCI {
 public:
  explicit FakeOCI(std::string path) : path_(std::move(path)) {
    handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
    auto get = reinterpret_cast<State* (*)()>(::dlsym(handle_, "pivra_fakeoci_state"));
    if (get == nullptr) throw std::runtime_error("no pivra_fakeoci_state");
    state_ = get();
    Reset({});
  }
  ~FakeOCI() { ::dlclose(handle_); }
  FakeOCI(const FakeOCI&) = delete;
  FakeOCI& operator=(const FakeOCI&) = delete;

  const std::string& Path() const { return path_; }

  void Reset(Script script) {
    std::lock_guard lk(state_->mu);
    state_->script = std::move(script);
    state_->record = {};
    state_->executing = state_->interrupted = false;
  }
  // Changes the script, keeping what was recorded.
  template <class F>
  void Edit(F&& change) {
    std::lock_guard lk(state_->mu);
    change(state_->script);
  }
  Record Recorded() {
    std::lock_guard lk(state_->mu);
    return state_->record;
  }
  bool WaitExecuting(std::chrono::milliseconds limit) {
    std::unique_lock lk(state_->mu);
    return state_->cv.wait_for(lk, limit, [&] { return state_->executing; });
  }

 private:
  std::string path_;
  void* handle_ = nullptr;
  State* state_ = nullptr;
};

}  // namespace pivra::fakeoci
