// Helpers for the state database's tests: a temporary directory, a dump of a
// file's buckets, another process holding the file's lock, and the sqlite3
// command-line tool.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "database/kv_store.h"

extern char** environ;

namespace pivra::database::testing {

// The error of an expected, or none.
template <class T>
Error ErrOf(const std::expected<T, Error>& e) {
  return e ? Error() : e.error();
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pivra-db-XXXXXX").string();
    char* p = mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Dir() const { return path_; }

 private:
  std::string path_;
};

// A bucket's content: values by key and nested buckets by name.
struct Tree {
  std::map<std::string, std::string> values;
  std::map<std::string, Tree> buckets;
  friend bool operator==(const Tree&, const Tree&) = default;
};

inline Error DumpBucket(const kv::Bucket& b, Tree& out) {
  if (Error e = b.ForEach([&](std::string_view k, std::string_view v) -> Error {
        out.values.emplace(k, v);
        return {};
      })) {
    return e;
  }
  return b.ForEachChild([&](std::string_view name) -> Error {
    auto child = b.Child(name);
    if (!child) return child.error();
    return DumpBucket(**child, out.buckets[std::string(name)]);
  });
}

// Everything in the store, from the root down.
inline Tree Dump(kv::Store& store) {
  Tree t;
  Error err = store.View([&](kv::Tx& tx) { return DumpBucket(tx.Root(), t); });
  EXPECT_FALSE(err) << err.Message();
  return t;
}

// Opens the file (without the database's set-up) and dumps it.
inline Tree DumpFile(const std::string& path) {
  auto s = kv::Store::Open(path, {});
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  if (!s) return {};
  return Dump(**s);
}

// Writes a tree into the store (in one transaction, merging).
inline Error LoadBucket(kv::Bucket b, const Tree& t) {
  for (const auto& [k, v] : t.values) {
    if (Error e = b.Put(k, v)) return e;
  }
  for (const auto& [name, sub] : t.buckets) {
    auto child = b.CreateChildIfNotExists(name);
    if (!child) return child.error();
    if (Error e = LoadBucket(*child, sub)) return e;
  }
  return {};
}

inline void LoadFile(const std::string& path, const Tree& t) {
  auto s = kv::Store::Open(path, {});
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  Error err = (*s)->Update([&](kv::Tx& tx) { return LoadBucket(tx.Root(), t); });
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE((*s)->Close());
}

// /usr/bin/flock holding an exclusive lock on a file, in a process group of
// its own so that the command it runs goes with it.
class FlockHolder {
 public:
  explicit FlockHolder(const std::string& path) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<std::string> args = {"flock", "-x", path, "sh", "-c", "echo locked; exec sleep 600"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, "/usr/bin/flock", &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    if (rc != 0) {
      ADD_FAILURE() << "could not start /usr/bin/flock";
      pid_ = -1;
      close(fds[0]);
      return;
    }
    // The line comes once the lock is held; EOF means flock failed.
    std::string got;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') got.push_back(c);
    close(fds[0]);
    EXPECT_EQ(got, "locked");
  }
  ~FlockHolder() { Release(); }
  void Release() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Runs a shell command and returns its standard output and error.
inline std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace pivra::database::testing
