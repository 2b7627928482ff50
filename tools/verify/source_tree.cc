/*
 * Reads a source directory into a tree of entries with symbolic links followed, and merges two
 * such trees. readDirectory lists one directory and hands the entries not known to be plain files
 * to examine, which calls readDirectory again for directories. The set of open directories passed
 * down both ends loops of links. Trouble below the root is kept in the entry's `problem` and
 * reading goes on; trouble with the root itself throws.
 */
#include "source_tree.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "verify_error.h"

namespace diduvuvir::verify {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

using Identity = std::pair<dev_t, ino_t>;

Kind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return Kind::kFile;
  if (S_ISDIR(mode)) return Kind::kDirectory;
  return Kind::kOther;
}

void readDirectory(SourceEntry& directory, std::set<Identity>& open, CancelFile& cancel);

// Fills in what the entry at `entry.path` is.
void examine(SourceEntry& entry, std::set<Identity>& open, CancelFile& cancel) {
  struct stat own {};
  if (::lstat(entry.path.c_str(), &own) != 0) {
    entry.problem = std::strerror(errno);
    return;
  }
  struct stat info = own;
  if (S_ISLNK(own.st_mode)) {
    entry.isLink = true;
    // Some file systems report a link's size as 0, hence the 256. The extra byte leaves room to
    // spare: a link of 5 characters gets a buffer of 6, and the resize cuts it back to 5.
    std::string text(static_cast<size_t>(own.st_size > 0 ? own.st_size : 256) + 1, '\0');
    ssize_t length = ::readlink(entry.path.c_str(), text.data(), text.size());
    if (length >= 0) text.resize(static_cast<size_t>(length));
    entry.target = length >= 0 ? text : std::string();
    // stat follows the whole chain of links. A missing target only marks the link as dangling,
    // while other failures, such as links that point at each other, become a problem; the kind
    // stays kOther in both cases.
    if (::stat(entry.path.c_str(), &info) != 0) {
      entry.dangling = errno == ENOENT;
      if (!entry.dangling) entry.problem = std::strerror(errno);
      return;
    }
  }
  entry.kind = kindOf(info.st_mode);
  if (entry.kind == Kind::kFile) entry.size = static_cast<unsigned long long>(info.st_size);
  if (entry.kind != Kind::kDirectory) return;
  Identity identity{info.st_dev, info.st_ino};
  if (open.count(identity) != 0) {
    // A link back into a directory that is being read: the image maker does not
    // follow it for ever either.
    entry.kind = Kind::kOther;
    return;
  }
  // The set holds only the directories on the way down to this one, because each is taken out
  // again once read. Two links to one directory are therefore both read in full; only a link to a
  // directory above itself is refused.
  open.insert(identity);
  readDirectory(entry, open, cancel);
  open.erase(identity);
}

void readDirectory(SourceEntry& directory, std::set<Identity>& open, CancelFile& cancel) {
  cancel.poll();
  std::unique_ptr<DIR, DirCloser> dir(::opendir(directory.path.c_str()));
  if (!dir) {
    directory.problem = std::strerror(errno);
    return;
  }
  for (;;) {
    // readdir returns null at the end and on an error alike; only errno, cleared before the call,
    // tells them apart.
    errno = 0;
    dirent* item = ::readdir(dir.get());
    if (item == nullptr) {
      if (errno != 0) directory.problem = std::strerror(errno);
      break;
    }
    if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0) continue;
    SourceEntry child;
    child.name = item->d_name;
    child.path = directory.path + "/" + child.name;
    // A plain file needs no look of its own: on a tree of small files that look would be
    // a good part of the work.
    if (item->d_type == DT_REG) child.kind = Kind::kFile;
    directory.children.push_back(std::move(child));
  }
  // Closed before going deeper, so that a deep tree does not hold a descriptor open for each
  // level.
  dir.reset();
  // Links, directories and entries whose type the file system does not tell in its listing are
  // looked at here.
  for (SourceEntry& child : directory.children) {
    if (child.kind != Kind::kFile) examine(child, open, cancel);
  }
}

}  // namespace

SourceEntry readSourceTree(const std::string& root, CancelFile& cancel) {
  SourceEntry tree;
  tree.path = root;
  struct stat info {};
  if (::stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    throw VerifyError("cannot read the directory " + root);
  }
  tree.kind = Kind::kDirectory;
  // The root's own identity goes in first, so a link back to the root is seen as a loop too.
  std::set<Identity> open{{info.st_dev, info.st_ino}};
  readDirectory(tree, open, cancel);
  if (!tree.problem.empty()) {
    throw VerifyError("cannot read the directory " + root + ": " + tree.problem);
  }
  return tree;
}

void mergeSourceTrees(SourceEntry& tree, SourceEntry extra) {
  for (SourceEntry& entry : extra.children) {
    auto same = std::find_if(tree.children.begin(), tree.children.end(),
                             [&](const SourceEntry& own) { return own.name == entry.name; });
    // `tree` wins on a clash: if it holds a file "docs" and `extra` a directory "docs", the
    // directory is dropped with all it contains. A directory of `tree` that could not be listed is
    // left as it is, so its problem is still reported.
    if (same == tree.children.end()) {
      tree.children.push_back(std::move(entry));
    } else if (same->kind == Kind::kDirectory && entry.kind == Kind::kDirectory &&
               same->problem.empty()) {
      mergeSourceTrees(*same, std::move(entry));
    }
  }
}

}  // namespace diduvuvir::verify
