/*
 * Expands include patterns into the directories that exist now, each with one combined name
 * pattern and its excludes. Patterns are parsed once, at construction: those with no sub-pattern
 * left name a fixed directory, the others are walked level by level on each scan. The scan
 * compares its result with the previous one and does the merging and the excludes only when they
 * differ.
 */
#include "sources/files/directories.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

namespace pivra::files {

namespace {

// Every name of the file extensions as a "*.x" glob, combined.
std::expected<Regex, Error> regexFromFileExtensions(const std::vector<std::string>& extensions) {
  // The empty regex stands for no exclusion; addExcludes tests for it and leaves it out of the
  // combination.
  if (extensions.empty()) return Regex{};
  std::vector<Regex> members;
  for (const auto& x : extensions) {
    auto re = GlobToRegexp("*." + x);
    if (!re) return std::unexpected(re.error());
    members.push_back(std::move(*re));
  }
  return CombineRegex(members);
}

// The names between the separators, top down.
std::vector<std::string_view> splitAll(std::string_view path) {
  // The names are views into path, which must outlive them. Empty and "." parts are dropped, so
  // "/var//log/./app" gives var, log, app; ".." is kept as a name.
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view c = path.substr(pos, end - pos);
    if (!c.empty() && c != ".") out.push_back(c);
    pos = end + 1;
  }
  return out;
}

// The last level of `exclude` when it ends in the directory `dir`.
const Regex* matchesFilesInDirectory(const directoryWatch& exclude, std::string_view dir,
                                     directoryWatch& scratch) {
  const auto root = splitAll(exclude.path);
  const auto parts = splitAll(dir);
  // Compared name by name, so an exclude rooted at /var/log does not cover /var/logs.
  if (root.size() > parts.size() || !std::equal(root.begin(), root.end(), parts.begin())) return nullptr;
  scratch = exclude;
  // Each further level of dir uses up one level of the exclude. With path /var, pattern * and
  // sub-pattern *.gz, /var/log ends at *.gz, while /var/log/app still has a level left and gives
  // null.
  for (size_t i = root.size(); i < parts.size(); ++i) {
    if (scratch.subPattern.empty() || !scratch.pattern.Match(parts[i])) return nullptr;
    scratch = scratch.subDirectory(parts[i]);
  }
  // The result points into scratch and holds only until scratch is used again, so the caller
  // copies it at once.
  return scratch.subPattern.empty() ? &scratch.pattern : nullptr;
}

bool isDirectory(const std::string& dir, const std::string& name, unsigned char type) {
  // Some file systems don't report the type in the entry; lstat then decides, without following
  // links, to agree with DT_DIR.
  if (type != DT_UNKNOWN) return type == DT_DIR;
  struct stat st;
  return ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The subdirectories of w.path whose names match w.pattern, by name. Links
// to directories are not directories here; an unreadable directory has none.
std::vector<std::string> globDirs(const directoryWatch& w) {
  std::vector<std::string> out;
  DIR* d = ::opendir(w.path.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (isDirectory(w.path, e->d_name, e->d_type) && w.pattern.Match(name)) out.emplace_back(name);
  }
  ::closedir(d);
  // readdir gives no fixed order, and sameSet compares by position: unsorted names could make an
  // unchanged tree look changed.
  std::sort(out.begin(), out.end());
  return out;
}

bool existsAsDirectory(const std::string& path) {
  struct stat st;
  // Follows links, unlike isDirectory: a directory spelled out in a pattern may be a link, one
  // found by a wildcard may not.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool sameSet(const std::vector<FileDirectory>& a, const std::vector<FileDirectory>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const FileDirectory& x, const FileDirectory& y) {
    return x.Path == y.Path && x.Pattern.OriginalPattern == y.Pattern.OriginalPattern;
  });
}

}  // namespace

std::expected<std::unique_ptr<DirectoriesScanner>, Error> NewDirectoriesScanner(
    const std::vector<std::string>& include, const std::vector<std::string>& exclude,
    const std::vector<std::string>& excludeExtensions) {
  auto s = std::make_unique<DirectoriesScanner>();
  std::vector<directoryWatch> includes;
  for (const auto& p : include) {
    auto w = createRootDirectoryWatch(p);
    if (!w) return std::unexpected(w.error());
    includes.push_back(std::move(*w));
  }
  for (const auto& p : exclude) {
    auto w = createRootDirectoryWatch(p);
    if (!w) return std::unexpected(w.error());
    s->notWatches_.push_back(std::move(*w));
  }
  auto ext = regexFromFileExtensions(excludeExtensions);
  if (!ext) return std::unexpected(ext.error());
  s->extensionsExcludeRegex_ = std::move(*ext);
  for (auto& w : includes) {
    if (w.subPattern.empty()) {
      s->rootFileDirectories_.push_back(FileDirectory{w.path, std::move(w.pattern), std::nullopt});
    } else {
      s->directories_.push_back(std::move(w));
    }
  }
  return s;
}

Error DirectoriesScanner::addExcludes(FileDirectory& d) const {
  std::vector<Regex> members;
  if (!extensionsExcludeRegex_.Empty()) members.push_back(extensionsExcludeRegex_);
  directoryWatch scratch;
  for (const auto& e : notWatches_) {
    if (const Regex* last = matchesFilesInDirectory(e, d.Path, scratch)) members.push_back(*last);
  }
  // Exclude stays unset when no rule applies to this directory.
  if (members.empty()) return {};
  auto re = CombineRegex(members);
  if (!re) return re.error();
  d.Exclude = std::move(*re);
  return {};
}

std::expected<DirectoriesScanner::ScanResult, Error> DirectoriesScanner::Scan() {
  std::vector<FileDirectory> found;
  for (const auto& d : rootFileDirectories_) {
    // Checked on every scan, since a fixed directory may appear or vanish while the source runs.
    if (existsAsDirectory(d.Path)) found.push_back(d);
  }
  // Watches found on the way are appended and expanded in the same loop.
  std::vector<directoryWatch> work = directories_;
  // push_back may reallocate work, so its elements are reached by index and no reference to one is
  // kept across the loop body.
  for (size_t i = 0; i < work.size(); ++i) {
    for (const auto& name : globDirs(work[i])) {
      directoryWatch sub = work[i].subDirectory(name);
      if (sub.subPattern.empty()) {
        found.push_back(FileDirectory{std::move(sub.path), std::move(sub.pattern), std::nullopt});
      } else {
        work.push_back(std::move(sub));
      }
    }
  }
  if (sameSet(found, lastFileDirectorySet_)) return ScanResult{};
  // Copied before the patterns are moved out of found below; the next scan compares against their
  // text.
  lastFileDirectorySet_ = found;

  std::map<std::string, std::vector<Regex>> byPath;  // sorted by Path
  for (auto& d : found) byPath[d.Path].push_back(std::move(d.Pattern));
  ScanResult r{{}, true};
  for (auto& [path, patterns] : byPath) {
    // Ordering by text makes the combined pattern independent of the order in which the includes
    // were found.
    std::stable_sort(patterns.begin(), patterns.end(),
                     [](const Regex& a, const Regex& b) { return a.OriginalPattern < b.OriginalPattern; });
    auto combined = CombineRegex(patterns);
    if (!combined) return std::unexpected(combined.error());
    FileDirectory d{path, std::move(*combined), std::nullopt};
    if (Error err = addExcludes(d)) return std::unexpected(err);
    r.directories.push_back(std::move(d));
  }
  return r;
}

}  // namespace pivra::files
