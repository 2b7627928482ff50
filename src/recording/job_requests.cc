#include "recording/job_requests.h"

#include <sys/stat.h>

#include <ctime>
#include <optional>

#include "base/exception.h"
#include "config/config.h"
#include "config/config_item.h"
#include "config/config_value.h"
#include "recording/burn_jobs.h"
#include "spool/session.h"
#include "writers/writer_state.h"

namespace diduvuvir {

namespace {

// The bound is the constant kMaxWriters, not the number of writers configured, so a record that
// was never filled in can still be returned. An index of -1 throws.
const WriterRecord& recordOf(const Config& config, int writerIndex) {
  if (writerIndex < 0 || writerIndex >= Config::kMaxWriters)
    throw Exception("invalid writer index");
  return config.writers[static_cast<std::size_t>(writerIndex)];
}

// stat follows symbolic links, so a link to a directory counts as one. A path that cannot be
// examined, such as a missing one, gives false.
bool isDirectory(const String& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

MkisofsRequest imageRequest(const JobContext& context, int writerIndex, const WriterState* writer) {
  if (context.session == nullptr) throw Exception("no open session");
  const Config& config = context.config;
  const SessionOptions& options = context.options;
  MkisofsRequest request;
  request.mkisofsArgs = settings::mkisofsArgs(config);
  // The uploaded files are the session's first track, a directory of its own beside the
  // session's info and track files: that directory is the image's root. A session
  // without one (audio only) is imaged as it is.
  const std::optional<Path> track = context.session->firstTrack();
  request.sessionDirectory =
      track && isDirectory(track->text()) ? track->text() : context.session->dir().text();
  request.bootImage = options.bootImage;
  request.hfs = options.HFS;
  request.joliet = options.Joliet;
  request.rockRidge = options.rockRidge;
  request.blankTOC = options.blankTOC;
  request.hideContents = options.hideContents;
  request.volumeID = options.volumeID;
  request.now = std::time(nullptr);
  const String preparer(Mkisofs::kPreparer);
  request.preparer = context.makePreparer ? context.makePreparer(preparer) : preparer;
  request.connectionOpened = context.connectionOpened;
  request.userName = context.user;
  request.organization = config.organization;
  request.defaultFilesDir = settings::defaultFilesDir(config);
  request.imageOnTheFly = config.imageOnTheFly;
  request.utf8Names = config.mkisofsUTF8;
  request.foreignNames = config.mkisofsUTF8 && (!Mkisofs::namesAreUTF8(request.sessionDirectory) ||
                                                !Mkisofs::namesAreUTF8(request.defaultFilesDir));
  if (writer != nullptr) {
    const WriterRecord& record = recordOf(config, writerIndex);
    MkisofsWriter w;
    w.mediumType = writer->mediumType();
    w.blank = writer->blank.load();
    w.lastSessionStart = writer->lastSessionStart.load();
    w.nextSessionStart = writer->nextSessionStart.load();
    w.deviceArgument = record.device;
    w.imageFile = record.imageFile;
    request.writer = w;
  }
  return request;
}

CdrecordRequest driveRequest(const JobContext& context, int writerIndex,
                             const WriterState& writer) {
  const Config& config = context.config;
  const SessionOptions& options = context.options;
  CdrecordRequest request;
  request.writer = writerIndex;
  request.cdrecordArgs = settings::cdrecordArgs(config);
  request.overburn = options.overburn;
  request.overburnSupportArgs = settings::overburnSupportArgs(config);
  request.useBurnFree = settings::useBurnFree(config);
  request.writerBurnFree = writer.burnFree.load();
  request.dummy = options.laserOff || !config.laser;
  // The item is an Integer, whose default getDefaultValue (texts only) cannot read.
  const int gracetime = settings::gracetime(config);
  const auto* defaultGrace =
      dynamic_cast<const Integer*>(&config.item(String("gracetime")).defaultValue());
  request.gracetime = defaultGrace != nullptr && gracetime == defaultGrace->value ? -1 : gracetime;
  request.closeCD = options.closeCD;
  request.sessionSpeed = options.speed;
  request.defaultSpeed = settings::defaultSpeed(config);
  request.imageOnTheFly = config.imageOnTheFly;
  request.totalExtents = writer.totalExtents.load();
  request.imageFile = recordOf(config, writerIndex).imageFile;
  request.dao = options.DAO;
  request.trackInfo = options.hasInfFiles;
  return request;
}

std::vector<SessionTrack> sessionTracks(const JobContext& context) {
  if (context.session == nullptr) throw Exception("no open session");
  std::vector<SessionTrack> tracks;
  for (std::optional<Path> track = context.session->firstTrack(); track;
       track = context.session->nextTrack()) {
    tracks.push_back({track->text(), isDirectory(track->text())});
  }
  return tracks;
}

CdrecordRequest writeRequest(const JobContext& context, int writerIndex,
                             const WriterState& writer) {
  // The session is checked here and not in driveRequest, because blanking also uses driveRequest
  // and may run without a session.
  if (context.session == nullptr) throw Exception("no open session");
  CdrecordRequest request = driveRequest(context, writerIndex, writer);
  // firstTrack() begins the walk that nextTrack() continues below, so the first call has to come
  // before the loop. A directory leaves trackFiles empty and is told by the flag alone; a session
  // without tracks leaves both the flag false and the list empty.
  std::optional<Path> track = context.session->firstTrack();
  request.firstTrackIsDirectory = track && isDirectory(track->text());
  if (!request.firstTrackIsDirectory) {
    for (; track; track = context.session->nextTrack()) request.trackFiles.push_back(track->text());
  }
  return request;
}

}  // namespace diduvuvir
