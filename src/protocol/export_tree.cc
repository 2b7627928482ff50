/*
 * Walks directory trees on the server while keeping to what lies under a root directory. Each path
 * is resolved through its links first and then compared with the root as text, so the root must be
 * a resolved path too. Directories are remembered by device and inode, which ends link loops and
 * keeps one from being walked twice. The walks differ on a bad entry: checkTree throws,
 * forEachFile skips it, and treeSizeKB counts it as 0.
 */
#include "protocol/export_tree.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "base/exception.h"
#include "base/string_class.h"
#include "base/unique_handle.h"

namespace diduvuvir::export_tree {

namespace {

// A directory as the walks recognise it, whichever path led to it.
using DirectoryId = std::pair<dev_t, ino_t>;

DirectoryId idOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

std::string joined(const std::string& dir, const std::string& name) {
  return dir == "/" ? dir + name : dir + "/" + name;
}

// The walk of checkTree. `dir` is resolved and already recorded in `visited`.
void checkDirectory(const std::string& dir, const std::string& root, int depth,
                    std::set<DirectoryId>& visited) {
  for (const std::string& name : entriesOf(dir)) {
    // A dangling link resolves to an empty string, which isWithin refuses, so it throws just like
    // a link leading outside.
    const std::string real = resolved(joined(dir, name));
    if (!isWithin(real, root)) throw Exception("file name contains link");
    struct stat st;
    if (::stat(real.c_str(), &st) != 0) throw Exception("file name contains link");
    if (!S_ISDIR(st.st_mode) || !visited.insert(idOf(st)).second) continue;
    if (depth + 1 > kMaxDepth) throw Exception("directory nested too deeply");
    checkDirectory(real, root, depth + 1, visited);
  }
}

using FileVisitor = std::function<void(const std::string&, const std::string&)>;

// The walk of forEachFile below `dir` (resolved, recorded in `visited`).
void visitDirectory(const std::string& dir, const std::string& name, const std::string& root,
                    int depth, std::set<DirectoryId>& visited, const FileVisitor& file) {
  for (const std::string& entry : entriesOf(dir)) {
    const std::string real = resolved(joined(dir, entry));
    struct stat st;
    if (!isWithin(real, root) || ::stat(real.c_str(), &st) != 0) continue;
    // Built from the entry's own name, so a link is reported under its name in the tree while
    // `real` is its target.
    const std::string entryName = name + "/" + entry;
    // Files are not put in `visited`: one reached through two names is reported twice. For
    // directories the insert comes last, so one that is too deep here can still be visited by a
    // shorter path.
    if (S_ISREG(st.st_mode)) {
      file(real, entryName);
    } else if (S_ISDIR(st.st_mode) && depth + 1 <= kMaxDepth && visited.insert(idOf(st)).second) {
      visitDirectory(real, entryName, root, depth + 1, visited, file);
    }
  }
}

long long sizeOf(const std::string& path, const std::string& root, int depth, int maxDepth,
                 std::set<DirectoryId>& visited, long long& files) {
  if (depth > maxDepth) return 0;
  const std::string real = resolved(path);
  struct stat st;
  if (!isWithin(real, root) || ::stat(real.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) {
    ++files;
    // Rounded up to whole KB per file: 1 byte counts 1, 1024 bytes count 1, 1025 count 2.
    return (static_cast<long long>(st.st_size) + 1023) / 1024;
  }
  if (!visited.insert(idOf(st)).second) return 0;
  long long total = 0;
  std::vector<std::string> names;
  try {
    names = entriesOf(real);
  } catch (const Exception&) {
    return 0;  // an unreadable directory holds nothing the client can have
  }
  for (const std::string& name : names) {
    total += sizeOf(joined(real, name), root, depth + 1, maxDepth, visited, files);
  }
  return total;
}

}  // namespace

// Names come in the order readdir gives them, unsorted. They are copied because a later readdir
// may overwrite the entry.
std::vector<std::string> entriesOf(const std::string& dir) {
  const UniqueDir stream(::opendir(dir.c_str()));
  if (!stream) throw Exception("Cannot read the directory " + String(dir) + " on the server");
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

// Returns an empty string when the path cannot be resolved, for instance because it does not
// exist.
std::string resolved(const std::string& path) {
  const UniqueMalloc<char> real(::realpath(path.c_str(), nullptr));
  return real ? std::string(real.get()) : std::string();
}

bool isWithin(const std::string& real, const std::string& root) {
  if (real.empty() || root.empty()) return false;
  if (root == "/") return real.front() == '/';
  // Resolved paths have no trailing '/', no "." or ".." and no doubled '/', so a whole
  // component of `root` ends exactly where the next '/' of `real` stands.
  if (real.compare(0, root.size(), root) != 0) return false;
  // With root "/srv/a", "/srv/ab" shares the prefix but has 'b' at index 6 and is refused;
  // "/srv/a/x" has '/' there and passes.
  return real.size() == root.size() || real[root.size()] == '/';
}

// `dir` itself is not compared with `root`, only what is found below it.
void checkTree(const std::string& dir, const std::string& root) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) throw Exception("file name contains link");
  std::set<DirectoryId> visited{idOf(st)};
  checkDirectory(dir, root, 0, visited);
}

void forEachFile(const std::string& path, const std::string& name, const std::string& root,
                 const FileVisitor& file) {
  const std::string real = resolved(path);
  struct stat st;
  // A path that is missing or outside the root ends the call without a visit or an error; a
  // directory that cannot be read still throws from entriesOf.
  if (!isWithin(real, root) || ::stat(real.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    file(real, name);
  } else if (S_ISDIR(st.st_mode)) {
    std::set<DirectoryId> visited{idOf(st)};
    visitDirectory(real, name, root, 0, visited, file);
  }
}

// Adds to `files` without clearing it, so the caller sets the starting value. The path itself is
// depth 0: with maxDepth 0 a file is counted, but a directory gives 0.
long long treeSizeKB(const std::string& path, const std::string& root, int maxDepth,
                     long long& files) {
  std::set<DirectoryId> visited;
  return sizeOf(path, root, 0, maxDepth, visited, files);
}

}  // namespace diduvuvir::export_tree
