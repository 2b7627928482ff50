#include "verify_modes.h"

#include <sys/stat.h>

#include <optional>

#include "content_compare.h"
#include "disc.h"
#include "disc_tree.h"
#include "session_chain.h"
#include "privilege.h"
#include "source_tree.h"
#include "tree_compare.h"
#include "verify_error.h"
#include "volume_descriptors.h"

namespace diduvuvir::verify {

namespace {

// Must run after the comparison, since it judges by the count gathered in `report` so far.
int outcome(Report& report) {
  if (report.differences() == 0) {
    report.note("verify: no differences");
    return kMatch;
  }
  report.note("verify: " + std::to_string(report.differences()) +
              (report.differences() == 1 ? " difference" : " differences"));
  return kDiffer;
}

int verifyDirectory(const std::string& source, const std::string& defaults, const Disc& disc,
                    Report& report, CancelFile& cancel) {
  long start = disc.lastSessionStart();
  DiscTree tree = readDiscTree(disc, start, cancel);
  report.note("comparing " + source + " with the session at sector " + std::to_string(start) +
              " of " + disc.name() + " (" + namingName(tree.naming) + " names)");
  if (tree.writtenFrom != start) {
    report.note("the volume grew in place; this session was written from sector " +
                std::to_string(tree.writtenFrom) + " on");
  }
  SourceEntry sourceTree = readSourceTree(source, cancel);
  if (!defaults.empty()) {
    report.note("with the default files of " + defaults + " in the root");
    mergeSourceTrees(sourceTree, readSourceTree(defaults, cancel));
  }
  std::vector<FilePair> files = compareTrees(sourceTree, tree, report);
  compareFiles(std::move(files), disc, report, cancel);
  return outcome(report);
}

int verifyImage(const std::string& source, const Disc& disc, Report& report, CancelFile& cancel) {
  Disc image = Disc::open(source);
  // An image of something else than an ISO 9660 volume was written at the start.
  long start = disc.findLastSessionStart().value_or(0);
  report.note("comparing " + source + " with the session at sector " + std::to_string(start) +
              " of " + disc.name());
  // The cast comes before the multiplication so that the byte offset is computed in long long,
  // even where long has 32 bits.
  compareBytes(image, image.size(), disc, static_cast<long long>(start) * kSectorSize, report,
               cancel);
  return outcome(report);
}

// The bytes of `master` a copy on `disc` must hold. A drive-to-drive copy takes the
// whole disc; a copy of the ISO 9660 volume alone (the writer told to take the volume's
// size from its descriptor) ends where the volume at sector 0 ends, before the padding
// and any later session of the master. A copy that ends there is such a copy. A master
// of several sessions is compared whole: a copy without its later sessions lost data.
long long copiedLength(const Disc& master, const Disc& disc, Report& report) {
  const long long whole = master.dataEnd();
  const long long copied = disc.dataEnd();
  if (copied >= whole) return whole;
  if (findSessions(master).size() > 1) return whole;
  std::optional<VolumeDescriptors> set = readDescriptors(master, 0);
  if (!set) return whole;
  const long long volume = static_cast<long long>(volumeEnd(set->primary)) * kSectorSize;
  if (volume <= 0 || volume >= whole || volume > copied) return whole;
  report.note("the copy holds the ISO 9660 volume of the master: " + std::to_string(volume) +
              " bytes");
  return volume;
}

int verifyCopy(const Disc& master, const Disc& disc, Report& report, CancelFile& cancel) {
  report.note("comparing the disc in " + master.name() + " with the disc in " + disc.name());
  compareBytes(master, copiedLength(master, disc, report), disc, 0, report, cancel);
  return outcome(report);
}

}  // namespace

int verifySource(const std::string& source, const std::string& device, int maxSpeed,
                 const std::string& defaults, Report& report, CancelFile& cancel) {
  // A stop request that is already waiting ends the run here, before a drive is opened.
  cancel.poll();
  // The drives first: they may need root's rights, which nothing else gets.
  Disc disc = Disc::open(device);
  std::optional<Disc> master;
  if (Disc::namesDrive(source)) master.emplace(Disc::open(source));
  if (maxSpeed > 0) {
    disc.limitSpeed(maxSpeed);
    if (master) master->limitSpeed(maxSpeed);
  }
  // From here on the source is looked up and read without the extra rights: the stat below, the
  // directory walk and the opening of an image all come after this line.
  dropPrivileges();
  if (master) return verifyCopy(*master, disc, report, cancel);
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0) throw VerifyError("cannot find the source " + source);
  if (S_ISDIR(info.st_mode)) return verifyDirectory(source, defaults, disc, report, cancel);
  return verifyImage(source, disc, report, cancel);
}

int printISOHeader(long sector, const std::string& device, Report& report) {
  Disc disc = Disc::open(device);
  dropPrivileges();
  if (sector < 0) sector = disc.lastSessionStart();
  std::optional<VolumeDescriptors> set = readDescriptors(disc, sector);
  if (!set) {
    throw VerifyError("no ISO 9660 volume at sector " + std::to_string(sector) + " of " + device);
  }
  report.note("preparer ID = " + preparerOf(set->primary));
  report.note("volume ID = " + volumeIdOf(set->primary));
  return kMatch;
}

}  // namespace diduvuvir::verify
