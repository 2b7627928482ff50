#include "tree_compare.h"

#include <algorithm>
#include <map>
#include <optional>

namespace diduvuvir::verify {

namespace {

// Names shorter than this are never taken to be cut short: no tree cuts them there.
constexpr size_t kShortestCutName = 64;

const char* describe(Kind kind) {
  switch (kind) {
    case Kind::kFile:
      return "a file";
    case Kind::kDirectory:
      return "a directory";
    case Kind::kSymlink:
      return "a symbolic link";
    case Kind::kOther:
      break;
  }
  return "a special file";
}

// Whether a file's data or a directory of the tree below `entry` lies before sector
// `from`, as what an earlier session wrote does. (An image maker may begin even a first
// session behind some sectors of its own.)
bool holdsEarlierData(const DiscEntry& entry, long from) {
  for (const DiscEntry& child : entry.children) {
    if (child.kind == Kind::kDirectory && !child.relocated && child.where.lsn < from) return true;
    for (const DataExtent& extent : child.data) {
      if (extent.lsn < from && extent.bytes > 0) return true;
    }
    if (holdsEarlierData(child, from)) return true;
  }
  return false;
}

class TreeComparer {
 public:
  TreeComparer(const DiscTree& tree, Report& report)
      : writtenFrom_(tree.writtenFrom),
        alone_(!holdsEarlierData(tree.root, tree.writtenFrom)),
        bootCatalog_(tree.bootCatalog),
        report_(report) {}

  void compareDirectory(const SourceEntry& source, const DiscEntry& disc, const std::string& path);
  // Not const, so that compareTrees can move the list out.
  std::vector<FilePair>& files() { return files_; }

 private:
  void compareEntry(const SourceEntry& source, const DiscEntry& disc, const std::string& path);
  // Whether data of `entry` was written in this session.
  bool writtenHere(const DiscEntry& entry) const;
  bool holdsFiles(const DiscEntry& entry) const;
  bool isExtra(const DiscEntry& entry) const;

