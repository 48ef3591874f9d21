#include "sources/files/agent_files.h"

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <system_error>

namespace pivra::files {

namespace {

namespace fs = std::filesystem;

// The absolute path with every link of its existing part followed; the
// part that does not exist (yet) is only cleaned.
std::string canonical(const std::string& path) {
  std::error_code ec;
  const fs::path abs = fs::absolute(path.empty() ? fs::path(".") : fs::path(path), ec);
  if (ec) return path;
  fs::path c = fs::weakly_canonical(abs, ec);
  if (ec) c = abs.lexically_normal();
  std::string s = c.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// True when `dir` is `root` or lies below it.
bool under(std::string_view dir, std::string_view root) {
  if (!dir.starts_with(root)) return false;
  return dir.size() == root.size() || root == "/" || dir[root.size()] == '/';
}

}  // namespace

AgentFiles::AgentFiles(const std::string& dataDirectory, const std::vector<std::string>& queueDirectories)
    : dataDirectory_(canonical(dataDirectory)) {
  trees_.push_back(canonical(*dataDirectory_ + "/fleet"));
  for (const auto& q : queueDirectories) trees_.push_back(canonical(q));
}

bool AgentFiles::IsAgentName(std::string_view name) {
  if (name == ".machine-id" || name == "api.socket") return true;
  // The database's journals, and those of a backup, go by its name.
  for (std::string_view suffix : {"-wal", "-shm", "-journal"}) {
    if (name.ends_with(suffix)) {
      name.remove_suffix(suffix.size());
      break;
    }
  }
  return name == "database.db" || (name.starts_with("database-") && name.ends_with(".bak"));
}

AgentFiles::Scope AgentFiles::ofCanonical(std::string_view dir) const {
  if (!dataDirectory_) return Scope::None;
  for (const auto& t : trees_) {
    if (under(dir, t)) return Scope::All;
  }
  return dir == *dataDirectory_ ? Scope::Names : Scope::None;
}

AgentFiles::Scope AgentFiles::Of(const std::string& dir) const {
  if (!dataDirectory_) return Scope::None;
  return ofCanonical(canonical(dir));
}

bool AgentFiles::Owns(const std::string& path) const {
  if (!dataDirectory_) return false;
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) return false;
  const std::string_view r = real.get();
  const size_t slash = r.rfind('/');
  if (slash == std::string_view::npos) return false;
  return Holds(ofCanonical(slash == 0 ? std::string_view("/") : r.substr(0, slash)), r.substr(slash + 1));
}

}  // namespace pivra::files
