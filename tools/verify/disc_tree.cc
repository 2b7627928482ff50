#include "disc_tree.h"

#include <cdio/iso9660.h>
#include <cdio/logging.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "rock_ridge_records.h"
#include "session_chain.h"
#include "session_view.h"
#include "verify_error.h"

namespace diduvuvir::verify {

namespace {

// Deeper than any file system a reader can mount (a path of single-letter names at this
// depth is as long as the longest path Linux takes): a tree this deep is damaged.
constexpr int kMaxDepth = 2048;

struct ImageCloser {
  void operator()(iso9660_t* image) const { iso9660_close(image); }
};
using Image = std::unique_ptr<iso9660_t, ImageCloser>;

struct ListFree {
  void operator()(CdioList_t* list) const { iso9660_filelist_free(list); }
};
using List = std::unique_ptr<CdioList_t, ListFree>;

// The library reports what it trips over on standard error; our own messages say what
// went wrong in the caller's terms, and a stray library line would reach the client.
void quiet(cdio_log_level_t, const char*) {}

Image openImage(const SessionView& view, iso_extension_mask_t extensions, const Disc& disc) {
  cdio_log_set_handler(quiet);
  Image image(iso9660_open_ext(view.path().c_str(), extensions));
  if (!image) {
    throw VerifyError("cannot read the ISO 9660 volume at sector " +
                      std::to_string(view.sessionStart()) + " of " + disc.name());
  }
  return image;
}

List readDirectory(iso9660_t* image, const std::string& path) {
  return List(iso9660_ifs_readdir(image, path.c_str()));
}

bool isDotEntry(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Whether the ISO 9660 tree of the session carries Rock Ridge entries.
bool hasRockRidge(iso9660_t* image) {
  List root = readDirectory(image, "/");
  if (!root) return false;
  for (CdioListNode_t* node = _cdio_list_begin(root.get()); node != nullptr;
       node = _cdio_list_node_next(node)) {
    auto* stat = static_cast<iso9660_stat_t*>(_cdio_list_node_data(node));
    if (stat->rr.b3_rock == yep) return true;
  }
  return false;
}

// An ISO 9660:1999 name as it stands: its case kept, without a version.
std::string enhancedName(const char* filename) {
  std::string name = filename;
  size_t version = name.rfind(';');
  if (version != std::string::npos) name.resize(version);
  return name;
}

DiscEntry entryOf(const iso9660_stat_t& stat, const RockRidgeRecord& ownEntries, Naming naming,
                  uint8_t jolietLevel, bool enhanced) {
  DiscEntry entry;
  if (naming == Naming::kRockRidge && stat.rr.b3_rock == yep) {
    // The entries read from the record itself are whole where the library's may be cut.
    entry.name = ownEntries.name ? *ownEntries.name : std::string(stat.filename);
    mode_t mode = ownEntries.mode ? *ownEntries.mode : stat.rr.st_mode;
    entry.movedTo = ownEntries.movedTo;
    if ((mode & S_IFMT) == 0) {
      // No mode to be found: the record's own directory flag tells the kind.
      mode = stat.type == iso9660_stat_s::_STAT_DIR ? S_IFDIR : S_IFREG;
    }
    if (S_ISLNK(mode)) {
      entry.kind = Kind::kSymlink;
      if (stat.rr.psz_symlink != nullptr) entry.target = stat.rr.psz_symlink;
    } else if (S_ISDIR(mode)) {
      entry.kind = Kind::kDirectory;
      // The stand-in of a moved directory is a file record that says it is a directory.
      entry.relocated = stat.type != iso9660_stat_s::_STAT_DIR;
    } else if (S_ISREG(mode)) {
      entry.kind = Kind::kFile;
    } else {
      entry.kind = Kind::kOther;
    }
  } else if (naming == Naming::kIso9660 && enhanced) {
    entry.name = enhancedName(stat.filename);
    entry.kind = stat.type == iso9660_stat_s::_STAT_DIR ? Kind::kDirectory : Kind::kFile;
  } else {
    std::string translated(std::strlen(stat.filename) + 1, '\0');
    int length = iso9660_name_translate_ext(stat.filename, translated.data(), jolietLevel);
    translated.resize(static_cast<size_t>(length));
    entry.name = std::move(translated);
    entry.kind = stat.type == iso9660_stat_s::_STAT_DIR ? Kind::kDirectory : Kind::kFile;
  }
  if (entry.kind == Kind::kFile) {
    entry.size = stat.size;
    entry.data.push_back(DataExtent{stat.lsn, stat.size});
  }
  return entry;
}

// A directory still to be listed: how the library names it, and where it goes.
struct Pending {
  std::string path;
  DiscEntry* entry;
};

void collectStandIns(DiscEntry& directory, std::vector<DiscEntry*>& found) {
  for (DiscEntry& child : directory.children) {
    if (child.relocated) found.push_back(&child);
    if (child.kind == Kind::kDirectory) collectStandIns(child, found);
  }
}

// Whether `entry` lies in the tree below `directory`.
bool holds(const DiscEntry& directory, const DiscEntry* entry) {
  for (const DiscEntry& child : directory.children) {
    if (&child == entry || holds(child, entry)) return true;
  }
  return false;
}

void putBackMoved(DiscEntry& root) {
  auto moved = std::find_if(root.children.begin(), root.children.end(), [](const DiscEntry& e) {
    return e.kind == Kind::kDirectory && (e.name == "rr_moved" || e.name == ".rr_moved");
  });
  if (moved == root.children.end()) return;
  std::vector<DiscEntry*> standIns;
  collectStandIns(root, standIns);
  std::vector<DiscEntry>& parked = moved->children;
  for (DiscEntry* standIn : standIns) {
    const std::optional<long>& link = standIn->movedTo;
    int candidates = 0;
    size_t match = 0;
    for (size_t i = 0; i < parked.size(); ++i) {
      if (parked[i].kind != Kind::kDirectory || parked[i].name.empty()) continue;
      if (link ? parked[i].where.lsn == *link : parked[i].name == standIn->name) {
        ++candidates;
        match = i;
      }
    }
    // A damaged link may name a directory that holds the stand-in itself; put there, the
    // directory would hold itself.
    if (candidates != 1 || holds(parked[match], standIn)) continue;
    // Moving a subtree moves no entry inside it, so the stand-ins still to come stay
    // valid; the emptied places are dropped at the end.
    standIn->children = std::move(parked[match].children);
    standIn->where = parked[match].where;
    standIn->relocated = false;
    parked[match].name.clear();
  }
  parked.erase(std::remove_if(parked.begin(), parked.end(),
                              [](const DiscEntry& e) { return e.name.empty(); }),
               parked.end());
  if (parked.empty()) root.children.erase(moved);
}

}  // namespace

const char* namingName(Naming naming) {
  switch (naming) {
    case Naming::kRockRidge:
      return "Rock Ridge";
    case Naming::kJoliet:
      return "Joliet";
    case Naming::kIso9660:
      break;
  }
  return "ISO 9660";
}

DiscTree readDiscTree(const Disc& disc, long sessionStart, CancelFile& cancel) {
  cancel.poll();
  SessionView view(disc, sessionStart);
  for (const Extent& root : view.descriptors().roots) view.addDirectory(root);

  DiscTree tree;
  tree.sessionStart = sessionStart;
  tree.bootCatalog = view.descriptors().bootCatalog;
  tree.writtenFrom = sessionStart == 0 ? grownSessionStart(disc, view.descriptors()) : sessionStart;
  tree.root.kind = Kind::kDirectory;
  tree.root.where = view.descriptors().roots.front();
  iso_extension_mask_t extensions = ISO_EXTENSION_ROCK_RIDGE;
  Image image = openImage(view, extensions, disc);
  uint8_t jolietLevel = 0;
  if (hasRockRidge(image.get())) {
    tree.naming = Naming::kRockRidge;
  } else {
    Image joliet = openImage(view, ISO_EXTENSION_JOLIET, disc);
    jolietLevel = iso9660_ifs_get_joliet_level(joliet.get());
    if (jolietLevel > 0) {
      tree.naming = Naming::kJoliet;
      extensions = ISO_EXTENSION_JOLIET;
      image = std::move(joliet);
    } else {
      tree.naming = Naming::kIso9660;
    }
  }

  // Breadth first, one level at a time: the view learns every directory of the next
  // level before the image is opened again to list them.
  std::vector<Pending> level{{"/", &tree.root}};
  // A damaged directory record may point at a directory already listed (an ancestor, a
  // sibling): walked again, the tree would never end. Every directory is listed once.
  std::set<long> listed{tree.root.where.lsn};
  int depth = 0;
  int openedAt = view.generation();
  while (!level.empty()) {
    if (++depth > kMaxDepth) {
      throw VerifyError("the directory tree of " + disc.name() + " is deeper than " +
                        std::to_string(kMaxDepth) + " levels at " + level.front().path);
    }
    if (view.generation() != openedAt) {
      image = openImage(view, extensions, disc);
      openedAt = view.generation();
    }
    std::vector<Pending> next;
    for (const Pending& directory : level) {
      cancel.poll();
      List list = readDirectory(image.get(), directory.path);
      if (!list) {
        throw VerifyError("cannot read the directory " + directory.path + " of " + disc.name());
      }
      std::vector<DiscEntry>& children = directory.entry->children;
      std::vector<std::string> rawNames;
      std::vector<RockRidgeRecord> ownEntries;
      if (tree.naming == Naming::kRockRidge) {
        ownEntries = readRockRidgeRecords(disc, directory.entry->where);
      }
      const RockRidgeRecord none;
      int record = -1;
      for (CdioListNode_t* node = _cdio_list_begin(list.get()); node != nullptr;
           node = _cdio_list_node_next(node)) {
        const auto* stat = static_cast<const iso9660_stat_t*>(_cdio_list_node_data(node));
        ++record;
        if (isDotEntry(stat->filename)) continue;
        const auto index = static_cast<size_t>(record);
        DiscEntry entry = entryOf(*stat, index < ownEntries.size() ? ownEntries[index] : none,
                                  tree.naming, jolietLevel, view.descriptors().enhanced);
        // A file larger than one directory record can describe comes as several
        // records of one name, its parts in order.
        if (entry.kind == Kind::kFile && !children.empty() && children.back().kind == Kind::kFile &&
            children.back().name == entry.name) {
          children.back().size += entry.size;
          children.back().data.push_back(entry.data.front());
          continue;
        }
        if (entry.kind == Kind::kDirectory && !entry.relocated) {
          entry.where = Extent{stat->lsn, static_cast<long>(stat->secsize)};
          if (!listed.insert(entry.where.lsn).second) {
            throw VerifyError("the directory " + directory.path + entry.name + " of " +
                              disc.name() + " points at a directory listed before (sector " +
                              std::to_string(entry.where.lsn) + ")");
          }
          view.addDirectory(entry.where);
        }
        children.push_back(std::move(entry));
        rawNames.emplace_back(stat->filename);
      }
      // The children stay where they are from here on, so they can be pointed at.
      for (size_t i = 0; i < children.size(); ++i) {
        if (children[i].kind != Kind::kDirectory || children[i].relocated) continue;
        next.push_back(Pending{directory.path + rawNames[i] + "/", &children[i]});
      }
    }
    level = std::move(next);
  }
  if (tree.naming == Naming::kRockRidge) putBackMoved(tree.root);
  return tree;
}

}  // namespace diduvuvir::verify
