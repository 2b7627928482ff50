// Confinement of what clients reach in the export directory, and the bounded walks over
// the trees they link, size and digest.
//
// Paths are compared resolved (realpath): a path is inside the export directory when its
// resolved form is the resolved export directory or lies below it. The walks follow
// symbolic links, as the image tool does when it puts a linked tree on a disc (it runs
// with "-follow-links"), so what a walk sees is what a disc would get. They enter every
// directory at most once, however many links lead to it (recognised by device and inode,
// so link loops end), and go no deeper than kMaxDepth.
//
// The export directory belongs to the administrator; these checks stop a client (and
// links planted in there by someone else) from reaching through it. They look at the
// tree when a command runs: a link changed afterwards is not seen.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace diduvuvir::export_tree {

// Directory levels below a linked directory that the walks enter; the linked directory
// itself is level 0.
inline constexpr int kMaxDepth = 64;

// realpath of `path`; empty when it cannot be resolved (missing, a dangling link, a link
// loop, too long).
std::string resolved(const std::string& path);

// The names in the directory `dir`, in directory order, except "." and "..". Throws
// Exception "Cannot read the directory <dir> on the server" when it cannot be listed.
std::vector<std::string> entriesOf(const std::string& dir);

// True when `real` is `root` or lies below it, compared by whole components ("/a/bc" is
// not below "/a/b"). REQUIRES: both resolved; an empty one is never within.
bool isWithin(const std::string& real, const std::string& root);

// Checks that the directory `dir` holds nothing that leads out of `root`: every entry at
// every level must resolve to a path within `root`. Links to directories are followed.
// REQUIRES: `dir` and `root` resolved, `dir` within `root`. Throws Exception
//   "file name contains link" when an entry resolves outside `root` or not at all (a
//       dangling link, which would lead wherever its target is created later),
//   "Cannot read the directory <path> on the server" when a directory cannot be listed,
//   "directory nested too deeply" when directories go deeper than kMaxDepth.
void checkTree(const std::string& dir, const std::string& root);

// Calls `file` for every regular file at or below `path` (resolved), giving its resolved
// path and its name: `name` joined with the entries' names. Entries that do not resolve
// within `root`, and anything but regular files and directories, are left out; levels
// deeper than kMaxDepth are not entered. Throws Exception "Cannot read the directory
// <path> on the server" when a directory cannot be listed; passes on what `file` throws.
void forEachFile(const std::string& path, const std::string& name, const std::string& root,
                 const std::function<void(const std::string& path, const std::string& name)>& file);

// KB of all files at or below `path` (each rounded up to whole KB), counting them in
// `files`: what "stat" reports for a directory. Entries that do not resolve within
// `root` count nothing, and neither do levels deeper than `maxDepth`. Never throws.
long long treeSizeKB(const std::string& path, const std::string& root, int maxDepth,
                     long long& files);

}  // namespace diduvuvir::export_tree