  long writtenFrom_;
  // No earlier session left anything in the tree: every entry of it was written now.
  bool alone_;
  std::optional<long> bootCatalog_;
  Report& report_;
  std::vector<FilePair> files_;
};

// Pairs the entries in two passes and takes each paired one out of `onDisc` and the unmatched
// list, so that what is left at the end is what only one side has. `path` is empty for the root,
// which makes its children "/name".
void TreeComparer::compareDirectory(const SourceEntry& source, const DiscEntry& disc,
                                    const std::string& path) {
  if (!source.problem.empty()) {
    // Without the listing every entry on the disc would look extra.
    report_.difference("cannot read the directory " + (path.empty() ? "/" : path) +
                       " of the source: " + source.problem);
    return;
  }
  std::map<std::string, const DiscEntry*> onDisc;
  for (const DiscEntry& entry : disc.children) onDisc.emplace(entry.name, &entry);

  std::vector<const SourceEntry*> sources;
  for (const SourceEntry& entry : source.children) sources.push_back(&entry);
  // The listing comes in whatever order the file system gives; sorting by name keeps the report
  // and the list of files the same from run to run.
  std::sort(sources.begin(), sources.end(),
            [](const SourceEntry* a, const SourceEntry* b) { return a->name < b->name; });

  std::vector<const SourceEntry*> unmatched;
  for (const SourceEntry* entry : sources) {
    auto found = onDisc.find(entry->name);
    if (found == onDisc.end()) {
      unmatched.push_back(entry);
      continue;
    }
    compareEntry(*entry, *found->second, path + "/" + entry->name);
    onDisc.erase(found);
  }

  // Names the disc cut short.
  for (auto it = onDisc.begin(); it != onDisc.end();) {
    const std::string& cut = it->first;
    const SourceEntry* match = nullptr;
    int candidates = 0;
    // Exact matches are already gone, so an uncut name cannot be given to a longer one. A disc
    // name of 64 bytes matches a source name of 70 that begins with it. If two such source names
    // share those 64 bytes, neither is chosen: both are reported missing, and the disc's entry
    // goes on to the check for extras.
    if (cut.size() >= kShortestCutName) {
      for (const SourceEntry* entry : unmatched) {
        if (entry != nullptr && entry->name.size() > cut.size() &&
            entry->name.compare(0, cut.size(), cut) == 0) {
          match = entry;
          ++candidates;
        }
      }
    }
    if (candidates != 1) {
      ++it;
      continue;
    }
    compareEntry(*match, *it->second, path + "/" + match->name);
    // The matched name is set to null rather than removed, so a second cut name cannot claim it
    // and the final loop passes over it.
    std::replace(unmatched.begin(), unmatched.end(), match,
                 static_cast<const SourceEntry*>(nullptr));
    it = onDisc.erase(it);
  }

  for (const SourceEntry* entry : unmatched) {
    if (entry == nullptr) continue;
    const std::string name = path + "/" + entry->name;
    // Tested before the kind: an entry that could not be examined is usually kOther, and would
    // otherwise be passed over without a word.
    if (!entry->problem.empty()) {
      report_.difference("cannot examine " + name + " in the source: " + entry->problem);
    } else if (entry->kind == Kind::kFile || entry->kind == Kind::kDirectory) {
      report_.difference("missing on the disc: " + name);
    }
    // Links to nothing and special files have nothing an image maker could write.
  }
  for (const auto& [name, entry] : onDisc) {
    if (isExtra(*entry)) report_.difference("extra on the disc: " + path + "/" + name);
  }
}

void TreeComparer::compareEntry(const SourceEntry& source, const DiscEntry& disc,
                                const std::string& path) {
  // Comes before the look at `source.problem`, because a link whose target cannot be examined
  // still has its text to compare.
  if (disc.kind == Kind::kSymlink) {
    // The disc was made without following links and keeps the link itself.
    if (!source.isLink) {
      report_.difference(path + ": " + describe(source.kind) +
                         " in the source, a symbolic link on the disc");
    } else if (disc.target != source.target &&
               !(disc.target.size() >= kShortestCutName &&
                 source.target.compare(0, disc.target.size(), disc.target) == 0)) {
      // A disc text that is the beginning of the source's passes only from 64 bytes on: "lib/a" on
      // the disc against "lib/ab" in the source is a difference.
      report_.difference(path + ": a link to " + source.target + " in the source, to " +
                         disc.target + " on the disc");
    }
    return;
  }
  if (!source.problem.empty()) {
    report_.difference("cannot examine " + path + " in the source: " + source.problem);
    return;
  }
  if (source.kind == Kind::kOther && disc.kind == Kind::kOther) return;
  if (source.kind != disc.kind) {
    report_.difference(path + ": " + describe(source.kind) + " in the source, " +
                       describe(disc.kind) + " on the disc");
    return;
  }
  if (source.kind == Kind::kDirectory) {
    compareDirectory(source, disc, path);
    return;
  }
  if (source.kind != Kind::kFile) return;
  // The size is unset for files known from the listing alone; those go on to the list with the
  // disc's size as the one to check against.
  if (source.size && *source.size != disc.size) {
    report_.difference(sizeDifference(path, *source.size, disc.size));
    return;
  }
  // A size not known yet is checked while the file is read.
  files_.push_back(FilePair{path, source.path, disc.size, disc.data});
}

bool TreeComparer::writtenHere(const DiscEntry& entry) const {
  if (entry.kind == Kind::kFile) {
    for (const DataExtent& extent : entry.data) {
      if (extent.lsn >= writtenFrom_) return true;
    }
    return false;
  }
  for (const DiscEntry& child : entry.children) {
    if (writtenHere(child)) return true;
  }
  return false;
}

// Looks through all levels; links and special files do not count, so a directory holding nothing
// else is treated like an empty one.
bool TreeComparer::holdsFiles(const DiscEntry& entry) const {
  for (const DiscEntry& child : entry.children) {
    if (child.kind == Kind::kFile || holdsFiles(child)) return true;
  }
  return false;
}

bool TreeComparer::isExtra(const DiscEntry& entry) const {
  switch (entry.kind) {
    case Kind::kFile:
      // The image maker lists the boot catalog of a bootable disc as a file; it holds
      // nothing of the source.
      if (bootCatalog_ && entry.data.size() == 1 && entry.data.front().lsn == *bootCatalog_) {
        return false;
      }
      return writtenHere(entry);
    case Kind::kDirectory:
      return writtenHere(entry) || (alone_ && !holdsFiles(entry));
    case Kind::kSymlink:
      // A link has no data to tell its session by.
      return alone_;
    case Kind::kOther:
      break;
  }
  return false;
}

}  // namespace

std::string sizeDifference(const std::string& path, unsigned long long source,
                           unsigned long long disc) {
  return path + ": " + std::to_string(source) + " bytes in the source, " + std::to_string(disc) +
         " on the disc";
}

std::vector<FilePair> compareTrees(const SourceEntry& source, const DiscTree& disc,
                                   Report& report) {
  TreeComparer comparer(disc, report);
  comparer.compareDirectory(source, disc.root, "");
  return std::move(comparer.files());
}

}  // namespace diduvuvir::verify
